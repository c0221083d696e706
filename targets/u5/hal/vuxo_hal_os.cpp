#include <vuxo_hal/vuxo_hal_os.h>

#include "nvic_i.h"

#include <chip/chip.h>
#include <kernel/kernel.h>
#include <vuxo/core/check.h>
#include <vuxo/core/log.h>
#include <vuxo/core/thread.h>
#include <vuxo_hal/vuxo_hal_mpu.h>
#include <vuxo_hal/vuxo_hal_power.h>

#define TAG "VuxoHalOs"

namespace {

constexpr uint32_t kKernelLevel = 15;

void kernel_assert_failed(const char* file, int line, const char* expression) {
    (void)file;
    (void)line;
    (void)expression;
    __vuxo_crash_implementation("FreeRTOS Assert");
}

void idle_hook(void) {
    vPortSuppressTicksAndSleep(0);
}

} // namespace

void vuxo_hal_os_init(void) {
    // The kernel's port: its tick comes from SysTick, whose interrupt the port starts at the lowest
    // level with PendSV; the idle task sleeps through the hook below; each task switched in gets
    // the MPU's guard at the bottom of its stack.
    static const KrnHooks hooks = {
        kernel_assert_failed,
        vuxo_thread_get_idle_task_memory,
        vuxo_thread_get_timer_task_memory,
        idle_hook,
        nullptr,
        vuxo_hal_mpu_set_stack_protection,
    };
    krn_set_hooks(&hooks);
    krn_use_external_tick();
    vuxo_hal::exception_set_level(ChipExceptionSysTick, kKernelLevel);
    vuxo_hal::exception_set_level(ChipExceptionPendSv, kKernelLevel);
    CHIP_SYSTICK.control |= ChipSysTick::ControlInterrupt;
    VUXO_LOG_I(TAG, "Init OK");
}

void vuxo_hal_os_tick(void) {
    if(krn_scheduler_state() != KrnSchedulerNotStarted) krn_tick_increment();
}

void VuxoSysTick_Handler(void) {
    vuxo_hal_os_tick();
}

// The tick is never suppressed: the idle task waits for the next interrupt while an application
// runs (the insomnia counter above zero) and returns at once otherwise.
void vPortSuppressTicksAndSleep(uint32_t expected_idle_ticks) {
    (void)expected_idle_ticks;
    if(vuxo_hal_power > 0) chip_wfi();
}
