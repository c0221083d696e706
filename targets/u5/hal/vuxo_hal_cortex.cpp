#include <vuxo_hal/vuxo_hal_cortex.h>

#include <chip/chip.h>
#include <kernel/kernel.h>
#include <vuxo/core/check.h>
#include <vuxo_hal/vuxo_hal_clock.h>

namespace {

uint32_t cycles_for(uint32_t microseconds) {
    const uint64_t cycles = static_cast<uint64_t>(microseconds) * vuxo_hal_cortex_instructions_per_microsecond();
    vuxo_check(cycles < (1ULL << 32));
    return static_cast<uint32_t>(cycles);
}

// A delay asked for before the cortex step (early start-up, tests of other modules) starts the
// counter itself instead of spinning for ever on a stopped one.
uint32_t counter_now() {
    if(!(CHIP_DWT.control & ChipDwt::ControlCycleCountEnable) ||
       !(CHIP_DEBUG.exception_monitor_control & ChipDebugControl::MonitorTraceEnable)) {
        CHIP_DEBUG.exception_monitor_control |= ChipDebugControl::MonitorTraceEnable;
        CHIP_DWT.control |= ChipDwt::ControlCycleCountEnable;
    }
    return CHIP_DWT.cycle_count;
}

} // namespace

void vuxo_hal_cortex_init_early(void) {
    CHIP_DEBUG.exception_monitor_control |= ChipDebugControl::MonitorTraceEnable | ChipDebugControl::MonitorEnable;
    CHIP_DWT.cycle_count = 0;
    CHIP_DWT.control |= ChipDwt::ControlCycleCountEnable;
    CHIP_FLASH.access_control |= ChipFlash::AccessPrefetch;
    // The way count can only change while the cache is off.
    CHIP_ICACHE.control = ChipIcache::ControlOneWay;
    CHIP_ICACHE.control |= ChipIcache::ControlEnable;
}

uint32_t vuxo_hal_cortex_instructions_per_microsecond(void) {
    return vuxo_hal_clock_core_hz / 1000000U;
}

void vuxo_hal_cortex_delay_us(uint32_t microseconds) {
    const uint32_t cycles = cycles_for(microseconds);
    const uint32_t start = counter_now();
    while(static_cast<uint32_t>(CHIP_DWT.cycle_count - start) < cycles) {}
}

VuxoHalCortexTimer vuxo_hal_cortex_timer_get(uint32_t timeout_us) {
    VuxoHalCortexTimer timer;
    timer.value = cycles_for(timeout_us);
    timer.start = counter_now();
    return timer;
}

bool vuxo_hal_cortex_timer_is_expired(VuxoHalCortexTimer timer) {
    return static_cast<uint32_t>(CHIP_DWT.cycle_count - timer.start) >= timer.value;
}

void vuxo_hal_cortex_timer_wait(VuxoHalCortexTimer timer) {
    while(!vuxo_hal_cortex_timer_is_expired(timer)) {}
}

void vuxo_hal_cortex_system_reset(void) {
    chip_dsb();
    CHIP_SCB.reset_control =
        ChipScb::ResetKey | (CHIP_SCB.reset_control & ChipScb::ResetPriorityGroupMask) | ChipScb::ResetSystemRequest;
    chip_dsb();
    for(;;) {}
}

void vuxo_hal_cortex_jump(VuxoHalCortexJumpType type) {
    uintptr_t target;
    switch(type) {
    case VuxoHalCortexJumpDFU: target = chip_system_memory_base(); break;
    case VuxoHalCortexJumpSRAM: target = chip_sram_base(); break;
    case VuxoHalCortexJumpFlash: target = chip_flash_base(); break;
    default: vuxo_crash("Invalid parameter");
    }

    krn_irq_disable();
    CHIP_SYSTICK.control = 0;
    CHIP_SYSTICK.reload = 0;
    CHIP_SYSTICK.current = 0;
    for(uint32_t i = 0; i < 5; i++) {
        CHIP_NVIC.clear_enable[i] = 0xFFFFFFFFu;
        CHIP_NVIC.clear_pending[i] = 0xFFFFFFFFu;
    }
    // The dead-battery pull-downs on the CC lines come back for the next image.
    CHIP_PWR.ucpd &= ~ChipPwr::UcpdDeadBatteryDisable;
    CHIP_ICACHE.control |= ChipIcache::ControlInvalidate;
    CHIP_ICACHE.control &= ~ChipIcache::ControlEnable;
    CHIP_SCB.vector_table = chip_bus_address(reinterpret_cast<const void*>(target));
    chip_set_basepri(0);
    chip_set_control(0);
    chip_dsb();
    chip_isb();
    // The core loads the stack pointer from the table's first word and branches to its reset entry.
    chip_branch(target);
}
