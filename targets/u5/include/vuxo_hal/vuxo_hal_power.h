/* Reset, the co-processor's reset line and the insomnia counter. */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

extern volatile uint8_t vuxo_hal_power;

void vuxo_hal_power_reset(void) __attribute__((noreturn));
void vuxo_hal_power_reset_917(bool to_dfu);
void vuxo_hal_power_insomnia_enter(void);
void vuxo_hal_power_insomnia_exit(void);
bool vuxo_hal_power_sleep_available(void);

#ifdef __cplusplus
}
#endif
