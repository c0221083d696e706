// The label: its own copy of the text, the sizing rule, fonts, colours and the scroll time; the
// title card built on a label and an image.
#include "module_test.h"

#include <services/gui/modules/label.h>
#include <services/gui/modules/title_card.h>

#include <lvgl_addons/lv_fonts.h>

#include <cstring>
#include <string>

using namespace module_test;

namespace {

class LabelTest : public ModuleTest {
protected:
    Label* make(GuiDisplayId id = GuiDisplayIdBack) {
        Label* l = label_alloc(main_root(id));
        return keep(l, label_get_base(l));
    }
    static gfx_obj_t* inner(Label* l) { return gfx_obj_get_child(&label_get_base(l)->base, 0); }
};

TEST_F(LabelTest, KeepsItsOwnCopyAndFormats) {
    gui_test::locked([&](Gui*) {
        Label* l = make();
        char text[] = "Hello";
        label_set_text(l, text);
        std::strcpy(text, "Bye!!");
        EXPECT_STREQ(label_get_text(l), "Hello");
        // The inner label shows the widget's string itself, not a second copy.
        EXPECT_EQ(gfx_label_get_text(inner(l)), label_get_text(l));
        label_set_text_fmt(l, "%s %d%%", label_get_text(l), 42); // may read its own text
        EXPECT_STREQ(label_get_text(l), "Hello 42%");
        label_set_text(l, label_get_text(l));
        EXPECT_STREQ(label_get_text(l), "Hello 42%");
    });
}

// Content-sized, the inner label follows the text; given a width, it takes the widget's width
// and wraps inside it.
TEST_F(LabelTest, SizingRule) {
    gui_test::locked([&](Gui*) {
        Label* l = make();
        Widget* w = label_get_base(l);
        label_set_font(l, GuiFontBf5x7);
        label_set_text(l, "one two three four five");
        const int32_t one_line = widget_get_height(w);
        const int32_t text_width = widget_get_width(w);
        EXPECT_EQ(gfx_obj_get_width(inner(l)), text_width);
        widget_set_width(w, 40);
        EXPECT_EQ(widget_get_width(w), 40);
        gfx_obj_update_layout(inner(l)); // the size-changed event sets the inner size: lay out again
        EXPECT_EQ(gfx_obj_get_width(inner(l)), 40);
        EXPECT_GT(widget_get_height(w), one_line); // wrapped
        widget_set_width_content(w);
        gfx_obj_update_layout(inner(l));
        EXPECT_EQ(widget_get_width(w), text_width);
    });
}

// (text width + 3 spaces) x 60000 / rate, in the font the text is drawn in.
TEST_F(LabelTest, ScrollDuration) {
    gui_test::locked([&](Gui*) {
        Label* l = make();
        label_set_font(l, GuiFontBf5x7);
        label_set_text(l, "");
        const int32_t space = gfx_font_get_glyph_width(&gfx_font_bf_5x7, ' ');
        ASSERT_GT(space, 0);
        // An empty text: the gap alone.
        EXPECT_EQ(label_calculate_scroll_duration(l, 6000), static_cast<uint32_t>(3 * space * 10));
        label_set_text(l, "ABCDEFGHIJ");
        const int32_t width = gfx_text_get_width("ABCDEFGHIJ", 10, &gfx_font_bf_5x7, 0, false);
        EXPECT_EQ(label_calculate_scroll_duration(l, 6000), static_cast<uint32_t>((width + 3 * space) * 10));
        EXPECT_EQ(label_calculate_scroll_duration(l, 7), static_cast<uint32_t>((width + 3 * space) * 60000 / 7));
        // Inline colour commands are not measured.
        label_set_inline_text_color_formatting(l, true);
        label_set_text(l, "#FF0000 ABCDEFGHIJ#");
        EXPECT_EQ(label_calculate_scroll_duration(l, 6000), static_cast<uint32_t>((width + 3 * space) * 10));
        // The theme's sizes change the measuring font too.
        label_set_inline_text_color_formatting(l, false);
        label_set_text(l, "ABCDEFGHIJ");
        label_set_text_font_size(l, LabelFontSizeSmall); // tiny5_8 on the back
        const int32_t small = gfx_text_get_width("ABCDEFGHIJ", 10, &lv_font_tiny5_8, 0, false) +
            3 * gfx_font_get_glyph_width(&lv_font_tiny5_8, ' ');
        EXPECT_EQ(label_calculate_scroll_duration(l, 6000), static_cast<uint32_t>(small * 10));
    });
}

// A long text in a fixed width scrolls in the Scroll mode, and stays put when clipped.
TEST_F(LabelTest, LongContentModes) {
    Label *scrolling = nullptr, *clipped = nullptr;
    gui_test::locked([&](Gui*) {
        scrolling = make();
        clipped = make();
        for(Label* l : {scrolling, clipped}) {
            widget_set_width(label_get_base(l), 20);
            label_set_text(l, "a text far wider than twenty pixels");
        }
        label_set_long_content_mode(scrolling, LabelLongContentModeScroll, 400);
        label_set_long_content_mode(clipped, LabelLongContentModeClip, 400);
        EXPECT_EQ(gfx_label_get_long_mode(inner(scrolling)), GFX_LABEL_LONG_SCROLL);
        EXPECT_EQ(gfx_obj_get_style_anim_duration(inner(scrolling), GFX_PART_MAIN), 400);
    });
    // Bounded: frames until the scroll has moved.
    int32_t offset = 0;
    for(int i = 0; i < 200 && offset == 0; i++) {
        gui_test::wait_frames(gui_test::service());
        gui_test::locked([&](Gui*) { offset = gfx_label_get_scroll_offset(inner(scrolling)); });
    }
    EXPECT_NE(offset, 0);
    gui_test::locked([&](Gui*) {
        EXPECT_EQ(gfx_label_get_scroll_offset(inner(clipped)), 0);
        EXPECT_EQ(widget_get_width(label_get_base(scrolling)), 20);
    });
}

TEST_F(LabelTest, GoldenFramesAndColours) {
    for(GuiDisplayId id : {GuiDisplayIdBack, GuiDisplayIdFront}) {
        Label *plain = nullptr, *coloured = nullptr;
        gui_test::locked([&](Gui*) {
            plain = label_alloc(main_root(id));
            label_set_text(plain, "Label");
            coloured = label_alloc(main_root(id));
            widget_set_align(label_get_base(coloured), AlignBottomRight);
            label_set_inline_text_color_formatting(coloured, true);
            label_set_text(coloured, "a #00FF00 b#");
            label_set_text_align(coloured, TextAlignRight);
        });
        const std::string name = id == GuiDisplayIdBack ? "label_back" : "label_front";
        EXPECT_TRUE(gui_test::matches_golden(name, id));
        after_frame([&] {
            // The theme's text is white on both displays; the inline colour is green.
            EXPECT_EQ(brightest(id, &label_get_base(plain)->base), id == GuiDisplayIdFront ? 0xFFFFFFu : 0xFFu);
            if(id == GuiDisplayIdFront) {
                EXPECT_EQ(brightest(id, &label_get_base(coloured)->base), 0xFFFFFFu);
            }
            label_set_text_color(plain, Color{0xFF, 0x00, 0x00, 0x80}); // half-transparent blue
        });
        after_frame([&] {
            if(id == GuiDisplayIdFront) {
                const uint32_t blue = brightest(id, &label_get_base(plain)->base);
                EXPECT_EQ(blue >> 8, 0u);
                EXPECT_NEAR(static_cast<int>(blue & 0xFF), 0x80, 2);
            }
            label_free(plain);
            label_free(coloured);
        });
    }
}

TEST_F(LabelTest, TitleCardGoldenFrames) {
    put_bin_image("/ext/test/icon_8x8.bin", 8, 8, 0x3080FF);
    for(GuiDisplayId id : {GuiDisplayIdBack, GuiDisplayIdFront}) {
        TitleCard* card = nullptr;
        gui_test::locked([&](Gui*) {
            card = title_card_alloc(main_root(id));
            title_card_set_icon(card, "/ext/test/icon_8x8.bin");
            title_card_set_title(card, "Title");
        });
        EXPECT_TRUE(gui_test::matches_golden(id == GuiDisplayIdBack ? "title_card_back" : "title_card_front", id));
        gui_test::locked([&](Gui*) { title_card_free(card); });
    }
}

TEST(LabelDeathTest, MisuseHalts) {
    auto make = [] {
        Label* l = nullptr;
        gui_test::locked([&](Gui*) { l = label_alloc(main_root(GuiDisplayIdBack)); });
        return l;
    };
    EXPECT_EXIT(label_set_text(make(), nullptr), testing::ExitedWithCode(44), "");
    EXPECT_EXIT(label_set_text_fmt(make(), nullptr), testing::ExitedWithCode(44), "");
    EXPECT_EXIT(label_set_text_align(make(), TextAlignMax), testing::ExitedWithCode(44), "");
    EXPECT_EXIT(label_set_long_content_mode(make(), LabelLongContentModeCount, 0), testing::ExitedWithCode(44), "");
    EXPECT_EXIT(label_set_text_font_size(make(), static_cast<LabelFontSize>(3)), testing::ExitedWithCode(44), "");
    EXPECT_EXIT(label_calculate_scroll_duration(make(), 0), testing::ExitedWithCode(44), "");
    EXPECT_EXIT(label_free(nullptr), testing::ExitedWithCode(44), "");
    EXPECT_EXIT(title_card_set_title(nullptr, "x"), testing::ExitedWithCode(44), "");
}

} // namespace
