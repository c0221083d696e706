/* The application of the mode switch's Off position: the back display sleeps and the front plays
 * the turn-off animation until the application is asked to exit. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SOFT_OFF_ANIM_PATH "/ext/apps_assets/soft_off/animations/turn_off_72x16.anim"

/* The entry of "soft_off" (system applications table); returns 0. */
int32_t soft_off_app(void* p);

#ifdef __cplusplus
}
#endif
