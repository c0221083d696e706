/* Factory reset: formats "/ext" and reinstalls the recovery bundle kept in "/bkp/recovery". */
#pragma once

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

#define FACTORY_RESET_RECOVERY_MANIFEST "/bkp/recovery/update.json"

typedef struct Updater Updater;

/* The caller holds an updater session. Prints its progress to standard output; on success the
 * updater restarts the device into the update stage. */
void factory_reset_perform(Updater* updater, bool shipping_mode);

#ifdef __cplusplus
}
#endif
