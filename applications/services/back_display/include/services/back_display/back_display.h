/* The back display service: the 160 x 80 grey OLED panel. Not built yet: a stand-in behind this
 * API packs each frame as the panel takes it and hands the GUI's frame to the board's probe. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_BACK_DISPLAY "back_display"

typedef struct BackDisplaySrv BackDisplaySrv;

/* The panel controller's contrast value. */
typedef struct {
    uint8_t val;
} BackDisplayContrast;

uint32_t back_display_get_width(void);
uint32_t back_display_get_height(void);
/* Packs one L8 frame (one grey byte a pixel) to 4 bits a pixel into the drawing buffer and
 * returns. Called by the GUI thread with the GUI lock held. */
void back_display_draw(BackDisplaySrv* srv, const uint8_t* frame);
/* Stores the contrast and has the service send it to the panel (brightness control). */
void back_display_set_contrast(BackDisplaySrv* srv, BackDisplayContrast contrast);

/* System-start hook of the stand-in: publishes the record. */
void back_display_stand_in_start(void);
/* Frames drawn so far, and the packed drawing buffer (tests). */
uint32_t back_display_stand_in_frame_count(BackDisplaySrv* srv);
const uint8_t* back_display_stand_in_packed(BackDisplaySrv* srv);

#ifdef __cplusplus
}
#endif
