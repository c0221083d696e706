/* The back display service: the 160 x 80 grey OLED panel behind an SSD1320 controller.
 *
 * The GUI hands it 8-bit grey frames, which it packs to the panel's 4 bits a pixel at once and
 * sends from its own thread at the panel's next frame-sync edge: never in the middle of a panel
 * refresh, only when a new frame came, and always the newest. Contrast and sleep requests come
 * from any thread and are applied on the service's thread. A NULL service or frame, and a failed
 * mutex call, halt; nothing is returned as an error. */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_BACK_DISPLAY "back_display"

typedef struct BackDisplaySrv BackDisplaySrv;

typedef struct {
    uint8_t val; /* 0-255 */
} BackDisplayContrast;

/* Service entry (services table): builds the service, publishes the record, runs for ever. */
int32_t back_display_srv(void* arg);

size_t back_display_get_width(void);  /* 160 */
size_t back_display_get_height(void); /* 80 */

/* Packs one L8 frame (width x height bytes, one grey level a pixel) into the drawing buffer and
 * returns; it never waits for the panel. Called on the GUI thread with the GUI lock held. */
void back_display_draw(BackDisplaySrv* srv, const uint8_t* data);
/* The panel's contrast, applied on the service's thread (25 at start). */
void back_display_set_contrast(BackDisplaySrv* srv, BackDisplayContrast contrast);
/* Sleep requests are counted: each true is matched by exactly one false later, and the panel
 * sleeps while any is outstanding. */
void back_display_sleep_mode(BackDisplaySrv* srv, bool sleep);

/* The panel's packing, also used by readers of the back frame: `pixels` grey levels in, pixels / 2
 * bytes out, each keeping its top 4 bits; byte i holds pixel 2i in its low nibble and pixel
 * 2i + 1 in its high nibble. `pixels` is even. */
void buffer_l8_to_l4(const uint8_t* in, uint8_t* out, size_t pixels);

#ifdef __cplusplus
}
#endif
