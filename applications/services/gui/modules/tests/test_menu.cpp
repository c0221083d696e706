// The menu and the submenu: the shared focus scheme (no wrap, Up is the next row, instant
// scrolling), callbacks, selection by index, the row parts' focused state and the look.
#include "anim_player_i.h"
#include "module_test.h"

#include <services/gui/modules/menu.h>
#include <services/gui/modules/submenu.h>

#include <string>
#include <vector>

using namespace module_test;

namespace {

// Sends key events and index calls to menus and submenus, then reads back the widget tree, the
// indexes passed to the callbacks and the drawn pixels. Widgets are built and driven inside
// locked, and tests that look at pixels leave it before probing, so that a frame can be drawn in
// between. Rows are the menu's children in the order they were added, and a row's parts are found
// by child position, so changing either order in the modules breaks these tests. Callbacks append
// to a Calls passed as context, which makes the order of presses comparable with a plain list.
struct Calls {
    std::vector<uint32_t> indexes;
    // Static so that it can be passed as a plain function pointer. The context given with the row
    // must point to a Calls that is still alive when the key arrives.
    static void record(uint32_t index, void* context) { static_cast<Calls*>(context)->indexes.push_back(index); }
};

const char* kIcon = "/ext/test/menu_icon_7x7.bin";

class MenuTest : public ModuleTest {
protected:
    // The image is white so that recolouring shows: the golden test expects the same file to come
    // out black, grey or white depending on row and display.
    void SetUp() override { put_bin_image(kIcon, 7, 7, 0xFFFFFF); }
    // Callback indexes start at 100 so they cannot be confused with row positions: row 2 is
    // selected as 2 but reports 102. Row 1 alone gets a value text. Call it with the GUI lock
    // held.
    Menu* make_menu(GuiDisplayId id, int rows, Calls* calls) {
        Menu* menu = menu_alloc(main_root(id));
        keep(menu, menu_get_base(menu));
        for(int i = 0; i < rows; i++) {
            const std::string label = "Row " + std::to_string(i);
            menu_add_item(menu, label.c_str(), i == 1 ? "On" : nullptr, kIcon, 100 + i, Calls::record, calls);
        }
        return menu;
    }
};

TEST_F(MenuTest, KeysMoveWithoutWrapAndOkCallsTheFocusedRow) {
    gui_test::locked([&](Gui*) {
        Calls calls;
        Menu* empty = menu_alloc(main_root(GuiDisplayIdBack));
        keep(empty, menu_get_base(empty));
        EXPECT_TRUE(key(menu_get_base(empty), InputKeyOk)); // no rows: nothing called
        // An empty menu also answers 0, so this result alone does not tell that a first row
        // exists.
        EXPECT_EQ(menu_get_selected_item_index(empty), 0u);
        Menu* menu = make_menu(GuiDisplayIdBack, 3, &calls);
        Widget* w = menu_get_base(menu);
        EXPECT_EQ(menu_get_selected_item_index(menu), 0u);
        // A key at either end is still consumed (true), although the focus cannot move.
        EXPECT_TRUE(key(w, InputKeyDown)); // at the first row: stays
        EXPECT_EQ(menu_get_selected_item_index(menu), 0u);
        EXPECT_TRUE(key(w, InputKeyUp));
        EXPECT_TRUE(key(w, InputKeyUp));
        EXPECT_TRUE(key(w, InputKeyUp)); // at the last row: no wrap
        EXPECT_EQ(menu_get_selected_item_index(menu), 2u);
        EXPECT_TRUE(key(w, InputKeyOk));
        EXPECT_TRUE(key(w, InputKeyDown));
        EXPECT_TRUE(key(w, InputKeyStart));
        // Up three times from row 0 ends on row 2, where Ok records 102; Down goes to row 1, where
        // Start acts like Ok and records 101.
        EXPECT_EQ(calls.indexes, (std::vector<uint32_t>{102, 101}));
        // Long Ok, repeated Up and Back are left unconsumed, and the focus stays on row 1.
        EXPECT_FALSE(key(w, InputKeyOk, InputTypeLong));
        EXPECT_FALSE(key(w, InputKeyUp, InputTypeRepeat));
        EXPECT_FALSE(key(w, InputKeyBack));
        EXPECT_EQ(menu_get_selected_item_index(menu), 1u);
    });
}

// The focused row's icon, value text and arrow take the focused state; a row without a value
// text shows no arrow, one with an empty value text the arrow alone.
TEST_F(MenuTest, RowParts) {
    gui_test::locked([&](Gui*) {
        Menu* menu = menu_alloc(main_root(GuiDisplayIdBack));
        keep(menu, menu_get_base(menu));
        menu_add_item(menu, "Plain", nullptr, kIcon, 0, nullptr, nullptr);
        menu_add_item(menu, "Arrow", "", kIcon, 1, nullptr, nullptr);
        menu_add_item(menu, "Value", "42", kIcon, 2, nullptr, nullptr);
        menu_add_item(menu, "Moving", nullptr, "/ext/test/spin.anim", 3, nullptr, nullptr);
        gfx_obj_t* obj = &menu_get_base(menu)->base;
        // First the row by its position in the menu, then the part by its position in the row.
        auto part = [&](int row, int child) { return gfx_obj_get_child(gfx_obj_get_child(obj, row), child); };
        auto hidden = [&](int row, int child) { return gfx_obj_has_flag(part(row, child), GFX_OBJ_FLAG_HIDDEN); };
        // Children: icon, animated icon, label, value text, arrow.
        EXPECT_TRUE(hidden(0, 3));
        EXPECT_TRUE(hidden(0, 4));
        EXPECT_TRUE(hidden(1, 3));
        EXPECT_FALSE(hidden(1, 4));
        EXPECT_STREQ(gfx_label_get_text(part(1, 4)), ">");
        EXPECT_FALSE(hidden(2, 3));
        EXPECT_STREQ(gfx_label_get_text(part(2, 3)), "42");
        EXPECT_FALSE(hidden(0, 0));
        EXPECT_TRUE(hidden(0, 1));
        EXPECT_TRUE(hidden(3, 0)); // an ".anim" icon is not a still image
        EXPECT_FALSE(hidden(3, 1));
        menu_set_selected_item_index(menu, 2);
        // The state is set on parts whether or not they are visible: child 1 is the animated icon,
        // which a row with a still icon does not use.
        for(int child : {0, 1, 3, 4}) EXPECT_TRUE(gfx_obj_has_state(part(2, child), GFX_STATE_FOCUSED)) << child;
        EXPECT_FALSE(gfx_obj_has_state(part(0, 0), GFX_STATE_FOCUSED));
        EXPECT_FALSE(gfx_obj_has_state(part(2, 2), GFX_STATE_FOCUSED)); // the label inherits
    });
}

// Selecting by index scrolls the back menu (no snapping) instantly so that the row is at the
// top; moving the focus scrolls instantly too.
TEST_F(MenuTest, SelectionScrollsAtOnce) {
    gui_test::locked([&](Gui*) {
        Calls calls;
        Menu* menu = make_menu(GuiDisplayIdBack, 12, &calls);
        gfx_obj_t* obj = &menu_get_base(menu)->base;
        menu_set_selected_item_index(menu, 6);
        EXPECT_EQ(menu_get_selected_item_index(menu), 6u);
        // Checked before any frame can pass, so an animated scroll would still be running here.
        EXPECT_FALSE(gfx_obj_is_scrolling(obj));
        gfx_obj_update_layout(obj);
        // With the row at the top of the view, the scroll offset equals the row's own offset. The
        // layout update above makes both current.
        EXPECT_EQ(gfx_obj_get_scroll_y(obj), gfx_obj_get_y(gfx_obj_get_child(obj, 6)));
        // Without this the equality would also hold if neither the row nor the menu had moved from
        // 0.
        EXPECT_GT(gfx_obj_get_scroll_y(obj), 0);
        menu_set_selected_item_index(menu, 0);
        EXPECT_EQ(gfx_obj_get_scroll_y(obj), 0);
        // Eleven steps lead from row 0 to row 11, the last of twelve.
        for(int i = 0; i < 11; i++) key(menu_get_base(menu), InputKeyUp);
        EXPECT_FALSE(gfx_obj_is_scrolling(obj));
        EXPECT_GT(gfx_obj_get_scroll_y(obj), 0);
        gfx_obj_update_layout(obj);
        gfx_area_t row, view;
        gfx_obj_get_coords(gfx_obj_get_child(obj, 11), &row);
        gfx_obj_get_coords(obj, &view);
        // Both areas are in screen coordinates. Only the lower edge is compared, so the row may
        // end above the bottom of the view.
        EXPECT_LE(row.y2, view.y2); // the last row in view
    });
}

TEST_F(MenuTest, GoldenFramesAndProbes) {
    for(GuiDisplayId id : {GuiDisplayIdBack, GuiDisplayIdFront}) {
        Calls calls;
        Menu* menu = nullptr;
        gui_test::locked([&](Gui*) {
            // This menu is not handed to keep, because each pass frees its own menu before Calls
            // goes out of scope.
            menu = menu_alloc(main_root(id));
            for(int i = 0; i < 4; i++) {
                const std::string label = "Row " + std::to_string(i);
                menu_add_item(menu, label.c_str(), i == 1 ? "On" : nullptr, kIcon, i, Calls::record, &calls);
            }
            // Row 1 is the one with a value text, so the golden frame also covers how that looks
            // when focused.
            menu_set_selected_item_index(menu, 1);
        });
        const std::string side = id == GuiDisplayIdBack ? "back" : "front";
        EXPECT_TRUE(gui_test::matches_golden("menu_" + side, id));
        after_frame([&] {
            gfx_obj_t* focused = gfx_obj_get_child(&menu_get_base(menu)->base, 1);
            gfx_obj_t* plain = gfx_obj_get_child(&menu_get_base(menu)->base, 2);
            if(id == GuiDisplayIdBack) {
                // Inverted: a white row whose icon is recoloured black; plain rows stay dark.
                gfx_area_t a;
                gfx_obj_get_coords(focused, &a);
                // The centre of the row must be bare background. A longer label or value text in
                // row 1 could reach this point and upset the probe.
                EXPECT_EQ(pixel(id, (a.x1 + a.x2) / 2, (a.y1 + a.y2) / 2), 255u);
                // Back pixels are grey levels from 0 to 255. A maximum of 0 means that no white
                // from the row shows anywhere in the icon's area.
                EXPECT_EQ(brightest(id, gfx_obj_get_child(focused, 0)), 0u);
                // An unfocused icon is drawn in grey, not in the white of its file.
                EXPECT_EQ(brightest(id, gfx_obj_get_child(plain, 0)), 0xAAu);
            } else {
                // Front: white text on the focused row; the icon shows only there.
                EXPECT_EQ(brightest(id, gfx_obj_get_child(focused, 2)), 0xFFFFFFu);
                EXPECT_EQ(brightest(id, gfx_obj_get_child(focused, 0)), 0xFFFFFFu);
            }
            menu_free(menu);
        });
    }
}

// An ".anim" icon plays only while its row is focused; on the front it shows only there.
TEST_F(MenuTest, AnimatedIconPlaysWhileItsRowIsFocused) {
    put_player_anim("/ext/test/player.anim");
    Menu* menu = nullptr;
    AnimPlayer* player = nullptr;
    gui_test::locked([&](Gui*) {
        menu = menu_alloc(main_root(GuiDisplayIdFront));
        keep(menu, menu_get_base(menu));
        menu_add_item(menu, "Anim", nullptr, "/ext/test/player.anim", 0, nullptr, nullptr);
        menu_add_item(menu, "Still", nullptr, kIcon, 1, nullptr, nullptr);
        gfx_obj_t* row = gfx_obj_get_child(&menu_get_base(menu)->base, 0);
        // The cast relies on the gfx object being the first member of AnimPlayer, through
        // base.base. The class name below confirms that child 1 is the animated icon.
        player = reinterpret_cast<AnimPlayer*>(gfx_obj_get_child(row, 1));
        EXPECT_STREQ(gfx_obj_get_class(&player->base.base)->name, "menu-icon-animated");
        ASSERT_NE(player->file, nullptr);
        EXPECT_FALSE(gfx_timer_is_paused(player->timer)); // the first row has the focus
    });
    // The frames of the file reach the focused row's icon.
    uint32_t seen = 0;
    // One bit for each colour: red 1, green 2, blue 4. The loop ends early at 7, when all three
    // have been seen in whatever order, and gives up after 200 frames. Other colours are ignored.
    for(int i = 0; i < 200 && seen != 0x7; i++) {
        after_frame([&] {
            const uint32_t c = brightest(GuiDisplayIdFront, &player->base.base);
            if(c == 0xFF0000u) seen |= 1;
            if(c == 0x00FF00u) seen |= 2;
            if(c == 0x0000FFu) seen |= 4;
        });
    }
    EXPECT_EQ(seen, 0x7u);
    gui_test::locked([&](Gui*) {
        // Up moves the focus to the still row, which must both pause the timer and clear the
        // focused state.
        key(menu_get_base(menu), InputKeyUp);
        EXPECT_TRUE(gfx_timer_is_paused(player->timer));
        EXPECT_FALSE(gfx_obj_has_state(&player->base.base, GFX_STATE_FOCUSED));
    });
    // A new frame is needed before probing, since the last one may still show the icon.
    after_frame([&] { EXPECT_EQ(brightest(GuiDisplayIdFront, &player->base.base), 0u); }); // transparent
    gui_test::locked([&](Gui*) {
        key(menu_get_base(menu), InputKeyDown);
        EXPECT_FALSE(gfx_timer_is_paused(player->timer));
    });
}

TEST(MenuDeathTest, MisuseHalts) {
    // EXPECT_EXIT runs its statement in a child process, so the menus made here never exist in the
    // test process itself.
    auto make = [] {
        Menu* m = nullptr;
        gui_test::locked([&](Gui*) { m = menu_alloc(main_root(GuiDisplayIdBack)); });
        return m;
    };
    // The getter answers 0 for an empty menu, yet setting 0 on one halts.
    EXPECT_EXIT(menu_set_selected_item_index(make(), 0), testing::ExitedWithCode(44), "");
    // The null value text and null callback are accepted in other tests, so the null label is what
    // halts here, and the null icon path in the next case.
    EXPECT_EXIT(menu_add_item(make(), nullptr, nullptr, kIcon, 0, nullptr, nullptr), testing::ExitedWithCode(44), "");
    EXPECT_EXIT(menu_add_item(make(), "a", nullptr, nullptr, 0, nullptr, nullptr), testing::ExitedWithCode(44), "");
    EXPECT_EXIT(submenu_add_item(nullptr, "a", 0, nullptr, nullptr), testing::ExitedWithCode(44), "");
}

// Submenu rows take no icon, so this fixture needs no image file.
class SubmenuTest : public ModuleTest {};

TEST_F(SubmenuTest, KeysSelectionAndCursor) {
    gui_test::locked([&](Gui*) {
        Calls calls;
        Submenu* s = submenu_alloc(main_root(GuiDisplayIdBack));
        keep(s, submenu_get_base(s));
        Widget* w = submenu_get_base(s);
        EXPECT_TRUE(key(w, InputKeyOk)); // empty: nothing
        submenu_add_item(s, "First", 7, Calls::record, &calls);
        // Two rows share index 3 on purpose: selection goes by this number, not by row position,
        // and the first match wins.
        submenu_add_item(s, "Second", 3, Calls::record, &calls);
        submenu_add_item(s, "Third", 3, Calls::record, &calls);
        submenu_add_item(s, "Fourth", 9, nullptr, nullptr);
        gfx_obj_t* obj = &w->base;
        // The cursor is the row's first child, and its focused state shows which row is selected
        // even where indexes repeat.
        auto cursor_focused = [&](int row) {
            return gfx_obj_has_state(gfx_obj_get_child(gfx_obj_get_child(obj, row), 0), GFX_STATE_FOCUSED);
        };
        EXPECT_TRUE(cursor_focused(0));
        submenu_set_selected_item_index(s, 3); // the first row with index 3
        EXPECT_TRUE(cursor_focused(1));
        EXPECT_FALSE(cursor_focused(0));
        submenu_set_selected_item_index(s, 42); // none: nothing changes
        EXPECT_TRUE(cursor_focused(1));
        key(w, InputKeyOk);
        key(w, InputKeyUp);
        key(w, InputKeyUp);
        key(w, InputKeyUp); // no wrap
        key(w, InputKeyOk); // no callback on that row
        key(w, InputKeyDown);
        key(w, InputKeyStart);
        // The first 3 comes from row 1 by Ok, the second from row 2 by Start. The numbers are
        // equal, so the cursor check below proves which row was reached.
        EXPECT_EQ(calls.indexes, (std::vector<uint32_t>{3, 3}));
        EXPECT_TRUE(cursor_focused(2));
        EXPECT_FALSE(key(w, InputKeyLeft));
    });
}

TEST_F(SubmenuTest, GoldenFrames) {
    for(GuiDisplayId id : {GuiDisplayIdBack, GuiDisplayIdFront}) {
        Submenu* s = nullptr;
        gui_test::locked([&](Gui*) {
            s = submenu_alloc(main_root(id));
            submenu_add_item(s, "Network", 0, nullptr, nullptr);
            submenu_add_item(s, "Display", 1, nullptr, nullptr);
            submenu_add_item(s, "About", 2, nullptr, nullptr);
            // With the middle row selected, the frame shows an unfocused row on both sides of it.
            submenu_set_selected_item_index(s, 1);
        });
        EXPECT_TRUE(gui_test::matches_golden(id == GuiDisplayIdBack ? "submenu_back" : "submenu_front", id));
        gui_test::locked([&](Gui*) { submenu_free(s); });
    }
}

} // namespace
