/* gfx: the bar widget: the indicator part fills the bar's content area in proportion to the
 * value. */
#pragma once

#include <gfx/gfx_types.h>

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

extern const gfx_obj_class_t gfx_bar_class;
gfx_obj_t* gfx_bar_create(gfx_obj_t* parent);
void gfx_bar_set_range(gfx_obj_t* obj, int32_t min, int32_t max);
void gfx_bar_set_value(gfx_obj_t* obj, int32_t value, bool anim);
int32_t gfx_bar_get_value(const gfx_obj_t* obj);

#ifdef __cplusplus
}
#endif
