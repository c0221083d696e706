/* The clock tree. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    VuxoHalClockHwSdMmc12 = 0,
    VuxoHalClockHwSAI1 = 1,
} VuxoHalClockHW;

/* The core clock in Hz (4 MHz after reset, 160 MHz once the tree is built). */
extern volatile uint32_t vuxo_hal_clock_core_hz;

void vuxo_hal_clock_init_early(void);
void vuxo_hal_clock_init(void);
void vuxo_hal_clock_deinit_early(void);
uint32_t vuxo_hal_clock_get_freq(VuxoHalClockHW hw);

#ifdef __cplusplus
}
#endif
