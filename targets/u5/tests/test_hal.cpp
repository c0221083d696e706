// The core hardware layer on the virtual board: bring-up, clocks, buses, delays, interrupts,
// DMA channels, MPU, power and random numbers.
#include "hal_test.h"

#include <board/host.h>
#include <board/test.h>
#include <chip/chip.h>
#include <kernel/kernel.h>
#include <vuxo/core/check.h>
#include <vuxo/core/kernel.h>
#include <vuxo/core/log.h>
#include <vuxo/core/thread.h>
#include <vuxo_hal/vuxo_hal_bus.h>
#include <vuxo_hal/vuxo_hal_clock.h>
#include <vuxo_hal/vuxo_hal_cortex.h>
#include <vuxo_hal/vuxo_hal_dma.h>
#include <vuxo_hal/vuxo_hal_interrupt.h>
#include <vuxo_hal/vuxo_hal_memory.h>
#include <vuxo_hal/vuxo_hal_mpu.h>
#include <vuxo_hal/vuxo_hal_power.h>
#include <vuxo_hal/vuxo_hal_random.h>
#include <vuxo_hal/vuxo_hal_sai.h>
#include <vuxo_hal/vuxo_hal_serial.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <functional>
#include <string_view>
#include <thread>

using namespace hal_test;

namespace {

// The switch-in hook of another thread may be between its two MPU writes: read it masked.
uint32_t mpu_control() {
    vuxo::CriticalSection critical;
    // The return value is read before the destructor of the critical section runs, so the register
    // read itself happens with the mask still held.
    return CHIP_MPU.control;
}

uint64_t now_us() {
    return board_time_us();
}

// Scans the recorded bring-up writes from the oldest and returns the index of the first one to
// this block and offset whose value the predicate accepts. The index serves as a point in time: a
// smaller one means an earlier write. SIZE_MAX means no such write was recorded.
size_t first_write(const char* block, uint32_t offset, std::function<bool(uint32_t)> match) {
    for(size_t i = 0; i < bring_up.size(); i++) {
        if(bring_up[i].block == block && bring_up[i].offset == offset && match(bring_up[i].value)) return i;
    }
    return SIZE_MAX;
}

// The counterpart of first_write for the log: the index of the first recorded line that contains
// the text, or SIZE_MAX. These indexes count log lines, so they can't be compared with those of
// first_write.
size_t first_line(const std::string& text) {
    for(size_t i = 0; i < log_lines.size(); i++) {
        if(log_lines[i].find(text) != std::string::npos) return i;
    }
    return SIZE_MAX;
}

// The enable registers form an array of 32-bit words, one per bus group, so group 3 lies 12 bytes
// after the first one. The result is an offset within the RCC block, as first_write expects.
uint32_t rcc_enable(uint32_t group) {
    return static_cast<uint32_t>(offsetof(ChipRcc, enable) + 4 * group);
}

} // namespace

TEST(BringUp, StepsRunInTheirOrder) {
    struct Step {
        // Not just a label: the loop below reads the prefix "log:" to tell log lines from register
        // writes, so a row built with first_line needs it.
        const char* what;
        // Index into the list of writes or the list of log lines, depending on the kind of row;
        // SIZE_MAX when nothing matched.
        size_t at;
    };
    const uint32_t gpio_set_reset = static_cast<uint32_t>(offsetof(ChipGpio, set_reset)); // port A
    // The rows stand in the order in which the steps must happen, and each is pinned to one write
    // that is typical of it. A new step has to be inserted at its place in time, not appended. For
    // SysTick, a reload of 3999 gives a period of 4000 cycles, since the counter also counts the
    // zero.
    const Step steps[] = {
        {"cortex: trace block on",
         first_write("DCB", offsetof(ChipDebugControl, exception_monitor_control),
                     [](uint32_t v) { return v & ChipDebugControl::MonitorTraceEnable; })},
        {"clock (early): SysTick at the reset clock",
         first_write("SysTick", offsetof(ChipSysTick, reload), [](uint32_t v) { return v == 3999; })},
        {"bus (early): APB held in reset",
         first_write("RCC", offsetof(ChipRcc, reset) + 4 * ChipRccGroupApb1a,
                     [](uint32_t v) { return v == 0xFFFFFFFFu; })},
        {"DMA (early): GPDMA1 clock",
         first_write("RCC", rcc_enable(ChipRccGroupAhb1), [](uint32_t v) { return v & 1u; })},
        {"resources (early): GPIOJ clock",
         first_write("RCC", rcc_enable(ChipRccGroupAhb2a), [](uint32_t v) { return v & (1u << 9); })},
        {"OS: tick interrupt",
         first_write("SysTick", offsetof(ChipSysTick, control),
                     [](uint32_t v) { return v & ChipSysTick::ControlInterrupt; })},
        {"SPI configuration (early): chip select high",
         first_write("GPIO", gpio_set_reset, [](uint32_t v) { return v == (1u << 6); })},
        {"MPU: NULL region",
         first_write("MPU", offsetof(ChipMpu, region_limit),
                     [](uint32_t v) { return v == (0xFFFE0u | ChipMpu::LimitEnable); })},
        {"clock: PLL1 on",
         first_write("RCC", offsetof(ChipRcc, control), [](uint32_t v) { return v & ChipRcc::ControlPll1On; })},
        {"random: RNG clock",
         first_write("RCC", rcc_enable(ChipRccGroupAhb2a), [](uint32_t v) { return v & (1u << 18); })},
        {"interrupts: fault exceptions",
         first_write("SCB", offsetof(ChipScb, handler_control),
                     [](uint32_t v) { return v & ChipScb::HandlerMemFaultEnable; })},
        {"USB: VBUS override",
         first_write("OTG_HS", offsetof(ChipOtg, core_config),
                     [](uint32_t v) { return v & ChipOtg::ConfigVbusOverrideValue; })},
        {"log: OS", first_line("[VuxoHalOs] \033[0mInit OK")},
        {"log: MPU", first_line("[MPU] \033[0mInitialization successful")},
        {"log: clock", first_line("[VuxoHalClock] \033[0mInit OK")},
        {"log: interrupts", first_line("[VuxoHalInterrupt] \033[0mInit OK")},
        {"log: SPI configuration", first_line("[VuxoHalSpiConfig] \033[0mInit OK")},
        {"log: I2C", first_line("[VuxoHalI2c] \033[0mInit OK")},
    };
    // Register steps and log lines are two orders of their own.
    for(size_t i = 0; i + 1 < std::size(steps); i++) {
        ASSERT_NE(steps[i].at, SIZE_MAX) << steps[i].what;
        // The two kinds meet once, where the VBUS row is followed by the first log row. That pair
        // is skipped, because one index counts writes and the other counts lines.
        const bool same_kind = (strncmp(steps[i].what, "log:", 4) == 0) == (strncmp(steps[i + 1].what, "log:", 4) == 0);
        if(same_kind) {
            // Strictly less: two rows that matched the same write would have equal indexes and
            // fail here, which shows that a predicate is too loose to tell the steps apart.
            EXPECT_LT(steps[i].at, steps[i + 1].at) << steps[i].what << " before " << steps[i + 1].what;
        }
    }
}

TEST(BringUp, EndState) {
    // One copy of each PLL register, so that the rows below decode their fields from the same
    // reading.
    const uint32_t pll = CHIP_RCC.pll1_config, div = CHIP_RCC.pll1_dividers;
    struct Row {
        const char* what;
        // Both sides are 64 bits wide so that register fields, frequencies and true/false results
        // (compared with 0 or 1) fit in one table.
        uint64_t actual;
        uint64_t expected;
    };
    // The M, N, P and R fields hold the factor minus one, hence the + 1 in those rows. With M = 1,
    // N = 10 and R = 1 a system clock of 160 MHz means a 16 MHz source. Flag rows mask out the
    // bits of interest and compare them with the same bits, or with 0 where they must be clear.
    const Row rows[] = {
        {"PLL1 source HSE", chip_get(pll, ChipRcc::Pll1SourceShift, 2), ChipRcc::Pll1SourceHse},
        {"PLL1 M", chip_get(pll, ChipRcc::Pll1MShift, 4) + 1, 1},
        {"PLL1 N", chip_get(div, ChipRcc::Pll1NShift, ChipRcc::Pll1NWidth) + 1, 10},
        {"PLL1 P", chip_get(div, ChipRcc::Pll1PShift, ChipRcc::Pll1PWidth) + 1, 1},
        {"PLL1 R", chip_get(div, ChipRcc::Pll1RShift, ChipRcc::Pll1RWidth) + 1, 1},
        {"PLL1 P and R enabled", pll & (ChipRcc::Pll1PEnable | ChipRcc::Pll1REnable),
         ChipRcc::Pll1PEnable | ChipRcc::Pll1REnable},
        {"system clock is PLL1 R", chip_get(CHIP_RCC.config1, ChipRcc::Config1SwitchStatusShift, 2),
         ChipRcc::ClockPll1},
        {"system clock", board_test::sysclk_hz(), 160000000},
        {"HCLK", board_test::hclk_hz(), 160000000},
        {"core clock variable", vuxo_hal_clock_core_hz, 160000000},
        {"SysTick rate", board_test::systick_rate_hz(), 1000},
        {"flash latency", chip_get(CHIP_FLASH.access_control, ChipFlash::AccessLatencyShift, 4), 4},
        {"flash prefetch", (CHIP_FLASH.access_control & ChipFlash::AccessPrefetch) != 0, 1},
        {"voltage range 1", chip_get(CHIP_PWR.voltage_scaling, ChipPwr::ScalingRangeShift, 2), ChipPwr::ScalingRange1},
        {"VDDIO2 valid", (CHIP_PWR.supply_monitoring & ChipPwr::MonitorIo2Valid) != 0, 1},
        {"LSE ready", (CHIP_RCC.backup_control & ChipRcc::BackupLseReady) != 0, 1},
        {"LSE clock security on", (CHIP_RCC.backup_control & ChipRcc::BackupLseCssOn) != 0, 1},
        {"HSI16 ready", (CHIP_RCC.control & ChipRcc::ControlHsiReady) != 0, 1},
        {"MSIK range", chip_get(CHIP_RCC.internal_clock1, ChipRcc::Internal1MsikRangeShift, 4), 15},
        {"MSI trim", chip_get(CHIP_RCC.internal_clock2, ChipRcc::Internal2MsiTrim3Shift, 5), 16},
        {"cache on, one way", CHIP_ICACHE.control & (ChipIcache::ControlEnable | ChipIcache::ControlOneWay),
         ChipIcache::ControlEnable | ChipIcache::ControlOneWay},
        {"MPU on with background map", mpu_control(), ChipMpu::ControlEnable | ChipMpu::ControlPrivilegedDefault},
        {"NULL region base, no execution, privileged read", board_test::mpu_region_base(0),
         ChipMpu::BaseExecuteNever | ChipMpu::BaseAccessPrivilegedReadOnly},
        {"NULL region limit", board_test::mpu_region_limit(0), 0xFFFE0u | ChipMpu::LimitEnable},
        {"SysTick level", board_test::exception_level(ChipExceptionSysTick), 15},
        {"PendSV level", board_test::exception_level(ChipExceptionPendSv), 15},
        {"TAMP level", board_test::nvic_level(4), 0},
        {"TAMP enabled", board_test::nvic_enabled(4), 1},
        {"FPU level", board_test::nvic_level(95), 15},
        {"FPU sources masked", CHIP_SYSCFG.fpu_interrupt_mask & ChipSyscfg::FpuSources, 0},
        {"EXTI0 level", board_test::nvic_level(11), 10},
        {"EXTI15 level", board_test::nvic_level(26), 10},
        {"EXTI15 enabled", board_test::nvic_enabled(26), 1},
        {"fault exceptions",
         CHIP_SCB.handler_control &
             (ChipScb::HandlerMemFaultEnable | ChipScb::HandlerBusFaultEnable | ChipScb::HandlerUsageFaultEnable),
         ChipScb::HandlerMemFaultEnable | ChipScb::HandlerBusFaultEnable | ChipScb::HandlerUsageFaultEnable},
        {"USB PHY reference 16 MHz", chip_get(CHIP_SYSCFG.usb_phy_control, ChipSyscfg::UsbPhyReferenceShift, 4),
         ChipSyscfg::UsbPhyReference16MHz},
        {"VBUS forced valid", CHIP_OTG.core_config & (ChipOtg::ConfigVbusDetect | ChipOtg::ConfigVbusOverrideValue),
         ChipOtg::ConfigVbusOverrideValue},
        {"SPI1 idle: stopped and held in reset", vuxo_hal_bus_is_enabled(VuxoHalBusSPI1), 0},
        {"debug bits", CHIP_DBGMCU.control & (ChipDbgmcu::ControlStop | ChipDbgmcu::ControlStandby), 0},
    };
    // EXPECT rather than ASSERT, so one run reports each row that is off and not just the first.
    for(const Row& row : rows) EXPECT_EQ(row.actual, row.expected) << row.what;
}

TEST(Clock, FrequencyOnlyForThePartsSetUp) {
    // Has to come before the selection is changed below: as bring-up leaves it, asking for this
    // clock halts. A death test runs its statement in a child process, so the halt leaves this
    // process and its registers as they were.
    EXPECT_DEATH(vuxo_hal_clock_get_freq(VuxoHalClockHwSdMmc12), "vuxo_check failed");
    CHIP_RCC.kernel_clock2.modify(chip_mask(ChipRcc::Kernel2SdmmcShift, 2),
                                  chip_field(ChipRcc::Kernel2SdmmcPll1P, ChipRcc::Kernel2SdmmcShift, 2));
    // PLL1 P divides by 1, so its output is the same 160 MHz as the system clock.
    EXPECT_EQ(vuxo_hal_clock_get_freq(VuxoHalClockHwSdMmc12), 160000000u);
    EXPECT_DEATH(vuxo_hal_clock_get_freq(static_cast<VuxoHalClockHW>(2)), "vuxo_check failed");
}

TEST(Bus, StateChecksAndGroups) {
    // Bring-up leaves SPI1 stopped and in reset, which is why this first enable is legal. The test
    // returns it to that state, so tests that follow find the same start.
    vuxo_hal_bus_enable(VuxoHalBusSPI1);
    EXPECT_TRUE(vuxo_hal_bus_is_enabled(VuxoHalBusSPI1));
    // Enabling must also release the reset bit of the peripheral, bit 12 of the APB2 group. A
    // clock alone would leave SPI1 unusable.
    EXPECT_EQ(CHIP_RCC.reset[ChipRccGroupApb2] & (1u << 12), 0u);
    vuxo_hal_bus_reset(VuxoHalBusSPI1);
    // Shows two things: enabling twice halts, and the reset just before was a pulse that left the
    // bus enabled, as otherwise this call would be legal.
    EXPECT_DEATH(vuxo_hal_bus_enable(VuxoHalBusSPI1), "vuxo_check failed");
    vuxo_hal_bus_disable(VuxoHalBusSPI1);
    EXPECT_DEATH(vuxo_hal_bus_disable(VuxoHalBusSPI1), "vuxo_check failed");
    // A reset needs an enabled bus, so after the disable it halts just like a second disable does.
    EXPECT_DEATH(vuxo_hal_bus_reset(VuxoHalBusSPI1), "vuxo_check failed");
    // Group ids with mask 0 do nothing.
    const uint32_t before = CHIP_RCC.enable[ChipRccGroupApb2];
    vuxo_hal_bus_enable(VuxoHalBusAPB2_GRP1);
    vuxo_hal_bus_enable(VuxoHalBusAHB1_GRP1);
    vuxo_hal_bus_enable(VuxoHalBusPKA);
    EXPECT_EQ(CHIP_RCC.enable[ChipRccGroupApb2].read(), before);
    EXPECT_DEATH(vuxo_hal_bus_enable(static_cast<VuxoHalBus>(100)), "vuxo_check failed");
}

TEST(Cortex, DelaysAndTimeoutsAcrossTheCounterWrap) {
    EXPECT_EQ(vuxo_hal_cortex_instructions_per_microsecond(), 160u);
    // The counter wraps 500 us from now (a host that stalls may read it wrapped already).
    const uint32_t start = 0xFFFFFFFFu - 160u * 500u;
    // Puts the counter 80,000 cycles (500 us at 160 cycles each) before its wrap. A timer of 2000
    // us is 320,000 cycles, so its end lies past the wrap, at 239,999.
    CHIP_DWT.cycle_count = start;
    VuxoHalCortexTimer timer = vuxo_hal_cortex_timer_get(2000);
    // A plain comparison of the counter with the end value would fail here: 239,999 is far below
    // the present count, so the timer would look expired at once.
    EXPECT_FALSE(vuxo_hal_cortex_timer_is_expired(timer));
    const uint64_t t0 = now_us();
    vuxo_hal_cortex_timer_wait(timer);
    // The bound is a little under 2000 us because the timer was started before t0 was taken, and
    // that gap is missing from the measured time.
    EXPECT_GE(now_us() - t0, 1900u);
    EXPECT_LT(CHIP_DWT.cycle_count.read(), start); // it did wrap

    // The same for the delay function: 16,000 cycles remain, so the wrap comes about 100 us into a
    // delay of 1000 us.
    CHIP_DWT.cycle_count = 0xFFFFFFFFu - 160u * 100u;
    const uint64_t t1 = now_us();
    vuxo_hal_cortex_delay_us(1000);
    EXPECT_GE(now_us() - t1, 990u);

    // 26,843,545 us is the longest time that fits; one more halts.
    (void)vuxo_hal_cortex_timer_get(26843545);
    // The limit is the 32-bit cycle count at 160 cycles per microsecond: 26,843,545 * 160 =
    // 4,294,967,200 still fits, while 26,843,546 * 160 = 4,294,967,360 is above 4,294,967,295 and
    // would wrap to a very short time.
    EXPECT_DEATH(vuxo_hal_cortex_timer_get(26843546), "vuxo_check failed");
    EXPECT_DEATH(vuxo_hal_cortex_delay_us(26843546), "vuxo_check failed");
}

TEST(Cortex, AWaitHeldOffPastItsDeadlineStillSeesWhatFinishedMeanwhile) {
    // The first poll finds nothing and then loses the processor past the deadline; what it
    // waited for finished meanwhile. Only a poll made after the deadline may give up.
    const VuxoHalCortexTimer timer = vuxo_hal_cortex_timer_get(1000);
    // Tells the first poll from later ones, and afterwards shows how many were made.
    int polls = 0;
    EXPECT_TRUE(vuxo_hal_cortex_timer_wait_for(timer, [&] {
        if(polls++ > 0) return true;
        // Three times the 1 ms of the timer, so the deadline has surely passed when this poll
        // returns false.
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
        return false;
    }));
    // Exactly two: one before the deadline, one after it. A single poll would mean the wait gave
    // up on the stale answer, and a third would mean it went on after success.
    EXPECT_EQ(polls, 2);
    // Nothing finishing: false, after a poll past the deadline.
    const VuxoHalCortexTimer short_timer = vuxo_hal_cortex_timer_get(200);
    const uint64_t t0 = now_us();
    EXPECT_FALSE(vuxo_hal_cortex_timer_wait_for(short_timer, [] { return false; }));
    // Rules out giving up early. The 10 us of slack cover the time between starting the timer and
    // taking t0.
    EXPECT_GE(now_us() - t0, 190u);
}

TEST(Cortex, ResetAndJumps) {
    // None of these calls returns. On the virtual board they end the process, and the exit code
    // tells which way the chip would have gone: the jump to DFU ends in the bootloader, the jump
    // to flash in a plain reset.
    EXPECT_EXIT(vuxo_hal_power_reset(), testing::ExitedWithCode(BOARD_EXIT_RESET), "");
    EXPECT_EXIT(vuxo_hal_cortex_jump(VuxoHalCortexJumpDFU), testing::ExitedWithCode(BOARD_EXIT_BOOTLOADER), "");
    EXPECT_EXIT(vuxo_hal_cortex_jump(VuxoHalCortexJumpFlash), testing::ExitedWithCode(BOARD_EXIT_RESET), "");
    EXPECT_DEATH(vuxo_hal_cortex_jump(static_cast<VuxoHalCortexJumpType>(3)), "Invalid parameter");
}

namespace {
// Atomic because the handler counts in interrupt context while a test thread polls it. Its address
// also serves as the context argument, so the handler can check that it got back what was
// installed. The tests share it, so each one that counts sets it to 0 first.
std::atomic<int> isr_calls{0};
// The exception number as the kernel sees it inside the handler, which is 16 plus the interrupt
// line.
std::atomic<uint32_t> isr_number{0};
// Checks the context on each call, so installing it with another context is fine only where the
// handler never runs, as in the death tests.
void counting_isr(void* context) {
    isr_calls++;
    isr_number = krn_isr_number();
    EXPECT_EQ(context, &isr_calls);
}
} // namespace

TEST(Interrupt, PrioritiesBeforeAndAfterTheScheduler) {
    // The level was recorded before the scheduler started, so it can't be read back here.
    // Installing the same handler now gives another level, as the next check shows.
    EXPECT_EQ(usart2_level_before_scheduler, 4u); // RiroDuru
    vuxo_hal_interrupt_set_isr(VuxoHalInterruptIdUsart2, counting_isr, &isr_calls);
    EXPECT_EQ(board_test::nvic_level(62), 10u); // Normal
    // Passing a null handler removes the installed one, and removal also has to switch the line
    // off in the interrupt controller.
    vuxo_hal_interrupt_set_isr(VuxoHalInterruptIdUsart2, nullptr, nullptr);
    EXPECT_FALSE(board_test::nvic_enabled(62));

    struct Row {
        VuxoHalInterruptPriority priority;
        uint32_t level;
    };
    // A smaller level is more urgent. The ordinary priorities take 13 down to 7 in steps of one;
    // RiroDuru stands apart at 4.
    const Row rows[] = {{VuxoHalInterruptPriorityLowest, 13}, {VuxoHalInterruptPriorityLower, 12},
                        {VuxoHalInterruptPriorityLow, 11},    {VuxoHalInterruptPriorityNormal, 10},
                        {VuxoHalInterruptPriorityHigh, 9},    {VuxoHalInterruptPriorityHigher, 8},
                        {VuxoHalInterruptPriorityHighest, 7}, {VuxoHalInterruptPriorityRiroDuru, 4}};
    for(const Row& row : rows) {
        vuxo_hal_interrupt_set_isr_ex(VuxoHalInterruptIdUsart3, row.priority, counting_isr, &isr_calls);
        EXPECT_EQ(board_test::nvic_level(63), row.level) << row.priority;
        // The handler has to go before the next row, because installing over an installed handler
        // halts.
        vuxo_hal_interrupt_set_isr_ex(VuxoHalInterruptIdUsart3, row.priority, nullptr, nullptr);
    }
}

TEST(Interrupt, InstalledHandlerRunsInInterruptContext) {
    isr_calls = 0;
    vuxo_hal_interrupt_set_isr(VuxoHalInterruptIdUart4, counting_isr, &isr_calls);
    board_test::pend_line(64);
    // The handler runs on its own time, so poll for it. The bound makes a handler that never comes
    // fail the check below instead of hanging the run.
    for(int i = 0; i < 200 && isr_calls == 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(isr_calls.load(), 1);
    EXPECT_EQ(isr_number.load(), 16u + 64u);
    // Installing over an installed handler halts; removing first works.
    EXPECT_DEATH(vuxo_hal_interrupt_set_isr(VuxoHalInterruptIdUart4, counting_isr, nullptr), "vuxo_check failed");
    vuxo_hal_interrupt_set_isr(VuxoHalInterruptIdUart4, nullptr, nullptr);
    vuxo_hal_interrupt_set_isr(VuxoHalInterruptIdUart4, counting_isr, &isr_calls);
    vuxo_hal_interrupt_set_isr(VuxoHalInterruptIdUart4, nullptr, nullptr);
}

// Taken by the dispatcher while a thread held the mask, and removed under it before it could run:
// on the device the removal came first, so the handler does not run (nor halt on its absence).
TEST(Interrupt, AHandlerRemovedWhileItsInterruptWaitsForTheMaskDoesNotRun) {
    isr_calls = 0;
    vuxo_hal_interrupt_set_isr(VuxoHalInterruptIdUart4, counting_isr, &isr_calls);
    {
        // Holds the handler back for the length of this block. The end of the block is the moment
        // the waiting interrupt may go on, so the removal has to happen inside it.
        vuxo::CriticalSection critical;
        board_test::pend_line(64);
        for(int i = 0; i < 2000 && !board_test::nvic_active(64); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Active means that the dispatcher has already taken the interrupt. Removing the handler
        // sooner would cover the plain case of a line switched off before it was taken, not the
        // race meant here.
        ASSERT_TRUE(board_test::nvic_active(64));
        vuxo_hal_interrupt_set_isr(VuxoHalInterruptIdUart4, nullptr, nullptr);
    }
    // Wait until the interrupt has been dealt with before looking at the count. Otherwise a count
    // of 0 could just mean that the handler hadn't run yet.
    for(int i = 0; i < 200 && board_test::nvic_active(64); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_FALSE(board_test::nvic_active(64));
    EXPECT_EQ(isr_calls.load(), 0);
    // The line works on.
    vuxo_hal_interrupt_set_isr(VuxoHalInterruptIdUart4, counting_isr, &isr_calls);
    board_test::pend_line(64);
    for(int i = 0; i < 200 && isr_calls == 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(isr_calls.load(), 1);
    vuxo_hal_interrupt_set_isr(VuxoHalInterruptIdUart4, nullptr, nullptr);
}

TEST(Interrupt, NamesOfExceptionsAndLines) {
    // Takes exception numbers, not lines: below 16 they are the core's own, and external lines are
    // given as 16 plus the line.
    EXPECT_STREQ(vuxo_hal_interrupt_get_name(3), "HardFault");
    EXPECT_STREQ(vuxo_hal_interrupt_get_name(15), "SysTick");
    EXPECT_STREQ(vuxo_hal_interrupt_get_name(16 + 61), "USART1");
    EXPECT_STREQ(vuxo_hal_interrupt_get_name(16 + 78), "SDMMC1");
    EXPECT_STREQ(vuxo_hal_interrupt_get_name(16 + 11), "EXTI0");
    // Numbers without a name give a null pointer instead of halting, so a caller that prints the
    // name has to check it. That holds for a core exception as well as for an external line.
    EXPECT_EQ(vuxo_hal_interrupt_get_name(7), nullptr);
    EXPECT_EQ(vuxo_hal_interrupt_get_name(16 + 1), nullptr);
    EXPECT_EQ(vuxo_hal_interrupt_get_time_in_isr_total(), 0u);
}

namespace {

// A thread in the middle of a log line, held there (inside a log handler) until the end of scope.
class LogHeld {
public:
    // Returns once the thread is inside the handler, so the code after the declaration runs with
    // the log held. The handler has to be added before the thread starts, or the line could pass
    // before anyone stops it.
    LogHeld() {
        vuxo_log_add_handler({hold, this});
        thread_ = vuxo_thread_alloc_ex("LogHolder", 4096, body, this);
        vuxo_thread_start(thread_);
        for(int i = 0; i < 5000 && !held_; i++) vuxo_delay_ms(1);
        EXPECT_TRUE(held_);
    }
    // The order matters: release first, or the join would wait for the handler's own time limit.
    // Join next, because the thread still uses this object and its handler. The handler goes last,
    // with the same function and context pair it was added with.
    ~LogHeld() {
        released_ = true;
        vuxo_thread_join(thread_);
        vuxo_thread_free(thread_);
        vuxo_log_remove_handler({hold, this});
    }

private:
    // Gets output from other threads too, so everything except the exact text is let through at
    // once. The comparison is with the bare message, which works because the message arrives as a
    // piece of its own, apart from its prefix and line end.
    static void hold(const uint8_t* data, size_t size, void* context) {
        auto* self = static_cast<LogHeld*>(context);
        if(std::string_view(reinterpret_cast<const char*>(data), size) != "a line held") return;
        self->held_ = true;
        // Staying in here is what holds the log. The limit of about 10 seconds lets the thread
        // finish even if nobody sets the release flag.
        for(int i = 0; i < 10000 && !self->released_; i++) vuxo_delay_ms(1);
    }
    static int32_t body(void*) {
        VUXO_LOG_I("LogHolder", "a line held");
        return 0;
    }
    VuxoThread* thread_;
    // The handshake between the two threads: the holder sets the first, the destructor sets the
    // second. Both are false before the constructor body starts the thread, so no early signal is
    // overwritten.
    std::atomic<bool> held_{false}, released_{false};
};

} // namespace

// The lines are told while a thread holds the log: the resets would lose them for good.
TEST(Interrupt, ClockFailuresAreToldWhileAThreadHoldsTheLog) {
    vuxo_hal_serial_control_set_logging_config(VuxoHalSerialIdUsart6, 230400);
    // Capture has to be running before the failure is injected, as the line may go out right away.
    board_test::usart_capture_start(5);
    {
        // Lives to the end of the block, so the failure, its handling and the check of the output
        // all fall into the time the log is held.
        LogHeld held;
        board_test::lse_css(false);
        // The handler's first step clears the failure, its last one switches the security back on.
        auto done = [] {
            // One reading for both conditions, so they describe the same moment.
            const uint32_t control = CHIP_RCC.backup_control;
            // The cleared flag alone would be too early, as the handler may still be writing its
            // line. The security bit is what marks the end, but it is also set before the failure,
            // so both are needed.
            return !(control & ChipRcc::BackupLseCssFailed) && (control & ChipRcc::BackupLseCssOn);
        };
        for(int i = 0; i < 2000 && !done(); i++) vuxo_delay_ms(1);
        EXPECT_TRUE(done());
        // The debug port has the whole line.
        const std::string sent = board_test::usart_capture_take(5);
        EXPECT_NE(sent.find("[E][VuxoHalInterrupt] \033[0mLSE CSS fired: but LSE is alive\r\n"), std::string::npos)
            << sent;
    }
    vuxo_hal_serial_control_set_logging_config(VuxoHalSerialIdMax, 230400);

    struct Case {
        const char* what;
        // A plain function pointer is enough, as the lambdas in the table capture nothing. It is
        // called inside the child process, so the failure injected there doesn't reach the other
        // cases.
        void (*inject)();
        const char* line;
    };
    const Case cases[] = {
        {"HSE", [] { board_test::hse_css(); }, "HSE CSS fired: resetting system"},
        {"LSE stopped", [] { board_test::lse_css(true); }, "LSE CSS fired: resetting system"},
    };
    // The delay after the injection is just an upper bound: the reset should end the process long
    // before. If it doesn't come, the statement runs to its end and the case fails. The expected
    // text is a regular expression, hence the escaped brackets.
    for(const Case& c : cases) {
        // The log's handlers get the line (this program's writes it to the error stream) before the reset.
        EXPECT_EXIT(
            {
                LogHeld held;
                c.inject();
                vuxo_delay_ms(5000);
            },
            testing::ExitedWithCode(BOARD_EXIT_RESET), std::string("\\[E\\]\\[VuxoHalInterrupt\\] \033\\[0m") + c.line)
            << c.what;
    }
}

// The audio output took channel 11 at the late init.
TEST(Dma, ChannelsAreHandedOutFromElevenDown) {
    EXPECT_EQ(vuxo_hal_sai.dma_channel, 11u);
    // No valid channel number, so a call that reports success without writing the channel is
    // noticed.
    uint32_t channel = 99;
    // The decrement sits in the condition, so the body sees 10 down to 0: eleven channels, which
    // with the one held by the audio output uses up all twelve.
    for(uint32_t expected = 11; expected-- > 0;) {
        ASSERT_TRUE(vuxo_hal_dma_allocate_gpdma_channel(&channel));
        EXPECT_EQ(channel, expected);
        // The ids of the channel interrupts are consecutive. Asked inside the loop because the
        // channel has to be allocated at that moment.
        EXPECT_EQ(vuxo_hal_dma_get_gpdma_interrupt_id(channel), VuxoHalInterruptIdGPDMA1Channel0 + channel);
    }
    // Running out is an ordinary result, reported as false, and not a halt; callers have to check
    // for it.
    EXPECT_FALSE(vuxo_hal_dma_allocate_gpdma_channel(&channel));
    // Freed channels come back highest first, before lower ones.
    vuxo_hal_dma_free_gpdma_channel(3);
    vuxo_hal_dma_free_gpdma_channel(7);
    ASSERT_TRUE(vuxo_hal_dma_allocate_gpdma_channel(&channel));
    EXPECT_EQ(channel, 7u);
    ASSERT_TRUE(vuxo_hal_dma_allocate_gpdma_channel(&channel));
    EXPECT_EQ(channel, 3u);
    // Channels run from 0 to 11, so 12 is the first number out of range.
    EXPECT_DEATH(vuxo_hal_dma_get_gpdma_interrupt_id(12), "vuxo_check failed");
    // Gives back the eleven channels taken here and leaves number 11 to the audio output. Later
    // tests rely on this to get channel 10 first.
    for(uint32_t c = 0; c < 11; c++) vuxo_hal_dma_free_gpdma_channel(c);
    // Number 5 is in range but has just been freed, so this halt comes from asking about a channel
    // nobody owns.
    EXPECT_DEATH(vuxo_hal_dma_get_gpdma_interrupt_id(5), "vuxo_check failed");
}

TEST(Dma, AllocationResetsTheChannel) {
    // Channel 10 is the next to be handed out, so the leftover value is put there while it is
    // still free.
    CHIP_GPDMA1.channel[10].source = 0x1234;
    uint32_t channel;
    ASSERT_TRUE(vuxo_hal_dma_allocate_gpdma_channel(&channel));
    EXPECT_EQ(channel, 10u);
    EXPECT_EQ(CHIP_GPDMA1.channel[10].source.read(), 0u);
    vuxo_hal_dma_free_gpdma_channel(channel);
}

TEST(Random, FillsExactlyTheBytesAsked) {
    // The lengths cover the ways a request can fall on 32-bit words: less than one, exactly one,
    // one and a byte over, and 64 words with two bytes over.
    for(uint32_t len : {1u, 4u, 5u, 258u}) {
        // Four guard bytes before and four after the requested range, filled with a known pattern,
        // show any write outside it.
        std::vector<uint8_t> buffer(len + 8, 0xEE);
        vuxo_hal_random_fill_buf(buffer.data() + 4, len);
        for(int i = 0; i < 4; i++) {
            EXPECT_EQ(buffer[i], 0xEE) << len;
            EXPECT_EQ(buffer[len + 4 + i], 0xEE) << len;
        }
        if(len == 258) {
            int unchanged = 0;
            // A random byte may equal the pattern by chance, once in 256, so about one such byte
            // is normal in 258. Ten or more would point to a part that was never filled. For the
            // short lengths this would prove nothing, so they skip it.
            for(uint32_t i = 0; i < len; i++) unchanged += buffer[4 + i] == 0xEE;
            EXPECT_LT(unchanged, 10);
        }
    }
    EXPECT_EQ(CHIP_RNG.control & ChipRng::ControlEnable, 0u); // off between requests
}

TEST(Random, RecoversFromSeedAndClockErrors) {
    // The counter runs on from earlier tests, so the check below uses the difference.
    const uint32_t discarded = board_test::rng_discarded_reads();
    board_test::rng_seed_error();
    (void)vuxo_hal_random_get();
    EXPECT_EQ(board_test::rng_discarded_reads() - discarded, 12u);
    board_test::rng_clock_error();
    (void)vuxo_hal_random_get();
    // Both error flags must be cleared by the recovery. The requests have to return in spite of
    // the errors, since a hang would show up here as well.
    EXPECT_EQ(CHIP_RNG.status & (ChipRng::StatusClockErrorFlag | ChipRng::StatusSeedErrorFlag), 0u);
    // An injected seed makes the words reproducible.
    board_test::rng_set_seed(42);
    const uint32_t a = vuxo_hal_random_get();
    board_test::rng_set_seed(42);
    EXPECT_EQ(vuxo_hal_random_get(), a);
}

TEST(Power, InsomniaAndTheIdleHook) {
    EXPECT_TRUE(vuxo_hal_power_sleep_available());
    uint64_t before = board_test::wfi_sleeps();
    vuxo_delay_ms(20);
    EXPECT_EQ(board_test::wfi_sleeps(), before); // no application: the idle hook returns at once
    vuxo_hal_power_insomnia_enter();
    // One entry is enough to forbid sleep, and each has to be matched by an exit.
    EXPECT_FALSE(vuxo_hal_power_sleep_available());
    before = board_test::wfi_sleeps();
    // An application runs: the idle task waits (bounded: a loaded host may run it late).
    for(int i = 0; i < 2000 && board_test::wfi_sleeps() == before; i++) vuxo_delay_ms(1);
    EXPECT_GT(board_test::wfi_sleeps(), before);
    vuxo_hal_power_insomnia_exit();
    // The count is back at zero, so one more exit halts instead of going below it.
    EXPECT_DEATH(vuxo_hal_power_insomnia_exit(), "vuxo_check failed");
    // Starting from zero, the halt has to come by the 256th entry at the latest. Without a limit
    // the count could run over and allow sleep while someone still forbids it.
    EXPECT_DEATH(
        {
            for(int i = 0; i < 256; i++) vuxo_hal_power_insomnia_enter();
        },
        "vuxo_check failed");
}

// While every task waits the tick sleeps until the nearest deadline, and still counts the periods.
TEST(Power, TheTickSleepsWhileEveryTaskWaits) {
    board_test::tickless_idle(true);
    // Counts exceptions of any kind, so the limit below leaves room for some that aren't ticks.
    const uint64_t interrupts = board_test::exceptions_dispatched();
    const uint32_t start = vuxo_get_tick();
    vuxo_delay_ms(300);
    // The skipped periods have to be added to the tick when the sleep ends. Without that the
    // interrupt count would still be low, but time would fall behind.
    EXPECT_GE(vuxo_get_tick() - start, 300u);
    EXPECT_LT(board_test::exceptions_dispatched() - interrupts, 150u); // not one a period
    // Tickless idle is switched on just for this test, so that others run with the regular tick.
    board_test::tickless_idle(false);
}

// With an application running the idle task waits for an interrupt; the tick stops first, so
// a short wait ends with the one period that ends it, not with each period before.
TEST(Power, TheTickSleepsThroughTheIdleTasksWaitForAnInterrupt) {
    board_test::tickless_idle(true);
    // Stands for a running application: with sleep forbidden, the idle task waits for an interrupt
    // instead of returning at once.
    vuxo_hal_power_insomnia_enter();
    const uint64_t interrupts = board_test::exceptions_dispatched();
    const uint64_t sleeps = board_test::wfi_sleeps();
    bool waited = false;
    // A hundred waits of 4 ms are 400 periods. One interrupt for each period would give about 400
    // and two for each wait 200, while one for each wait stays near 100, under the limit of 150.
    for(int i = 0; i < 100; i++) {
        vuxo_delay_ms(4);
        waited = waited || board_test::in_wfi(); // it sleeps through the waits' passes
    }
    // Either sign is enough: one long sleep can span several waits and be seen in progress without
    // adding to the count.
    EXPECT_TRUE(waited || board_test::wfi_sleeps() > sleeps);
    EXPECT_LT(board_test::exceptions_dispatched() - interrupts, 150u); // not two a wait
    vuxo_hal_power_insomnia_exit();
    board_test::tickless_idle(false);
}

TEST(Power, CoprocessorResetPulses) {
    board_test::gpio_journal(true);
    vuxo_hal_power_reset_917(true);
    const auto journal = board_test::gpio_journal(true);
    // PA4 (reset) goes low then high; PC7 (boot select) low before the reset and until after it.
    uint64_t rst_low = 0, rst_high = 0, swo_low = 0, swo_released = 0;
    // A time of 0 means not seen yet. The first falling edges are kept, a rising reset edge counts
    // only once the falling one was seen, and the release of PC7 keeps the last edge found.
    for(const auto& c : journal) {
        if(c.port == 0 && c.pin == 4 && !c.high && !rst_low) rst_low = c.time_us;
        if(c.port == 0 && c.pin == 4 && c.high && rst_low && !rst_high) rst_high = c.time_us;
        if(c.port == 2 && c.pin == 7 && !c.high && !swo_low) swo_low = c.time_us;
        if(c.port == 2 && c.pin == 7 && c.high && swo_low) swo_released = c.time_us;
    }
    // Makes sure that the edges exist before they are compared, as a missing one would enter the
    // comparison as time 0.
    ASSERT_TRUE(rst_low && rst_high && swo_low);
    // Equal times are allowed, because the two pins may be driven within the same microsecond.
    EXPECT_LE(swo_low, rst_low);
    // The low phase lasts 20 ticks; host time is no measure of it (the tick catches up after a
    // stalled host), so only the order of the edges is checked here.
    EXPECT_GT(rst_high, rst_low);
    (void)swo_released;
    // The mode register has two bits per pin, so pin 4 starts at bit 8.
    EXPECT_EQ(chip_get(CHIP_GPIO(0).mode, 8, 2), ChipGpio::ModeAnalog); // released afterwards
}

TEST(Mpu, RegionsAndStackGuard) {
    // The length is fine here; the address is what halts, as regions start on 32-byte boundaries
    // and 0x20000010 is 16 bytes off. The next line has a good address and an empty length.
    EXPECT_DEATH(vuxo_hal_mpu_protect_read_only(VuxoHalMpuRegionStack, 0x20000010, 32), "vuxo_check failed");
    EXPECT_DEATH(vuxo_hal_mpu_protect_no_access(VuxoHalMpuRegionStack, 0x20000000, 0), "vuxo_check failed");
    // The alignment makes the rounding predictable: element 1 is 4 bytes into the array, and the
    // next 32-byte boundary is element 8.
    alignas(64) static uint32_t stack[32];
    const uint32_t base = chip_bus_address(&stack[8]);
    {
        vuxo::CriticalSection critical; // no thread is switched in meanwhile
        // The guard has to be rounded up, not down, because rounding down would cover memory below
        // the stack that belongs to something else.
        vuxo_hal_mpu_set_stack_protection(&stack[1]);
        EXPECT_EQ(board_test::mpu_region_base(1), base | ChipMpu::BaseAccessReadOnly);
        // The limit names the last 32-byte block of the region and includes it, so a limit equal
        // to the base makes a guard of exactly 32 bytes.
        EXPECT_EQ(board_test::mpu_region_limit(1), base | ChipMpu::LimitEnable);
    }
    EXPECT_TRUE(mpu_control() & ChipMpu::ControlEnable);
}

TEST(Mpu, EachThreadSwitchedInGetsTheGuardOnItsStack) {
    KrnTaskStatus status[32];
    const uint32_t count = krn_system_state(status, std::size(status), nullptr);
    uintptr_t bottom = 0;
    // The stack's lowest address is looked up through the kernel's task list, by the handle of the
    // running thread. If it isn't found, the address stays 0 and the test stops below.
    for(uint32_t i = 0; i < count; i++) {
        if(status[i].handle == krn_task_current()) bottom = reinterpret_cast<uintptr_t>(status[i].stack_base);
    }
    ASSERT_NE(bottom, 0u);
    // The same rounding up to 32 bytes that the guard uses: an address ending in 0x08 becomes
    // 0x20, and one already on a boundary stays as it is.
    const uint32_t base = (chip_bus_address(reinterpret_cast<const void*>(bottom)) + 31u) & ~31u;
    // Each wait's end switches this thread in again; another thread may come in between, so
    // look after each of a bounded number of waits.
    bool guarded = false;
    for(int i = 0; i < 200 && !guarded; i++) {
        vuxo_delay_ms(1);
        // Taken after the delay, which needs the scheduler, and held over both reads below, so
        // base and limit belong to the same thread's guard.
        vuxo::CriticalSection critical;
        guarded = board_test::mpu_region_base(1) == (base | ChipMpu::BaseAccessReadOnly) &&
            board_test::mpu_region_limit(1) == (base | ChipMpu::LimitEnable);
    }
    EXPECT_TRUE(guarded);
}

TEST(Memory, HeapRegion) {
    const VuxoHalMemoryRegion region = vuxo_hal_memory_get_region(0);
    // Start and size together put the end of the region 0x26F000 above the SRAM base. Both numbers
    // depend on what is placed before the heap, so a change there has to be followed here.
    EXPECT_EQ(region.start - chip_sram_base(), 0x43840u);
    EXPECT_EQ(region.size, 0x22B7C0u);
    EXPECT_EQ(vuxo_hal_memory_alloc(16), nullptr);
    // Region 0 is the sole one, so the next index already halts.
    EXPECT_DEATH(vuxo_hal_memory_get_region(1), "vuxo_check failed");
}

// Misuse halts with the crash report.
TEST(Halts, MisuseOfTheCoreLayer) {
    EXPECT_DEATH(vuxo_hal_interrupt_set_isr(VuxoHalInterruptIdMax, counting_isr, nullptr), "vuxo_check failed");
    // The 4 here is a value of the priority enumeration, not the interrupt level 4 that RiroDuru
    // maps to.
    EXPECT_DEATH(vuxo_hal_interrupt_set_isr_ex(VuxoHalInterruptIdUart5, static_cast<VuxoHalInterruptPriority>(4),
                                               counting_isr, nullptr),
                 "vuxo_check failed");
    EXPECT_DEATH(vuxo_hal_random_fill_buf(nullptr, 4), "vuxo_check failed");
    uint8_t byte;
    EXPECT_DEATH(vuxo_hal_random_fill_buf(&byte, 0), "vuxo_check failed");
    // A line whose id has no handler.
    EXPECT_DEATH(
        {
            CHIP_NVIC.set_enable[62 / 32] = 1u << (62 % 32);
            board_test::pend_line(62);
            vuxo_delay_ms(1000);
        },
        "\\[ISR USART2\\] vuxo_check failed");
}

TEST(Halts, FaultsReportTheirAddress) {
    // The faults below are real bad accesses and a real division by zero, which a sanitizer would
    // catch and report in its own words.
    HAL_TEST_SKIP_UNDER_SANITIZERS();
    // The last byte of the NULL region, whose final 32-byte block starts at 0xFFFE0. One byte
    // further, in the next check, the address lies outside it and the report has to change from a
    // NULL pointer to a general MPU fault.
    EXPECT_DEATH(*reinterpret_cast<volatile uint8_t*>(0x000FFFFFu) = 1,
                 "Mem fault:\r\n - data access violation\r\n -- at 0xfffff\r\n -- NULL pointer dereference");
    EXPECT_DEATH(*reinterpret_cast<volatile uint8_t*>(0x00100000u) = 1,
                 " -- at 0x100000\r\n -- MPU fault, possibly stack overflow.*\\[TestRunner\\] MemManage");
    // Volatile, so that the compiler can't work out the division beforehand and has to leave it to
    // run.
    volatile int zero = 0;
    EXPECT_DEATH(
        {
            volatile int quotient = 10 / zero;
            (void)quotient;
        },
        "Usage fault\r\n - division by zero.*UsageFault");
}
