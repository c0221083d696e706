/* What factory reset hands over to other modules: the updater service (installation preparation
 * and the restart into the update stage), declared here until its header exists, and the
 * hardware layer's non-volatile boot flags. */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "../factory_reset.h"

#include <vuxo_hal/vuxo_hal_nvm.h>

#ifdef __cplusplus
extern "C" {
#endif

/* UpdaterStatus: 0 is Ok. */
uint8_t updater_installation_prepare(Updater* updater, const char* manifest_path, bool do_wait);
uint8_t updater_installation_apply(Updater* updater, bool do_wait);
const char* updater_get_status_string(uint8_t status);

#define FACTORY_RESET_FLAG_REBOOT_INTO_SHIPPING_MODE VuxoHalNvmFlagRebootIntoShippingMode

#ifdef __cplusplus
}
#endif
