// The themes on both displays, through the GUI service: a menu-like scene with focused, plain,
// edited and disabled rows, read back with a few pixel probes per state (the glyph designs are
// ours and not pinned). A failing probe writes the frame to tests/golden/<name>.actual.png.
#include "gui_test.h"

#include <lvgl_addons/lv_themes.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

using namespace gui_test;

namespace {

void menu_constructor(const gfx_obj_class_t*, gfx_obj_t*) {}

// Stand-ins for the view modules' classes: only the class names matter to the themes.
const gfx_obj_class_t kMenuClass = {
    &widget_lvgl_class, "widget-menu", menu_constructor, nullptr, nullptr, sizeof(Widget), 0, 0, false};
const gfx_obj_class_t kMenuItemClass = {&gfx_obj_class,    "menu-item", nullptr, nullptr, nullptr,
                                        sizeof(gfx_obj_t), 0,           0,       false};
const gfx_obj_class_t kEditorClass = {
    &gfx_obj_class, "var-item-editor", nullptr, nullptr, nullptr, sizeof(gfx_obj_t), 0, 0, false};
const gfx_obj_class_t kArrowClass = {
    &gfx_obj_class, "slider-view-arrow-label", nullptr, nullptr, nullptr, sizeof(gfx_obj_t), 0, 0, false};
// Derived from a listed class: gets only its own (no) styles.
const gfx_obj_class_t kDerivedItemClass = {
    &kMenuItemClass, "menu-item-derived", nullptr, nullptr, nullptr, sizeof(gfx_obj_t), 0, 0, false};

gfx_obj_t* make(const gfx_obj_class_t* k, gfx_obj_t* parent) {
    gfx_obj_t* o = gfx_obj_class_create_obj(k, parent);
    gfx_obj_class_init_obj(o);
    return o;
}

struct Row {
    gfx_obj_t* row;
    gfx_obj_t* label;
};

Row row(const gfx_obj_class_t* k, gfx_obj_t* parent, int32_t x, int32_t y, int32_t w, int32_t h, gfx_state_t state) {
    gfx_obj_t* r = make(k, parent);
    gfx_obj_set_pos(r, x, y);
    gfx_obj_set_size(r, w, h);
    gfx_obj_t* label = gfx_label_create(r);
    gfx_label_set_text(label, "Ab8");
    if(state) gfx_obj_add_state(r, state);
    return {r, label};
}

// The brightest value of each channel inside an object (front: 0xRRGGBB, back: a grey level).
uint32_t brightest(Gui* gui, GuiDisplayId id, const gfx_obj_t* obj) {
    gfx_area_t a;
    gfx_obj_get_coords(obj, &a);
    const uint8_t* f = gui_display_get_frame_buffer(gui, id);
    const int32_t w = id == GuiDisplayIdFront ? 72 : 160, h = id == GuiDisplayIdFront ? 16 : 80;
    uint32_t r = 0, g = 0, b = 0;
    for(int32_t y = std::max(a.y1, 0); y <= std::min(a.y2, h - 1); y++) {
        for(int32_t x = std::max(a.x1, 0); x <= std::min(a.x2, w - 1); x++) {
            if(id == GuiDisplayIdBack) {
                b = std::max<uint32_t>(b, f[y * w + x]);
                continue;
            }
            const uint8_t* p = f + (y * w + x) * 3;
            b = std::max<uint32_t>(b, p[0]);
            g = std::max<uint32_t>(g, p[1]);
            r = std::max<uint32_t>(r, p[2]);
        }
    }
    return r << 16 | g << 8 | b;
}

uint32_t pixel(Gui* gui, GuiDisplayId id, int32_t x, int32_t y) {
    const uint8_t* f = gui_display_get_frame_buffer(gui, id);
    if(id == GuiDisplayIdBack) return f[y * 160 + x];
    const uint8_t* p = f + (y * 72 + x) * 3;
    return static_cast<uint32_t>(p[2]) << 16 | p[1] << 8 | p[0];
}

class Themes : public ::testing::Test {
protected:
    struct Scene {
        Widget* menu;
        Row focused, plain, edited, disabled, derived;
    };

    // The rows on the display's Main root: explicit places, so the probes know where to look.
    Scene build(Gui* gui, GuiDisplayId id) {
        Scene s{};
        Widget* root = gui_layer_get_root_widget(gui_get_layer(gui, GuiLayerIdMain), id);
        s.menu = reinterpret_cast<Widget*>(make(&kMenuClass, &root->base));
        gfx_obj_t* m = &s.menu->base;
        gfx_obj_set_style_pad_all(m, 0, GFX_PART_MAIN);
        if(id == GuiDisplayIdBack) {
            s.focused = row(&kMenuItemClass, m, 0, 0, 140, 13, GFX_STATE_FOCUSED);
            s.plain = row(&kMenuItemClass, m, 0, 15, 140, 13, 0);
            s.edited = row(&kEditorClass, m, 0, 30, 140, 13, GFX_STATE_EDITED);
            s.disabled = row(&kArrowClass, m, 0, 45, 140, 13, GFX_STATE_DISABLED);
            s.derived = row(&kDerivedItemClass, m, 0, 60, 140, 13, GFX_STATE_FOCUSED);
        } else {
            // The front menu class carries no text style; the disabled row inherits this one.
            gfx_obj_set_style_text_color(m, gfx_color_hex(0x666666), GFX_PART_MAIN);
            gfx_obj_set_style_text_opa(m, GFX_OPA_COVER, GFX_PART_MAIN);
            s.focused = row(&kMenuItemClass, m, 0, 0, 24, 8, GFX_STATE_FOCUSED);
            s.plain = row(&kMenuItemClass, m, 24, 0, 24, 8, 0);
            s.edited = row(&kEditorClass, m, 0, 8, 24, 8, GFX_STATE_EDITED);
            s.disabled = row(&kArrowClass, m, 24, 8, 24, 8, GFX_STATE_DISABLED);
            s.derived = row(&kDerivedItemClass, m, 48, 0, 24, 8, GFX_STATE_FOCUSED);
        }
        return s;
    }

    // Renders the scene through the service and checks it; the frame is written out on failure.
    template <typename Check> void render_and_check(GuiDisplayId id, const char* name, Check check) {
        Gui* gui = service();
        Scene s{};
        locked([&](Gui* g) { s = build(g, id); });
        wait_frames(gui);
        locked([&](Gui* g) {
            gfx_obj_update_layout(&s.menu->base);
            const bool failed_before = HasFailure();
            check(g, s);
            if(HasFailure() && !failed_before) {
                const std::string path = std::string(GUI_GOLDEN_DIR) + "/" + name + ".actual.png";
                write_png(path, gui_display_get_frame_buffer(g, id), id);
                ADD_FAILURE() << "frame written to " << path;
            }
            widget_free(s.menu);
        });
    }
};

TEST_F(Themes, BackFocusedAndEditedRowsAreInvertedPlainAndDisabledTextIsGrey) {
    render_and_check(GuiDisplayIdBack, "themes_back", [](Gui* g, const Scene& s) {
        const GuiDisplayId B = GuiDisplayIdBack;
        // Focused: white background (probe away from the rounded corners), black text.
        EXPECT_EQ(pixel(g, B, 1, 6), 255u);
        EXPECT_EQ(brightest(g, B, s.focused.label), 255u);
        gfx_area_t a;
        gfx_obj_get_coords(s.focused.label, &a);
        bool black_text = false;
        for(int32_t x = a.x1; x <= a.x2; x++) {
            for(int32_t y = a.y1; y <= a.y2; y++) black_text |= pixel(g, B, x, y) == 0;
        }
        EXPECT_TRUE(black_text);
        // Plain: no background, normal text.
        EXPECT_EQ(pixel(g, B, 1, 21), 0u);
        EXPECT_EQ(brightest(g, B, s.plain.label), 0xAAu);
        EXPECT_EQ(brightest(g, B, s.plain.label), brightest(g, B, s.plain.row));
        // Edited value editor: inverted too.
        EXPECT_EQ(pixel(g, B, 1, 36), 255u);
        // Disabled arrow: the dark grey.
        EXPECT_EQ(brightest(g, B, s.disabled.row), 0x44u);
        // A class derived from a styled one: nothing of its base's (no white background).
        EXPECT_EQ(pixel(g, B, 1, 66), 0u);
    });
}

TEST_F(Themes, FrontFocusedAndEditedTextIsWhitePlainIsGreyDisabledIsHalf) {
    render_and_check(GuiDisplayIdFront, "themes_front", [](Gui* g, const Scene& s) {
        const GuiDisplayId F = GuiDisplayIdFront;
        EXPECT_EQ(brightest(g, F, s.focused.label), 0xFFFFFFu);
        EXPECT_EQ(brightest(g, F, s.plain.label), 0x666666u);
        EXPECT_EQ(brightest(g, F, s.edited.label), 0xFFFFFFu);
        const uint32_t half = brightest(g, F, s.disabled.label);
        EXPECT_GE(half & 0xFF, 0x30u);
        EXPECT_LE(half & 0xFF, 0x34u);
        EXPECT_EQ(half, (half & 0xFF) * 0x010101u); // grey
        // The derived class is not styled as a menu row: its text keeps the inherited colour.
        EXPECT_NE(brightest(g, F, s.derived.label), 0xFFFFFFu);
    });
}

TEST(ThemeRecords, FontsOfEachTheme) {
    Gui* gui = service();
    gfx_theme_t* front = gfx_display_get_theme(gui->displays[GuiDisplayIdFront].lv_display);
    gfx_theme_t* back = gfx_display_get_theme(gui->displays[GuiDisplayIdBack].lv_display);
    EXPECT_EQ(front->font_small, &gfx_font_tiny_6);
    EXPECT_EQ(front->font_normal, &gfx_font_tiny5_8);
    EXPECT_EQ(front->font_large, &gfx_font_ark_numerals_regular_10);
    EXPECT_EQ(back->font_small, &gfx_font_tiny5_8);
    EXPECT_EQ(back->font_normal, &gfx_font_ark_regular_10);
    EXPECT_EQ(back->font_large, &gfx_font_ark_regular_10);
}

} // namespace
