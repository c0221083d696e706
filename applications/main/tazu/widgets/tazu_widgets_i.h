/* Small drawing helpers shared by the timer application's widgets (GUI lock held). */
#pragma once

#include "tazu_widgets.h"

#include <gfx/gfx_anim.h>
#include <gfx/gfx_layout.h>
#include <gfx/gfx_scroll.h>
#include <gfx/gfx_style.h>
#include <services/gui/modules/anim_player.h>
#include <services/gui/modules/flex_layout.h>
#include <services/gui/modules/image.h>
#include <services/gui/modules/label.h>
#include <services/gui/modules/lottie_animation.h>
#include <services/gui/modules/snap_image.h>

namespace tazu_widgets {

constexpr Color kWhite{255, 255, 255, 255};

inline Color rgb(uint32_t hex) {
    return Color{static_cast<uint8_t>(hex), static_cast<uint8_t>(hex >> 8), static_cast<uint8_t>(hex >> 16), 255};
}

// mix(x, y, v): x at v = 255, y at v = 0.
inline Color mix(Color x, Color y, uint8_t v) {
    auto m = [v](uint8_t a, uint8_t b) { return static_cast<uint8_t>((a * v + b * (255 - v)) / 255); };
    return Color{m(x.b, y.b), m(x.g, y.g), m(x.r, y.r), 255};
}

inline gfx_obj_t* obj(Widget* w) {
    return &w->base;
}

// A widget of a fixed size filled with a colour (a = 0: transparent).
inline Widget* box(Widget* parent, int32_t w, int32_t h, Color c) {
    Widget* b = widget_alloc(parent);
    widget_set_width(b, w);
    widget_set_height(b, h);
    widget_set_background_color(b, c);
    return b;
}

inline void set_opa(Widget* w, int32_t opa) {
    gfx_obj_set_style_opa(obj(w), opa, GFX_PART_MAIN);
}

inline void set_gradient(Widget* w, Color from, Color to, gfx_grad_dir_t dir) {
    widget_set_background_color(w, from);
    gfx_obj_set_style_bg_grad_color(obj(w), gfx_color_make(to.r, to.g, to.b), GFX_PART_MAIN);
    gfx_obj_set_style_bg_grad_dir(obj(w), dir, GFX_PART_MAIN);
}

inline Label* text(Widget* parent, const char* s, GuiFont font, Color c) {
    Label* l = label_alloc(parent);
    label_set_font(l, font);
    label_set_text_color(l, c);
    label_set_text(l, s);
    return l;
}

// Starts an animation of `var` through `exec` (one at a time per pair: an earlier one is dropped).
inline void animate(void* var, gfx_anim_exec_cb_t exec, int32_t from, int32_t to, uint32_t duration, uint32_t delay = 0,
                    gfx_anim_path_cb_t path = gfx_anim_path_linear, void* user = nullptr,
                    gfx_anim_cb_t completed = nullptr) {
    gfx_anim_delete(var, exec);
    gfx_anim_t a;
    gfx_anim_init(&a);
    gfx_anim_set_var(&a, var);
    gfx_anim_set_exec_cb(&a, exec);
    gfx_anim_set_values(&a, from, to);
    gfx_anim_set_duration(&a, duration ? duration : 1);
    gfx_anim_set_delay(&a, delay);
    gfx_anim_set_path_cb(&a, path);
    gfx_anim_set_user_data(&a, user);
    gfx_anim_set_completed_cb(&a, completed);
    gfx_anim_start(&a);
}

inline void exec_opa(void* var, int32_t v) {
    gfx_obj_set_style_opa(static_cast<gfx_obj_t*>(var), v, GFX_PART_MAIN);
}

inline void exec_y(void* var, int32_t v) {
    gfx_obj_set_y(static_cast<gfx_obj_t*>(var), v);
}

} // namespace tazu_widgets
