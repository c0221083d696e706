/* The first application after boot: "Starting..." while the system settles and, on a device's
 * very first start, a welcome on both displays until the owner presses Start (or a Long Back or
 * fifteen minutes power the device off, back to transport). */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Its existence marks that the owner has been greeted (the application's "/data" folder). */
#define POWER_ON_DONE_MARKER_PATH "/data/done.txt"
#define POWER_ON_FRONT_ANIM_PATH "/bkp/recovery/resources/power_on/animations/front_power_on_72x16.anim"
#define POWER_ON_BACK_ANIM_PATH "/bkp/recovery/resources/power_on/animations/back_power_on_148x80.anim"
/* Without Start on a first start, the device goes back to transport after this. */
#define POWER_ON_BACK_TO_TRANSPORT_MS 900000U
/* An exit request before this shows no "Starting..." at all. */
#define POWER_ON_QUIET_MS 500U
/* The longest wait for the desktop's exit request: without a switch position it would never come,
 * and nothing would follow "Starting...". */
#define POWER_ON_EXIT_WAIT_MS 10000U

/* The entry of "power_on" (system applications table); returns 0. */
int32_t power_on_app(void* p);

#ifdef __cplusplus
}
#endif
