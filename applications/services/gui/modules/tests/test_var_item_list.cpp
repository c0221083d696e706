// The value list: value texts, steps on and off the grid, edit mode and its keys, the arrows'
// disabled state, and the look of focused and edited rows on both displays.
#include "module_test.h"

#include <services/gui/modules/var_item_list.h>

#include <string>
#include <vector>

using namespace module_test;

namespace {

// Drives the value list through its public calls and key events, then checks stored values, shown
// texts, callbacks and drawn pixels. Tests that only need the logic run inside a single
// gui_test::locked block. Those that read pixels or golden frames build the list under the lock,
// release it so that a frame can be drawn, and look at the result afterwards. Key presses go to
// the list's base widget, and their return value tells whether the list consumed them. The last
// test expects each misuse to end the process with exit code 44.
struct Changes {
    // One entry per callback, in call order, so a repeated report of the same value shows up as a
    // second entry.
    std::vector<int32_t> values;
    static void record(VarItem* item, void* context) {
        // The list stores a new value before it calls back, so the getter already returns the new
        // one here.
        static_cast<Changes*>(context)->values.push_back(var_item_get_value(item));
    }
};

// Adds a shorthand for making a list on either display, the back one unless a test asks otherwise.
class VarItemListTest : public ModuleTest {
protected:
    VarItemList* make(GuiDisplayId id = GuiDisplayIdBack) {
        VarItemList* list = var_item_list_alloc(main_root(id));
        // The fixture gets the base widget together with the list, so tests that use make()
        // contain no free call of their own.
        return keep(list, var_item_list_get_base(list));
    }
};

// Covers the text built for each item type, then the infinity sign that replaces it at flagged
// ends.
TEST_F(VarItemListTest, ValueTexts) {
    gui_test::locked([&](Gui*) {
        VarItemList* list = make();
        VarItem* timebox = var_item_list_add_timebox(list, "Time", 0, 600, 15, nullptr, nullptr);
        VarItem* spin = var_item_list_add_spinbox(list, "Level", "%", -100, 100, 5, nullptr, nullptr);
        VarItem* plain = var_item_list_add_spinbox(list, "Count", nullptr, 0, 10, 1, nullptr, nullptr);
        // The arrays of choices are locals; the list copies their texts when the selector is
        // added.
        const char* const colours[] = {"Red", "Green"};
        VarItem* selector = var_item_list_add_selector(list, "Colour", nullptr, colours, 2, nullptr, nullptr);
        const VarItemKeyValue speeds[] = {{"Slow", 10}, {"Fast", 99}};
        VarItem* keyed = var_item_list_add_selector_key_value(list, "Speed", "mode", speeds, 2, nullptr, nullptr);
        VarItem* toggle = var_item_list_add_switch(list, "Sound", nullptr, nullptr);
        // Timebox values are minutes: 90 gives 1 h and 30 m, so "1:30", while 120 has no minutes
        // left over and 45 has no hours. Zero takes the whole-hour form, "0 h". For the selectors
        // and the switch the value is an index, so 0 on the keyed one shows "Slow" plus its
        // suffix, not the 10 stored beside it.
        const struct {
            VarItem* item;
            int32_t value;
            const char* text;
        } cases[] = {
            {timebox, 90, "1:30"},   {timebox, 120, "2 h"},  {timebox, 45, "45 m"}, {timebox, 0, "0 h"},
            {spin, 5, "5 %"},        {spin, -100, "-100 %"}, {plain, 7, "7"},       {selector, 1, "Green"},
            {keyed, 0, "Slow mode"}, {toggle, 1, "On"},      {toggle, 0, "Off"},
        };
        for(const auto& c : cases) {
            // No value here is outside its item's range, so the getter must return it unclamped.
            var_item_set_value(c.item, c.value);
            EXPECT_EQ(var_item_get_value(c.item), c.value) << c.text;
            EXPECT_STREQ(var_item_get_text(c.item), c.text);
        }
        // Infinity at the flagged ends only.
        var_item_set_flags(plain, VarItemFlagMinIsInf | VarItemFlagMaxIsInf);
        var_item_set_value(plain, 0);
        EXPECT_STREQ(var_item_get_text(plain), "\xE2\x88\x9E");
        var_item_set_value(plain, 10);
        EXPECT_STREQ(var_item_get_text(plain), "\xE2\x88\x9E");
        // With both flags still set, a value between the ends must show as a plain number again.
        var_item_set_value(plain, 3);
        EXPECT_STREQ(var_item_get_text(plain), "3");
    });
}

// Values set from code are limited to the range without an error, and a lookup that finds nothing
// relies on that same clamp to end on the last entry.
TEST_F(VarItemListTest, SetValueClampsAndKeyValueFallsBackToTheLastEntry) {
    gui_test::locked([&](Gui*) {
        VarItemList* list = make();
        VarItem* spin = var_item_list_add_spinbox(list, "Level", nullptr, 0, 100, 10, nullptr, nullptr);
        var_item_set_value(spin, 500);
        EXPECT_EQ(var_item_get_value(spin), 100);
        var_item_set_value(spin, -5);
        EXPECT_EQ(var_item_get_value(spin), 0);
        // The value 7 appears twice to show that the search stops at the first match, index 1. The
        // value 8 is absent, so the result is the last index, 3.
        const VarItemKeyValue entries[] = {{"a", 5}, {"b", 7}, {"c", 7}, {"d", 9}};
        VarItem* keyed = var_item_list_add_selector_key_value(list, "K", nullptr, entries, 4, nullptr, nullptr);
        var_item_set_value_key_value(keyed, entries, 7);
        EXPECT_EQ(var_item_get_value(keyed), 1); // the first match
        var_item_set_value_key_value(keyed, entries, 8);
        EXPECT_EQ(var_item_get_value(keyed), 3);
        EXPECT_STREQ(var_item_get_text(keyed), "d");
    });
}

// Off the grid (set directly, or a min that is not a multiple of the step) a step lands on the
// next grid value min + k * step in its direction, and never leaves the range.
TEST_F(VarItemListTest, StepsFollowTheGridFromMin) {
    gui_test::locked([&](Gui*) {
        VarItemList* list = make();
        Widget* w = var_item_list_get_base(list);
        VarItem* a = var_item_list_add_spinbox(list, "A", nullptr, 0, 20, 5, nullptr, nullptr);
        VarItem* b = var_item_list_add_spinbox(list, "B", nullptr, 1, 10, 3, nullptr, nullptr);
        VarItem* c = var_item_list_add_spinbox(list, "C", nullptr, -20, 0, 5, nullptr, nullptr);
        // Row b has the grid 1, 4, 7, 10. From 9, Up must give 10 and Down 7; from 2, Down must
        // give 1. Row c checks the same below zero: its grid is -20, -15, -10, -5, 0, so -7 goes
        // to -5 or -10.
        const struct {
            VarItem* item;
            int32_t row; // Up presses from the first row to reach it
            int32_t start;
            InputKey key;
            int32_t expected;
        } cases[] = {
            {a, 0, 7, InputKeyUp, 10},   {a, 0, 7, InputKeyDown, 5},    {a, 0, 10, InputKeyUp, 15},
            {a, 0, 10, InputKeyDown, 5}, {a, 0, 19, InputKeyUp, 20},    {b, 1, 1, InputKeyUp, 4},
            {b, 1, 9, InputKeyUp, 10},   {b, 1, 9, InputKeyDown, 7},    {b, 1, 2, InputKeyDown, 1},
            {c, 2, -7, InputKeyUp, -5},  {c, 2, -7, InputKeyDown, -10}, {c, 2, -3, InputKeyUp, 0},
        };
        for(const auto& t : cases) {
            var_item_set_value(t.item, t.start);
            // Three presses are enough from any of the three rows, provided that the focus stops
            // at the first row and does not wrap around.
            for(int i = 0; i < 3; i++) key(w, InputKeyDown); // to the first row
            for(int i = 0; i < t.row; i++) key(w, InputKeyUp);
            // Enters edit mode, so that the next key steps the value and does not move the focus.
            key(w, InputKeyOk);
            EXPECT_TRUE(key(w, t.key));
            // Leaves edit mode again; otherwise the Down presses of the next case would change
            // this value.
            key(w, InputKeyOk);
            EXPECT_EQ(var_item_get_value(t.item), t.expected) << "from " << t.start;
        }
    });
}

// Follows one session over two rows and records each row's callbacks separately, so a report from
// the wrong row would be noticed.
TEST_F(VarItemListTest, EditModeKeysAndCallbacks) {
    gui_test::locked([&](Gui*) {
        VarItemList* list = make();
        Widget* w = var_item_list_get_base(list);
        EXPECT_TRUE(key(w, InputKeyOk)); // no rows: nothing happens
        // Locals can serve as callback contexts because the callbacks run only from the key
        // presses inside this block.
        Changes first_changes, second_changes;
        VarItem* first = var_item_list_add_spinbox(list, "A", nullptr, 0, 100, 10, Changes::record, &first_changes);
        VarItem* second = var_item_list_add_switch(list, "B", Changes::record, &second_changes);
        // Navigating: Up and Down move the focus, Back passes through, other types are not used.
        EXPECT_TRUE(key(w, InputKeyUp));
        EXPECT_FALSE(key(w, InputKeyBack));
        EXPECT_FALSE(key(w, InputKeyUp, InputTypeLong));
        EXPECT_FALSE(key(w, InputKeyRight));
        // The earlier Up moved the focus from the first row to the second, the switch.
        key(w, InputKeyOk); // edits the second row
        key(w, InputKeyUp);
        EXPECT_EQ(var_item_get_value(second), 1);
        EXPECT_EQ(second_changes.values, std::vector<int32_t>{1});
        // The switch is already at 1, its maximum, so the step ends before the callback and the
        // record keeps its single entry.
        EXPECT_TRUE(key(w, InputKeyUp)); // at max: consumed, nothing changes
        EXPECT_EQ(second_changes.values.size(), 1u);
        // Back while editing: leaves edit mode and reports the value once more.
        EXPECT_TRUE(key(w, InputKeyBack));
        EXPECT_EQ(second_changes.values, (std::vector<int32_t>{1, 1}));
        // Edit mode is already over, so this second Back must be left for others to handle.
        EXPECT_FALSE(key(w, InputKeyBack));
        // Down now moves the focus, and Start edits too.
        key(w, InputKeyDown);
        key(w, InputKeyStart);
        key(w, InputKeyUp);
        key(w, InputKeyUp);
        key(w, InputKeyDown);
        // Leaving with Start, unlike Back, reports nothing: the three steps give 10, 20 and 10,
        // with no fourth entry.
        key(w, InputKeyStart);
        EXPECT_EQ(var_item_get_value(first), 10);
        EXPECT_EQ(first_changes.values, (std::vector<int32_t>{10, 20, 10}));
        key(w, InputKeyDown); // navigating again: no change
        EXPECT_EQ(var_item_get_value(first), 10);
    });
}

// The logic is checked under the lock first; the item stays in edit mode so that the colours of
// its arrows can be read from a drawn frame.
TEST_F(VarItemListTest, AtAnInfiniteMaxTheRightArrowIsDisabledAndUpDoesNothing) {
    VarItem* item = nullptr;
    Widget* w = nullptr;
    gui_test::locked([&](Gui*) {
        VarItemList* list = make();
        w = var_item_list_get_base(list);
        item = var_item_list_add_spinbox(list, "Limit", nullptr, 0, 100, 10, nullptr, nullptr);
        var_item_set_flags(item, VarItemFlagMaxIsInf);
        var_item_set_value(item, 100);
        // The only row already has the focus, so Ok starts editing it at once.
        key(w, InputKeyOk);
        EXPECT_TRUE(key(w, InputKeyUp));
        EXPECT_EQ(var_item_get_value(item), 100);
        EXPECT_STREQ(var_item_get_text(item), "\xE2\x88\x9E");
    });
    // Back display: the edited editor is inverted (white ground, black text); its disabled right
    // arrow keeps the grey of plain text where the enabled left one is black.
    after_frame([&] {
        // Children are found by creation order: a row holds cursor, label and editor, and an
        // editor holds left arrow, text and right arrow. Reordering them in the constructors would
        // break these indices.
        gfx_obj_t* row = gfx_obj_get_child(&w->base, 0);
        gfx_obj_t* editor = gfx_obj_get_child(row, 2);
        gfx_obj_t* left = gfx_obj_get_child(editor, 0);
        gfx_obj_t* right = gfx_obj_get_child(editor, 2);
        EXPECT_TRUE(gfx_obj_has_state(right, GFX_STATE_DISABLED));
        EXPECT_FALSE(gfx_obj_has_state(left, GFX_STATE_DISABLED));
        EXPECT_TRUE(gfx_obj_has_state(editor, GFX_STATE_EDITED));
        // While its editor is edited the row gives up the focused state, so only one of the two is
        // highlighted.
        EXPECT_FALSE(gfx_obj_has_state(row, GFX_STATE_FOCUSED));
        // Tells whether at least one pixel of the object has exactly this level; the area's corner
        // coordinates are inclusive.
        auto has_level = [](const gfx_obj_t* obj, uint32_t level) {
            gfx_area_t a;
            gfx_obj_get_coords(obj, &a);
            bool found = false;
            for(int32_t y = a.y1; y <= a.y2; y++)
                for(int32_t x = a.x1; x <= a.x2; x++) found |= pixel(GuiDisplayIdBack, x, y) == level;
            return found;
        };
        EXPECT_EQ(brightest(GuiDisplayIdBack, editor), 255u);
        EXPECT_TRUE(has_level(right, 0xAA));
        EXPECT_TRUE(has_level(left, 0x00));
        EXPECT_FALSE(has_level(left, 0xAA));
    });
}

// Compares both displays in the navigating and the edited state, using three item types in one
// list.
TEST_F(VarItemListTest, GoldenFrames) {
    for(GuiDisplayId id : {GuiDisplayIdBack, GuiDisplayIdFront}) {
        Widget* w = nullptr;
        gui_test::locked([&](Gui*) {
            // Allocated directly and not through make(), because the loop frees each list itself
            // before it turns to the next display.
            VarItemList* list = var_item_list_alloc(main_root(id));
            w = var_item_list_get_base(list);
            VarItem* volume = var_item_list_add_spinbox(list, "Volume", "%", 0, 100, 10, nullptr, nullptr);
            // Halfway through the range, so neither arrow of the first row is disabled in the
            // frames.
            var_item_set_value(volume, 50);
            var_item_list_add_timebox(list, "Sleep", 0, 240, 30, nullptr, nullptr);
            var_item_list_add_switch(list, "Sound", nullptr, nullptr);
        });
        const std::string side = id == GuiDisplayIdBack ? "back" : "front";
        EXPECT_TRUE(gui_test::matches_golden("var_item_list_" + side + "_focused", id));
        // The first row has the focus from the start, so this edits the volume.
        gui_test::locked([&](Gui*) { key(w, InputKeyOk); });
        EXPECT_TRUE(gui_test::matches_golden("var_item_list_" + side + "_edited", id));
        if(id == GuiDisplayIdFront) {
            // Front: only the focused row shows its cursor and arrows; the edited editor is white.
            after_frame([&] {
                gfx_obj_t* first = gfx_obj_get_child(&w->base, 0);
                EXPECT_EQ(brightest(id, gfx_obj_get_child(first, 2)), 0xFFFFFFu);
            });
        }
        // Freeing through the base widget removes the rows too, which leaves the display clear for
        // the next pass.
        gui_test::locked([&](Gui*) { widget_free(w); });
    }
}

// Covers a reversed range, steps that do not fit, missing texts, a count of zero and a missing
// label.
TEST(VarItemListDeathTest, MisuseHalts) {
    // Called inside each EXPECT_EXIT statement, so every case builds its own list in the child
    // process that is expected to exit.
    auto list = [] {
        VarItemList* l = nullptr;
        gui_test::locked([&](Gui*) { l = var_item_list_alloc(main_root(GuiDisplayIdBack)); });
        return l;
    };
    EXPECT_EXIT(var_item_list_add_spinbox(list(), "A", nullptr, 10, 0, 1, nullptr, nullptr),
                testing::ExitedWithCode(44), "Range error: min > max");
    // 100 is not a multiple of 30: the remainder is 10, so the last step could not land on the
    // maximum.
    EXPECT_EXIT(var_item_list_add_timebox(list(), "A", 0, 100, 30, nullptr, nullptr), testing::ExitedWithCode(44),
                "Step error: range must be evenly divisible");
    // A zero step is refused here because the range is not empty; it is allowed only when min
    // equals max.
    EXPECT_EXIT(var_item_list_add_spinbox(list(), "A", nullptr, 0, 10, 0, nullptr, nullptr),
                testing::ExitedWithCode(44), "Step error");
    EXPECT_EXIT(var_item_list_add_selector(list(), "A", nullptr, nullptr, 2, nullptr, nullptr),
                testing::ExitedWithCode(44), "");
    const char* const texts[] = {"x"};
    EXPECT_EXIT(var_item_list_add_selector(list(), "A", nullptr, texts, 0, nullptr, nullptr),
                testing::ExitedWithCode(44), "");
    EXPECT_EXIT(var_item_list_add_switch(list(), nullptr, nullptr, nullptr), testing::ExitedWithCode(44), "");
}

} // namespace
