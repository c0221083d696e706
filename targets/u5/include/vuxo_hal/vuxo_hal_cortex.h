/* The processor: cycle-counter delays and time-outs, reset and jumps. */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    uint32_t start; /* cycle counter when taken */
    uint32_t value; /* time-out in processor cycles */
} VuxoHalCortexTimer;

typedef enum {
    VuxoHalCortexJumpDFU = 0, /* the chip's system-memory bootloader */
    VuxoHalCortexJumpSRAM = 1,
    VuxoHalCortexJumpFlash = 2,
} VuxoHalCortexJumpType;

void vuxo_hal_cortex_init_early(void);
void vuxo_hal_cortex_delay_us(uint32_t microseconds);
uint32_t vuxo_hal_cortex_instructions_per_microsecond(void);
VuxoHalCortexTimer vuxo_hal_cortex_timer_get(uint32_t timeout_us);
bool vuxo_hal_cortex_timer_is_expired(VuxoHalCortexTimer timer);
void vuxo_hal_cortex_timer_wait(VuxoHalCortexTimer timer);
void vuxo_hal_cortex_system_reset(void) __attribute__((noreturn));
void vuxo_hal_cortex_jump(VuxoHalCortexJumpType type) __attribute__((noreturn));

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
/* Polls `done()` until it holds (true) or `expired()` did before the poll (false). The deadline is
 * sampled before each poll: a thread held off the processor past the deadline still sees a
 * condition met meanwhile, and gives up only on a poll made after the deadline. */
template <typename Expired, typename Done> bool vuxo_hal_poll_until(Expired expired, Done done) {
    for(;;) {
        const bool late = expired();
        if(done()) return true;
        if(late) return false;
    }
}

/* vuxo_hal_poll_until against a cycle-counter timer. */
template <typename Done> bool vuxo_hal_cortex_timer_wait_for(VuxoHalCortexTimer timer, Done done) {
    return vuxo_hal_poll_until([&timer] { return vuxo_hal_cortex_timer_is_expired(timer); }, done);
}
#endif
