/* A front display without the matrix, for programs that test its callers: publishes the record
 * and keeps every frame drawn. */
#pragma once

#include <services/front_display/front_display.h>

#ifdef __cplusplus
extern "C" {
#endif

void front_display_double_start(void);
uint32_t front_display_double_frame_count(FrontDisplaySrv* srv);
const uint8_t* front_display_double_frame(FrontDisplaySrv* srv);

#ifdef __cplusplus
}
#endif
