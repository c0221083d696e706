// Helpers shared by the view modules: object creation under the module pattern and the focus
// scheme of the list-like modules (menu, submenu, value list).
#pragma once

#include <services/gui/widget.h>
#include <services/input/input.h>

#include <gfx/gfx.h>
#include <vuxo/core/check.h>

namespace modules {

// Creates and initialises an object of the class under the parent (constructors, then the
// display's theme).
inline gfx_obj_t* create(const gfx_obj_class_t* klass, gfx_obj_t* parent) {
    gfx_obj_t* obj = gfx_obj_class_create_obj(klass, parent);
    gfx_obj_class_init_obj(obj);
    return obj;
}

// The module pattern's _alloc: a NULL parent halts.
template <typename T> T* alloc(const gfx_obj_class_t* klass, Widget* parent) {
    vuxo_check(parent);
    return reinterpret_cast<T*>(create(klass, &parent->base));
}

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
