/*
 * The front LED matrix: 72 x 16 full-colour pixels on nine LED driver chips with 16-bit PWM.
 *
 * The driver loads the chips over OCTOSPI1 (two lines, DMA) and the row scanning selects one of
 * 24 scan lines through a 595 fed by SPI2, paced by TIM5 with TIM8 as the grey-scale clock. Both
 * are called only from the front display service's thread; the interrupt handlers below run on
 * their own. A frame is 3456 bytes: rows top to bottom, 3 bytes a pixel (blue, green, red).
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define FRONT_DISPLAY_WIDTH 72
#define FRONT_DISPLAY_HEIGHT 16
#define FRONT_DISPLAY_FRAME_SIZE (FRONT_DISPLAY_WIDTH * FRONT_DISPLAY_HEIGHT * 3)

typedef void (*FrontDisplayCallback)(void* context);

/* Builds the tables for `initial_brightness` (0-100), sets up OCTOSPI1 and its DMA channel and
 * writes the chips' configuration (polled, no callback). */
void front_display_driver_init(uint8_t initial_brightness);
/* The load-done callback: interrupt context, once per finished frame after the start-up. */
void front_display_driver_set_update_callback(FrontDisplayCallback callback, void* context);
/* Sends black frames until the chips have taken ten (about 55 ms); the eleventh is still in
 * flight on return and turns the scan output on when it ends. The scan must be running. */
void front_display_driver_start(void);
/* Encodes the frame and arms its transfer for the next scan cycle. Not again before the
 * load-done callback. */
void front_display_driver_send_frame(const uint8_t* frame_buf);
/* Rebuilds the PWM table (0-100); takes effect with the next frame. */
void front_display_driver_set_brightness(uint8_t brightness);
/* Frees the DMA channel, resets and stops OCTOSPI1, its pins back to inputs. */
void front_display_driver_deinit(void);
/* From the scan timer's interrupt: the start-up Vsync and the start of the armed transfer. */
void front_display_driver_vsync_trig(void);
void front_display_driver_send_buf_start(void);

/* Row scanning: TIM5, TIM8, SPI2 and the circular scan DMA, output blank until enabled. */
void front_display_scan_init(void);
void front_display_scan_start(void);
void front_display_scan_output_enable(bool enable);
/* Arms the frame start: the end of the next scan cycle starts the armed transfer. */
void front_display_scan_data_sync_enable(void);
void front_display_scan_deinit(void);

#ifdef __cplusplus
}
#endif
