// The widget base class and the routing of key events through a tree of widgets.
#include <services/gui/widget.h>

#include <gfx/gfx.h>
#include <vuxo/core/check.h>

namespace {

// Wraps gfx objects as widgets and routes key events down their tree. A widget is a gfx object
// with an input hook added; setters and getters reject a null handle, then work on the underlying
// object. An event meets the hidden flag first, then the widget's own hook, then its widget
// children, and default scrolling last. New widgets start with the scrollbar off, which also keeps
// default scrolling off until a mode is set. No lock is taken here; the tests hold the gui lock
// around their calls.
void widget_constructor(const gfx_obj_class_t*, gfx_obj_t* obj) {
    gfx_obj_set_scrollbar_mode(obj, GFX_SCROLLBAR_MODE_OFF);
}

// Or-ing enumerators gives an int, which C++ does not turn back into the enum by itself.
constexpr AlignBitmask align_bits(int bits) {
    return static_cast<AlignBitmask>(bits);
}

// Indexed by the Align value, so the rows must keep the enum's order. Each row joins one vertical
// and one horizontal bit. An Align value added without a row would silently shift the rows after
// it or read as 0.
constexpr AlignBitmask align_to_bitmask_lut[AlignMax] = {
    align_bits(AlignBitmaskTop | AlignBitmaskLeft),            // Default
    align_bits(AlignBitmaskTop | AlignBitmaskLeft),            // TopLeft
    align_bits(AlignBitmaskTop | AlignBitmaskHorCenter),       // TopMid
    align_bits(AlignBitmaskTop | AlignBitmaskRight),           // TopRight
    align_bits(AlignBitmaskBottom | AlignBitmaskLeft),         // BottomLeft
    align_bits(AlignBitmaskBottom | AlignBitmaskHorCenter),    // BottomMid
    align_bits(AlignBitmaskBottom | AlignBitmaskRight),        // BottomRight
    align_bits(AlignBitmaskVerCenter | AlignBitmaskLeft),      // LeftMid
    align_bits(AlignBitmaskVerCenter | AlignBitmaskRight),     // RightMid
    align_bits(AlignBitmaskVerCenter | AlignBitmaskHorCenter), // Center
};

// Only null is caught here; a widget that was already freed must not be passed.
gfx_obj_t* obj_of(Widget* w) {
    vuxo_check(w);
    return &w->base;
}

const gfx_obj_t* obj_of(const Widget* w) {
    vuxo_check(w);
    return &w->base;
}

// Called by widget_input once no hook or child has taken the event. The step depends on the
// display, not on the widget: a display 80 high gives 80 / 8 = 10 for a widget of any height.
bool input_feed_default(Widget* widget, const InputEvent* event) {
    gfx_obj_t* obj = &widget->base;
    if(gfx_obj_get_scrollbar_mode(obj) == GFX_SCROLLBAR_MODE_OFF) return false;
    if(event->type != InputTypeShort) return false;
    if(event->key != InputKeyUp && event->key != InputKeyDown) return false;
    const int32_t step = gfx_display_get_vertical_resolution(gfx_obj_get_display(obj)) / 8;
    gfx_obj_scroll_by_bounded(obj, 0, event->key == InputKeyUp ? -step : step, false);
    // True even when the bound left nothing to move; false would let a scrollable parent scroll
    // instead.
    return true;
}

} // namespace

extern "C" {

// The instance size makes gfx reserve room for the hook as well as the base. The address of this
// object is also what widget_input compares against to tell widgets from plain objects.
const gfx_obj_class_t widget_lvgl_class = {
    &gfx_obj_class, "widget", widget_constructor, nullptr, nullptr, sizeof(Widget), GFX_PCT(100), GFX_PCT(100), false,
};

Widget* widget_alloc(Widget* parent) {
    vuxo_check(parent);
    gfx_obj_t* obj = gfx_obj_class_create_obj(&widget_lvgl_class, &parent->base);
    gfx_obj_class_init_obj(obj);
    // Valid because base sits at the start of Widget and the class asks for sizeof(Widget) bytes.
    return reinterpret_cast<Widget*>(obj);
}

void widget_free(Widget* widget) {
    gfx_obj_delete(obj_of(widget));
}

// The gfx flag means hidden, hence the negation. Hiding a widget also cuts its whole subtree off
// from keys routed through it.
void widget_set_visible(Widget* widget, bool visible) {
    gfx_obj_set_flag(obj_of(widget), GFX_OBJ_FLAG_HIDDEN, !visible);
}

// Reads this widget's own flag; a hidden ancestor does not change the answer.
bool widget_is_visible(const Widget* widget) {
    return !gfx_obj_has_flag(obj_of(widget), GFX_OBJ_FLAG_HIDDEN);
}

void widget_set_ignore_layout(Widget* widget, bool ignore) {
    gfx_obj_set_flag(obj_of(widget), GFX_OBJ_FLAG_IGNORE_LAYOUT, ignore);
}

void widget_set_width(Widget* widget, int32_t width) {
    gfx_obj_set_width(obj_of(widget), width);
}

void widget_set_height(Widget* widget, int32_t height) {
    gfx_obj_set_height(obj_of(widget), height);
}

// The width may be set as a percentage or by content, so the layout is brought up to date before
// the number is read.
int32_t widget_get_width(const Widget* widget) {
    const gfx_obj_t* obj = obj_of(widget);
    gfx_obj_update_layout(obj);
    return gfx_obj_get_width(obj);
}

int32_t widget_get_height(const Widget* widget) {
    const gfx_obj_t* obj = obj_of(widget);
    gfx_obj_update_layout(obj);
    return gfx_obj_get_height(obj);
}

void widget_set_size_content(Widget* widget) {
    gfx_obj_set_size(obj_of(widget), GFX_SIZE_CONTENT, GFX_SIZE_CONTENT);
}

void widget_set_width_content(Widget* widget) {
    gfx_obj_set_width(obj_of(widget), GFX_SIZE_CONTENT);
}

void widget_set_height_content(Widget* widget) {
    gfx_obj_set_height(obj_of(widget), GFX_SIZE_CONTENT);
}

void widget_set_pos(Widget* widget, int32_t x, int32_t y) {
    gfx_obj_set_pos(obj_of(widget), x, y);
}

void widget_set_pos_y(Widget* widget, int32_t y) {
    gfx_obj_set_y(obj_of(widget), y);
}

void widget_set_align(Widget* widget, Align align) {
    gfx_obj_t* obj = obj_of(widget);
    vuxo_check(align < AlignMax);
    // The cast carries the number over unchanged, so Align and gfx_align_t must number their
    // values alike.
    gfx_obj_set_align(obj, static_cast<gfx_align_t>(align));
}

// Also the switch for scrolling by keys: any mode but off lets short Up and Down scroll the
// widget.
void widget_set_scrollbar_mode(Widget* widget, WidgetScrollBarMode mode) {
    gfx_obj_t* obj = obj_of(widget);
    vuxo_check(mode < WidgetScrollBarModeCount);
    gfx_obj_set_scrollbar_mode(obj, static_cast<gfx_scrollbar_mode_t>(mode));
}

void widget_set_background_color(Widget* widget, Color color) {
    gfx_obj_t* obj = obj_of(widget);
    gfx_obj_set_style_bg_color(obj, gfx_color_make(color.r, color.g, color.b), GFX_PART_MAIN);
    // The colour made above takes only red, green and blue, so alpha is set as a separate opacity.
    gfx_obj_set_style_bg_opa(obj, color.a, GFX_PART_MAIN);
}

void widget_set_padding(Widget* widget, int32_t left, int32_t right, int32_t top, int32_t bottom) {
    gfx_obj_t* obj = obj_of(widget);
    gfx_obj_set_style_pad_left(obj, left, GFX_PART_MAIN);
    gfx_obj_set_style_pad_right(obj, right, GFX_PART_MAIN);
    gfx_obj_set_style_pad_top(obj, top, GFX_PART_MAIN);
    gfx_obj_set_style_pad_bottom(obj, bottom, GFX_PART_MAIN);
}

void widget_set_margin(Widget* widget, int32_t left, int32_t right, int32_t top, int32_t bottom) {
    gfx_obj_t* obj = obj_of(widget);
    gfx_obj_set_style_margin_left(obj, left, GFX_PART_MAIN);
    gfx_obj_set_style_margin_right(obj, right, GFX_PART_MAIN);
    gfx_obj_set_style_margin_top(obj, top, GFX_PART_MAIN);
    gfx_obj_set_style_margin_bottom(obj, bottom, GFX_PART_MAIN);
}

void widget_set_blend_mode(Widget* widget, WidgetBlendMode mode) {
    gfx_obj_t* obj = obj_of(widget);
    vuxo_check(mode < WidgetBlendModesCount);
    gfx_obj_set_style_blend_mode(obj, mode, GFX_PART_MAIN);
}

// A widget has one hook: a new one replaces the old, and null removes it.
void widget_set_input_feed_callback(Widget* widget, WidgetInputFeedCallback callback) {
    vuxo_check(widget);
    widget->input_feed_callback = callback;
}

bool widget_input(Widget* widget, const InputEvent* event) {
    gfx_obj_t* obj = obj_of(widget);
    vuxo_check(event);
    if(gfx_obj_has_flag(obj, GFX_OBJ_FLAG_HIDDEN)) return false;
    // A hook that returns false must leave its own widget alive, because obj is used again below.
    if(widget->input_feed_callback && widget->input_feed_callback(widget, event)) return true;
    // Gathered with |=, which does not short-circuit, so a later child still gets the event after
    // an earlier one took it.
    bool consumed = false;
    // By index: a child's hook may delete later children, never earlier ones.
    for(uint32_t i = 0; i < gfx_obj_get_child_count(obj); i++) {
        gfx_obj_t* child = gfx_obj_get_child(obj, static_cast<int32_t>(i));
        // Guards the cast, since a plain object has no hook field. Widgets below a plain object
        // are not reached.
        if(gfx_obj_is_kind_of(child, &widget_lvgl_class))
            consumed |= widget_input(reinterpret_cast<Widget*>(child), event);
    }
    if(consumed) return true;
    // Children have already tried their own scrolling inside the calls above, so an inner
    // scrollable widget takes the key before an outer one.
    return input_feed_default(widget, event);
}

AlignBitmask widget_align_to_bitmask(Align align) {
    vuxo_check(align < AlignMax);
    return align_to_bitmask_lut[align];
}

} // extern "C"
