/*
 * Formats the external storage, then has the updater prepare and apply the recovery bundle,
 * printing each step. A failed format is reported and passed over, while a failed preparation ends
 * the function before anything is applied.
 */
#include "handoff.h"

#include <services/storage/storage.h>
#include <vuxo/core/check.h>
#include <vuxo/core/record.h>

#include <cstdio>

extern "C" void factory_reset_perform(Updater* updater, bool shipping_mode) {
    vuxo_check(updater);
    printf("Performing factory reset...\r\n");
    Storage* storage = static_cast<Storage*>(vuxo_record_open(RECORD_STORAGE));
    printf("Formatting EMMC...\r\n");
    const FS_Error error = storage_sd_format(storage, STORAGE_EXT_PATH_PREFIX);
    if(error == FSE_OK) {
        printf("EMMC was successfully formatted\r\n");
    } else {
        // The recovery bundle lives on "/bkp": reinstalling it is still worth trying.
        printf("EMMC formatting error: %s\r\n", storage_error_get_desc(error));
    }
    vuxo_record_close(RECORD_STORAGE);
    // The flag must be in non-volatile memory before the updater restarts the device.
    if(shipping_mode) vuxo_hal_nvm_set_flag(FACTORY_RESET_FLAG_REBOOT_INTO_SHIPPING_MODE);

    printf("Resetting firmware to factory default...\r\n");
    const uint8_t status = updater_installation_prepare(updater, FACTORY_RESET_RECOVERY_MANIFEST, true);
    // Only status 0 goes on to the apply call below.
    if(status != 0) {
        printf("Factory reset prepare install failed: %s\r\n", updater_get_status_string(status));
        return;
    }
    printf("Preparation for the installation is complete, device will reboot...\r\n");
    updater_installation_apply(updater, false);
}
