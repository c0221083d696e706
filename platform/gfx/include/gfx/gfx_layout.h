/* gfx: position, size, alignment and flex layout of objects. */
#pragma once

#include <gfx/gfx_types.h>

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Describes where objects go and how large they are, by explicit position, by alignment or by flex
   flow, and gives access to the resulting boxes. Requested values and computed coordinates are
   separate: the boxes are as fresh as the last layout run. Code that changes a size and needs the
   new box at once therefore calls gfx_obj_update_layout between the setter and the getter. */
typedef enum {
    GFX_ALIGN_DEFAULT = 0,
    GFX_ALIGN_TOP_LEFT,
    GFX_ALIGN_TOP_MID,
    GFX_ALIGN_TOP_RIGHT,
    GFX_ALIGN_BOTTOM_LEFT,
    GFX_ALIGN_BOTTOM_MID,
    GFX_ALIGN_BOTTOM_RIGHT,
    GFX_ALIGN_LEFT_MID,
    GFX_ALIGN_RIGHT_MID,
    GFX_ALIGN_CENTER,
    /* From here on the values name places outside the reference box, which gfx_obj_align_to
       accepts. */
    GFX_ALIGN_OUT_TOP_LEFT,
    GFX_ALIGN_OUT_TOP_MID,
    GFX_ALIGN_OUT_TOP_RIGHT,
    GFX_ALIGN_OUT_BOTTOM_LEFT,
    GFX_ALIGN_OUT_BOTTOM_MID,
    GFX_ALIGN_OUT_BOTTOM_RIGHT,
    GFX_ALIGN_OUT_LEFT_TOP,
    GFX_ALIGN_OUT_LEFT_MID,
    GFX_ALIGN_OUT_LEFT_BOTTOM,
    GFX_ALIGN_OUT_RIGHT_TOP,
    GFX_ALIGN_OUT_RIGHT_MID,
    GFX_ALIGN_OUT_RIGHT_BOTTOM,
} gfx_align_t;

/* Also kept as a number under GFX_STYLE_LAYOUT, where a zero value reads as no layout. */
typedef enum { GFX_LAYOUT_NONE = 0, GFX_LAYOUT_FLEX = 1 } gfx_layout_t;
/* Bit 0 selects a column and bit 1 reverses the order, so the reversed column is 1 | 2 = 3. Keep
   the numbers if code tests the bits. */
typedef enum {
    GFX_FLEX_FLOW_ROW = 0,
    GFX_FLEX_FLOW_COLUMN = 1,
    GFX_FLEX_FLOW_ROW_REVERSE = 2,
    GFX_FLEX_FLOW_COLUMN_REVERSE = 3,
} gfx_flex_flow_t;
typedef enum {
    GFX_FLEX_ALIGN_START = 0,
    GFX_FLEX_ALIGN_END,
    GFX_FLEX_ALIGN_CENTER,
    GFX_FLEX_ALIGN_SPACE_EVENLY,
    GFX_FLEX_ALIGN_SPACE_AROUND,
    GFX_FLEX_ALIGN_SPACE_BETWEEN,
} gfx_flex_align_t;

void gfx_obj_set_pos(gfx_obj_t* obj, int32_t x, int32_t y);
void gfx_obj_set_x(gfx_obj_t* obj, int32_t x);
void gfx_obj_set_y(gfx_obj_t* obj, int32_t y);
void gfx_obj_set_size(gfx_obj_t* obj, int32_t w, int32_t h);
void gfx_obj_set_width(gfx_obj_t* obj, int32_t w);
void gfx_obj_set_height(gfx_obj_t* obj, int32_t h);
void gfx_obj_set_align(gfx_obj_t* obj, gfx_align_t align);
void gfx_obj_align(gfx_obj_t* obj, gfx_align_t align, int32_t x, int32_t y);
/* Places the object against `base` now (after a layout update); outside placements included. */
void gfx_obj_align_to(gfx_obj_t* obj, const gfx_obj_t* base, gfx_align_t align, int32_t x, int32_t y);
void gfx_obj_center(gfx_obj_t* obj);
void gfx_obj_set_flex_flow(gfx_obj_t* obj, gfx_flex_flow_t flow);
/* The main placement works along the flow and the cross placement across it, so switching from row
   to column swaps the axes they act on. The three values have their own style properties in
   gfx_style.h. */
void gfx_obj_set_flex_align(gfx_obj_t* obj, gfx_flex_align_t main, gfx_flex_align_t cross, gfx_flex_align_t track);
/* The factor is one byte: passing 256 wraps to 0. */
void gfx_obj_set_flex_grow(gfx_obj_t* obj, uint8_t grow);
/* Outer box of the object in display coordinates, after the last layout. */
void gfx_obj_get_coords(const gfx_obj_t* obj, gfx_area_t* area);
int32_t gfx_obj_get_x(const gfx_obj_t* obj); /* relative to the parent */
/* Relative to the parent, like x, so it cannot be mixed with the display coordinates from
   gfx_obj_get_coords. */
int32_t gfx_obj_get_y(const gfx_obj_t* obj);
int32_t gfx_obj_get_width(const gfx_obj_t* obj);
int32_t gfx_obj_get_height(const gfx_obj_t* obj);
int32_t gfx_obj_get_content_width(const gfx_obj_t* obj);
int32_t gfx_obj_get_content_height(const gfx_obj_t* obj);
void gfx_obj_get_content_coords(const gfx_obj_t* obj, gfx_area_t* area);
/* Lays out the object's display now (sizes, positions, flex). */
void gfx_obj_update_layout(const gfx_obj_t* obj);
/* Only flags the layout as out of date; gfx_obj_update_layout is the call that computes it
   immediately. */
void gfx_obj_mark_layout_as_dirty(gfx_obj_t* obj);
void gfx_obj_invalidate(const gfx_obj_t* obj);
void gfx_obj_invalidate_area(const gfx_obj_t* obj, const gfx_area_t* area);

#ifdef __cplusplus
}
#endif
