/* gfx: styles, their properties and the objects' named style accessors. */
#pragma once

#include <gfx/gfx_font.h>
#include <gfx/gfx_obj.h>
#include <gfx/gfx_types.h>

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Stores visual properties as pairs of property and value, and finds the value that applies to an
   object's part in its current state. A property reaches an object in two ways: through a shared
   gfx_style_t that is initialised, filled and attached under a selector, or as a local property
   set on the object directly. The named accessors are generated by one macro and lead to the same
   few generic functions, writing and reading the same union member for a property. The union does
   not record which member was written, so the property alone decides how it is read. After
   changing a shared style that is already attached, call gfx_obj_report_style_change. */
typedef union {
    int32_t num;
    const void* ptr;
    gfx_color_t color;
} gfx_style_value_t;

/* Real properties run from 1 to GFX_STYLE_PROP_COUNT - 1, as 0 is the invalid one; with 53
   properties the end marker is 54. Add a new property before the marker, together with a
   GFX_STYLE_ACCESSORS line that fixes its type and union member. Inserting one in the middle
   renumbers those after it, so no number may be stored outside the build. */
typedef enum {
    GFX_STYLE_PROP_INV = 0,
    GFX_STYLE_WIDTH,
    GFX_STYLE_MIN_WIDTH,
    GFX_STYLE_MAX_WIDTH,
    GFX_STYLE_HEIGHT,
    GFX_STYLE_MIN_HEIGHT,
    GFX_STYLE_MAX_HEIGHT,
    GFX_STYLE_X,
    GFX_STYLE_Y,
    GFX_STYLE_ALIGN,
    GFX_STYLE_TRANSLATE_X,
    GFX_STYLE_TRANSLATE_Y,
    GFX_STYLE_PAD_TOP,
    GFX_STYLE_PAD_BOTTOM,
    GFX_STYLE_PAD_LEFT,
    GFX_STYLE_PAD_RIGHT,
    GFX_STYLE_PAD_ROW,
    GFX_STYLE_PAD_COLUMN,
    GFX_STYLE_MARGIN_TOP,
    GFX_STYLE_MARGIN_BOTTOM,
    GFX_STYLE_MARGIN_LEFT,
    GFX_STYLE_MARGIN_RIGHT,
    GFX_STYLE_BG_COLOR,
    GFX_STYLE_BG_OPA,
    GFX_STYLE_BG_GRAD_COLOR,
    GFX_STYLE_BG_GRAD_DIR,
    GFX_STYLE_BG_MAIN_STOP,
    GFX_STYLE_BG_GRAD_STOP,
    GFX_STYLE_BG_MAIN_OPA,
    GFX_STYLE_BG_GRAD_OPA,
    /* Goes through the pointer member, so the style value holds an address and not the gradient
       data. What it points to has to stay alive while the style is in use. */
    GFX_STYLE_BG_GRAD,
    GFX_STYLE_BORDER_COLOR,
    GFX_STYLE_BORDER_OPA,
    GFX_STYLE_BORDER_WIDTH,
    GFX_STYLE_RADIUS,
    GFX_STYLE_CLIP_CORNER,
    GFX_STYLE_TEXT_COLOR,
    GFX_STYLE_TEXT_OPA,
    /* Also an address, read back as a gfx_font_t by gfx_obj_get_style_font. */
    GFX_STYLE_TEXT_FONT,
    GFX_STYLE_TEXT_LETTER_SPACE,
    GFX_STYLE_TEXT_LINE_SPACE,
    GFX_STYLE_TEXT_ALIGN,
    GFX_STYLE_IMAGE_OPA,
    GFX_STYLE_IMAGE_RECOLOR,
    GFX_STYLE_IMAGE_RECOLOR_OPA,
    GFX_STYLE_OPA,
    GFX_STYLE_BLEND_MODE,
    GFX_STYLE_LAYOUT,
    GFX_STYLE_FLEX_FLOW,
    GFX_STYLE_FLEX_MAIN_PLACE,
    GFX_STYLE_FLEX_CROSS_PLACE,
    GFX_STYLE_FLEX_TRACK_PLACE,
    GFX_STYLE_FLEX_GROW,
    GFX_STYLE_ANIM_DURATION,
    GFX_STYLE_PROP_COUNT,
} gfx_style_prop_t;

typedef enum { GFX_GRAD_DIR_NONE = 0, GFX_GRAD_DIR_VER = 1, GFX_GRAD_DIR_HOR = 2 } gfx_grad_dir_t;
/* The ordinary mode is 0, so a value fresh from gfx_style_value_zero means normal blending. */
typedef enum {
    GFX_BLEND_MODE_NORMAL = 0,
    GFX_BLEND_MODE_ADDITIVE = 1,
    GFX_BLEND_MODE_SUBTRACTIVE = 2,
    GFX_BLEND_MODE_MULTIPLY = 3,
    GFX_BLEND_MODE_DIFFERENCE = 4,
} gfx_blend_mode_t;
typedef enum {
    GFX_TEXT_ALIGN_AUTO = 0,
    GFX_TEXT_ALIGN_LEFT = 1,
    GFX_TEXT_ALIGN_CENTER = 2,
    GFX_TEXT_ALIGN_RIGHT = 3,
} gfx_text_align_t;

#define GFX_GRAD_MAX_STOPS 4
/* One colour and opacity at a point of the gradient. The position is a fraction of 255 and not a
   pixel: 128 lies about halfway, whatever the object's size, and 255 is the far end. */
typedef struct {
    gfx_color_t color;
    gfx_opa_t opa;
    uint8_t frac; /* 0..255 along the object */
} gfx_grad_stop_t;

typedef struct {
    /* The stops sit inside the record, so copying the struct copies the whole gradient. */
    gfx_grad_stop_t stops[GFX_GRAD_MAX_STOPS];
    /* Says how many of the array's entries are in use; it must not exceed GFX_GRAD_MAX_STOPS, or a
       loop over the stops would run past the array. */
    uint8_t stops_count;
    uint8_t dir; /* gfx_grad_dir_t */
} gfx_grad_dsc_t;

struct gfx_style_entry_t;
/* The entry type is only declared here, so code that sees just this header cannot look into the
   entries and has to use the functions below. */
typedef struct {
    struct gfx_style_entry_t* entries;
    uint32_t count;
} gfx_style_t;

/* Comes before any other call on a style: a gfx_style_t on the stack starts with an indeterminate
   pointer and count, which the other functions would take for real entries. */
void gfx_style_init(gfx_style_t* style);
/* Objects refer to the caller's record and not to a copy, so resetting an attached style changes
   what they look up. Detach it first, or report the change afterwards. */
void gfx_style_reset(gfx_style_t* style);
/* Nothing in the arguments tells which union member was filled. A direct caller must use the
   member named in the property's accessor line, such as color for GFX_STYLE_BG_COLOR and num for
   GFX_STYLE_BG_OPA. */
void gfx_style_set_prop(gfx_style_t* style, gfx_style_prop_t prop, gfx_style_value_t value);
/* The return value separates a property that is not set from one set to 0, which the value alone
   could not show. */
bool gfx_style_get_prop(const gfx_style_t* style, gfx_style_prop_t prop, gfx_style_value_t* value);
bool gfx_style_remove_prop(gfx_style_t* style, gfx_style_prop_t prop);
/* Inheritance depends on the property alone, not on the style or object that carries it. */
bool gfx_style_prop_is_inherited(gfx_style_prop_t prop);

/* Shared styles are not copied: they stay the caller's and outlive the objects using them. */
void gfx_obj_add_style(gfx_obj_t* obj, const gfx_style_t* style, gfx_selector_t selector);
/* The selector is part of the link's identity, as one style can be attached to an object for
   several parts or states; pass the one used when adding it. */
bool gfx_obj_remove_style(gfx_obj_t* obj, const gfx_style_t* style, gfx_selector_t selector);
void gfx_obj_remove_style_all(gfx_obj_t* obj);
/* A shared style changed: every display re-lays out and redraws. */
void gfx_obj_report_style_change(const gfx_style_t* style);
/* The selector joins part and state with an OR: GFX_PART_SCROLLBAR | GFX_STATE_FOCUSED is 0x010000
   | 0x0002 = 0x010002. A plain 0 means the main part in the default state. */
void gfx_obj_set_local_style_prop(gfx_obj_t* obj, gfx_style_prop_t prop, gfx_style_value_t value,
                                  gfx_selector_t selector);
/* Once the local value is gone, lookup falls back to the attached styles and, for inherited
   properties, to the parent. */
bool gfx_obj_remove_local_style_prop(gfx_obj_t* obj, gfx_style_prop_t prop, gfx_selector_t selector);
/* The value for the object's current state: local, then later-added styles win among those
 * of the same state specificity; inherited text properties come from the parent. */
gfx_style_value_t gfx_obj_get_style_prop(const gfx_obj_t* obj, gfx_part_t part, gfx_style_prop_t prop);
/* Whether any style (or an ancestor, for inherited properties) sets the property. */
bool gfx_obj_has_style_prop(const gfx_obj_t* obj, gfx_part_t part, gfx_style_prop_t prop);

/* A value with every byte zero. Values are compared whole, and a member narrower than a pointer
 * (num, color) leaves the rest as it was: start every value from this one. */
static inline gfx_style_value_t gfx_style_value_zero(void) {
    gfx_style_value_t v;
    /* Clears by size and not with {0}, which would name only num, the first member. Where pointers
       take 8 bytes, num covers 4 of them and the other 4 could differ between two equal numbers,
       making a whole-value comparison fail. The builtin form needs no string header. */
    __builtin_memset(&v, 0, sizeof v);
    return v;
}

/* Named setters and getters: gfx_style_set_<name>, gfx_obj_set_style_<name>, gfx_obj_get_style_<name>. */
#define GFX_STYLE_ACCESSORS(name, PROP, type, field)                                        \
    static inline void gfx_style_set_##name(gfx_style_t* s, type v) {                       \
        gfx_style_value_t x = gfx_style_value_zero();                                       \
        x.field = v;                                                                        \
        gfx_style_set_prop(s, PROP, x);                                                     \
    }                                                                                       \
    static inline void gfx_obj_set_style_##name(gfx_obj_t* o, type v, gfx_selector_t sel) { \
        gfx_style_value_t x = gfx_style_value_zero();                                       \
        x.field = v;                                                                        \
        gfx_obj_set_local_style_prop(o, PROP, x, sel);                                      \
    }                                                                                       \
    static inline type gfx_obj_get_style_##name(const gfx_obj_t* o, gfx_part_t part) {      \
        return (type)gfx_obj_get_style_prop(o, part, PROP).field;                           \
    }

/* This line yields gfx_style_set_width, gfx_obj_set_style_width and gfx_obj_get_style_width.
   Calling gfx_obj_set_style_width(o, 40, 0) zeroes a value, puts 40 in num and stores it locally
   under GFX_STYLE_WIDTH. The getter takes a part and no state, because the state comes from the
   object. Properties with an enum type are listed as int32_t, so their getters return plain
   numbers. */
GFX_STYLE_ACCESSORS(width, GFX_STYLE_WIDTH, int32_t, num)
GFX_STYLE_ACCESSORS(min_width, GFX_STYLE_MIN_WIDTH, int32_t, num)
GFX_STYLE_ACCESSORS(max_width, GFX_STYLE_MAX_WIDTH, int32_t, num)
GFX_STYLE_ACCESSORS(height, GFX_STYLE_HEIGHT, int32_t, num)
GFX_STYLE_ACCESSORS(min_height, GFX_STYLE_MIN_HEIGHT, int32_t, num)
GFX_STYLE_ACCESSORS(max_height, GFX_STYLE_MAX_HEIGHT, int32_t, num)
GFX_STYLE_ACCESSORS(x, GFX_STYLE_X, int32_t, num)
GFX_STYLE_ACCESSORS(y, GFX_STYLE_Y, int32_t, num)
GFX_STYLE_ACCESSORS(align, GFX_STYLE_ALIGN, int32_t, num)
GFX_STYLE_ACCESSORS(translate_x, GFX_STYLE_TRANSLATE_X, int32_t, num)
GFX_STYLE_ACCESSORS(translate_y, GFX_STYLE_TRANSLATE_Y, int32_t, num)
GFX_STYLE_ACCESSORS(pad_top, GFX_STYLE_PAD_TOP, int32_t, num)
GFX_STYLE_ACCESSORS(pad_bottom, GFX_STYLE_PAD_BOTTOM, int32_t, num)
GFX_STYLE_ACCESSORS(pad_left, GFX_STYLE_PAD_LEFT, int32_t, num)
GFX_STYLE_ACCESSORS(pad_right, GFX_STYLE_PAD_RIGHT, int32_t, num)
GFX_STYLE_ACCESSORS(pad_row, GFX_STYLE_PAD_ROW, int32_t, num)
GFX_STYLE_ACCESSORS(pad_column, GFX_STYLE_PAD_COLUMN, int32_t, num)
GFX_STYLE_ACCESSORS(margin_top, GFX_STYLE_MARGIN_TOP, int32_t, num)
GFX_STYLE_ACCESSORS(margin_bottom, GFX_STYLE_MARGIN_BOTTOM, int32_t, num)
GFX_STYLE_ACCESSORS(margin_left, GFX_STYLE_MARGIN_LEFT, int32_t, num)
GFX_STYLE_ACCESSORS(margin_right, GFX_STYLE_MARGIN_RIGHT, int32_t, num)
GFX_STYLE_ACCESSORS(bg_color, GFX_STYLE_BG_COLOR, gfx_color_t, color)
GFX_STYLE_ACCESSORS(bg_opa, GFX_STYLE_BG_OPA, int32_t, num)
GFX_STYLE_ACCESSORS(bg_grad_color, GFX_STYLE_BG_GRAD_COLOR, gfx_color_t, color)
GFX_STYLE_ACCESSORS(bg_grad_dir, GFX_STYLE_BG_GRAD_DIR, int32_t, num)
GFX_STYLE_ACCESSORS(bg_main_stop, GFX_STYLE_BG_MAIN_STOP, int32_t, num)
GFX_STYLE_ACCESSORS(bg_grad_stop, GFX_STYLE_BG_GRAD_STOP, int32_t, num)
GFX_STYLE_ACCESSORS(bg_main_opa, GFX_STYLE_BG_MAIN_OPA, int32_t, num)
GFX_STYLE_ACCESSORS(bg_grad_opa, GFX_STYLE_BG_GRAD_OPA, int32_t, num)
GFX_STYLE_ACCESSORS(bg_grad, GFX_STYLE_BG_GRAD, const void*, ptr)
GFX_STYLE_ACCESSORS(border_color, GFX_STYLE_BORDER_COLOR, gfx_color_t, color)
GFX_STYLE_ACCESSORS(border_opa, GFX_STYLE_BORDER_OPA, int32_t, num)
GFX_STYLE_ACCESSORS(border_width, GFX_STYLE_BORDER_WIDTH, int32_t, num)
GFX_STYLE_ACCESSORS(radius, GFX_STYLE_RADIUS, int32_t, num)
GFX_STYLE_ACCESSORS(clip_corner, GFX_STYLE_CLIP_CORNER, int32_t, num)
GFX_STYLE_ACCESSORS(text_color, GFX_STYLE_TEXT_COLOR, gfx_color_t, color)
GFX_STYLE_ACCESSORS(text_opa, GFX_STYLE_TEXT_OPA, int32_t, num)
GFX_STYLE_ACCESSORS(text_font, GFX_STYLE_TEXT_FONT, const void*, ptr)
GFX_STYLE_ACCESSORS(text_letter_space, GFX_STYLE_TEXT_LETTER_SPACE, int32_t, num)
GFX_STYLE_ACCESSORS(text_line_space, GFX_STYLE_TEXT_LINE_SPACE, int32_t, num)
GFX_STYLE_ACCESSORS(text_align, GFX_STYLE_TEXT_ALIGN, int32_t, num)
GFX_STYLE_ACCESSORS(image_opa, GFX_STYLE_IMAGE_OPA, int32_t, num)
GFX_STYLE_ACCESSORS(image_recolor, GFX_STYLE_IMAGE_RECOLOR, gfx_color_t, color)
GFX_STYLE_ACCESSORS(image_recolor_opa, GFX_STYLE_IMAGE_RECOLOR_OPA, int32_t, num)
GFX_STYLE_ACCESSORS(opa, GFX_STYLE_OPA, int32_t, num)
GFX_STYLE_ACCESSORS(blend_mode, GFX_STYLE_BLEND_MODE, int32_t, num)
GFX_STYLE_ACCESSORS(layout, GFX_STYLE_LAYOUT, int32_t, num)
GFX_STYLE_ACCESSORS(flex_flow, GFX_STYLE_FLEX_FLOW, int32_t, num)
GFX_STYLE_ACCESSORS(flex_main_place, GFX_STYLE_FLEX_MAIN_PLACE, int32_t, num)
GFX_STYLE_ACCESSORS(flex_cross_place, GFX_STYLE_FLEX_CROSS_PLACE, int32_t, num)
GFX_STYLE_ACCESSORS(flex_track_place, GFX_STYLE_FLEX_TRACK_PLACE, int32_t, num)
GFX_STYLE_ACCESSORS(flex_grow, GFX_STYLE_FLEX_GROW, int32_t, num)
GFX_STYLE_ACCESSORS(anim_duration, GFX_STYLE_ANIM_DURATION, int32_t, num)

static inline const gfx_font_t* gfx_obj_get_style_font(const gfx_obj_t* o, gfx_part_t part) {
    /* The accessor hands back a const void*, so this cast is the one place that gives it a type;
       anything stored as a text font must really be a gfx_font_t. */
    return (const gfx_font_t*)gfx_obj_get_style_text_font(o, part);
}
/* All four pads / margins at once. */
void gfx_obj_set_style_pad_all(gfx_obj_t* obj, int32_t pad, gfx_selector_t selector);
/* The four are the top, bottom, left and right pads. GFX_STYLE_PAD_ROW and GFX_STYLE_PAD_COLUMN
   are separate properties with their own setters. */
void gfx_style_set_pad_all(gfx_style_t* style, int32_t pad);

#ifdef __cplusplus
}
#endif
