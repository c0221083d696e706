// Status view: an icon holder (still image and animated icon), a header and a second text.
#include "status_view.h"

#include <services/gui/modules/anim_player.h>

#include <gfx/gfx.h>
#include <vuxo/core/check.h>

#include <string.h>

// The Widget comes first, so one address serves as gfx object, Widget and StatusView, and the
// casts below hold. The memory is the gfx object's own, sized by the class's sizeof(StatusView).
struct StatusView {
    Widget base;
    gfx_obj_t* icon_static;
    AnimPlayer* icon_animated; // hidden at first
    Widget* icon_cont;
    gfx_obj_t* header;
    gfx_obj_t* additional_text;
};

namespace {

gfx_obj_t* create(const gfx_obj_class_t* klass, gfx_obj_t* parent) {
    gfx_obj_t* obj = gfx_obj_class_create_obj(klass, parent);
    gfx_obj_class_init_obj(obj);
    return obj;
}

// The length test comes first, so a path shorter than the suffix is not read before its start.
// "a.anim" (6) against ".anim" (5) compares from offset 1. Case counts: "a.ANIM" is taken as a
// still image.
bool ends_with(const char* text, const char* suffix) {
    const size_t n = strlen(text), m = strlen(suffix);
    return n >= m && memcmp(text + n - m, suffix, m) == 0;
}

// Runs from gfx_obj_class_init_obj, so the view is complete when status_view_alloc returns. The
// order of creation sets the child indices: holder 0, header 1, second text 2, and inside the
// holder still image 0, player 1. The tests reach the parts by these indices.
void status_view_constructor(const gfx_obj_class_t*, gfx_obj_t* obj) {
    auto* v = reinterpret_cast<StatusView*>(obj);
    v->icon_cont = reinterpret_cast<Widget*>(create(&status_view_icon_lvgl_class, obj));
    v->icon_static = gfx_image_create(&v->icon_cont->base);
    v->icon_animated = anim_player_alloc(v->icon_cont);
    widget_set_visible(anim_player_get_base(v->icon_animated), false);
    v->header = create(&status_view_header_lvgl_class, obj);
    gfx_label_set_text(v->header, "");
    v->additional_text = create(&status_view_additional_text_lvgl_class, obj);
    gfx_label_set_text(v->additional_text, "");
}

// Returns its argument, so the check can stand inside the expression that uses the view.
StatusView* view_of(StatusView* view) {
    vuxo_check(view);
    return view;
}

} // namespace

extern "C" {

const gfx_obj_class_t status_view_lvgl_class = {
    &widget_lvgl_class,
    "widget-status-view",
    status_view_constructor,
    nullptr,
    nullptr,
    sizeof(StatusView),
    GFX_PCT(100),
    GFX_PCT(100),
    false,
};
// Derived from the widget class because the constructor uses the holder as a Widget, the type the
// animation player takes as its parent.
const gfx_obj_class_t status_view_icon_lvgl_class = {
    &widget_lvgl_class, "status-view-icon", nullptr, nullptr, nullptr, 0, GFX_SIZE_CONTENT, GFX_SIZE_CONTENT, false,
};
const gfx_obj_class_t status_view_header_lvgl_class = {
    &gfx_label_class, "status-view-header", nullptr, nullptr, nullptr, 0, GFX_SIZE_CONTENT, GFX_SIZE_CONTENT, false,
};
const gfx_obj_class_t status_view_additional_text_lvgl_class = {
    &gfx_label_class,
    "status-view-additional-text",
    nullptr,
    nullptr,
    nullptr,
    0,
    GFX_SIZE_CONTENT,
    GFX_SIZE_CONTENT,
    false,
};

StatusView* status_view_alloc(Widget* parent) {
    vuxo_check(parent);
    return reinterpret_cast<StatusView*>(create(&status_view_lvgl_class, &parent->base));
}

void status_view_free(StatusView* view) {
    gfx_obj_delete(&view_of(view)->base.base);
}

Widget* status_view_get_base(StatusView* view) {
    return &view_of(view)->base;
}

// Just one of the two icons is left visible, whichever kind was shown before.
void status_view_set_icon(StatusView* view, const char* path) {
    StatusView* v = view_of(view);
    vuxo_check(path);
    if(ends_with(path, ".anim")) {
        gfx_obj_add_flag(v->icon_static, GFX_OBJ_FLAG_HIDDEN);
        anim_player_set_source(v->icon_animated, path); // loops "default"
        widget_set_visible(anim_player_get_base(v->icon_animated), true);
        return;
    }
    // The player keeps its file until the view goes or another animation is set.
    widget_set_visible(anim_player_get_base(v->icon_animated), false);
    // Let go of the old source before the cache entry is dropped, since it may be the same path;
    // setting it again then has to decode the file.
    gfx_image_set_src(v->icon_static, nullptr);
    // The decoded-image cache would keep a changed file of the same size: read it afresh.
    gfx_image_cache_drop(path);
    gfx_image_set_src(v->icon_static, path);
    gfx_obj_remove_flag(v->icon_static, GFX_OBJ_FLAG_HIDDEN);
}

void status_view_set_header(StatusView* view, const char* text) {
    StatusView* v = view_of(view);
    vuxo_check(text);
    gfx_label_set_text(v->header, text);
}

void status_view_set_additional_text(StatusView* view, const char* text) {
    StatusView* v = view_of(view);
    vuxo_check(text);
    gfx_label_set_text(v->additional_text, text);
}

} // extern "C"
