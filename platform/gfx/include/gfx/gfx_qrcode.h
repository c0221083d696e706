/* gfx: the QR code widget: the largest whole module scale that fits, centred on the light
 * colour. */
#pragma once

#include <gfx/gfx_types.h>

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

extern const gfx_obj_class_t gfx_qrcode_class;
gfx_obj_t* gfx_qrcode_create(gfx_obj_t* parent);
void gfx_qrcode_set_size(gfx_obj_t* obj, int32_t size);
void gfx_qrcode_set_dark_color(gfx_obj_t* obj, gfx_color_t color);
void gfx_qrcode_set_light_color(gfx_obj_t* obj, gfx_color_t color);
/* Empty data draws a blank light square; false when the data cannot be encoded. */
bool gfx_qrcode_update(gfx_obj_t* obj, const void* data, uint32_t length);
/* Modules a side (0 when blank) and the module at x, y (true: dark). */
int32_t gfx_qrcode_get_modules(const gfx_obj_t* obj);
bool gfx_qrcode_get_module(const gfx_obj_t* obj, int32_t x, int32_t y);

#ifdef __cplusplus
}
#endif
