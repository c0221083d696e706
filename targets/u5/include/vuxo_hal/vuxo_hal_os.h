/* The kernel's hooks: tick and idle sleep. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

void vuxo_hal_os_init_early(void);
void vuxo_hal_os_init(void);
void vuxo_hal_os_tick(void);
void VuxoSysTick_Handler(void);
void vPortSuppressTicksAndSleep(uint32_t expected_idle_ticks);

#ifdef __cplusplus
}
#endif
