/* gfx: bitmap fonts (1 bit a pixel), the fonts compiled in, and text measures. */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    uint32_t bitmap_index;
    uint8_t adv_w;
    uint8_t box_w;
    uint8_t box_h;
    int8_t ofs_x;
    int8_t ofs_y; /* bottom of the box above the base line */
} gfx_font_glyph_t;

typedef struct {
    uint32_t range_start;
    uint16_t range_length;
    uint16_t glyph_id_start;
} gfx_font_range_t;

typedef struct gfx_font_t {
    const char* name;
    int16_t line_height;
    int16_t base_line; /* from the bottom of the line */
    const gfx_font_range_t* ranges;
    uint16_t range_count;
    const gfx_font_glyph_t* glyphs;
    const uint8_t* bitmap;
    const struct gfx_font_t* fallback;
} gfx_font_t;

/* The glyph of a code point, following fallbacks; NULL when no font has it. */
const gfx_font_glyph_t* gfx_font_get_glyph(const gfx_font_t* font, uint32_t letter, const gfx_font_t** owner);
bool gfx_font_has_glyph(const gfx_font_t* font, uint32_t letter);
int32_t gfx_font_get_line_height(const gfx_font_t* font);
int32_t gfx_font_get_glyph_width(const gfx_font_t* font, uint32_t letter);

/* Fonts compiled in (tools/gen_gfx_fonts.py). */
extern const gfx_font_t gfx_font_ark_numerals_condensed_10;
extern const gfx_font_t gfx_font_ark_numerals_regular_10;
extern const gfx_font_t gfx_font_ark_numerals_small_10;
extern const gfx_font_t gfx_font_ark_regular_10;
extern const gfx_font_t gfx_font_ark_regular_12;
extern const gfx_font_t gfx_font_ark_regular_20;
extern const gfx_font_t gfx_font_bf_4x5;
extern const gfx_font_t gfx_font_bf_5x7_condensed_numerals;
extern const gfx_font_t gfx_font_bf_5x7;
extern const gfx_font_t gfx_font_bf_7x10;
extern const gfx_font_t gfx_font_cubic_12;
extern const gfx_font_t gfx_font_somybmp_7;
extern const gfx_font_t gfx_font_tiny_6;
extern const gfx_font_t gfx_font_tiny5_8;
extern const gfx_font_t gfx_font_tazu_bold_7px;
/* The 13 fonts in the order of the firmware's font numbers (0..12). */
extern const gfx_font_t* const gfx_font_gui_table[13];
/* The font of objects no style gives one. */
#define GFX_FONT_DEFAULT (&gfx_font_tiny5_8)

/* UTF-8: the code point at *i, advancing *i (a bad byte reads as itself). */
uint32_t gfx_text_utf8_next(const char* txt, uint32_t* i);
/* Width of the first `length` bytes in one line; inline colour codes skipped when `recolor`. */
int32_t gfx_text_get_width(const char* txt, uint32_t length, const gfx_font_t* font, int32_t letter_space,
                           bool recolor);

#ifdef __cplusplus
}
#endif
