/*
 * Kernel helpers: interrupt-context tests, the tick, delays and critical sections.
 * One tick is one millisecond.
 */
#pragma once

#include "base.h"

#ifdef __cplusplus
extern "C" {
#endif

/* True in an interrupt handler, or with interrupts masked once the scheduler has started. */
bool vuxo_kernel_is_irq_or_masked(void);
/* True only while the scheduler runs (false before start and while suspended). */
bool vuxo_kernel_is_running(void);
uint32_t vuxo_kernel_get_tick_frequency(void);

uint32_t vuxo_get_tick(void);
uint32_t vuxo_ms_to_ticks(uint32_t milliseconds);

/* Blocks for `ticks` (0 yields); halts in an interrupt, with interrupts masked or in the idle task. */
void vuxo_delay_tick(uint32_t ticks);
/* Blocks at least `milliseconds` whole milliseconds; spins where blocking is impossible. */
void vuxo_delay_ms(uint32_t milliseconds);
/* Spins; usable anywhere. */
void vuxo_delay_us(uint32_t microseconds);

typedef struct {
    uint32_t isrm; /* saved interrupt mask */
    bool from_isr;
    bool kernel_running;
} __VuxoCriticalInfo;

__VuxoCriticalInfo __vuxo_critical_enter(void);
void __vuxo_critical_exit(__VuxoCriticalInfo info);

#define VUXO_CRITICAL_ENTER() __VuxoCriticalInfo __vuxo_critical_info = __vuxo_critical_enter()
#define VUXO_CRITICAL_EXIT() __vuxo_critical_exit(__vuxo_critical_info)

#ifdef __cplusplus
}

namespace vuxo {
// A critical section for the enclosing scope.
class CriticalSection {
public:
    CriticalSection() : info_(__vuxo_critical_enter()) {}
    ~CriticalSection() { __vuxo_critical_exit(info_); }
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;

private:
    __VuxoCriticalInfo info_;
};
} // namespace vuxo
#endif
