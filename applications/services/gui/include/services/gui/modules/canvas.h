/*
 * Canvas: a drawing surface for diagnostics and tests, over an RGB888 buffer of its own.
 *
 * Pixels and lines are written straight into the buffer; rectangles are queued between
 * canvas_draw_begin and canvas_draw_end (brackets nest) and rendered at the outermost end, which
 * also redraws the canvas. Every call runs under the GUI lock; a NULL module or parent, a zero
 * size, or a rectangle outside a bracket halts.
 */
#pragma once

#include <services/gui/widget.h>

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Canvas Canvas;

/* Fill and line colour white, line width 1, both opacities 255. */
Canvas* canvas_alloc(Widget* parent, uint32_t width, uint32_t height);
void canvas_free(Canvas* canvas);
Widget* canvas_get_base(Canvas* canvas);
void canvas_draw_begin(Canvas* canvas);
void canvas_draw_end(Canvas* canvas);
/* Every byte of the buffer 0 (black). */
void canvas_clear(Canvas* canvas);
/* Only r, g and b are used; the opacities stay 255. */
void canvas_set_fill_color(Canvas* canvas, Color color);
void canvas_set_line_color(Canvas* canvas, Color color);
void canvas_set_line_width(Canvas* canvas, int32_t width);
/* The whole canvas in the fill colour. */
void canvas_fill(Canvas* canvas);
/* Opaque; outside the canvas nothing happens. Not redrawn until the enclosing end. */
void canvas_draw_pixel(Canvas* canvas, int32_t x, int32_t y, Color color);
/* Both ends included, in the line colour. */
void canvas_draw_line(Canvas* canvas, int32_t x1, int32_t y1, int32_t x2, int32_t y2);
/* A border in the line colour and width and, when fill is set, the inside in the fill colour. */
void canvas_draw_rect(Canvas* canvas, int32_t x, int32_t y, int32_t width, int32_t height, bool fill);

#ifdef __cplusplus
}
#endif
