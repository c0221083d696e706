/* The front display service: the 72 x 16 LED matrix. Not built yet: a stand-in behind this API
 * keeps each frame and hands it to the board's probe. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_FRONT_DISPLAY "front_display"

typedef struct FrontDisplaySrv FrontDisplaySrv;

/* Percent, 0-100. */
typedef struct {
    uint8_t val;
} FrontDisplayBrightness;

/* Takes one 72 x 16 RGB888 frame (bytes blue, green, red; 3456 bytes); returns once it is
 * copied. Called by the GUI thread with the GUI lock held. */
void front_display_draw(FrontDisplaySrv* srv, const uint8_t* frame);
/* Queues the new brightness and returns (brightness control). */
void front_display_set_brightness(FrontDisplaySrv* srv, FrontDisplayBrightness brightness);

/* System-start hook of the stand-in: publishes the record. */
void front_display_stand_in_start(void);
/* Frames drawn so far (tests). */
uint32_t front_display_stand_in_frame_count(FrontDisplaySrv* srv);

#ifdef __cplusplus
}
#endif
