/*
 * Takes the chip from its 4 MHz reset clock to 160 MHz from the crystal and PLL1, and keeps the
 * core frequency that the delay code and the tick depend on. The early step only records the reset
 * clock and starts SysTick without its interrupt. The full step raises flash latency and voltage
 * before the speed, switches over, then restarts the tick. The frequency query checks the
 * registers against the same constants and returns the fixed result.
 */
#include <vuxo_hal/vuxo_hal_clock.h>

#include <chip/chip.h>
#include <vuxo/core/check.h>
#include <vuxo/core/log.h>
#include <vuxo_hal/vuxo_hal_bus.h>

#define TAG "VuxoHalClock"

// Read by the cycle-counter delays, so it must change together with the real clock. Its initial
// value equals the reset clock, which keeps it right before any init has run.
volatile uint32_t vuxo_hal_clock_core_hz = 4000000;

namespace {

constexpr uint32_t kResetClock = 4000000;
constexpr uint32_t kCoreClock = 160000000;
constexpr uint32_t kPllM = 1, kPllN = 10, kPllP = 1, kPllR = 1;
constexpr uint32_t kFlashLatency = 4;
constexpr uint32_t kMsikRange = 15;
constexpr uint32_t kMsiTrim = 16;
constexpr uint32_t kSettleLoops = 80;

// Programs a 1 ms period. The counter runs from the reload value down through zero, hence the
// minus one: 4 MHz gives 3999 and 160 MHz gives 159999, which fits the 24-bit counter.
void start_systick(uint32_t clock, bool interrupt) {
    CHIP_SYSTICK.reload = clock / 1000 - 1;
    // Any write clears the counter, so the first period is a full one.
    CHIP_SYSTICK.current = 0;
    CHIP_SYSTICK.control = ChipSysTick::ControlProcessorClock | ChipSysTick::ControlEnable |
        (interrupt ? ChipSysTick::ControlInterrupt : 0);
}

} // namespace

void vuxo_hal_clock_init_early(void) {
    vuxo_hal_clock_core_hz = kResetClock;
    start_systick(kResetClock, false);
}

void vuxo_hal_clock_deinit_early(void) {}

// Expects the early bus and clock steps to have run. The waits have no timeout, so a crystal that
// never starts leaves the processor spinning here.
void vuxo_hal_clock_init(void) {
    // 1. No tick while the clock changes; system configuration; port G's own supply is valid.
    CHIP_SYSTICK.control &= ~ChipSysTick::ControlInterrupt;
    vuxo_hal_bus_enable(VuxoHalBusSYSCFG);
    CHIP_PWR.supply_monitoring |= ChipPwr::MonitorIo2Valid;

    // 2. Flash wait states for 160 MHz, then the regulator's highest range.
    CHIP_FLASH.access_control.modify(chip_mask(ChipFlash::AccessLatencyShift, 4),
                                     chip_field(kFlashLatency, ChipFlash::AccessLatencyShift, 4));
    // Reads the setting back before going on. Raising the clock while the flash still uses fewer
    // wait states could return wrong instructions.
    while(chip_get(CHIP_FLASH.access_control, ChipFlash::AccessLatencyShift, 4) != kFlashLatency) {}
    CHIP_PWR.voltage_scaling.modify(chip_mask(ChipPwr::ScalingRangeShift, 2),
                                    chip_field(ChipPwr::ScalingRange1, ChipPwr::ScalingRangeShift, 2));
    // The higher core voltage must be in place before the core may run at 160 MHz.
    while(!(CHIP_PWR.voltage_scaling & ChipPwr::ScalingReady)) {}

    // 3. The board's 16 MHz crystal.
    CHIP_RCC.control |= ChipRcc::ControlHseOn;
    while(!(CHIP_RCC.control & ChipRcc::ControlHseReady)) {}

    // 4. LSE at the lowest drive, also feeding the system (RTC, clock security).
    CHIP_RCC.backup_control.modify(chip_mask(ChipRcc::BackupLseDriveShift, 2), 0);
    CHIP_RCC.backup_control |= ChipRcc::BackupLseOn;
    while(!(CHIP_RCC.backup_control & ChipRcc::BackupLseReady)) {}
    CHIP_RCC.backup_control |= ChipRcc::BackupLseSystemEnable;
    while(!(CHIP_RCC.backup_control & ChipRcc::BackupLseSystemReady)) {}
    // Its clock security on: a failure reaches TAMP, whose handler resets or re-arms it.
    CHIP_RCC.backup_control |= ChipRcc::BackupLseCssOn;

    // 5. PLL1 from HSE: 16 / 1 * 10 = 160 MHz on P and R.
    CHIP_RCC.pll1_config = chip_field(ChipRcc::Pll1SourceHse, ChipRcc::Pll1SourceShift, 2) |
        chip_field(ChipRcc::Pll1Range8To16, ChipRcc::Pll1RangeShift, 2) |
        chip_field(kPllM - 1, ChipRcc::Pll1MShift, 4) | chip_field(0, ChipRcc::Pll1BoostShift, 4) |
        ChipRcc::Pll1PEnable | ChipRcc::Pll1REnable;
    // The divider fields hold the value minus one, so N = 10 is stored as 9 and the dividers of 1
    // as 0. They are set while the PLL is still off.
    CHIP_RCC.pll1_dividers = chip_field(kPllN - 1, ChipRcc::Pll1NShift, ChipRcc::Pll1NWidth) |
        chip_field(kPllP - 1, ChipRcc::Pll1PShift, ChipRcc::Pll1PWidth) |
        chip_field(kPllR - 1, ChipRcc::Pll1RShift, ChipRcc::Pll1RWidth);
    CHIP_RCC.control |= ChipRcc::ControlPll1On;
    while(!(CHIP_RCC.control & ChipRcc::ControlPll1Ready)) {}

    // 6. Switch with AHB at /2, settle, then every bus at /1.
    CHIP_RCC.config2.modify(chip_mask(ChipRcc::Config2AhbShift, 4),
                            chip_field(ChipRcc::AhbDiv2, ChipRcc::Config2AhbShift, 4));
    // With AHB halved the bus first sees 80 MHz, which splits the jump in load into two steps.
    CHIP_RCC.config1.modify(chip_mask(ChipRcc::Config1SwitchShift, 2),
                            chip_field(ChipRcc::ClockPll1, ChipRcc::Config1SwitchShift, 2));
    while(chip_get(CHIP_RCC.config1, ChipRcc::Config1SwitchStatusShift, 2) != ChipRcc::ClockPll1) {}
    for(uint32_t i = 0; i < kSettleLoops; i++) {
        // The empty assembly statement has an effect the compiler can't see through, so the loop
        // isn't removed.
        __asm__ volatile("" ::: "memory");
    }
    CHIP_RCC.config2 = chip_field(ChipRcc::AhbDiv1, ChipRcc::Config2AhbShift, 4) |
        chip_field(ChipRcc::ApbDiv1, ChipRcc::Config2Apb1Shift, 3) |
        chip_field(ChipRcc::ApbDiv1, ChipRcc::Config2Apb2Shift, 3);
    CHIP_RCC.config3 = chip_field(ChipRcc::ApbDiv1, ChipRcc::Config3Apb3Shift, 3);

    // 7. The kernel's tick at the new clock.
    vuxo_hal_clock_core_hz = kCoreClock;
    // The frequency is stored first, so by the time tick interrupts run, delay code already
    // computes with 160 MHz.
    start_systick(kCoreClock, true);

    // 8. HSI16.
    CHIP_RCC.control |= ChipRcc::ControlHsiOn;
    while(!(CHIP_RCC.control & ChipRcc::ControlHsiReady)) {}

    // 9. MSIK at range 15 with its group's trim.
    CHIP_RCC.internal_clock1 |= ChipRcc::Internal1MsiRangeSelect;
    CHIP_RCC.internal_clock1.modify(chip_mask(ChipRcc::Internal1MsikRangeShift, 4),
                                    chip_field(kMsikRange, ChipRcc::Internal1MsikRangeShift, 4));
    CHIP_RCC.internal_clock2.modify(chip_mask(ChipRcc::Internal2MsiTrim3Shift, 5),
                                    chip_field(kMsiTrim, ChipRcc::Internal2MsiTrim3Shift, 5));
    CHIP_RCC.control |= ChipRcc::ControlMsikOn;
    while(!(CHIP_RCC.control & ChipRcc::ControlMsikReady)) {}

    VUXO_LOG_I(TAG, "Init OK");
}

// Answers only for SDMMC and SAI1, and only while they are fed from PLL1's P output; other ids
// fail the check. With P = 1 that output equals the core clock, so kCoreClock is returned after
// the source, M, N and P have been confirmed.
uint32_t vuxo_hal_clock_get_freq(VuxoHalClockHW hw) {
    const uint32_t kernel = CHIP_RCC.kernel_clock2;
    if(hw == VuxoHalClockHwSdMmc12) {
        vuxo_check(chip_get(kernel, ChipRcc::Kernel2SdmmcShift, 2) == ChipRcc::Kernel2SdmmcPll1P);
    } else if(hw == VuxoHalClockHwSAI1) {
        vuxo_check(chip_get(kernel, ChipRcc::Kernel2Sai1Shift, 3) == ChipRcc::Kernel2Sai1Pll1P);
    } else {
        vuxo_check(false);
    }
    const uint32_t config = CHIP_RCC.pll1_config, dividers = CHIP_RCC.pll1_dividers;
    vuxo_check(chip_get(config, ChipRcc::Pll1SourceShift, 2) == ChipRcc::Pll1SourceHse);
    vuxo_check(chip_get(config, ChipRcc::Pll1MShift, 4) == kPllM - 1);
    vuxo_check(chip_get(dividers, ChipRcc::Pll1NShift, ChipRcc::Pll1NWidth) == kPllN - 1);
    vuxo_check(chip_get(dividers, ChipRcc::Pll1PShift, ChipRcc::Pll1PWidth) == kPllP - 1);
    return kCoreClock;
}
