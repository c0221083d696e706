// DisplayMirror: a stretched library image over the front display's own frame buffer, redrawn
// from the front display's refresh-ready event.
#include <services/gui/modules/display_mirror.h>

#include "gui_i.h"
#include "modules_i.h"

#include <vuxo/core/record.h>

struct DisplayMirror {
    Widget base;
    Gui* gui;
    gfx_display_t* display; // the front display
    gfx_obj_t* mirror_image;
    gfx_image_dsc_t mirror_image_dsc;
    uint32_t refresh_count;
    uint32_t shown_render; // the front's render count at the mirror's last redraw
};

namespace {

constexpr int32_t kScale = 2;

// Every refresh run of the front display, dirty or not: a change shows within two of them. A run
// that skips a new front frame asks the front for the next run, which would otherwise rest with
// nothing of its own to draw; a hidden mirror asks for nothing, as its redraw would draw nothing.
void front_refresh_ready(gfx_event_t* e) {
    auto* m = static_cast<DisplayMirror*>(gfx_event_get_user_data(e));
    const uint32_t rendered = gfx_display_get_render_count(m->display);
    if(m->refresh_count++ % 2 == 0) {
        gfx_obj_invalidate(m->mirror_image);
        m->shown_render = rendered;
    } else if(rendered != m->shown_render && gfx_obj_is_shown(m->mirror_image)) {
        *static_cast<bool*>(gfx_event_get_param(e)) = true;
    }
}

void display_mirror_constructor(const gfx_obj_class_t*, gfx_obj_t* obj) {
    auto* m = reinterpret_cast<DisplayMirror*>(obj);
    m->gui = static_cast<Gui*>(vuxo_record_open(RECORD_GUI));
    m->display = m->gui->displays[GuiDisplayIdFront].lv_display;
    m->mirror_image_dsc.header = {GFX_IMAGE_HEADER_MAGIC, GFX_COLOR_FORMAT_RGB888, 0, GUI_FRONT_WIDTH,
                                  GUI_FRONT_HEIGHT,       GUI_FRONT_WIDTH * 3,     0};
    m->mirror_image_dsc.data_size = GUI_FRONT_FRAME_SIZE;
    m->mirror_image_dsc.data = gfx_display_get_buffer(m->display);
    m->mirror_image = gfx_image_create(obj);
    gfx_obj_set_size(m->mirror_image, GUI_FRONT_WIDTH * kScale, GUI_FRONT_HEIGHT * kScale);
    gfx_obj_set_align(m->mirror_image, GFX_ALIGN_CENTER);
    gfx_image_set_inner_align(m->mirror_image, GFX_IMAGE_ALIGN_STRETCH);
    gfx_image_set_antialias(m->mirror_image, false);
    gfx_image_set_src(m->mirror_image, &m->mirror_image_dsc);
    gfx_display_add_event_cb(m->display, front_refresh_ready, GFX_EVENT_REFR_READY, m);
}

void display_mirror_destructor(const gfx_obj_class_t*, gfx_obj_t* obj) {
    auto* m = reinterpret_cast<DisplayMirror*>(obj);
    gfx_display_remove_event_cb_with_user_data(m->display, front_refresh_ready, m);
    vuxo_record_close(RECORD_GUI);
}

const gfx_obj_class_t display_mirror_class = {
    &widget_lvgl_class,
    "widget-display-mirror",
    display_mirror_constructor,
    display_mirror_destructor,
    nullptr,
    sizeof(DisplayMirror),
    GFX_PCT(100),
    GFX_PCT(100),
    false,
};

} // namespace

extern "C" {

DisplayMirror* display_mirror_alloc(Widget* parent) {
    return modules::create<DisplayMirror>(&display_mirror_class, parent);
}

void display_mirror_free(DisplayMirror* display_mirror) {
    modules::free_module(display_mirror);
}

Widget* display_mirror_get_base(DisplayMirror* display_mirror) {
    return modules::base_of(display_mirror);
}

} // extern "C"
