// The battery charger on I2C1 (8-bit address 0xD6) with its interrupt line (PC6). Host code.
#pragma once

#include "buses.h"

#include <cstdint>

namespace board {

// Register pointer with auto-increment over 0x00-0x48. Reset values for the registers the
// firmware sets up (REG_RST in REG09 brings them back); the flag registers REG22-REG25 clear when
// read. The world (VBUS, battery, thermistor, die temperature) fills the status and ADC registers.
// Choices: VBUS present is status REG1B bit 0 with its flag REG22 bit 0 and mask REG28 bit 0; INT
// is pulled low while an unmasked flag is set and released when the flags are read (the
// firmware looks for the falling edge); SDRV_CTRL with SDRV_DLY set acts at once: 2 (ship mode)
// ends the process with the power-off code when no VBUS is present, 3 resets; without SDRV_DLY
// the chip's 10 s delay is not modelled (nothing happens).
class Bq25798 : public I2cSlave {
public:
    static constexpr uint8_t kAddress = 0xD6;
    Bq25798() { reset_registers(); }
    bool start(bool read) override;
    bool write(uint8_t byte) override;
    uint8_t read() override;
    void stop() override;

    struct World {
        bool vbus = false;
        uint16_t vbus_mv = 5000, ibus_ma = 0;
        bool battery = true;
        uint16_t battery_mv = 3800;
        int16_t battery_ma = -120; // negative: discharging
        uint16_t sys_mv = 3850;
        double ts_pct = 50.0; // thermistor voltage in percent of its bias
        double die_c = 30.0;
        uint8_t fault0 = 0, fault1 = 0;
        uint8_t part = 3; // PN of REG48
    };
    void set_world(const World& world);
    const World& world() const { return world_; }
    void set_present(bool present) { present_ = present; }
    bool present() const { return present_; }
    bool charging() const { return world_.vbus && world_.battery && (regs_[0x0F] & 0x20); }
    void nack_next(uint32_t nth) { nack_ = nth; }
    uint8_t reg(uint8_t r) const { return regs_[r]; }
    std::vector<std::pair<uint8_t, uint8_t>> writes() const { return writes_; } // (register, value), in order
    void clear_writes() { writes_.clear(); }

private:
    void reset_registers();
    void refresh(); // status and ADC registers from the world
    void wrote(uint8_t r, uint8_t value);
    void update_int();
    static constexpr uint32_t kRegs = 0x49;
    uint8_t regs_[kRegs] = {};
    uint8_t pointer_ = 0;
    bool first_ = false;
    bool present_ = true;
    uint32_t nack_ = 0;
    World world_;
    std::vector<std::pair<uint8_t, uint8_t>> writes_;
};

} // namespace board
