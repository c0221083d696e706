// OCTOSPI1 and its I/O manager: the bytes of the front matrix's link, decoded into bit pairs.
#include "octospi.h"

#include "board.h"

namespace board {

namespace {
constexpr uint32_t kControl = BOARD_OFF(ChipOctospi, control);
constexpr uint32_t kConfig2 = BOARD_OFF(ChipOctospi, device_config2);
constexpr uint32_t kStatus = BOARD_OFF(ChipOctospi, status);
constexpr uint32_t kFlagClear = BOARD_OFF(ChipOctospi, flag_clear);
constexpr uint32_t kData = BOARD_OFF(ChipOctospi, data);
constexpr uint32_t kComm = BOARD_OFF(ChipOctospi, communication);
constexpr uint32_t kTiming = BOARD_OFF(ChipOctospi, timing);
constexpr uint32_t kPort1 = BOARD_OFF(ChipOctospim, port1);
constexpr uint32_t kPortB = 1, kAf = 10;

// The chain model decodes data bytes alone, two bits to a clock. An instruction, address,
// alternate or dummy phase would add clocks that no data byte stands for, so a setup with one of
// them does not count as the link.
bool dual_data_only(uint32_t comm, uint32_t timing) {
    return chip_get(comm, ChipOctospi::CommInstructionShift, 3) == 0 &&
        chip_get(comm, ChipOctospi::CommAddressShift, 3) == 0 &&
        chip_get(comm, ChipOctospi::CommAlternateShift, 3) == 0 &&
        chip_get(comm, ChipOctospi::CommDataShift, 3) == ChipOctospi::LinesTwo &&
        chip_get(timing, ChipOctospi::TimingDummyShift, ChipOctospi::TimingDummyWidth) == 0;
}
} // namespace

// Worked out afresh from the registers and pins at each call, so a change of setup takes effect
// with the next byte or block.
bool Octospi::linked() {
    Board& b = the();
    const uint32_t control = at(kControl);
    return (control & ChipOctospi::ControlEnable) &&
        chip_get(control, ChipOctospi::ControlModeShift, 2) == ChipOctospi::ModeIndirectWrite &&
        dual_data_only(at(kComm), at(kTiming)) && (b.front.octospim.at(kPort1) & ChipOctospim::PortClockEnable) &&
        b.gpio.connected(kPortB, 1, kAf) && b.gpio.connected(kPortB, 0, kAf) && b.gpio.connected(kPortB, 10, kAf);
}

// Host time one byte takes on the wires: two bits a clock make four clocks. With a 200 MHz clock
// and a prescaler field of 4 (divide by 5) that is 4 * 5 * 1e9 / 200e6 = 100 ns. A stopped clock
// gives 0 instead of dividing by zero.
uint64_t Octospi::byte_ns() {
    const uint64_t clock = the().rcc.hclk();
    if(clock == 0) return 0;
    const uint64_t prescaler = chip_get(at(kConfig2), ChipOctospi::Config2PrescalerShift, 8) + 1;
    return 4 * prescaler * 1000000000ull / clock;
}

// A block is counted whole, either as sent or as dropped.
bool Octospi::admit(uint32_t count) {
    if(!linked()) {
        dropped_ += count;
        return false;
    }
    bytes_ += count;
    return true;
}

// 0x02 written alone holds LE high for its last clock only; idle() then ends that as a one-cycle
// command, a data latch. Inside a transfer the LE count carries over into the next byte.
void Octospi::send(uint8_t byte) {
    if(!admit(1)) return;
    matrix_.chain.byte(byte);
    // A byte written by the CPU is a transfer of its own; the link idles after it.
    if(!matrix_.in_transfer()) matrix_.chain.idle();
}

void Octospi::send_block(void* octospi, const uint8_t* bytes, uint32_t count) {
    auto& o = *static_cast<Octospi*>(octospi);
    // Raised even when the block is dropped, as for a CPU write to the data register.
    o.at(kStatus) |= ChipOctospi::StatusComplete;
    if(o.admit(count)) o.matrix_.chain.bytes(bytes, count); // nothing in a transfer changes the link
}

uint32_t Octospi::read(uint32_t offset) {
    matrix_.access(false);
    if(offset == kStatus) {
        // Bytes leave at once as far as the CPU can see: the FIFO always has room.
        return (at(kStatus) & ChipOctospi::StatusComplete) | ChipOctospi::StatusThreshold;
    }
    return RegisterFile::read(offset);
}

void Octospi::write(uint32_t offset, uint32_t value) {
    matrix_.access(true);
    switch(offset) {
    case kData:
        send(static_cast<uint8_t>(value));
        at(kStatus) |= ChipOctospi::StatusComplete;
        return;
    // Writing a one clears the flag; the other bits are ignored and nothing is stored at this
    // offset.
    case kFlagClear: at(kStatus) &= ~(value & ChipOctospi::ClearComplete); return;
    case kStatus: return;
    default: RegisterFile::write(offset, value);
    }
}

uint32_t Octospim::read(uint32_t offset) {
    matrix_.access(false);
    return RegisterFile::read(offset);
}

// The port setting stored here is what Octospi::linked() checks for its clock enable.
void Octospim::write(uint32_t offset, uint32_t value) {
    matrix_.access(true);
    RegisterFile::write(offset, value);
}

} // namespace board
