// Host side of the register interface: the models behind the peripheral blocks. Host code only.
#pragma once

#include <chip/board_port.h>
#include <chip/chip.h>

#include <cstdint>
#include <mutex>
#include <vector>

namespace chip {

// A peripheral model: offsets are bytes from the start of its 4 KiB slot.
class Model {
public:
    virtual ~Model() = default;
    virtual uint32_t read(uint32_t offset) = 0;
    virtual void write(uint32_t offset, uint32_t value) = 0;
};

// Whether a block's bus clock runs (reads of a stopped block give 0, writes are dropped).
using GateFn = bool (*)(void* context);

// One lock for every model and for the dispatch: models never take the kernel lock while
// holding it (they set pending bits and wake the interrupt dispatcher instead).
std::recursive_mutex& bus_lock();

void attach(const void* block, const char* name, Model* model, GateFn gate = nullptr, void* gate_context = nullptr);
void detach_all();
// Offset of a register in its slot, and the slot's index.
uint32_t slot_of(const void* address);
uint32_t offset_of(const void* address);
// True when `address` lies in the peripheral space (for DMA transfers to registers).
bool in_space(uintptr_t address);
// The model a write of `reg` reaches as chip_reg_write would, for a bulk path that writes it many
// times; null while its clock is stopped or the journal records writes (the caller then writes
// one by one).
Model* write_target(const void* reg, uint32_t* offset);
// Accesses that hit a stopped clock so far, per block name (for tests).
uint32_t gated_accesses(const void* block);

// A journal of register writes, for tests of bring-up order: slot, offset and value.
struct WriteRecord {
    uint32_t slot;
    uint32_t offset;
    uint32_t value;
};
void journal_start();
// Copies the records so far (and stops recording when `stop`).
std::vector<WriteRecord> journal(bool stop);

} // namespace chip
