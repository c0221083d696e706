#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

void vuxo_hal_cortex_delay_us(uint32_t microseconds);
uint32_t vuxo_hal_cortex_instructions_per_microsecond(void);

#ifdef __cplusplus
}
#endif
