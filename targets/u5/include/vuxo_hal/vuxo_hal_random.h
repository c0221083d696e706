/* The hardware random number generator (threads only: it takes a mutex). */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

void vuxo_hal_random_init(void);
uint32_t vuxo_hal_random_read_rng(void);
uint32_t vuxo_hal_random_get(void);
void vuxo_hal_random_fill_buf(uint8_t* buf, uint32_t len);

#ifdef __cplusplus
}
#endif
