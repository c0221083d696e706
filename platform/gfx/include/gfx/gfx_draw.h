/* gfx: the software renderer: layers, masks, and drawing of rectangles, text and images. */
#pragma once

#include <gfx/gfx_font.h>
#include <gfx/gfx_image_data.h>
#include <gfx/gfx_style.h>
#include <gfx/gfx_types.h>

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define GFX_LAYER_MAX_MASKS 4
struct gfx_draw_task_t;

/* A target buffer with its clip, masks, opacity and blend mode. Coordinates are the display's
 * (or the canvas's): the buffer's pixel 0,0 is at `buf_area.x1, buf_area.y1`. */
struct gfx_layer_t {
    uint8_t* buf;
    uint32_t stride;
    gfx_color_format_t cf;
    gfx_area_t buf_area;
    gfx_area_t clip;
    gfx_area_t mask_area[GFX_LAYER_MAX_MASKS];
    int32_t mask_radius[GFX_LAYER_MAX_MASKS];
    uint32_t mask_count;
    gfx_opa_t opa;
    uint8_t blend_mode;
    /* A canvas layer queues its drawing until gfx_canvas_finish_layer. */
    bool deferred;
    struct gfx_draw_task_t* tasks;
    struct gfx_draw_task_t* tasks_tail;
};

typedef struct {
    gfx_color_t bg_color;
    gfx_opa_t bg_opa;
    const gfx_grad_dsc_t* grad; /* NULL: plain colour */
    int32_t radius;
    int32_t border_width;
    gfx_color_t border_color;
    gfx_opa_t border_opa;
} gfx_draw_rect_dsc_t;

typedef struct {
    const gfx_font_t* font;
    gfx_color_t color;
    gfx_opa_t opa;
    int32_t letter_space;
    int32_t line_space;
    uint8_t align; /* gfx_text_align_t */
    bool recolor;
    int32_t ofs_x;
    int32_t ofs_y;
} gfx_draw_label_dsc_t;

typedef struct {
    gfx_opa_t opa;
    gfx_color_t recolor;
    gfx_opa_t recolor_opa;
} gfx_draw_image_dsc_t;

void gfx_layer_init(gfx_layer_t* layer, uint8_t* buf, gfx_color_format_t cf, uint32_t stride, int32_t w, int32_t h);
bool gfx_layer_push_mask(gfx_layer_t* layer, const gfx_area_t* area, int32_t radius);
void gfx_layer_pop_mask(gfx_layer_t* layer);
void gfx_draw_rect_dsc_init(gfx_draw_rect_dsc_t* dsc);
void gfx_draw_label_dsc_init(gfx_draw_label_dsc_t* dsc);
void gfx_draw_image_dsc_init(gfx_draw_image_dsc_t* dsc);
void gfx_draw_rect(gfx_layer_t* layer, const gfx_draw_rect_dsc_t* dsc, const gfx_area_t* area);
/* One text, broken into lines at '\n' only, inside `area`. */
void gfx_draw_label(gfx_layer_t* layer, const gfx_draw_label_dsc_t* dsc, const gfx_area_t* area, const char* text);
/* Scales the image to `area` (nearest neighbour, no smoothing). */
void gfx_draw_image(gfx_layer_t* layer, const gfx_draw_image_dsc_t* dsc, const gfx_area_t* area,
                    const gfx_image_dsc_t* img);
/* Blends one pixel. */
void gfx_draw_pixel(gfx_layer_t* layer, int32_t x, int32_t y, gfx_color_t color, gfx_opa_t opa);
/* Runs and frees the queued drawing of a deferred layer. */
void gfx_layer_flush_tasks(gfx_layer_t* layer);

#ifdef __cplusplus
}
#endif
