// What every model of the virtual board is built on: the one model lock, host time, register
// offsets and a block of plain registers. Host code.
#pragma once

#include <chip/host.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <mutex>

namespace board {

using Guard = std::lock_guard<std::recursive_mutex>;
inline std::recursive_mutex& lock() {
    return chip::bus_lock();
}
uint64_t now_ns();

// Offset of a register (member of a block) inside its slot.
#define BOARD_OFF(Block, member) static_cast<uint32_t>(offsetof(Block, member))

// A block whose registers simply hold what is written; models override the registers that act.
class RegisterFile : public chip::Model {
public:
    uint32_t read(uint32_t offset) override { return regs_[offset / 4]; }
    void write(uint32_t offset, uint32_t value) override { regs_[offset / 4] = value; }
    uint32_t& at(uint32_t offset) { return regs_[offset / 4]; }
    void clear() { std::fill(std::begin(regs_), std::end(regs_), 0u); }

protected:
    uint32_t regs_[CHIP_SLOT_SIZE / 4] = {};
};

} // namespace board
