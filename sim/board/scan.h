// The front matrix's scan: TIM5 (line timer, latch and frame-start compare), TIM8 (grey-scale
// clock bursts) and SPI2 with the 595 row register behind it. Host code.
#pragma once

#include "model.h"

#include <cstdint>

namespace board {

class FrontMatrix;

// TIM5 counts lines: one every (prescaler + 1) x (auto-reload + 1) timer clocks from the
// counter enable. Its update is the trigger output (master mode "update"): each one starts a
// TIM8 burst and asks the scan DMA (trigger 46) for one row byte. The channel-1 compare flag
// rises at tick compare[0] of every line; its interrupt (line 48) pends only while enabled, and
// only then is it an event in time. Nothing runs per line on the host: lines are caught up
// when a register is touched or an armed event is due (see FrontMatrix).
class ScanTimer : public RegisterFile {
public:
    static constexpr uint32_t kLine = 48;
    explicit ScanTimer(FrontMatrix& matrix) : matrix_(matrix) {}
    uint32_t read(uint32_t offset) override;
    void write(uint32_t offset, uint32_t value) override;
    void reset_model();
    // Timing, in host nanoseconds; valid while running.
    bool running() const { return running_; }
    uint64_t start_ns() const { return start_; }
    uint64_t line_ns() const { return line_ns_; }
    uint64_t compare1_offset_ns() const { return cc1_offset_; }
    // The trigger output is the update event; the latch pin (PA1, AF2) carries channel 2 in PWM
    // mode 1 with its compare inside the line.
    bool triggers();
    bool latches();
    // Compare-1 flag bookkeeping.
    uint64_t next_compare1(uint64_t after) const; // the first compare instant later than `after`
    bool compare1_armed();                        // interrupt enabled and flag clear
    void raise_compare1();                        // at a compare instant
    uint64_t compare1_from() const { return cc1_from_; }

private:
    void materialise(uint64_t now);
    FrontMatrix& matrix_;
    bool running_ = false;
    uint64_t start_ = 0, line_ns_ = 0, cc1_offset_ = 0, cc1_from_ = 0;
};

// TIM8: one-pulse mode, slave in trigger mode on internal trigger 4 (TIM5), channel 4's
// complementary output (PB2, AF3) with the main output on. Each trigger gives (repetition + 1)
// pulses of (auto-reload + 1) x (prescaler + 1) timer clocks. Nothing is simulated per pulse;
// the grey-scale clock is checked from the registers when the panel is read.
class GclkTimer : public RegisterFile {
public:
    explicit GclkTimer(FrontMatrix& matrix) : matrix_(matrix) {}
    void write(uint32_t offset, uint32_t value) override;
    void reset_model() { clear(); }
    bool bursts();              // configured as above
    uint32_t pulses_per_line(); // per trigger
    uint64_t burst_ns();        // length of one burst
    uint32_t pulse_hz();

private:
    FrontMatrix& matrix_;
};

// SPI2 transmit-only master feeding the 595 row register (PB13 clock AF5, PC1 data AF3): a byte
// written to the transmit register while SPI2 is enabled and started, 8-bit, MSB first, clock
// polarity and phase 0, shifts into the 595; TIM5's latch pulse moves it to the outputs. Choice:
// the byte the scan DMA sends at position j of its block drives scan line j.
class RowSelect : public RegisterFile {
public:
    static constexpr uint32_t kRequest = 9;
    explicit RowSelect(FrontMatrix& matrix) : matrix_(matrix) {}
    uint32_t read(uint32_t offset) override;
    void write(uint32_t offset, uint32_t value) override;
    void reset_model();
    bool shifts(); // the configuration and the pins pass bytes to the 595
    uint8_t shift_register() const { return shift_; }
    uint64_t bytes() const { return bytes_; }

private:
    FrontMatrix& matrix_;
    uint8_t shift_ = 0;
    uint64_t bytes_ = 0;
};

} // namespace board
