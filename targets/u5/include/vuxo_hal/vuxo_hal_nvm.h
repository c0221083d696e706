/* The non-volatile record in the backup SRAM: boot mode and flags, kept across resets. */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    VuxoHalNvmBootModeNormal = 0,
    VuxoHalNvmBootModeUpdate = 1,
} VuxoHalNvmBootMode;

typedef enum {
    VuxoHalNvmFlagDebug = 0, /* developer mode */
    VuxoHalNvmFlagDetailedFilename = 1,
    VuxoHalNvmFlagStorageFormatInternal = 2,
    VuxoHalNvmFlagRebootIntoShippingMode = 3,
    VuxoHalNvmFlagCount = 4,
} VuxoHalNvmFlag;

/* Flags are passed as numbers (a VuxoHalNvmFlag): a number of 32 or more names no bit. */
void vuxo_hal_nvm_init_early(void);
void vuxo_hal_nvm_init(void);
void vuxo_hal_nvm_reset(void);
bool vuxo_hal_nvm_is_flag_set(uint32_t flag); /* false for 32 or more */
void vuxo_hal_nvm_set_flag(uint32_t flag);    /* halts if the bit does not read back set */
void vuxo_hal_nvm_reset_flag(uint32_t flag);  /* halts if the bit does not read back clear */
VuxoHalNvmBootMode vuxo_hal_nvm_get_boot_mode(void);
void vuxo_hal_nvm_set_boot_mode(VuxoHalNvmBootMode mode);

#ifdef __cplusplus
}
#endif
