// SnapImage: the copy of each display's frame, the number of blur passes per strength, the
// darkened border of the box blur, and the dim after the blur, on the front (RGB888) and on the
// back (L8) alike.
#include "pics_test.h"

#include <services/gui/modules/snap_image.h>

#include <gtest/gtest.h>

using namespace gui_test;
using namespace pics_test;

namespace {

struct Size {
    int w, h, ch;
};

Size size_of(GuiDisplayId id) {
    return id == GuiDisplayIdFront ? Size{72, 16, 3} : Size{160, 80, 1};
}

// Captures a display filled with one grey level and returns the copy's first channel at points.
class SnapImageTest : public ::testing::TestWithParam<GuiDisplayId> {
protected:
    void SetUp() override {
        locked([&](Gui* g) {
            bg = backdrop(g, GetParam(), 0x5A5A5A, GuiLayerIdTop); // 90, the whole display
            snap = snap_image_alloc(root(g, GetParam()));
            widget_set_visible(snap_image_get_base(snap), false);
        });
        wait_frames(service());
    }
    void TearDown() override {
        locked([&](Gui*) {
            snap_image_free(snap);
            gfx_obj_delete(bg);
        });
    }
    // The copy's value at (x, y), channel c (x, y from the far edge when negative).
    int at(int x, int y, int c = 0) {
        const Size s = size_of(GetParam());
        if(x < 0) x += s.w;
        if(y < 0) y += s.h;
        const auto* buf =
            static_cast<const uint8_t*>(gfx_canvas_get_buffer(gfx_obj_get_child(&snap_image_get_base(snap)->base, 0)));
        return buf[(y * s.w + x) * s.ch + c];
    }
    void capture(uint8_t blur, uint8_t dim) {
        locked([&](Gui*) {
            snap_image_set_effect(snap, SnapImageEffectBlur, blur);
            snap_image_set_effect(snap, SnapImageEffectDim, dim);
            snap_image_capture_display(snap);
        });
    }
    gfx_obj_t* bg = nullptr;
    SnapImage* snap = nullptr;
};

TEST_P(SnapImageTest, BlurPassesAreStrengthOver127AndDarkenTheBorder) {
    // One pass: an edge pixel sums 6 of 9, a corner 4 of 9; two passes spread it one further.
    const struct {
        uint8_t strength;
        int inside, edge, corner, next_to_corner;
    } cases[] = {
        {0, 90, 90, 90, 90}, {126, 90, 90, 90, 90}, {127, 90, 60, 40, 60}, {254, 90, 50, 27, 44}, {255, 90, 50, 27, 44},
    };
    for(const auto& c : cases) {
        capture(c.strength, 0);
        locked([&](Gui*) {
            EXPECT_EQ(at(10, 6), c.inside) << int(c.strength);
            EXPECT_EQ(at(10, 0), c.edge) << int(c.strength);
            EXPECT_EQ(at(-1, 6), c.edge) << int(c.strength);
            EXPECT_EQ(at(0, 0), c.corner) << int(c.strength);
            EXPECT_EQ(at(-1, -1), c.corner) << int(c.strength);
            EXPECT_EQ(at(1, 0), c.next_to_corner) << int(c.strength);
            if(size_of(GetParam()).ch == 3) {
                EXPECT_EQ(at(0, 0, 2), c.corner); // red as well as blue
            }
        });
    }
}

TEST_P(SnapImageTest, DimDarkensAfterTheBlur) {
    capture(0, 255);
    locked([&](Gui*) { EXPECT_EQ(at(10, 6), 0); });
    capture(0, 0);
    locked([&](Gui*) { EXPECT_EQ(at(10, 6), 90); });
    // Dimming first would leave the corner at (90/2)*4/9 = 20; after the blur it is 40/2.
    capture(127, 128);
    locked([&](Gui*) {
        const int inside = at(10, 6), corner = at(0, 0);
        EXPECT_GE(inside, 44);
        EXPECT_LE(inside, 46);
        EXPECT_EQ(corner, gfx_color_darken(gfx_color_make(40, 40, 40), 128).red);
    });
}

INSTANTIATE_TEST_SUITE_P(BothDisplays, SnapImageTest, ::testing::Values(GuiDisplayIdFront, GuiDisplayIdBack),
                         [](const auto& info) { return info.param == GuiDisplayIdFront ? "Front" : "Back"; });

// Blurred and dimmed copies of a scene, shown over the display (as behind an overlay).
TEST(SnapImageGolden, BlurredAndDimmedSceneOnBothDisplays) {
    for(GuiDisplayId id : {GuiDisplayIdFront, GuiDisplayIdBack}) {
        gfx_obj_t* scene = nullptr;
        SnapImage* snap = nullptr;
        locked([&](Gui* g) {
            scene = backdrop(g, id, 0x000000);
            for(int i = 0; i < 4; i++) {
                gfx_obj_t* box = gfx_obj_create(scene);
                gfx_obj_remove_style_all(box);
                gfx_obj_set_style_bg_opa(box, GFX_OPA_COVER, GFX_PART_MAIN);
                gfx_obj_set_style_bg_color(box, gfx_color_hex(0xFF0000u >> (8 * (i % 3)) | (i == 3 ? 0xFFFFFF : 0)),
                                           GFX_PART_MAIN);
                gfx_obj_set_size(box, id == GuiDisplayIdFront ? 12 : 24, id == GuiDisplayIdFront ? 8 : 30);
                gfx_obj_set_pos(box, (id == GuiDisplayIdFront ? 16 : 36) * i + 2, 4 + 2 * i);
            }
        });
        wait_frames(service());
        locked([&](Gui* g) {
            snap = snap_image_alloc(root(g, id));
            snap_image_set_effect(snap, SnapImageEffectBlur, 255);
            snap_image_set_effect(snap, SnapImageEffectDim, 96);
            snap_image_capture_display(snap);
        });
        EXPECT_TRUE(matches_golden(id == GuiDisplayIdFront ? "snap_image_front" : "snap_image_back", id));
        locked([&](Gui*) {
            snap_image_free(snap);
            gfx_obj_delete(scene);
        });
    }
}

TEST(SnapImageDeathTest, AnEffectOutOfRangeHalts) {
    EXPECT_EXIT(locked([](Gui* g) {
                    snap_image_set_effect(snap_image_alloc(root(g, GuiDisplayIdFront)), SnapImageEffectMax, 1);
                }),
                testing::ExitedWithCode(44), "");
}

} // namespace
