// The navigation bar's header and trail, and the two flex containers.
#include "module_test.h"

#include <services/gui/modules/flex_box.h>
#include <services/gui/modules/flex_layout.h>
#include <services/gui/modules/label.h>
#include <services/gui/modules/nav_bar.h>

#include <string>

using namespace module_test;

namespace {

// Bars made here go through keep() and are not freed by the test that made them. The golden frame
// test allocates its bars directly instead, and so frees each one itself.
class NavBarTest : public ModuleTest {
protected:
    NavBar* make(GuiDisplayId id = GuiDisplayIdBack) {
        NavBar* bar = nav_bar_alloc(main_root(id));
        return keep(bar, nav_bar_get_base(bar));
    }
    // Children: header image, header label, breadcrumbs label.
    static gfx_obj_t* part(NavBar* bar, int child) { return gfx_obj_get_child(&nav_bar_get_base(bar)->base, child); }
    // Reads the part's own hidden flag and nothing about its ancestors or the drawn frame, so it
    // can be checked right after a call, without waiting for a redraw.
    static bool shown(NavBar* bar, int child) { return !gfx_obj_has_flag(part(bar, child), GFX_OBJ_FLAG_HIDDEN); }
};

TEST_F(NavBarTest, TrailReplacesTheHeaderWhileLocationsArePushed) {
    gui_test::locked([&](Gui*) {
        NavBar* bar = make();
        nav_bar_set_header_text(bar, "Settings");
        EXPECT_TRUE(shown(bar, 1));
        EXPECT_FALSE(shown(bar, 2));
        EXPECT_FALSE(shown(bar, 0));
        nav_bar_push_location(bar, "Wi-Fi");
        nav_bar_push_location(bar, "Network");
        // Each name follows a "> ", and the last one sits in an inline colour command, whose
        // closing " #" belongs to the string. The command must move whenever the last name
        // changes.
        EXPECT_STREQ(gfx_label_get_text(part(bar, 2)), "> Wi-Fi > #FFFFFF Network #");
        EXPECT_FALSE(shown(bar, 1));
        EXPECT_TRUE(shown(bar, 2));
        // One location is left, so the trail stays up and the white moves back to Wi-Fi.
        nav_bar_pop_location(bar);
        EXPECT_STREQ(gfx_label_get_text(part(bar, 2)), "> #FFFFFF Wi-Fi #");
        // A '#' in a name stays a character, not a colour command.
        nav_bar_push_location(bar, "Cafe #1");
        EXPECT_STREQ(gfx_label_get_text(part(bar, 2)), "> Wi-Fi > #FFFFFF Cafe ##1 #");
        // Drops both locations at once. The header label returns without its text being set again.
        nav_bar_reset_location(bar);
        EXPECT_TRUE(shown(bar, 1));
        EXPECT_FALSE(shown(bar, 2));
        // A null header text is accepted and empties the label, unlike a null location, which
        // halts.
        nav_bar_set_header_text(bar, nullptr);
        EXPECT_STREQ(gfx_label_get_text(part(bar, 1)), "");
        nav_bar_set_header_image(bar, "/ext/test/none.bin");
        EXPECT_TRUE(shown(bar, 0));
        nav_bar_set_header_image(bar, nullptr);
        EXPECT_FALSE(shown(bar, 0));
        // Hiding alone would pass the check above; this one makes sure the old source is dropped
        // too.
        EXPECT_FALSE(gfx_image_has_src(part(bar, 0)));
        // Many locations: the stack grows.
        const char* names[] = {"a", "b", "c", "d", "e", "f", "g", "h", "i"};
        // The reset above emptied the trail, so it starts at "a" and holds just these nine names.
        for(const char* n : names) nav_bar_push_location(bar, n);
        EXPECT_STREQ(gfx_label_get_text(part(bar, 2)), "> a > b > c > d > e > f > g > h > #FFFFFF i #");
    });
}

// The trail's names are grey and the current one white.
TEST_F(NavBarTest, GoldenFramesAndTrailColours) {
    for(GuiDisplayId id : {GuiDisplayIdBack, GuiDisplayIdFront}) {
        NavBar* bar = nullptr;
        gui_test::locked([&](Gui*) {
            bar = nav_bar_alloc(main_root(id));
            nav_bar_push_location(bar, "Wi-Fi");
            nav_bar_push_location(bar, "Net");
        });
        EXPECT_TRUE(gui_test::matches_golden(id == GuiDisplayIdBack ? "nav_bar_back" : "nav_bar_front", id));
        after_frame([&] {
            // A back pixel is one grey byte, a front pixel packed RGB, so the same white reads
            // differently.
            const uint32_t white = id == GuiDisplayIdFront ? 0xFFFFFFu : 0xFFu;
            EXPECT_EQ(brightest(id, part(bar, 2)), white);
            // The first name, left of the current one: grey only.
            gfx_area_t a;
            gfx_obj_get_coords(part(bar, 2), &a);
            // The first third of the label, both ends inclusive: x from 0 to 59 gives 0 to 19.
            // This relies on "Net" being short and last, so that its white pixels lie further
            // right.
            gfx_area_t left = {a.x1, a.y1, a.x1 + (a.x2 - a.x1) / 3, a.y2};
            uint32_t top = 0;
            for(int32_t y = left.y1; y <= left.y2; y++)
                for(int32_t x = left.x1; x <= left.x2; x++) top = std::max(top, pixel(id, x, y));
            // Packed greys sort by brightness, so the maximum is the brightest pixel. Equality
            // proves two things: grey text was drawn here, and nothing brighter was.
            EXPECT_EQ(top, id == GuiDisplayIdFront ? 0x777777u : 0x77u);
            nav_bar_free(bar);
        });
    }
}

// EXPECT_EXIT evaluates its statement in a child process, make() included, so the parent has no
// bar to free. The empty pattern accepts any error output; only the exit code counts.
TEST(NavBarDeathTest, MisuseHalts) {
    auto make = [] {
        NavBar* b = nullptr;
        gui_test::locked([&](Gui*) { b = nav_bar_alloc(main_root(GuiDisplayIdBack)); });
        return b;
    };
    // A new bar has no locations, so this pops an empty trail.
    EXPECT_EXIT(nav_bar_pop_location(make()), testing::ExitedWithCode(44), "");
    EXPECT_EXIT(nav_bar_push_location(make(), nullptr), testing::ExitedWithCode(44), "");
}

class FlexTest : public ModuleTest {};

TEST_F(FlexTest, FlexBoxLinesUpItsChildren) {
    gui_test::locked([&](Gui*) {
        FlexBox* box = flex_box_alloc(main_root(GuiDisplayIdBack));
        keep(box, flex_box_get_base(box));
        // The flow has to come first: spacing or alignment on a box without one halts, as the
        // death test below checks.
        flex_box_set_flow(box, FlexBoxFlowColumn);
        flex_box_set_spacing(box, 5);
        flex_box_set_align(box, FlexBoxAlignCenter, FlexBoxAlignEnd);
        Widget* a = widget_alloc(flex_box_get_base(box));
        Widget* b = widget_alloc(flex_box_get_base(box));
        widget_set_width(a, 10);
        widget_set_height(a, 4);
        widget_set_width(b, 20);
        widget_set_height(b, 6);
        // Across the column the box is as wide as its widest child, max(10, 20). Along it, heights
        // and the gap add up to 15.
        EXPECT_EQ(widget_get_width(flex_box_get_base(box)), 20); // content-sized
        EXPECT_EQ(widget_get_height(flex_box_get_base(box)), 4 + 5 + 6);
        // The second child starts below the first one's 4 pixels and the gap of 5.
        EXPECT_EQ(gfx_obj_get_y(&b->base), 9);
        // The narrower child is pushed to the far edge: 20 - 10 = 10.
        EXPECT_EQ(gfx_obj_get_x(&a->base), 10); // cross end
        flex_box_set_flow(box, FlexBoxFlowRow);
        flex_box_set_spacing(box, 2);
        // After the switch to a row the widths add up instead, with the new gap: 32.
        EXPECT_EQ(widget_get_width(flex_box_get_base(box)), 10 + 2 + 20);
    });
}

TEST_F(FlexTest, FlexLayoutStretchesNewChildrenAndGrowsDirectChildrenOnly) {
    gui_test::locked([&](Gui*) {
        FlexLayout* column = flex_layout_alloc(main_root(GuiDisplayIdBack), FlexLayoutTypeColumn);
        keep(column, flex_layout_get_base(column));
        Widget* base = flex_layout_get_base(column);
        flex_layout_set_spacing(column, 4);
        Label* first = label_alloc(base);
        label_set_text(first, "x");
        Widget* filler = widget_alloc(base);
        widget_set_height(filler, 10);
        Widget* nested = widget_alloc(filler);
        flex_layout_set_child_widget_grow(column, filler, 1);
        flex_layout_set_child_widget_grow(column, nested, 1); // not a direct child: left alone
        // Neither child was given a width; the column stretched both.
        EXPECT_EQ(widget_get_width(label_get_base(first)), widget_get_width(base));
        EXPECT_EQ(widget_get_width(filler), widget_get_width(base));
        // Growing overrides the height of 10 set above: the filler takes what the label and one
        // gap leave. A base of 80 with a label of 8 would give 68.
        EXPECT_EQ(widget_get_height(filler), widget_get_height(base) - widget_get_height(label_get_base(first)) - 4);
        EXPECT_EQ(gfx_obj_get_style_flex_grow(&nested->base, GFX_PART_MAIN), 0);

        FlexLayout* row = flex_layout_alloc(main_root(GuiDisplayIdBack), FlexLayoutTypeRow);
        keep(row, flex_layout_get_base(row));
        flex_layout_set_align(row, FlexLayoutAlignSpaceBetween, FlexLayoutAlignCenter, FlexLayoutAlignStart);
        Widget* left = widget_alloc(flex_layout_get_base(row));
        Widget* right = widget_alloc(flex_layout_get_base(row));
        widget_set_width(left, 8);
        widget_set_width(right, 8);
        // No height was set on either child, so they fill the row even though the cross alignment
        // is Center.
        EXPECT_EQ(widget_get_height(left), widget_get_height(flex_layout_get_base(row)));
        // With two children, SpaceBetween puts all the free room between them, so the last one
        // ends at the row's edge: x is 140 in a row 148 wide.
        EXPECT_EQ(gfx_obj_get_x(&right->base), widget_get_width(flex_layout_get_base(row)) - 8);
    });
}

TEST(FlexDeathTest, MisuseHalts) {
    auto box = [] {
        FlexBox* b = nullptr;
        gui_test::locked([&](Gui*) { b = flex_box_alloc(main_root(GuiDisplayIdBack)); });
        return b;
    };
    // The values are valid; it is the missing flow that halts here and in the next check.
    EXPECT_EXIT(flex_box_set_align(box(), FlexBoxAlignStart, FlexBoxAlignStart), testing::ExitedWithCode(44), "");
    EXPECT_EXIT(flex_box_set_spacing(box(), 1), testing::ExitedWithCode(44), "");
    EXPECT_EXIT(flex_box_set_flow(box(), FlexBoxFlowMax), testing::ExitedWithCode(44), "");
    EXPECT_EXIT(flex_layout_alloc(main_root(GuiDisplayIdBack), FlexLayoutTypeMax), testing::ExitedWithCode(44), "");
    auto layout = [] {
        FlexLayout* l = nullptr;
        gui_test::locked([&](Gui*) { l = flex_layout_alloc(main_root(GuiDisplayIdBack), FlexLayoutTypeRow); });
        return l;
    };
    // The cross axis refuses SpaceEvenly, while the main axis takes a spreading value such as
    // SpaceBetween in the test above.
    EXPECT_EXIT(flex_layout_set_align(layout(), FlexLayoutAlignStart, FlexLayoutAlignSpaceEvenly, FlexLayoutAlignStart),
                testing::ExitedWithCode(44), "");
    // A null child halts, whereas a widget that is merely not a direct child is ignored.
    EXPECT_EXIT(flex_layout_set_child_widget_grow(layout(), nullptr, 1), testing::ExitedWithCode(44), "");
}

} // namespace
