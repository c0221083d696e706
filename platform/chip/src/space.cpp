// The peripheral space and the dispatch of register accesses to the models.
#include <chip/host.h>

#include <cstdio>
#include <cstdlib>

// Stands in for the peripheral address range and routes register accesses to the models behind it.
// chip_reg_read and chip_reg_write take the bus lock, turn the address into a slot and an offset,
// and call the slot's model unless its clock gate is closed. attach fills the slots; an access to
// an empty slot first powers the board up. Writes can also be recorded in a journal for later
// inspection.
ChipPeripherals chip_peripherals;

namespace chip {
namespace {

constexpr uint32_t kSlots = sizeof(ChipPeripherals) / CHIP_SLOT_SIZE;

struct Slot {
    const char* name = nullptr;
    Model* model = nullptr;
    GateFn gate = nullptr;
    void* gate_context = nullptr;
    // Counts the accesses refused because the gate was closed; the warning is printed for the
    // first one, and attach starts the count again.
    uint32_t gated = 0;
};

Slot slots[kSlots];
bool journal_on = false;
std::vector<WriteRecord>* journal_records = nullptr;

uintptr_t space_base() {
    return reinterpret_cast<uintptr_t>(&chip_peripherals);
}

// The distance from the base gives the slot by division and the register offset by remainder. An
// address outside the space aborts, since no slot could be indexed for it.
Slot& slot_for(const void* reg, uint32_t* offset) {
    const uintptr_t a = reinterpret_cast<uintptr_t>(reg);
    if(a < space_base() || a >= space_base() + sizeof(ChipPeripherals)) {
        fprintf(stderr, "chip: access to %p outside the peripheral space\n", reg);
        abort();
    }
    *offset = static_cast<uint32_t>((a - space_base()) % CHIP_SLOT_SIZE);
    return slots[(a - space_base()) / CHIP_SLOT_SIZE];
}

// Finds the model, bringing the board up on first use; false when the block's clock is off.
Model* model_for(Slot& s) {
    // The slot is tested again after power-on because s is a reference: an attach made meanwhile
    // shows up in it.
    if(!s.model) {
        board_power_on();
        if(!s.model) {
            fprintf(stderr, "chip: no model behind this register\n");
            abort();
        }
    }
    if(s.gate && !s.gate(s.gate_context)) {
        if(s.gated++ == 0) fprintf(stderr, "board: %s used with its clock stopped (reads 0, writes dropped)\n", s.name);
        return nullptr;
    }
    return s.model;
}

} // namespace

// Recursive because a register access holds it while board_power_on runs, and an attach from there
// takes it again on the same thread.
std::recursive_mutex& bus_lock() {
    static std::recursive_mutex lock;
    return lock;
}

void attach(const void* block, const char* name, Model* model, GateFn gate, void* gate_context) {
    std::lock_guard<std::recursive_mutex> guard(bus_lock());
    uint32_t offset;
    Slot& s = slot_for(block, &offset);
    s.name = name;
    s.model = model;
    s.gate = gate;
    s.gate_context = gate_context;
    s.gated = 0;
}

void detach_all() {
    std::lock_guard<std::recursive_mutex> guard(bus_lock());
    for(Slot& s : slots) s = Slot{};
}

uint32_t slot_of(const void* address) {
    return static_cast<uint32_t>((reinterpret_cast<uintptr_t>(address) - space_base()) / CHIP_SLOT_SIZE);
}

uint32_t offset_of(const void* address) {
    return static_cast<uint32_t>((reinterpret_cast<uintptr_t>(address) - space_base()) % CHIP_SLOT_SIZE);
}

bool in_space(uintptr_t address) {
    return address >= space_base() && address < space_base() + sizeof(ChipPeripherals);
}

void journal_start() {
    std::lock_guard<std::recursive_mutex> guard(bus_lock());
    if(!journal_records) journal_records = new std::vector<WriteRecord>();
    journal_records->clear();
    journal_on = true;
}

// Returns a copy, so the caller may use it without the lock. The records stay until the next
// journal_start, even after a stop.
std::vector<WriteRecord> journal(bool stop) {
    std::lock_guard<std::recursive_mutex> guard(bus_lock());
    if(stop) journal_on = false;
    return journal_records ? *journal_records : std::vector<WriteRecord>{};
}

uint32_t gated_accesses(const void* block) {
    std::lock_guard<std::recursive_mutex> guard(bus_lock());
    uint32_t offset;
    return slot_for(block, &offset).gated;
}

} // namespace chip

uint32_t chip_reg_read(const void* reg) {
    std::lock_guard<std::recursive_mutex> guard(chip::bus_lock());
    uint32_t offset;
    chip::Slot& s = chip::slot_for(reg, &offset);
    chip::Model* m = chip::model_for(s);
    return m ? m->read(offset) : 0;
}

void chip_reg_write(void* reg, uint32_t value) {
    std::lock_guard<std::recursive_mutex> guard(chip::bus_lock());
    uint32_t offset;
    chip::Slot& s = chip::slot_for(reg, &offset);
    // Recorded before the gate is checked, so dropped writes appear too. Past 200000 records the
    // writes still reach the models but are no longer kept.
    if(chip::journal_on && chip::journal_records->size() < 200000) {
        chip::journal_records->push_back({chip::slot_of(reg), offset, value});
    }
    if(chip::Model* m = chip::model_for(s)) m->write(offset, value);
}

namespace chip {
// Gives null while the journal runs, because a write made straight to the model would bypass the
// recording in chip_reg_write. Unlike model_for it neither powers the board up nor counts gated
// accesses.
Model* write_target(const void* reg, uint32_t* offset) {
    if(journal_on) return nullptr;
    Slot& s = slot_for(reg, offset);
    if(!s.model || (s.gate && !s.gate(s.gate_context))) return nullptr;
    return s.model;
}
} // namespace chip

void chip_srand(unsigned int seed) {
    srand(seed);
}
