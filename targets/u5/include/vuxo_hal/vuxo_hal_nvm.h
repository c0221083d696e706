#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    VuxoHalNvmBootModeNormal = 0,
    VuxoHalNvmBootModeUpdate = 1,
} VuxoHalNvmBootMode;

VuxoHalNvmBootMode vuxo_hal_nvm_get_boot_mode(void);
void vuxo_hal_nvm_set_boot_mode(VuxoHalNvmBootMode mode);

#ifdef __cplusplus
}
#endif
