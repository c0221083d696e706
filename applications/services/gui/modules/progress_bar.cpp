// ProgressBar: a plain fill object sized in percent of the bar.
#include <services/gui/modules/progress_bar.h>

#include "modules_i.h"

// Shows a percentage as the width of an inner fill object. The constructor creates the fill at
// zero width and full height, and setting a value only resizes it; no colours are set here.
struct ProgressBar {
    Widget base;
    gfx_obj_t* bar; // the fill
};

namespace {

const gfx_obj_class_t fill_class = {
    &gfx_obj_class, "widget-progress-bar-fill", nullptr, nullptr, nullptr, 0, GFX_PCT(0), GFX_PCT(100), false};

void progress_bar_constructor(const gfx_obj_class_t*, gfx_obj_t* obj) {
    reinterpret_cast<ProgressBar*>(obj)->bar = modules::create_part(&fill_class, obj);
}

const gfx_obj_class_t progress_bar_class = {
    &widget_lvgl_class,
    "widget-progress-bar",
    progress_bar_constructor,
    nullptr,
    nullptr,
    sizeof(ProgressBar),
    GFX_PCT(100),
    GFX_PCT(100),
    false,
};

} // namespace

extern "C" {

ProgressBar* progress_bar_alloc(Widget* parent) {
    return modules::create<ProgressBar>(&progress_bar_class, parent);
}

void progress_bar_free(ProgressBar* progress_bar) {
    modules::free_module(progress_bar);
}

Widget* progress_bar_get_base(ProgressBar* progress_bar) {
    return modules::base_of(progress_bar);
}

void progress_bar_set_value(ProgressBar* progress_bar, int32_t percent) {
    vuxo_check(progress_bar);
    // The width is relative to the bar: 25 in a bar with 80 pixels of content width gives 20. No
    // range is applied, so keeping to 0 to 100 is up to the caller.
    gfx_obj_set_size(progress_bar->bar, GFX_PCT(percent), GFX_PCT(100));
}

} // extern "C"
