// OverlapFader and ProgressBar: the fader's gradient against each side of a target (opaque at
// the target, clear away from it) and the fill's share of the bar.
#include "pics_test.h"

#include <services/gui/modules/overlap_fader.h>
#include <services/gui/modules/progress_bar.h>

#include <gtest/gtest.h>

using namespace gui_test;
using namespace pics_test;

namespace {

// Builds small scenes with faders or a progress bar and checks them by pixel probes, by laid-out
// sizes and against golden frames. Pixel tests build under the GUI lock, release it so that a
// frame can be drawn, then lock again to probe and delete. The fill's share is read from the
// layout alone, so that test stays under one lock. Faders and bars are not freed one by one:
// deleting the scene or holder they were made in ends each case.
TEST(OverlapFaderModule, EachSideIsOpaqueAtTheTargetAndClearAwayFromIt) {
    // Back: a white screen with a 40 x 20 target in the middle of the 148 x 80 Main root, at
    // (54, 30)..(93, 49). Faders 20 deep; probes at the pixel touching the target and the far one.
    const struct {
        // Depth is the width for left and right faders and the height for top and bottom ones; the
        // other dimension matches the target's side.
        OverlapFaderSide side;
        int32_t w, h;
        // Coordinates are inclusive. The left fader ends at x 53, next to the target's 54, and
        // being 20 deep it starts at 34, so the probes are its last and first columns.
        int near_x, near_y, far_x, far_y;
    } cases[] = {
        {OverlapFaderSideLeft, 20, 20, 53, 40, 34, 40},
        {OverlapFaderSideRight, 20, 20, 94, 40, 113, 40},
        {OverlapFaderSideTop, 40, 20, 70, 29, 70, 10},
        {OverlapFaderSideBottom, 40, 20, 70, 50, 70, 69},
    };
    for(const auto& c : cases) {
        gfx_obj_t* scene = nullptr;
        locked([&](Gui* g) {
            scene = backdrop(g, GuiDisplayIdBack, 0xFFFFFF);
            Widget* target = widget_alloc(reinterpret_cast<Widget*>(scene));
            widget_set_width(target, 40);
            widget_set_height(target, 20);
            widget_set_align(target, AlignCenter);
            OverlapFader* fader = overlap_fader_alloc(reinterpret_cast<Widget*>(scene));
            widget_set_width(overlap_fader_get_base(fader), c.w);
            widget_set_height(overlap_fader_get_base(fader), c.h);
            // The target's centred position is known only after layout, and the fader is placed
            // from it.
            gfx_obj_update_layout(scene);
            overlap_fader_align_to(fader, target, c.side);
        });
        // Waits outside the lock, so that the scene can be drawn before it is probed.
        wait_frames(service());
        locked([&](Gui* g) {
            // One step of a 20-pixel gradient is about 13 of 255 levels, so the limits of 16 and
            // 239 accept an end pixel that is one step short of fully opaque or clear.
            EXPECT_LE(pixel(g, GuiDisplayIdBack, c.near_x, c.near_y), 16u) << c.side;
            EXPECT_GE(pixel(g, GuiDisplayIdBack, c.far_x, c.far_y), 239u) << c.side;
            // Half way: half covered.
            const int mid =
                static_cast<int>(pixel(g, GuiDisplayIdBack, (c.near_x + c.far_x) / 2, (c.near_y + c.far_y) / 2));
            // The limits are 32 levels either side of 128. On the left the probe is at (53 + 34) /
            // 2 = 43, ten pixels from the near end.
            EXPECT_GT(mid, 96) << c.side;
            EXPECT_LT(mid, 160) << c.side;
            // The target itself is not covered.
            EXPECT_EQ(pixel(g, GuiDisplayIdBack, 74, 40), 255u) << c.side;
            gfx_obj_delete(scene);
        });
    }
}

TEST(OverlapFaderModule, GoldenFramesOnBothDisplays) {
    for(GuiDisplayId id : {GuiDisplayIdFront, GuiDisplayIdBack}) {
        gfx_obj_t* scene = nullptr;
        locked([&](Gui* g) {
            scene = backdrop(g, id, 0x2060C0);
            Widget* target = widget_alloc(reinterpret_cast<Widget*>(scene));
            widget_set_width(target, id == GuiDisplayIdFront ? 24 : 60);
            widget_set_height(target, id == GuiDisplayIdFront ? 8 : 30);
            widget_set_align(target, AlignCenter);
            widget_set_background_color(target, {0x20, 0xC0, 0xF0, 0xFF});
            // One layout pass before the loop is enough, as both faders are aligned to the same
            // target.
            gfx_obj_update_layout(scene);
            for(OverlapFaderSide side : {OverlapFaderSideLeft, OverlapFaderSideRight}) {
                OverlapFader* fader = overlap_fader_alloc(reinterpret_cast<Widget*>(scene));
                widget_set_width(overlap_fader_get_base(fader), id == GuiDisplayIdFront ? 16 : 40);
                // The same height as the target, so the fader covers the whole side.
                widget_set_height(overlap_fader_get_base(fader), id == GuiDisplayIdFront ? 8 : 30);
                overlap_fader_align_to(fader, target, side);
            }
        });
        EXPECT_TRUE(matches_golden(id == GuiDisplayIdFront ? "overlap_fader_front" : "overlap_fader_back", id));
        locked([&](Gui*) { gfx_obj_delete(scene); });
    }
}

TEST(ProgressBarModule, TheFillIsThatShareOfTheBar) {
    // The holder is 100 pixels wide, so percent and pixels are the same number. Going from 100
    // back to 33 also checks that the fill shrinks.
    const struct { int32_t percent, width; } cases[] = {{0, 0}, {50, 50}, {100, 100}, {33, 33}};
    locked([&](Gui* g) {
        Widget* holder = widget_alloc(root(g, GuiDisplayIdBack));
        widget_set_width(holder, 100);
        widget_set_height(holder, 8);
        ProgressBar* bar = progress_bar_alloc(holder);
        // The fill is the bar's first child. The bar gets no size of its own here, so the expected
        // sizes come from the holder.
        gfx_obj_t* fill = gfx_obj_get_child(&progress_bar_get_base(bar)->base, 0);
        for(const auto& c : cases) {
            progress_bar_set_value(bar, c.percent);
            // The new value becomes a width in pixels only once the layout is updated.
            gfx_obj_update_layout(fill);
            EXPECT_EQ(gfx_obj_get_width(fill), c.width) << c.percent;
            // The height stays that of the holder, even when the fill is 0 wide.
            EXPECT_EQ(gfx_obj_get_height(fill), 8) << c.percent;
        }
        widget_free(holder);
    });
}

TEST(ProgressBarModule, GoldenFramesOnBothDisplays) {
    for(GuiDisplayId id : {GuiDisplayIdFront, GuiDisplayIdBack}) {
        Widget* holder = nullptr;
        locked([&](Gui* g) {
            holder = widget_alloc(root(g, id));
            widget_set_width(holder, id == GuiDisplayIdFront ? 64 : 120);
            widget_set_height(holder, id == GuiDisplayIdFront ? 4 : 10);
            widget_set_align(holder, AlignCenter);
            // The bar's pointer is not kept, since freeing the holder is the only cleanup. At 50
            // the fill is 32 of 64 pixels on the front and 60 of 120 on the back.
            progress_bar_set_value(progress_bar_alloc(holder), 50);
        });
        EXPECT_TRUE(matches_golden(id == GuiDisplayIdFront ? "progress_bar_front" : "progress_bar_back", id));
        locked([&](Gui*) { widget_free(holder); });
    }
}

TEST(PictureModulesDeathTest, MisuseHalts) {
    EXPECT_EXIT(progress_bar_alloc(nullptr), testing::ExitedWithCode(44), "");
    // The fader itself is valid and made under the lock, which leaves the null target as the
    // misuse.
    EXPECT_EXIT(locked([](Gui* g) {
                    overlap_fader_align_to(overlap_fader_alloc(root(g, GuiDisplayIdBack)), nullptr,
                                           OverlapFaderSideLeft);
                }),
                testing::ExitedWithCode(44), "");
    EXPECT_EXIT(progress_bar_set_value(nullptr, 1), testing::ExitedWithCode(44), "");
}

} // namespace
