// DisplayMirror and MirrorCard: the front frame doubled on the back display pixel for pixel, the
// redraw on every second front refresh (also when the front refresh drew nothing), and the card's
// header and footer, which keep their place when hidden.
#include "pics_test.h"

#include <services/gui/modules/display_mirror.h>
#include <services/gui/modules/mirror_card.h>

#include <gtest/gtest.h>
#include <test_support/golden.h>
#include <vuxo/core/kernel.h>

#include <algorithm>
#include <utility>

using namespace gui_test;
using namespace pics_test;

namespace {

// Four coloured boxes on the front.
gfx_obj_t* front_scene(Gui* g) {
    gfx_obj_t* scene = backdrop(g, GuiDisplayIdFront, 0x102040);
    const uint32_t colours[] = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF};
    for(int i = 0; i < 4; i++) {
        gfx_obj_t* box = gfx_obj_create(scene);
        gfx_obj_remove_style_all(box);
        gfx_obj_set_style_bg_opa(box, GFX_OPA_COVER, GFX_PART_MAIN);
        gfx_obj_set_style_bg_color(box, gfx_color_hex(colours[i]), GFX_PART_MAIN);
        gfx_obj_set_size(box, 10 + i, 6 + 2 * i);
        gfx_obj_set_pos(box, 2 + 18 * i, 1 + i);
    }
    return scene;
}

gfx_display_t* display(Gui* g, GuiDisplayId id) {
    return g->displays[id].lv_display;
}

uint8_t luminance(uint32_t rgb) {
    return gfx_color_luminance(gfx_color_hex(rgb));
}

// The front scene with a mirror on the back, both drawn.
std::pair<gfx_obj_t*, DisplayMirror*> mirrored_scene() {
    std::pair<gfx_obj_t*, DisplayMirror*> made;
    locked([&](Gui* g) {
        made.first = front_scene(g);
        made.second = display_mirror_alloc(root(g, GuiDisplayIdBack));
    });
    // The back may be drawn before the front in the same pass: the next pass shows the front.
    wait_frames(service());
    return made;
}

TEST(DisplayMirrorModule, EveryFrontPixelIsATwoByTwoBlockOnTheBack) {
    const auto [scene, mirror] = mirrored_scene();
    EXPECT_TRUE(matches_golden("display_mirror_back", GuiDisplayIdBack));
    locked([&](Gui* g) {
        // The 144 x 32 image is centred in the 148 x 80 Main root.
        int wrong = 0;
        for(int y = 0; y < 16; y++) {
            for(int x = 0; x < 72; x++) {
                const uint8_t want = luminance(pixel(g, GuiDisplayIdFront, x, y));
                for(int d = 0; d < 4; d++)
                    wrong += pixel(g, GuiDisplayIdBack, 2 + 2 * x + d % 2, 24 + 2 * y + d / 2) != want;
            }
        }
        EXPECT_EQ(wrong, 0);
        EXPECT_EQ(pixel(g, GuiDisplayIdBack, 1, 30), 0u); // outside the image
        display_mirror_free(mirror);
        gfx_obj_delete(scene);
    });
}

// Refreshes driven by hand, so that the count of front refreshes is known.
TEST(DisplayMirrorModule, RedrawsOnEverySecondFrontRefreshSoALoneChangeAlwaysArrives) {
    gfx_obj_t* scene = nullptr;
    DisplayMirror* mirror = nullptr;
    locked([&](Gui* g) {
        for(GuiDisplayId id : {GuiDisplayIdFront, GuiDisplayIdBack})
            gfx_timer_pause(gfx_display_get_refr_timer(display(g, id)));
        scene = front_scene(g);
        mirror = display_mirror_alloc(root(g, GuiDisplayIdBack));
        gfx_display_refresh(display(g, GuiDisplayIdBack));
        bool invalidated[4];
        for(bool& inv : invalidated) {
            gfx_display_refresh(display(g, GuiDisplayIdFront));
            inv = gfx_display_is_invalidated(display(g, GuiDisplayIdBack));
            gfx_display_refresh(display(g, GuiDisplayIdBack));
        }
        EXPECT_TRUE(invalidated[0]);
        EXPECT_FALSE(invalidated[1]);
        EXPECT_TRUE(invalidated[2]);
        EXPECT_FALSE(invalidated[3]);

        // A change drawn by an odd refresh: the next (clean) one brings it to the back.
        gfx_display_refresh(display(g, GuiDisplayIdFront));
        gfx_display_refresh(display(g, GuiDisplayIdBack));
        gfx_obj_set_style_bg_color(scene, gfx_color_hex(0x808080), GFX_PART_MAIN);
        gfx_display_refresh(display(g, GuiDisplayIdFront));
        gfx_display_refresh(display(g, GuiDisplayIdBack));
        EXPECT_EQ(pixel(g, GuiDisplayIdBack, 2, 24), luminance(0x102040));
        gfx_display_refresh(display(g, GuiDisplayIdFront));
        gfx_display_refresh(display(g, GuiDisplayIdBack));
        EXPECT_EQ(pixel(g, GuiDisplayIdBack, 2, 24), luminance(0x808080));

        display_mirror_free(mirror);
        // No handler is left behind on the front display.
        gfx_display_refresh(display(g, GuiDisplayIdFront));
        gfx_obj_delete(scene);
        for(GuiDisplayId id : {GuiDisplayIdFront, GuiDisplayIdBack})
            gfx_timer_resume(gfx_display_get_refr_timer(display(g, id)));
    });
}

// Through the refresh timers, which rest as soon as nothing is left to draw: a lone front change
// still reaches the shown mirror, and a hidden mirror keeps no front run going after one.
TEST(DisplayMirrorModule, ALoneChangeReachesTheMirrorAndAHiddenOneKeepsNoRunGoing) {
    const auto [scene, mirror] = mirrored_scene();
    auto front_runs = [] {
        uint32_t n = 0;
        locked([&](Gui* g) { n = gfx_display_get_refresh_count(display(g, GuiDisplayIdFront)); });
        return n;
    };
    for(const uint32_t colour : {0x808080u, 0x404040u}) {
        SCOPED_TRACE(colour);
        locked([&](Gui*) { gfx_obj_set_style_bg_color(scene, gfx_color_hex(colour), GFX_PART_MAIN); });
        bool arrived = false;
        for(int i = 0; i < 2000 && !arrived; i++) {
            vuxo_delay_ms(1);
            locked([&](Gui* g) { arrived = pixel(g, GuiDisplayIdBack, 2, 24) == luminance(colour); });
        }
        EXPECT_TRUE(arrived);
    }

    locked([&](Gui*) { widget_set_visible(display_mirror_get_base(mirror), false); });
    vuxo_delay_ms(100);
    const uint32_t before = front_runs();
    locked([&](Gui*) { gfx_obj_set_style_bg_color(scene, gfx_color_hex(0xC0C0C0), GFX_PART_MAIN); });
    vuxo_delay_ms(200);
    EXPECT_EQ(front_runs(), before + 1); // the run that drew the change, no clean one after it

    locked([&](Gui*) {
        display_mirror_free(mirror);
        gfx_obj_delete(scene);
    });
}

class MirrorCardTest : public ::testing::Test {
protected:
    void SetUp() override {
        put_asset(MIRROR_CARD_HEADER_LEFT_IMAGE);
        put_asset(MIRROR_CARD_HEADER_RIGHT_IMAGE);
        locked([&](Gui* g) {
            scene = front_scene(g);
            card = mirror_card_alloc(root(g, GuiDisplayIdBack));
            mirror_card_set_header_text(card, "Focus");
            mirror_card_set_footer_primary_text(card, "25:00");
            mirror_card_set_footer_secondary_text(card, "left");
        });
    }
    void TearDown() override {
        locked([&](Gui*) {
            mirror_card_free(card);
            gfx_obj_delete(scene);
        });
    }
    gfx_obj_t* part(int index) { return gfx_obj_get_child(&mirror_card_get_base(card)->base, index); }
    // The darkest grey level inside a part.
    uint8_t darkest(Gui* g, gfx_obj_t* obj) {
        gfx_area_t a;
        gfx_obj_get_coords(obj, &a);
        uint8_t d = 255;
        for(int32_t y = std::max(a.y1, 0); y <= std::min(a.y2, 79); y++) {
            for(int32_t x = std::max(a.x1, 0); x <= std::min(a.x2, 159); x++)
                d = std::min<uint8_t>(d, static_cast<uint8_t>(pixel(g, GuiDisplayIdBack, x, y)));
        }
        return d;
    }
    gfx_obj_t* scene = nullptr;
    MirrorCard* card = nullptr;
};

TEST_F(MirrorCardTest, HeaderMirrorAndFooterOnTheBack) {
    // Refreshes driven by hand: the mirror takes the front frame on every second front refresh,
    // so two front refreshes before the back's last one show the whole front scene, whatever the
    // refresh timers had drawn before.
    locked([&](Gui* g) {
        for(GuiDisplayId id : {GuiDisplayIdFront, GuiDisplayIdBack})
            gfx_timer_pause(gfx_display_get_refr_timer(display(g, id)));
        for(int i = 0; i < 2; i++) {
            gfx_display_refresh(display(g, GuiDisplayIdFront));
            gfx_display_refresh(display(g, GuiDisplayIdBack));
        }
        EXPECT_TRUE(test_support::matches_golden(
            GUI_GOLDEN_DIR, "mirror_card_back",
            test_support::rgb_from_l8(gui_display_get_frame_buffer(g, GuiDisplayIdBack), 160, 80)));
        for(GuiDisplayId id : {GuiDisplayIdFront, GuiDisplayIdBack})
            gfx_timer_resume(gfx_display_get_refr_timer(display(g, id)));
    });
    locked([&](Gui* g) {
        gfx_obj_t* header = part(0);
        gfx_obj_t* left = gfx_obj_get_child(header, 0);
        EXPECT_TRUE(gfx_image_has_src(left));
        EXPECT_EQ(gfx_obj_get_width(left), 28);
        EXPECT_EQ(gfx_obj_get_height(left), 7);
        // The mirror: 144 x 32 inside 1 + 1 and 2 + 2 of black.
        gfx_obj_t* mirror = part(1);
        EXPECT_EQ(gfx_obj_get_width(mirror), 146);
        EXPECT_EQ(gfx_obj_get_height(mirror), 36);
        // Header text and indicators are dark on the white card.
        EXPECT_LT(darkest(g, header), 64);
        EXPECT_LT(darkest(g, part(2)), 64);
    });
}

TEST_F(MirrorCardTest, HiddenHeaderAndFooterKeepTheirPlace) {
    wait_frames(service());
    gfx_area_t before;
    locked([&](Gui*) {
        gfx_obj_get_coords(part(1), &before);
        mirror_card_set_show_header(card, false);
        mirror_card_set_show_footer(card, false);
    });
    wait_frames(service());
    locked([&](Gui* g) {
        gfx_area_t after;
        gfx_obj_get_coords(part(1), &after);
        EXPECT_EQ(before.y1, after.y1);
        EXPECT_EQ(before.x1, after.x1);
        EXPECT_EQ(darkest(g, part(0)), 255); // only the white card is left
        EXPECT_EQ(darkest(g, part(2)), 255);
        mirror_card_set_show_header(card, true);
    });
    wait_frames(service());
    locked([&](Gui* g) { EXPECT_LT(darkest(g, part(0)), 64); });
}

} // namespace
