// OCTOSPI1 in indirect-write mode and its I/O manager: the front matrix's two-wire link. Host code.
#pragma once

#include "model.h"

#include <cstdint>

namespace board {

class FrontMatrix;

// Each byte written to the data register (by the CPU or DMA request 40) leaves in four DCLK
// cycles, a bit pair a cycle, most significant pair first: the odd bit on IO1 (LE), the even
// bit on IO0 (SDI). Bytes reach the chain only while the block is enabled in indirect-write
// mode with data on two lines and no instruction, address, alternate or dummy phase, the I/O
// manager's port 1 clock is on and PB1 (IO0), PB0 (IO1) and PB10 (CLK) carry AF10; otherwise
// they are counted as dropped. A DMA transfer takes 4 x (prescaler + 1) kernel clocks a byte.
class Octospi : public RegisterFile {
public:
    static constexpr uint32_t kRequest = 40;
    explicit Octospi(FrontMatrix& matrix) : matrix_(matrix) {}
    uint32_t read(uint32_t offset) override;
    void write(uint32_t offset, uint32_t value) override;
    void reset_model() { clear(); }
    uint64_t byte_ns(); // 0 when the link cannot run
    bool linked();      // the configuration and the pins let bytes out
    // A frame transfer's bytes at once (the DMA's bulk path): the same as a data register write each.
    static void send_block(void* octospi, const uint8_t* bytes, uint32_t count);
    uint64_t bytes() const { return bytes_; }
    uint64_t dropped() const { return dropped_; }

private:
    bool admit(uint32_t count); // counts bytes sent or dropped; true when they go out
    void send(uint8_t byte);
    FrontMatrix& matrix_;
    uint64_t bytes_ = 0, dropped_ = 0;
};

class Octospim : public RegisterFile {
public:
    explicit Octospim(FrontMatrix& matrix) : matrix_(matrix) {}
    uint32_t read(uint32_t offset) override;
    void write(uint32_t offset, uint32_t value) override;

private:
    FrontMatrix& matrix_;
};

} // namespace board
