/* Memory protection: the NULL region and the stack guard. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Restricts access to address ranges through two fixed region numbers, one per purpose. */
typedef enum {
    VuxoHalMpuRegionNull = 0,
    VuxoHalMpuRegionStack = 1,
} VuxoHalMpuRegion;

void vuxo_hal_mpu_init(void);
void vuxo_hal_mpu_enable(void);
void vuxo_hal_mpu_disable(void);
void vuxo_hal_mpu_protect_no_access(VuxoHalMpuRegion region, uint32_t address, uint32_t size);
void vuxo_hal_mpu_protect_read_only(VuxoHalMpuRegion region, uint32_t address, uint32_t size);
/* Stacks grow downwards, so an overflow first reaches the lowest addresses of the stack. */
void vuxo_hal_mpu_set_stack_protection(uint32_t* stack);

#ifdef __cplusplus
}
#endif
