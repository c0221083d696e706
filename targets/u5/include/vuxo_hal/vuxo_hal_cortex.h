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
