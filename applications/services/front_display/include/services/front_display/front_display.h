/*
 * The front display service: the 72 x 16 full-colour LED matrix.
 *
 * It keeps the GUI's last frame and hands it to the LED-matrix driver whenever the matrix must
 * be rewritten (a new frame, a new brightness, a step of a fade), fades the matrix out and in on
 * request, and follows the matrix's power line: the driver stops when the supply goes and starts
 * again when it comes back. Record "front_display"; every call posts to the service's queue.
 * A NULL service or frame halts.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_FRONT_DISPLAY "front_display"
#define FRONT_DISPLAY_FRAME_BYTES (72 * 16 * 3)

typedef struct FrontDisplaySrv FrontDisplaySrv;

typedef struct {
    uint8_t val; /* 0 to 100 (percent) */
} FrontDisplayBrightness;

/* Service entry: builds the service, publishes the record and runs its loop for ever. */
int32_t front_display_srv(void* p);

/* Takes one frame: 3456 bytes, rows top to bottom, 3 bytes a pixel (blue, green, red). Returns
 * once the service has copied it (or dropped it while blanked): the buffer may be reused at
 * once. Called by the GUI thread with the GUI lock held. */
void front_display_draw(FrontDisplaySrv* srv, const uint8_t* frame_buffer);
/* The brightness (above 100 counts as 100); returns without waiting for it to be applied. */
void front_display_set_brightness(FrontDisplaySrv* srv, FrontDisplayBrightness brightness);
/* true fades the matrix out, false fades it back in (about 210 ms at full brightness). */
void front_display_set_blanked(FrontDisplaySrv* srv, bool is_blanked);

#ifdef __cplusplus
}
#endif
