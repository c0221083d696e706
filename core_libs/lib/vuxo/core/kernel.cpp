/*
 * Picks the kernel call that suits the caller's context for tick reads, delays and critical
 * sections. Millisecond delays sleep when the scheduler runs and interrupts are open, and spin
 * otherwise. Entering a critical section returns a record of the path taken, which the matching
 * exit needs.
 */
#include <vuxo/core/kernel.h>

#include <kernel/kernel.h>
#include <vuxo/core/check.h>
#include <vuxo_hal/vuxo_hal_cortex.h>

extern "C" {

bool vuxo_kernel_is_irq_or_masked(void) {
    if(krn_in_isr()) return true;
    // Before the scheduler starts a set mask does not count: start-up code runs masked.
    return krn_irq_masked() && krn_scheduler_state() != KrnSchedulerNotStarted;
}

bool vuxo_kernel_is_running(void) {
    return krn_scheduler_state() == KrnSchedulerRunning;
}

uint32_t vuxo_kernel_get_tick_frequency(void) {
    return KRN_TICK_HZ;
}

uint32_t vuxo_get_tick(void) {
    if(krn_in_isr() || krn_irq_masked()) return krn_tick_get_from_isr();
    return krn_tick_get();
}

uint32_t vuxo_ms_to_ticks(uint32_t milliseconds) {
    static_assert(KRN_TICK_HZ == 1000, "one tick is one millisecond");
    return milliseconds;
}

// Crashes in an interrupt, with interrupts masked once the scheduler has started, and on the idle
// task. Zero ticks yields instead of sleeping.
void vuxo_delay_tick(uint32_t ticks) {
    vuxo_check(!vuxo_kernel_is_irq_or_masked());
    vuxo_check(krn_task_current() != krn_idle_task());
    if(ticks == 0) {
        krn_yield();
    } else {
        krn_task_delay(ticks);
    }
}

void vuxo_delay_ms(uint32_t milliseconds) {
    if(!vuxo_kernel_is_irq_or_masked() && vuxo_kernel_is_running()) {
        // Zero stays a plain yield, and the top two values pass unchanged: 0xFFFFFFFF + 1 would
        // wrap to 0 and not wait. 5 ms becomes 6 ticks.
        if(milliseconds == 0 || milliseconds >= 0xFFFFFFFEU) {
            vuxo_delay_tick(milliseconds);
        } else {
            // One extra tick: the current tick may be about to end.
            vuxo_delay_tick(vuxo_ms_to_ticks(milliseconds) + 1);
        }
    } else {
        // ms * 1000 overflows above 71 minutes: spin a millisecond at a time.
        for(uint32_t i = 0; i < milliseconds; i++) {
            vuxo_delay_us(1000);
        }
    }
}

void vuxo_delay_us(uint32_t microseconds) {
    vuxo_hal_cortex_delay_us(microseconds);
}

__VuxoCriticalInfo __vuxo_critical_enter(void) {
    __VuxoCriticalInfo info = {};
    // Sampled before masking, since afterwards the section's own mask would show.
    info.from_isr = krn_in_isr() || krn_irq_masked();
    info.kernel_running = vuxo_kernel_is_running();
    if(info.from_isr) {
        info.isrm = krn_enter_critical_from_isr();
    } else if(info.kernel_running) {
        krn_enter_critical();
    } else {
        krn_irq_disable();
    }
    return info;
}

// Follows the saved record instead of testing the context again, so sections must close in reverse
// order.
void __vuxo_critical_exit(__VuxoCriticalInfo info) {
    if(info.from_isr) {
        krn_exit_critical_from_isr(info.isrm);
    } else if(info.kernel_running) {
        krn_exit_critical();
    } else {
        krn_irq_enable();
    }
}

} // extern "C"
