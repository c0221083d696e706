/* What factory reset hands over to other modules: the updater service (installation preparation
 * and the restart into the update stage) and the hardware layer's non-volatile boot flags. They
 * are declared here until their owners' headers exist; then this file includes those instead. */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "../factory_reset.h"

#ifdef __cplusplus
extern "C" {
#endif

/* UpdaterStatus: 0 is Ok. */
uint8_t updater_installation_prepare(Updater* updater, const char* manifest_path, bool do_wait);
uint8_t updater_installation_apply(Updater* updater, bool do_wait);
const char* updater_get_status_string(uint8_t status);

/* VuxoHalNvmFlagRebootIntoShippingMode */
#define FACTORY_RESET_FLAG_REBOOT_INTO_SHIPPING_MODE 3
void vuxo_hal_nvm_set_flag(uint32_t flag);

#ifdef __cplusplus
}
#endif
