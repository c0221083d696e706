/* The status bar: a column of five indicators (BLE, Wi-Fi, sound, USB power, battery) on the
 * right-hand edge of the back display's System layer, above every application. It follows the
 * power, audio, BLE and Wi-Fi services and redraws under the GUI lock in its own thread. It
 * registers the record "status_bar", which nothing opens. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_STATUS_BAR "status_bar"

/* The service's entry (thread "StatusBarSrv"): builds the column and runs for ever. */
int32_t status_bar_srv(void* p);

#ifdef __cplusplus
}
#endif
