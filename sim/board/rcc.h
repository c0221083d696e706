// Clocks and power: the RCC with its ready bits and derived clocks, the PWR, the instruction
// cache. Host code.
#pragma once

#include "model.h"

#include <cstdint>
#include <map>

namespace board {

class Rcc : public RegisterFile {
public:
    Rcc();
    uint32_t read(uint32_t offset) override;
    void write(uint32_t offset, uint32_t value) override;

    uint32_t sysclk();
    uint32_t hclk();
    uint32_t pclk(int bus); // 1, 2, 3
    uint32_t pll1_p();
    uint32_t pll1_r();
    uint32_t hse_hz() const { return 16000000; }
    bool clock_on(uint32_t group, uint32_t bit) { return (at(enable_off(group)) & bit) != 0; }
    uint32_t usart_kernel_clock(uint32_t index); // 0..5 = USART1..USART6
    uint32_t i2c1_kernel_clock();
    uint32_t spi1_kernel_clock();

    void inject_hse_css();
    void inject_lse_css(bool lse_stops);
    bool lse_running();
    // The backup-domain control as the battery kept it (LSE running all along).
    void restore_backup_control(uint32_t value);

    static uint32_t enable_off(uint32_t group) { return BOARD_OFF(ChipRcc, enable) + 4 * group; }
    static uint32_t reset_off(uint32_t group) { return BOARD_OFF(ChipRcc, reset) + 4 * group; }

    bool ready(uint32_t on_bit);

private:
    uint32_t pll1_input();
    uint32_t pll1_vco();
    void update_switch();
    void clocks_changed();
    std::map<uint32_t, uint64_t> on_since_; // oscillator on-bit -> when it was switched on
    uint32_t settled_ = 0;                  // on-bits whose start-up time has passed since
    uint64_t lse_on_since_ = 0;
    bool lse_failed_ = false;
    uint32_t last_sysclk_ = 0;
    uint32_t last_hclk_ = 0;
};

class Pwr : public RegisterFile {
public:
    uint32_t read(uint32_t offset) override;
    void write(uint32_t offset, uint32_t value) override;
};

class Icache : public RegisterFile {
public:
    void write(uint32_t offset, uint32_t value) override;
};

} // namespace board
