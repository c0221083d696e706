// The models alone, driven through their registers as the hardware layer would.
#include <board/host.h>
#include <board/test.h>
#include <chip/chip.h>
#include <chip/host.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

namespace {

void clock_on(ChipRccGroup group, uint32_t bit) {
    CHIP_RCC.enable[group] |= bit;
}

void wait_until(const ChipReg& reg, uint32_t bit) {
    for(int i = 0; i < 100000 && !(reg & bit); i++) {}
    ASSERT_TRUE(reg & bit);
}

// The tree of the hardware layer: HSE, PLL1 16 / 1 * 10, system clock from PLL1 R.
void build_clock_tree() {
    CHIP_RCC.control |= ChipRcc::ControlHseOn;
    wait_until(CHIP_RCC.control, ChipRcc::ControlHseReady);
    CHIP_RCC.pll1_config =
        chip_field(ChipRcc::Pll1SourceHse, ChipRcc::Pll1SourceShift, 2) | ChipRcc::Pll1PEnable | ChipRcc::Pll1REnable;
    CHIP_RCC.pll1_dividers = chip_field(9, ChipRcc::Pll1NShift, ChipRcc::Pll1NWidth);
    CHIP_RCC.control |= ChipRcc::ControlPll1On;
    wait_until(CHIP_RCC.control, ChipRcc::ControlPll1Ready);
    CHIP_RCC.config1 = chip_field(ChipRcc::ClockPll1, ChipRcc::Config1SwitchShift, 2);
}

} // namespace

TEST(Models, ClockTreeDrivesSysTickAndTheCycleCounter) {
    EXPECT_EQ(board_test::sysclk_hz(), 4000000u); // MSIS after reset
    // SysTick at 1 kHz of the reset clock.
    CHIP_SYSTICK.reload = 3999;
    CHIP_SYSTICK.control =
        ChipSysTick::ControlEnable | ChipSysTick::ControlInterrupt | ChipSysTick::ControlProcessorClock;
    EXPECT_EQ(board_test::systick_rate_hz(), 1000u);
    build_clock_tree();
    EXPECT_EQ(board_test::sysclk_hz(), 160000000u);
    // A reload left at 3999 at 160 MHz ticks 40 times too fast.
    EXPECT_EQ(board_test::systick_rate_hz(), 40000u);
    CHIP_SYSTICK.reload = 159999;
    EXPECT_EQ(board_test::systick_rate_hz(), 1000u);
    // An AHB prescaler slows the core clock.
    CHIP_RCC.config2 = chip_field(ChipRcc::AhbDiv2, ChipRcc::Config2AhbShift, 4);
    EXPECT_EQ(board_test::hclk_hz(), 80000000u);
    EXPECT_EQ(board_test::systick_rate_hz(), 500u);
    CHIP_RCC.config2 = 0;

    // The cycle counter runs only with the trace block and its enable, and wraps.
    CHIP_DWT.cycle_count = 5;
    EXPECT_EQ(CHIP_DWT.cycle_count.read(), 5u);
    CHIP_DEBUG.exception_monitor_control = ChipDebugControl::MonitorTraceEnable;
    CHIP_DWT.control = ChipDwt::ControlCycleCountEnable;
    CHIP_DWT.cycle_count = 0xFFFFFFFFu - 1600u; // 10 us before the wrap
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const uint32_t after = CHIP_DWT.cycle_count;
    EXPECT_GT(after, 160u * 1000u);   // wrapped, about 2 ms of 160 MHz
    EXPECT_LT(after, 160u * 200000u); // and not wildly more
}

TEST(Models, UsartRateFromTheDivider) {
    build_clock_tree();
    clock_on(ChipRccGroupApb1a, 1u << 25);
    CHIP_RCC.kernel_clock1.modify(chip_mask(ChipRcc::Kernel1Usart6Shift, 2),
                                  chip_field(ChipRcc::KernelSysclk, ChipRcc::Kernel1Usart6Shift, 2));
    CHIP_USART6.baud = 694;
    EXPECT_EQ(board_test::usart_baud(5), 230548u);
    CHIP_USART6.control1 = ChipUsart::Control1Oversampling8;
    CHIP_USART6.baud = (28 & 0xFFF0) | ((28 & 0xF) >> 1);
    EXPECT_EQ(board_test::usart_baud(5), 11428571u);
}

TEST(Models, StoppedClocksHideTheBlock) {
    CHIP_RCC.enable[ChipRccGroupAhb2a] &= ~(1u << 18);
    const uint32_t before = chip::gated_accesses(&CHIP_RNG);
    CHIP_RNG.control = ChipRng::ControlEnable;
    EXPECT_EQ(CHIP_RNG.control.read(), 0u);
    EXPECT_EQ(chip::gated_accesses(&CHIP_RNG), before + 2);
    clock_on(ChipRccGroupAhb2a, 1u << 18);
    CHIP_RNG.control = ChipRng::ControlEnable;
    EXPECT_EQ(CHIP_RNG.control.read(), ChipRng::ControlEnable);
    // A reset line clears the block.
    CHIP_RCC.reset[ChipRccGroupAhb2a] |= 1u << 18;
    CHIP_RCC.reset[ChipRccGroupAhb2a] &= ~(1u << 18);
    EXPECT_EQ(CHIP_RNG.control.read(), 0u);
}

TEST(Models, DmaCopiesMemoryAndChecksAlignment) {
    clock_on(ChipRccGroupAhb1, 1u << 0);
    alignas(4) static uint8_t from[16], to[16];
    for(int i = 0; i < 16; i++) from[i] = static_cast<uint8_t>(i + 1);
    ChipDmaChannel& ch = CHIP_GPDMA1.channel[3];
    ch.control = ChipDmaChannel::ControlReset;
    ch.transfer1 = chip_field(2, ChipDmaChannel::Transfer1SourceWidthShift, 2) |
        chip_field(2, ChipDmaChannel::Transfer1DestinationWidthShift, 2) | ChipDmaChannel::Transfer1SourceIncrement |
        ChipDmaChannel::Transfer1DestinationIncrement;
    ch.transfer2 = ChipDmaChannel::Transfer2SoftwareRequest;
    ch.block1 = 16;
    ch.source = chip_bus_address(from);
    ch.destination = chip_bus_address(to);
    ch.control = ChipDmaChannel::ControlEnable;
    EXPECT_EQ(memcmp(from, to, 16), 0);
    EXPECT_TRUE(ch.status & ChipDmaChannel::StatusComplete);
    EXPECT_TRUE(ch.status & ChipDmaChannel::StatusIdle);
    ch.flag_clear = ChipDmaChannel::StatusComplete;
    // A word transfer from an odd address is a user-setting error; the lowest megabyte a
    // transfer error.
    ch.source = chip_bus_address(from + 1);
    ch.block1 = 4;
    ch.control = ChipDmaChannel::ControlEnable;
    EXPECT_TRUE(ch.status & ChipDmaChannel::StatusUserError);
    ch.source = 0x100;
    ch.control = ChipDmaChannel::ControlEnable;
    EXPECT_TRUE(ch.status & ChipDmaChannel::StatusTransferError);
}

TEST(Models, PinLevelsFromDriveAndNetlist) {
    clock_on(ChipRccGroupAhb2a, 1u << 1); // port B
    ChipGpio& b = CHIP_GPIO(1);
    // PB12: open drain with the board's pull-up.
    b.output_type |= 1u << 12;
    b.mode.modify(3u << 24, ChipGpio::ModeOutput << 24);
    b.set_reset = 1u << 12;
    EXPECT_TRUE(b.input & (1u << 12));
    board_test::gpio_drive(1, 12, 0); // something outside pulls it low
    EXPECT_FALSE(b.input & (1u << 12));
    board_test::gpio_drive(1, 12, -1);
    b.set_reset = 1u << (12 + 16); // this chip drives it low
    EXPECT_FALSE(b.input & (1u << 12));
    // Analog pins read 0 whatever the line does.
    b.mode.modify(3u << 24, ChipGpio::ModeAnalog << 24);
    board_test::gpio_drive(1, 12, 1);
    EXPECT_FALSE(b.input & (1u << 12));
    board_test::gpio_drive(1, 12, -1);
    const auto journal = board_test::gpio_journal(true);
    EXPECT_GE(journal.size(), 3u);
}
