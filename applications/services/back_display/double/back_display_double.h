/* A stand-in of the back display service for programs without the panel (the GUI's tests): it
 * keeps each frame as the GUI handed it, and the settings asked for. */
#pragma once

#include <services/back_display/back_display.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Publishes the record. */
void back_display_double_start(void);
uint32_t back_display_double_frame_count(BackDisplaySrv* srv);
const uint8_t* back_display_double_frame(BackDisplaySrv* srv); /* the last L8 frame drawn */
uint8_t back_display_double_contrast(BackDisplaySrv* srv);
size_t back_display_double_sleep_holders(BackDisplaySrv* srv);

#ifdef __cplusplus
}
#endif
