/* The SSD1320 controller of the back OLED display (160 x 80 pixels, 4 bits a pixel, the low
 * nibble the even pixel) on the back display's SPI handle; D/C on PC4 (low: command), panel
 * supply on PC0. Every transfer is bracketed by acquire and release of the handle. */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SSD1320_WIDTH 160
#define SSD1320_HEIGHT 80
#define SSD1320_FRAME_BYTES (SSD1320_WIDTH * SSD1320_HEIGHT / 2)

/* {n, command, n arguments}...; n 0xFE: a delay of the next byte in ms; 0xFF ends it. */
extern const uint8_t display_init_table_ssd1320[66];

void ssd1320_init(void);
void ssd1320_send_command(const uint8_t* bytes, size_t length);
void ssd1320_clear(void);
void ssd1320_draw(const uint8_t* frame); /* SSD1320_FRAME_BYTES */
void ssd1320_sleep_mode(bool sleep);
void ssd1320_set_contrast(uint8_t level);
/* Runs an initialisation table; an entry longer than 15 arguments or one running past `size` halts. */
void ssd1320_run_table(const uint8_t* table, size_t size);

#ifdef __cplusplus
}
#endif
