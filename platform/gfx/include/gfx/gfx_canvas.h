/* gfx: the canvas widget, an image over a caller's buffer (RGB888, ARGB8888, premultiplied
 * ARGB8888, L8). */
#pragma once

#include <gfx/gfx_image_data.h>
#include <gfx/gfx_types.h>

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

extern const gfx_obj_class_t gfx_canvas_class;
gfx_obj_t* gfx_canvas_create(gfx_obj_t* parent);
void gfx_canvas_set_buffer(gfx_obj_t* obj, void* buf, int32_t w, int32_t h, gfx_color_format_t cf);
void* gfx_canvas_get_buffer(const gfx_obj_t* obj);
const gfx_image_dsc_t* gfx_canvas_get_image(const gfx_obj_t* obj);
void gfx_canvas_set_px(gfx_obj_t* obj, int32_t x, int32_t y, gfx_color_t color, gfx_opa_t opa);
void gfx_canvas_fill_bg(gfx_obj_t* obj, gfx_color_t color, gfx_opa_t opa);
/* A layer whose drawing is queued and rendered into the buffer by finish_layer. */
void gfx_canvas_init_layer(gfx_obj_t* obj, gfx_layer_t* layer);
void gfx_canvas_finish_layer(gfx_obj_t* obj, gfx_layer_t* layer);

#ifdef __cplusplus
}
#endif
