// Navigation bar: header image and label, or the breadcrumbs built from a stack of names.
#include "modules_i.h"

#include <services/gui/modules/nav_bar.h>

#include <vuxo/core/string.h>

#include <stdlib.h>

namespace {

// Shows a row with an optional image followed by either a header text or a breadcrumb trail. Push,
// pop and reset change a growable array of name pointers and then rebuild the whole trail from it,
// so the label never drifts from the stack. The location count alone decides which of the two
// labels is hidden. The header text can be set while a trail is showing: it is kept in its hidden
// label and appears once the stack is empty.
constexpr uint32_t kGrey = 0x777777;

} // namespace

struct NavBar {
    // Must stay the first member: the class callbacks cast the object pointer straight to NavBar.
    Widget base;
    gfx_obj_t* header_image;
    gfx_obj_t* header_label;
    gfx_obj_t* breadcrumbs_label;
    // A name has to stay valid for as long as it is on the stack, because every rebuild reads all
    // the stacked names again.
    const char** locations; // not copied
    uint32_t location_count;
    uint32_t location_capacity;
};

namespace {

void grey_small_label(gfx_obj_t* label) {
    gfx_obj_set_style_text_font(label, gfx_theme_get_font_small(label), GFX_PART_MAIN);
    gfx_obj_set_style_text_color(label, gfx_color_hex(kGrey), GFX_PART_MAIN);
    gfx_obj_set_style_text_opa(label, GFX_OPA_COVER, GFX_PART_MAIN);
}

void nav_bar_constructor(const gfx_obj_class_t*, gfx_obj_t* obj) {
    NavBar* bar = reinterpret_cast<NavBar*>(obj);
    gfx_obj_set_flex_flow(obj, GFX_FLEX_FLOW_ROW);
    gfx_obj_set_flex_align(obj, GFX_FLEX_ALIGN_START, GFX_FLEX_ALIGN_CENTER, GFX_FLEX_ALIGN_CENTER);
    gfx_obj_set_style_pad_column(obj, 3, GFX_PART_MAIN);
    bar->header_image = gfx_image_create(obj);
    gfx_obj_add_flag(bar->header_image, GFX_OBJ_FLAG_HIDDEN);
    bar->header_label = gfx_label_create(obj);
    gfx_label_set_text(bar->header_label, "");
    grey_small_label(bar->header_label);
    gfx_obj_set_style_text_align(bar->header_label, GFX_TEXT_ALIGN_CENTER, GFX_PART_MAIN);
    bar->breadcrumbs_label = gfx_label_create(obj);
    gfx_label_set_text(bar->breadcrumbs_label, "");
    grey_small_label(bar->breadcrumbs_label);
    // Without recolouring, the colour commands written by rebuild_trail would show up as plain
    // text.
    gfx_label_set_recolor(bar->breadcrumbs_label, true);
    gfx_obj_add_flag(bar->breadcrumbs_label, GFX_OBJ_FLAG_HIDDEN);
}

void nav_bar_destructor(const gfx_obj_class_t*, gfx_obj_t* obj) {
    NavBar* bar = reinterpret_cast<NavBar*>(obj);
    // Only the array is owned here; the names belong to whoever pushed them.
    free(bar->locations);
    bar->locations = nullptr;
    bar->location_count = bar->location_capacity = 0;
}

const gfx_obj_class_t nav_bar_class = {
    &widget_lvgl_class, "widget-nav-bar", nav_bar_constructor,
    nav_bar_destructor, nullptr,          sizeof(NavBar),
    GFX_PCT(100),       GFX_SIZE_CONTENT, false,
};

// A '#' in a name would start or end a colour command: written as "##", a literal one.
void cat_escaped(VuxoString* text, const char* name) {
    // The name "A#1" is written as "A##1".
    for(const char* p = name; *p; p++) {
        if(*p == '#') vuxo_string_push_back(text, '#');
        vuxo_string_push_back(text, *p);
    }
}

void rebuild_trail(NavBar* bar) {
    if(bar->location_count == 0) {
        gfx_obj_add_flag(bar->breadcrumbs_label, GFX_OBJ_FLAG_HIDDEN);
        gfx_obj_remove_flag(bar->header_label, GFX_OBJ_FLAG_HIDDEN);
        return;
    }
    VuxoString* text = vuxo_string_alloc_set_str(">");
    // The last name is wrapped in a white colour command and the others keep the label's grey.
    // "Apps" and "Clock" give "> Apps > #FFFFFF Clock #".
    for(uint32_t i = 0; i < bar->location_count; i++) {
        const bool last = i + 1 == bar->location_count;
        vuxo_string_cat_str(text, last ? " #FFFFFF " : " ");
        cat_escaped(text, bar->locations[i]);
        vuxo_string_cat_str(text, last ? " #" : " >");
    }
    gfx_label_set_text(bar->breadcrumbs_label, vuxo_string_get_cstr(text));
    // Freed straight after the call, which relies on the label keeping its own copy of the text.
    vuxo_string_free(text);
    gfx_obj_remove_flag(bar->breadcrumbs_label, GFX_OBJ_FLAG_HIDDEN);
    gfx_obj_add_flag(bar->header_label, GFX_OBJ_FLAG_HIDDEN);
}

} // namespace

extern "C" {

NavBar* nav_bar_alloc(Widget* parent) {
    return modules::create<NavBar>(&nav_bar_class, parent);
}

void nav_bar_free(NavBar* bar) {
    modules::free_module(bar);
}

Widget* nav_bar_get_base(NavBar* bar) {
    vuxo_check(bar);
    return &bar->base;
}

void nav_bar_set_header_image(NavBar* bar, const char* path) {
    vuxo_check(bar);
    if(!path) {
        gfx_obj_add_flag(bar->header_image, GFX_OBJ_FLAG_HIDDEN);
        gfx_image_set_src(bar->header_image, nullptr);
        return;
    }
    gfx_image_set_src(bar->header_image, path);
    gfx_obj_remove_flag(bar->header_image, GFX_OBJ_FLAG_HIDDEN);
}

void nav_bar_set_header_text(NavBar* bar, const char* text) {
    vuxo_check(bar);
    gfx_label_set_text(bar->header_label, text ? text : "");
}

void nav_bar_push_location(NavBar* bar, const char* name) {
    vuxo_check(bar);
    vuxo_check(name);
    if(bar->location_count == bar->location_capacity) {
        // The capacity goes 4, 8, 16 and so on. On the first push realloc gets a null pointer and
        // acts as malloc.
        const uint32_t capacity = bar->location_capacity ? bar->location_capacity * 2 : 4;
        auto* grown = static_cast<const char**>(realloc(bar->locations, capacity * sizeof(const char*)));
        vuxo_check(grown);
        bar->locations = grown;
        bar->location_capacity = capacity;
    }
    bar->locations[bar->location_count++] = name;
    rebuild_trail(bar);
}

void nav_bar_pop_location(NavBar* bar) {
    vuxo_check(bar);
    // The count is unsigned, so popping an empty stack would wrap it to 4294967295 and send the
    // rebuild far past the array.
    vuxo_check(bar->location_count > 0);
    bar->location_count--;
    rebuild_trail(bar);
}

void nav_bar_reset_location(NavBar* bar) {
    vuxo_check(bar);
    // The array and its capacity are kept, so later pushes reuse the memory.
    bar->location_count = 0;
    rebuild_trail(bar);
}

} // extern "C"
