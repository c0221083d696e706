// Style values are compared whole: a value set through a member narrower than a pointer must not
// carry stray bytes, or setting an unchanged property counts as a change.
#include "support.h"

#include <cstring>

using namespace gfxtest;

namespace {

void count_style_changed(gfx_event_t* e) {
    ++*static_cast<int*>(gfx_event_get_user_data(e));
}

// Leaves the stack below the caller full of ones, where the next setter builds its value.
__attribute__((noinline)) void dirty_stack() {
    volatile uint8_t junk[512];
    memset(const_cast<uint8_t*>(junk), 0xFF, sizeof junk);
}

class StyleValues : public Displays {};

TEST_F(StyleValues, SettingAnUnchangedPropertyIsNoChange) {
    gfx_obj_t* o = gfx_obj_create(back_screen());
    int changed = 0;
    gfx_obj_add_event_cb(o, count_style_changed, GFX_EVENT_STYLE_CHANGED, &changed);
    gfx_obj_set_style_width(o, 5, GFX_PART_MAIN);
    gfx_obj_set_style_bg_color(o, gfx_color_make(1, 2, 3), GFX_PART_MAIN);
    ASSERT_EQ(changed, 2);
    for(int i = 0; i < 3; i++) {
        dirty_stack();
        gfx_obj_set_style_width(o, 5, GFX_PART_MAIN);
        dirty_stack();
        gfx_obj_set_style_bg_color(o, gfx_color_make(1, 2, 3), GFX_PART_MAIN);
    }
    EXPECT_EQ(changed, 2);
    gfx_obj_set_style_width(o, 6, GFX_PART_MAIN);
    EXPECT_EQ(changed, 3);
    gfx_obj_delete(o);
}

} // namespace
