// Helpers shared by several view modules (not part of any module's interface).
#pragma once

#include <services/gui/widget.h>
#include <services/input/input.h>

#include <gfx/gfx.h>
#include <vuxo/core/check.h>

namespace modules {

// Creates and initialises an object of a module's class under a parent widget (NULL halts): the
// library runs the constructors base first and applies the display's theme.
template <typename T> T* create(const gfx_obj_class_t* klass, Widget* parent) {
    vuxo_check(parent);
    gfx_obj_t* obj = gfx_obj_class_create_obj(klass, &parent->base);
    gfx_obj_class_init_obj(obj);
    return reinterpret_cast<T*>(obj);
}

// An inner part of a small class of its own, so that the themes can style it.
inline gfx_obj_t* create_part(const gfx_obj_class_t* klass, gfx_obj_t* parent) {
    gfx_obj_t* obj = gfx_obj_class_create_obj(klass, parent);
    gfx_obj_class_init_obj(obj);
    return obj;
}

template <typename T> Widget* base_of(T* module) {
    vuxo_check(module);
    return reinterpret_cast<Widget*>(module);
}

template <typename T> void free_module(T* module) {
    vuxo_check(module);
    gfx_obj_delete(reinterpret_cast<gfx_obj_t*>(module));
}

// The module itself as the library object (NULL halts).
template <typename T> gfx_obj_t* obj_of(T* module) {
    vuxo_check(module);
    return reinterpret_cast<gfx_obj_t*>(module);
}

inline gfx_color_t color_of(Color c) {
    return gfx_color_make(c.r, c.g, c.b);
}

// Text colour and opacity (from the alpha byte) for a selector.
inline void set_text_color(gfx_obj_t* obj, Color c, gfx_selector_t selector) {
    gfx_obj_set_style_text_color(obj, color_of(c), selector);
    gfx_obj_set_style_text_opa(obj, c.a, selector);
}

inline void set_state(gfx_obj_t* obj, gfx_state_t state, bool on) {
    if(obj) gfx_obj_set_state(obj, state, on);
}

// A list's focus group: no wrap-around, and every scroll of the list instant.
inline void list_scroll_begin(gfx_event_t* e) {
    if(auto* a = static_cast<gfx_anim_t*>(gfx_event_get_param(e))) a->duration = 0;
}
inline gfx_group_t* list_group_create(gfx_obj_t* list) {
    gfx_group_t* group = gfx_group_create();
    gfx_group_set_wrap(group, false);
    gfx_obj_add_event_cb(list, list_scroll_begin, GFX_EVENT_SCROLL_BEGIN, nullptr);
    return group;
}

// A row joins the list's group and scrolls into view when focused.
inline void list_add_row(gfx_group_t* group, gfx_obj_t* row) {
    gfx_obj_add_flag(row, GFX_OBJ_FLAG_SCROLL_ON_FOCUS);
    gfx_group_add_obj(group, row);
}

// Short Up focuses the next row and Short Down the previous one; true for those two.
inline bool list_move_focus(gfx_group_t* group, const InputEvent* event) {
    if(event->type != InputTypeShort) return false;
    if(event->key == InputKeyUp) {
        gfx_group_focus_next(group);
        return true;
    }
    if(event->key == InputKeyDown) {
        gfx_group_focus_prev(group);
        return true;
    }
    return false;
}

inline bool is_short(const InputEvent* event, InputKey key) {
    return event->type == InputTypeShort && event->key == key;
}
inline bool is_short_select(const InputEvent* event) {
    return is_short(event, InputKeyOk) || is_short(event, InputKeyStart);
}

} // namespace modules

// The picture players and images show when their file cannot be loaded: a 9 x 9 one-bit image,
// a square outline with an X inside, transparent and opaque magenta.
extern "C" const gfx_image_dsc_t I_load_error_9x9;
