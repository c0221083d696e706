/* gfx: scrolling of an object's content. */
#pragma once

#include <gfx/gfx_types.h>

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    GFX_SCROLLBAR_MODE_OFF = 0,
    GFX_SCROLLBAR_MODE_ON = 1,
    GFX_SCROLLBAR_MODE_ACTIVE = 2,
    GFX_SCROLLBAR_MODE_AUTO = 3,
} gfx_scrollbar_mode_t;

typedef enum {
    GFX_SCROLL_SNAP_NONE = 0,
    GFX_SCROLL_SNAP_START = 1,
    GFX_SCROLL_SNAP_END = 2,
    GFX_SCROLL_SNAP_CENTER = 3,
} gfx_scroll_snap_t;

void gfx_obj_set_scrollbar_mode(gfx_obj_t* obj, gfx_scrollbar_mode_t mode);
gfx_scrollbar_mode_t gfx_obj_get_scrollbar_mode(const gfx_obj_t* obj);
void gfx_obj_set_scroll_snap_y(gfx_obj_t* obj, gfx_scroll_snap_t snap);
gfx_scroll_snap_t gfx_obj_get_scroll_snap_y(const gfx_obj_t* obj);
/* Positive moves the content down / right. */
void gfx_obj_scroll_by(gfx_obj_t* obj, int32_t dx, int32_t dy, bool anim);
/* Like scroll_by, kept within the scrollable range. */
void gfx_obj_scroll_by_bounded(gfx_obj_t* obj, int32_t dx, int32_t dy, bool anim);
void gfx_obj_scroll_to_y(gfx_obj_t* obj, int32_t y, bool anim);
void gfx_obj_scroll_to_x(gfx_obj_t* obj, int32_t x, bool anim);
/* Scrolls the parent so that the object is in view (centred under a centre snap). */
void gfx_obj_scroll_to_view(gfx_obj_t* obj, bool anim);
void gfx_obj_scroll_to_view_recursive(gfx_obj_t* obj, bool anim);
int32_t gfx_obj_get_scroll_y(const gfx_obj_t* obj);
int32_t gfx_obj_get_scroll_x(const gfx_obj_t* obj);
int32_t gfx_obj_get_scroll_top(const gfx_obj_t* obj);
int32_t gfx_obj_get_scroll_bottom(const gfx_obj_t* obj);
bool gfx_obj_is_scrolling(const gfx_obj_t* obj);
/* Time of an animated scroll of `distance` pixels. */
uint32_t gfx_obj_scroll_anim_duration(int32_t distance);

#ifdef __cplusplus
}
#endif
