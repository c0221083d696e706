// The widget base: key routing through a tree of widgets, default scrolling, alignments.
#include "gui_test.h"

#include <gtest/gtest.h>

#include <string>

using namespace gui_test;

namespace {

// Drives key events through a small widget tree and checks both the returned flag and the order in
// which the hooks ran. Each hook appends one letter to this shared string, upper case when it
// consumes the event and lower case when it passes it on. The fixture takes the gui lock and
// empties the string before each of its tests. The last two tests need no tree: one reads the
// alignment table, the other expects bad arguments to end the process.
std::string journal;

bool parent_keeps(Widget*, const InputEvent*) {
    journal += "P";
    return true;
}
bool parent_passes(Widget*, const InputEvent*) {
    journal += "p";
    return false;
}
bool child_consumes(Widget*, const InputEvent*) {
    journal += "C";
    return true;
}
bool child_passes(Widget*, const InputEvent*) {
    journal += "c";
    return false;
}

const InputEvent kShortOk = {InputKeyOk, InputTypeShort, 0, 0};

// A parent on the back Main root with two widget children and a plain object between them.
class Tree : public ::testing::Test {
protected:
    void SetUp() override {
        gui = service();
        gui_lock(gui);
        journal.clear();
        parent = widget_alloc(gui_layer_get_root_widget(gui_get_layer(gui, GuiLayerIdMain), GuiDisplayIdBack));
        // widget_input visits children by index, so the creation order first, plain, second is
        // also the order of letters in the journal.
        first = widget_alloc(parent);
        plain = gfx_obj_create(&parent->base);
        Widget* below_plain = widget_alloc(reinterpret_cast<Widget*>(plain));
        // If routing went through the plain object, this hook would add a second C, giving pCCc in
        // the first test.
        widget_set_input_feed_callback(below_plain, child_consumes);
        second = widget_alloc(parent);
    }
    void TearDown() override {
        // Freed while the lock from SetUp is still held.
        widget_free(parent);
        gui_unlock(gui);
    }
    Gui* gui;
    Widget *parent, *first, *second;
    gfx_obj_t* plain;
};

TEST_F(Tree, EveryWidgetChildGetsTheEventAlsoAfterOneConsumedIt) {
    widget_set_input_feed_callback(parent, parent_passes);
    widget_set_input_feed_callback(first, child_consumes);
    widget_set_input_feed_callback(second, child_passes);
    EXPECT_TRUE(widget_input(parent, &kShortOk));
    EXPECT_EQ(journal, "pCc"); // the widget under the plain object is skipped
}

TEST_F(Tree, AParentThatConsumesKeepsTheEventFromItsChildren) {
    widget_set_input_feed_callback(parent, parent_keeps);
    widget_set_input_feed_callback(first, child_consumes);
    EXPECT_TRUE(widget_input(parent, &kShortOk));
    EXPECT_EQ(journal, "P");
}

TEST_F(Tree, AHiddenParentShieldsItsVisibleChildren) {
    widget_set_input_feed_callback(first, child_consumes);
    // The flag belongs to the parent alone, so the child still reports visible; the event stops at
    // the parent before any hook runs.
    widget_set_visible(parent, false);
    EXPECT_FALSE(widget_is_visible(parent));
    EXPECT_TRUE(widget_is_visible(first));
    EXPECT_FALSE(widget_input(parent, &kShortOk));
    EXPECT_EQ(journal, "");
}

TEST_F(Tree, ShortUpAndDownScrollByAnEighthOfTheDisplayOnlyWhenScrollingIsOn) {
    widget_set_height(parent, 40);
    widget_set_height(first, 200); // content to scroll
    const InputEvent up = {InputKeyUp, InputTypeShort, 0, 0};
    const InputEvent down = {InputKeyDown, InputTypeShort, 0, 0};
    const InputEvent long_up = {InputKeyUp, InputTypeLong, 0, 0};
    // Scrolling is bounded by laid-out sizes, so the new heights, 200 inside 40, must be in effect
    // before the first key.
    gfx_obj_update_layout(&parent->base);
    EXPECT_FALSE(widget_input(parent, &up)); // Off: nothing
    widget_set_scrollbar_mode(parent, WidgetScrollBarModeAuto);
    // Up scrolls by -h/8, which moves the content up: 80 / 8 on the back display.
    EXPECT_TRUE(widget_input(parent, &up));
    EXPECT_EQ(gfx_obj_get_scroll_y(&parent->base), 10);
    // Long is refused for its type and Ok for its key, so the position stays at 10.
    EXPECT_FALSE(widget_input(parent, &long_up));
    EXPECT_FALSE(widget_input(parent, &kShortOk));
    EXPECT_EQ(gfx_obj_get_scroll_y(&parent->base), 10);
    EXPECT_TRUE(widget_input(parent, &down));
    EXPECT_EQ(gfx_obj_get_scroll_y(&parent->base), 0);
    EXPECT_TRUE(widget_input(parent, &down)); // bounded at the top, still consumed
    EXPECT_EQ(gfx_obj_get_scroll_y(&parent->base), 0);
}

TEST(WidgetAlign, TheBitmaskTable) {
    // The sums split into top 8, middle 16, bottom 32 and left 1, centre 2, right 4; bottom right
    // is 32 + 4 = 36.
    const struct {
        Align align;
        int bits;
    } cases[] = {{AlignDefault, 9},     {AlignTopLeft, 9},    {AlignTopMid, 10},      {AlignTopRight, 12},
                 {AlignBottomLeft, 33}, {AlignBottomMid, 34}, {AlignBottomRight, 36}, {AlignLeftMid, 17},
                 {AlignRightMid, 20},   {AlignCenter, 18}};
    for(const auto& c : cases) EXPECT_EQ(widget_align_to_bitmask(c.align), c.bits) << c.align;
}

TEST(WidgetDeathTest, OutOfRangeValuesHalt) {
    // A halt shows here as exit code 44. AlignMax is the smallest value the range check rejects.
    EXPECT_EXIT(widget_align_to_bitmask(AlignMax), testing::ExitedWithCode(44), "");
    EXPECT_EXIT(widget_alloc(nullptr), testing::ExitedWithCode(44), "");
    // The widget must be valid, or the null check would halt first and the mode check would go
    // untested.
    EXPECT_EXIT(locked([](Gui* gui) {
                    Widget* w =
                        widget_alloc(gui_layer_get_root_widget(gui_get_layer(gui, GuiLayerIdMain), GuiDisplayIdFront));
                    widget_set_blend_mode(w, WidgetBlendModesCount);
                }),
                testing::ExitedWithCode(44), "");
}

} // namespace
