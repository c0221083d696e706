// The ambient-light sensor on I2C1 (8-bit address 0x52). Host code.
#pragma once

#include "buses.h"

#include <cstdint>

namespace board {

// A command byte (0x80 | register) sets the register pointer; bytes after it are written from
// it and reads come from it, both incrementing. While powered with its converter on, the sensor
// ends an integration every (256 - TIMING) x 2.7 ms and latches DATA0 (visible) and DATA1
// (infrared) from the lux of the world and its infrared ratio.
class Bh1730 : public I2cSlave {
public:
    static constexpr uint8_t kAddress = 0x52;
    bool start(bool read) override;
    bool write(uint8_t byte) override;
    uint8_t read() override;
    void stop() override;

    void set_lux(double lux) { lux_ = lux; }
    void set_ir_ratio(double ratio) { ir_ratio_ = ratio; }
    double lux() const { return lux_; }
    double ir_ratio() const { return ir_ratio_; }
    void set_present(bool present) { present_ = present; }
    bool present() const { return present_; }
    void nack_next(uint32_t nth) { nack_bytes_ = nth; } // the nth byte written from now is refused (1: the next)
    uint32_t integrations() { return settle(); }
    uint8_t reg(uint8_t r) { return regs_[r & 0x1F]; }

private:
    uint32_t settle(); // integrations finished by now; latches their data
    void power_changed();
    double period_ns() const;
    uint8_t regs_[32] = {};
    uint8_t pointer_ = 0;
    bool first_byte_ = false;
    bool present_ = true;
    uint32_t nack_bytes_ = 0;
    double lux_ = 100.0;
    double ir_ratio_ = 0.0;
    uint64_t running_since_ = 0; // integrations count from here while on
    bool running_ = false;
    uint32_t integrations_ = 0;
};

} // namespace board
