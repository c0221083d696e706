/*
 * The widget base: a graphics-library class every view module, indicator and application widget
 * derives from. It adds one key hook and the rules by which key events travel through a tree of
 * widgets (widget_input). All calls run under the GUI lock; a NULL widget halts.
 *
 * A module is a class derived from widget_lvgl_class named "widget-<name>"; its instance begins
 * with its base structure. Inner parts are library objects of small classes named
 * "<module>-<part>", so that the themes style them by class.
 */
#pragma once

#include <services/input/input.h>

#include <gfx/gfx_obj.h>

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Widget Widget;
/* True when consumed: the widget's children then do not see the event. */
typedef bool (*WidgetInputFeedCallback)(Widget* widget, const InputEvent* event);

struct Widget {
    gfx_obj_t base; /* first: a Widget* is also the library object */
    WidgetInputFeedCallback input_feed_callback;
};

extern const gfx_obj_class_t widget_lvgl_class;

/* The values are the graphics library's alignments. */
typedef enum {
    AlignDefault = 0,
    AlignTopLeft = 1,
    AlignTopMid = 2,
    AlignTopRight = 3,
    AlignBottomLeft = 4,
    AlignBottomMid = 5,
    AlignBottomRight = 6,
    AlignLeftMid = 7,
    AlignRightMid = 8,
    AlignCenter = 9,
    AlignMax = 10,
} Align;

typedef enum {
    AlignBitmaskLeft = 1,
    AlignBitmaskHorCenter = 2,
    AlignBitmaskRight = 4,
    AlignBitmaskTop = 8,
    AlignBitmaskVerCenter = 16,
    AlignBitmaskBottom = 32,
} AlignBitmask;

typedef enum {
    WidgetScrollBarModeOff = 0,
    WidgetScrollBarModeOn = 1,
    WidgetScrollBarModeActive = 2,
    WidgetScrollBarModeAuto = 3,
    WidgetScrollBarModeCount = 4,
} WidgetScrollBarMode;

typedef enum {
    WidgetBlendModeNormal = 0,
    WidgetBlendModeAdditive = 1,
    WidgetBlendModeSubtractive = 2,
    WidgetBlendModeMultiply = 3,
    WidgetBlendModeDifference = 4,
    WidgetBlendModesCount = 5,
} WidgetBlendMode;

/* Bytes b, g, r, a (0xAARRGGBB as a little-endian word); a is an opacity. */
typedef struct {
    uint8_t b;
    uint8_t g;
    uint8_t r;
    uint8_t a;
} Color;

Widget* widget_alloc(Widget* parent);
void widget_free(Widget* widget);
void widget_set_visible(Widget* widget, bool visible);
bool widget_is_visible(const Widget* widget);
void widget_set_ignore_layout(Widget* widget, bool ignore);
/* Library coordinates: pixels, or percent and content sizes in the library's encoding. */
void widget_set_width(Widget* widget, int32_t width);
void widget_set_height(Widget* widget, int32_t height);
int32_t widget_get_width(const Widget* widget);
int32_t widget_get_height(const Widget* widget);
void widget_set_size_content(Widget* widget);
void widget_set_width_content(Widget* widget);
void widget_set_height_content(Widget* widget);
void widget_set_pos(Widget* widget, int32_t x, int32_t y);
void widget_set_pos_y(Widget* widget, int32_t y);
void widget_set_align(Widget* widget, Align align);
/* Any mode but Off also lets Up and Down scroll the widget (widget_input's default). */
void widget_set_scrollbar_mode(Widget* widget, WidgetScrollBarMode mode);
void widget_set_background_color(Widget* widget, Color color);
void widget_set_padding(Widget* widget, int32_t left, int32_t right, int32_t top, int32_t bottom);
void widget_set_margin(Widget* widget, int32_t left, int32_t right, int32_t top, int32_t bottom);
void widget_set_blend_mode(Widget* widget, WidgetBlendMode mode);
void widget_set_input_feed_callback(Widget* widget, WidgetInputFeedCallback callback);

/* Routes one event: nothing when hidden; the widget's own hook, which may keep it; then every
 * widget child (all of them); then, when none consumed it, scrolling by Up and Down. */
bool widget_input(Widget* widget, const InputEvent* event);
AlignBitmask widget_align_to_bitmask(Align align);

#ifdef __cplusplus
}
#endif
