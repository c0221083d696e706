// The dialog: its two options and their keys, the second line, the option colours, and the two
// layouts the themes give it (text above the options on the back, beside them on the front).
#include "module_test.h"

#include <services/gui/modules/dialog.h>

#include <vector>

using namespace module_test;

namespace {

struct Choices {
    std::vector<uint8_t> indexes;
    // Static, so it can serve as a plain callback function; the Choices object comes in as the
    // context.
    static void record(uint8_t index, void* context) { static_cast<Choices*>(context)->indexes.push_back(index); }
};

class DialogTest : public ModuleTest {
protected:
    // Leaves the second line unset, which the test of the hidden sub text relies on.
    Dialog* make(GuiDisplayId id) {
        Dialog* d = dialog_alloc(main_root(id));
        keep(d, dialog_get_base(d));
        dialog_set_text(d, "Reset?");
        dialog_set_options(d, "Cancel", "Reset");
        return d;
    }
    // Children: text container (main text, sub text), options container (option 0, option 1).
    static gfx_obj_t* part(Dialog* d, int container, int child) {
        // Two lookups by child order: part(d, 0, 1) is the sub text and part(d, 1, 0) the first
        // option. A new child in the dialog shifts these numbers.
        return gfx_obj_get_child(gfx_obj_get_child(&dialog_get_base(d)->base, container), child);
    }
};

TEST_F(DialogTest, KeysChooseBetweenTwoOptions) {
    gui_test::locked([&](Gui*) {
        Choices choices;
        Dialog* d = make(GuiDisplayIdBack);
        Widget* w = dialog_get_base(d);
        EXPECT_TRUE(key(w, InputKeyOk)); // no callback yet: consumed all the same
        dialog_set_callback(d, Choices::record, &choices);
        EXPECT_EQ(dialog_get_selected_option(d), 0);
        EXPECT_TRUE(key(w, InputKeyDown)); // no wrap
        EXPECT_TRUE(key(w, InputKeyOk));
        EXPECT_TRUE(key(w, InputKeyUp));
        EXPECT_TRUE(key(w, InputKeyUp));
        EXPECT_TRUE(key(w, InputKeyStart));
        dialog_select_option(d, 0);
        EXPECT_TRUE(key(w, InputKeyOk));
        // Down at 0 stays at 0, so Ok reports 0. The first Up goes to 1, the second stays there,
        // and Start reports 1. Selecting 0 from code reports nothing itself; the last Ok then adds
        // the final 0.
        EXPECT_EQ(choices.indexes, (std::vector<uint8_t>{0, 1, 0}));
        EXPECT_FALSE(key(w, InputKeyBack));
        // Only short presses choose; a long Ok is left for others, like Back and Right.
        EXPECT_FALSE(key(w, InputKeyOk, InputTypeLong));
        EXPECT_FALSE(key(w, InputKeyRight));
        // The focused option's cursor and text carry the focused state.
        dialog_select_option(d, 1);
        // Both children of an option are checked, since each needs the state itself for its
        // focused look, and the option that lost the focus must have dropped it.
        for(int child : {0, 1}) {
            EXPECT_TRUE(gfx_obj_has_state(gfx_obj_get_child(part(d, 1, 1), child), GFX_STATE_FOCUSED));
            EXPECT_FALSE(gfx_obj_has_state(gfx_obj_get_child(part(d, 1, 0), child), GFX_STATE_FOCUSED));
        }
    });
}

TEST_F(DialogTest, SecondLineShowsOnlyWithAText) {
    gui_test::locked([&](Gui*) {
        Dialog* d = make(GuiDisplayIdBack);
        gfx_obj_t* sub = part(d, 0, 1);
        EXPECT_TRUE(gfx_obj_has_flag(sub, GFX_OBJ_FLAG_HIDDEN));
        dialog_set_text_sub(d, "All settings are lost, and then some more words that do not fit");
        EXPECT_FALSE(gfx_obj_has_flag(sub, GFX_OBJ_FLAG_HIDDEN));
        // The layout is brought up to date first, or the height could still be that from before
        // the text was set.
        gfx_obj_update_layout(sub);
        // A text too long for the line must not wrap: the height stays within one line of its
        // font.
        EXPECT_LE(gfx_obj_get_height(sub), gfx_font_get_line_height(gfx_obj_get_style_font(sub, GFX_PART_MAIN)));
        // Null removes the second line and hides it again, so it takes no part in the layout.
        dialog_set_text_sub(d, nullptr);
        EXPECT_TRUE(gfx_obj_has_flag(sub, GFX_OBJ_FLAG_HIDDEN));
    });
}

TEST_F(DialogTest, LayoutsGoldenFramesAndOptionColours) {
    for(GuiDisplayId id : {GuiDisplayIdBack, GuiDisplayIdFront}) {
        Dialog* d = nullptr;
        gui_test::locked([&](Gui*) {
            // Not made through make(), because each round frees its dialog at the end, before the
            // other display has its turn.
            d = dialog_alloc(main_root(id));
            dialog_set_text(d, "Reset?");
            dialog_set_options(d, "No", "Yes");
            dialog_set_text_sub(d, id == GuiDisplayIdBack ? "All settings" : nullptr);
        });
        const bool back = id == GuiDisplayIdBack;
        EXPECT_TRUE(gui_test::matches_golden(back ? "dialog_back" : "dialog_front", id));
        after_frame([&] {
            gfx_area_t text, options;
            gfx_obj_get_coords(gfx_obj_get_child(&dialog_get_base(d)->base, 0), &text);
            gfx_obj_get_coords(gfx_obj_get_child(&dialog_get_base(d)->base, 1), &options);
            if(back) {
                EXPECT_LT(text.y2, options.y1); // above
            } else {
                EXPECT_LT(text.x1, options.x1); // beside
                // Together with the check above this means side by side: the options begin further
                // right and are not wholly above the text.
                EXPECT_GE(options.y2, text.y1);
            }
            // In blue, green, red, alpha order: green for option 0 and red for option 1.
            dialog_set_option_colors(d, Color{0x00, 0xFF, 0x00, 0xFF}, Color{0x00, 0x00, 0xFF, 0xFF});
        });
        // Each change is made in one after_frame() and checked in the next, because the pixels
        // show it only once a frame has been rendered in between.
        after_frame([&] {
            // Only the focused option takes its colour: green on the front for option 0.
            if(!back) {
                EXPECT_EQ(brightest(id, part(d, 1, 0)), 0x00FF00u);
                EXPECT_EQ(brightest(id, part(d, 1, 1)), 0x666666u); // the theme's plain grey
            }
            dialog_select_option(d, 1);
        });
        after_frame([&] {
            if(!back) {
                // The focus has moved to option 1, which now shows its own colour, red.
                EXPECT_EQ(brightest(id, part(d, 1, 1)), 0xFF0000u);
            }
            dialog_free(d);
        });
    }
}

TEST(DialogDeathTest, MisuseHalts) {
    auto make = [] {
        Dialog* d = nullptr;
        gui_test::locked([&](Gui*) { d = dialog_alloc(main_root(GuiDisplayIdBack)); });
        return d;
    };
    // The valid options are 0 and 1, so 2 is the first index that has to halt.
    EXPECT_EXIT(dialog_select_option(make(), 2), testing::ExitedWithCode(44), "");
    EXPECT_EXIT(dialog_set_text(make(), nullptr), testing::ExitedWithCode(44), "");
    EXPECT_EXIT(dialog_set_options(make(), "a", nullptr), testing::ExitedWithCode(44), "");
    EXPECT_EXIT(dialog_alloc(nullptr), testing::ExitedWithCode(44), "");
}

} // namespace
