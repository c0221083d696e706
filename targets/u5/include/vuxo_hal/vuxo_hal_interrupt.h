#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

uint32_t vuxo_hal_interrupt_get_time_in_isr_total(void);
const char* vuxo_hal_interrupt_get_name(uint8_t exception_number);

#ifdef __cplusplus
}
#endif
