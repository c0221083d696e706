// Canvas: an RGB888 buffer shown by a library canvas, with a queued drawing layer for rectangles.
#include <services/gui/modules/canvas.h>

#include "modules_i.h"

#include <stdlib.h>
#include <string.h>

// Keeps a pixel buffer that is drawn to in two ways. Clearing, pixels and lines write straight to
// memory, while rectangles are queued on a layer that exists only between canvas_draw_begin and
// canvas_draw_end. Those calls nest, and the outermost end renders the queue. Pixels and lines do
// not ask for a redraw themselves, so a canvas_draw_end, even without a begin, is what brings them
// to the screen.
struct Canvas {
    Widget base;
    gfx_obj_t* canvas;
    uint8_t* draw_buf;
    uint32_t width;
    uint32_t height;
    Color fill_color;
    Color line_color;
    int32_t line_width;
    uint8_t fill_opacity;
    uint8_t line_opacity;
    gfx_layer_t layer;
    // Depth of open canvas_draw_begin calls; the layer is valid only while this is above zero.
    size_t draw_nested;
};

namespace {

constexpr Color kWhite = {0xFF, 0xFF, 0xFF, 0xFF};

// Alpha is dropped here; opacity comes from the separate opacity fields.
gfx_color_t to_gfx(Color c) {
    return gfx_color_make(c.r, c.g, c.b);
}

void canvas_destructor(const gfx_obj_class_t*, gfx_obj_t* obj) {
    auto* m = reinterpret_cast<Canvas*>(obj);
    // Tasks still queued on an open layer target draw_buf, so they must be flushed before it is
    // freed.
    if(m->draw_nested) gfx_layer_flush_tasks(&m->layer);
    free(m->draw_buf);
    m->draw_buf = nullptr;
}

const gfx_obj_class_t canvas_class = {
    &widget_lvgl_class, "widget-canvas",  nullptr, canvas_destructor, nullptr, sizeof(Canvas),
    GFX_SIZE_CONTENT,   GFX_SIZE_CONTENT, false,
};

} // namespace

extern "C" {

Canvas* canvas_alloc(Widget* parent, uint32_t width, uint32_t height) {
    vuxo_check(parent);
    vuxo_check(width > 0 && height > 0);
    // Keeps the later casts to int32_t lossless and the pixel count within 32 bits: 65535 * 65535
    // = 4294836225.
    vuxo_check(width <= UINT16_MAX && height <= UINT16_MAX);
    auto* m = modules::create<Canvas>(&canvas_class, parent);
    m->width = width;
    m->height = height;
    // calloc multiplies by the 3 bytes per pixel with its own overflow check, and its zeroes make
    // the canvas start black.
    m->draw_buf = static_cast<uint8_t*>(calloc(static_cast<size_t>(width) * height, 3));
    vuxo_check(m->draw_buf);
    m->canvas = gfx_canvas_create(&m->base.base);
    gfx_canvas_set_buffer(m->canvas, m->draw_buf, static_cast<int32_t>(width), static_cast<int32_t>(height),
                          GFX_COLOR_FORMAT_RGB888);
    m->fill_color = kWhite;
    m->line_color = kWhite;
    m->line_width = 1;
    m->fill_opacity = GFX_OPA_COVER;
    m->line_opacity = GFX_OPA_COVER;
    return m;
}

void canvas_free(Canvas* canvas) {
    modules::free_module(canvas);
}

Widget* canvas_get_base(Canvas* canvas) {
    return modules::base_of(canvas);
}

void canvas_draw_begin(Canvas* canvas) {
    vuxo_check(canvas);
    // Our layer draws from any thread holding the lock: nothing needs the display's refresh.
    if(canvas->draw_nested++ == 0) gfx_canvas_init_layer(canvas->canvas, &canvas->layer);
}

void canvas_draw_end(Canvas* canvas) {
    vuxo_check(canvas);
    // The zero test comes first so that an unmatched end cannot wrap the counter. With two begins,
    // the first end takes 2 to 1 and only invalidates; the second takes 1 to 0 and finishes the
    // layer.
    if(canvas->draw_nested == 0 || --canvas->draw_nested > 0) {
        gfx_obj_invalidate(canvas->canvas);
        return;
    }
    // Renders the queued rectangles (if any) and redraws the canvas.
    gfx_canvas_finish_layer(canvas->canvas, &canvas->layer);
}

void canvas_clear(Canvas* canvas) {
    vuxo_check(canvas);
    memset(canvas->draw_buf, 0, static_cast<size_t>(canvas->width) * canvas->height * 3);
    gfx_obj_invalidate(canvas->canvas);
}

void canvas_set_fill_color(Canvas* canvas, Color color) {
    vuxo_check(canvas);
    canvas->fill_color = color;
}

void canvas_set_line_color(Canvas* canvas, Color color) {
    vuxo_check(canvas);
    canvas->line_color = color;
}

void canvas_set_line_width(Canvas* canvas, int32_t width) {
    vuxo_check(canvas);
    canvas->line_width = width;
}

void canvas_fill(Canvas* canvas) {
    vuxo_check(canvas);
    gfx_canvas_fill_bg(canvas->canvas, to_gfx(canvas->fill_color), canvas->fill_opacity);
}

void canvas_draw_pixel(Canvas* canvas, int32_t x, int32_t y, Color color) {
    vuxo_check(canvas);
    // Negative values are rejected before the casts to size_t below, which would turn them into
    // huge offsets. Lines rely on this for clipping.
    if(x < 0 || y < 0 || x >= static_cast<int32_t>(canvas->width) || y >= static_cast<int32_t>(canvas->height)) return;
    // Rows are packed without padding: on a canvas 72 wide, pixel (2, 1) starts at byte (72 + 2) *
    // 3 = 222.
    uint8_t* p = canvas->draw_buf + (static_cast<size_t>(y) * canvas->width + static_cast<size_t>(x)) * 3;
    // The library's RGB888 format stores blue first.
    p[0] = color.b;
    p[1] = color.g;
    p[2] = color.r;
}

void canvas_draw_line(Canvas* canvas, int32_t x1, int32_t y1, int32_t x2, int32_t y2) {
    vuxo_check(canvas);
    // Bresenham over all octants; 64-bit error terms so far ends cannot overflow.
    const int64_t dx = x2 > x1 ? int64_t(x2) - x1 : int64_t(x1) - x2;
    // Kept negative, so err holds both axes' errors in one sum. From (0,0) to (3,1), dx = 3, dy =
    // -1 and err starts at 2, which draws (0,0), (1,0), (2,1), (3,1).
    const int64_t dy = -(y2 > y1 ? int64_t(y2) - y1 : int64_t(y1) - y2);
    const int32_t sx = x1 < x2 ? 1 : -1, sy = y1 < y2 ? 1 : -1;
    int64_t err = dx + dy;
    for(;;) {
        canvas_draw_pixel(canvas, x1, y1, canvas->line_color);
        // Tested after drawing, so both ends are drawn and a line of zero length gives one pixel.
        if(x1 == x2 && y1 == y2) break;
        const int64_t e2 = 2 * err;
        if(e2 >= dy) {
            err += dy;
            x1 += sx;
        }
        if(e2 <= dx) {
            err += dx;
            y1 += sy;
        }
    }
}

void canvas_draw_rect(Canvas* canvas, int32_t x, int32_t y, int32_t width, int32_t height, bool fill) {
    vuxo_check(canvas);
    // Outside a begin/end pair there is no initialised layer to queue on.
    vuxo_check(canvas->draw_nested > 0);
    gfx_draw_rect_dsc_t d;
    gfx_draw_rect_dsc_init(&d);
    d.border_width = canvas->line_width;
    d.border_color = to_gfx(canvas->line_color);
    d.border_opa = canvas->line_opacity;
    d.bg_color = to_gfx(canvas->fill_color);
    // Without fill the background is fully transparent and only the border shows.
    d.bg_opa = fill ? canvas->fill_opacity : GFX_OPA_TRANSP;
    // Area ends are inclusive: x = 2 with width 5 covers columns 2 to 6.
    const gfx_area_t area = {x, y, x + width - 1, y + height - 1};
    gfx_draw_rect(&canvas->layer, &d, &area);
}

} // extern "C"
