/* The system's bitmap fonts under the names its modules use, compiled into the graphics library
 * (gfx_font.h has the objects and their metrics). */
#pragma once

#include <gfx/gfx_font.h>

#define lv_font_ark_numerals_condensed_10 gfx_font_ark_numerals_condensed_10
#define lv_font_ark_numerals_regular_10 gfx_font_ark_numerals_regular_10
#define lv_font_ark_numerals_small_10 gfx_font_ark_numerals_small_10
#define lv_font_ark_regular_10 gfx_font_ark_regular_10
#define lv_font_ark_regular_12 gfx_font_ark_regular_12
#define lv_font_ark_regular_20 gfx_font_ark_regular_20
#define lv_font_bf_4x5 gfx_font_bf_4x5
#define lv_font_bf_5x7_condensed_numerals gfx_font_bf_5x7_condensed_numerals
#define lv_font_bf_5x7 gfx_font_bf_5x7
#define lv_font_bf_7x10 gfx_font_bf_7x10
#define lv_font_cubic_12 gfx_font_cubic_12
#define lv_font_somybmp_7 gfx_font_somybmp_7
#define lv_font_tiny_6 gfx_font_tiny_6
#define lv_font_tiny5_8 gfx_font_tiny5_8
#define lv_tazu_bold_7px gfx_font_tazu_bold_7px
