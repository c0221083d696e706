// Canvas: Bresenham lines, pixels outside, rectangles queued until the outermost end of nested
// brackets, and the drawing on both displays.
#include "pics_test.h"

#include <services/gui/modules/canvas.h>

#include <gtest/gtest.h>

#include <set>
#include <utility>

using namespace gui_test;
using namespace pics_test;

namespace {

constexpr Color kRed = {0x00, 0x00, 0xFF, 0xFF};
constexpr Color kGreen = {0x00, 0xFF, 0x00, 0xFF};
constexpr Color kBlue = {0xFF, 0x00, 0x00, 0xFF};

const uint8_t* buffer_of(Canvas* c) {
    return static_cast<const uint8_t*>(gfx_canvas_get_buffer(gfx_obj_get_child(&canvas_get_base(c)->base, 0)));
}

// The lit pixels of a canvas buffer of width w and height h.
std::set<std::pair<int, int>> lit(Canvas* c, int w, int h) {
    std::set<std::pair<int, int>> out;
    const uint8_t* b = buffer_of(c);
    for(int y = 0; y < h; y++) {
        for(int x = 0; x < w; x++) {
            const uint8_t* p = b + (y * w + x) * 3;
            if(p[0] | p[1] | p[2]) out.insert({x, y});
        }
    }
    return out;
}

TEST(CanvasModule, LinesSetEveryBresenhamPointAndClipAtTheEdges) {
    using P = std::set<std::pair<int, int>>;
    const struct {
        int x1, y1, x2, y2;
        P points;
    } cases[] = {
        {0, 0, 3, 1, {{0, 0}, {1, 0}, {2, 1}, {3, 1}}},
        {3, 1, 0, 0, {{3, 1}, {2, 1}, {1, 0}, {0, 0}}},
        {1, 0, 1, 3, {{1, 0}, {1, 1}, {1, 2}, {1, 3}}},
        {0, 3, 3, 0, {{0, 3}, {1, 2}, {2, 1}, {3, 0}}},
        {2, 2, 2, 2, {{2, 2}}},
        {-2, 1, 1, 1, {{0, 1}, {1, 1}}}, // the points outside are dropped
        {5, 5, 9, 9, {}},
    };
    locked([&](Gui* g) {
        Canvas* c = canvas_alloc(root(g, GuiDisplayIdFront), 4, 4);
        for(const auto& k : cases) {
            canvas_clear(c);
            canvas_draw_line(c, k.x1, k.y1, k.x2, k.y2);
            EXPECT_EQ(lit(c, 4, 4), k.points) << k.x1 << "," << k.y1 << " to " << k.x2 << "," << k.y2;
        }
        canvas_free(c);
    });
}

TEST(CanvasModule, RectanglesAreRenderedAtTheOutermostEndOnly) {
    locked([&](Gui* g) {
        Canvas* c = canvas_alloc(root(g, GuiDisplayIdFront), 6, 5);
        canvas_draw_begin(c);
        canvas_draw_begin(c);
        canvas_set_line_color(c, kRed);
        canvas_draw_rect(c, 0, 0, 6, 5, false);
        canvas_draw_end(c);
        EXPECT_TRUE(lit(c, 6, 5).empty()); // still queued
        canvas_draw_end(c);
        const auto border = lit(c, 6, 5);
        EXPECT_EQ(border.size(), 2u * 6 + 2u * 3);
        EXPECT_FALSE(border.count({2, 2}));
        // A filled one: the inside in the fill colour, the border in the line colour.
        canvas_clear(c);
        canvas_set_fill_color(c, kGreen);
        canvas_draw_begin(c);
        canvas_draw_rect(c, 1, 1, 4, 3, true);
        canvas_draw_end(c);
        const uint8_t* b = buffer_of(c);
        EXPECT_EQ(b[(1 * 6 + 1) * 3 + 2], 0xFF); // border red
        EXPECT_EQ(b[(2 * 6 + 2) * 3 + 1], 0xFF); // inside green
        EXPECT_EQ(b[(2 * 6 + 2) * 3 + 2], 0x00);
        EXPECT_EQ(lit(c, 6, 5).size(), 12u);
        // An end without a begin only redraws.
        canvas_draw_end(c);
        canvas_free(c);
    });
}

// A scene of every drawing call, on the front and, as the same RGB888 canvas, on the grey back.
TEST(CanvasModule, GoldenFramesOnBothDisplays) {
    for(GuiDisplayId id : {GuiDisplayIdFront, GuiDisplayIdBack}) {
        Canvas* c = nullptr;
        locked([&](Gui* g) {
            c = canvas_alloc(root(g, id), 24, 12);
            widget_set_align(canvas_get_base(c), AlignCenter);
            canvas_draw_begin(c);
            canvas_set_fill_color(c, {0x40, 0x20, 0x10, 0xFF});
            canvas_fill(c);
            canvas_set_line_color(c, kBlue);
            canvas_set_fill_color(c, kGreen);
            canvas_set_line_width(c, 2);
            canvas_draw_rect(c, 1, 1, 10, 10, true);
            canvas_set_line_color(c, kRed);
            canvas_draw_line(c, 12, 0, 23, 11);
            canvas_draw_pixel(c, 23, 0, {0xFF, 0xFF, 0xFF, 0xFF});
            canvas_draw_end(c);
        });
        EXPECT_TRUE(matches_golden(id == GuiDisplayIdFront ? "canvas_front" : "canvas_back", id));
        locked([&](Gui*) { canvas_free(c); });
    }
}

// A module's pixels come from its child canvas: the blend mode and opacity set on the module must
// reach them (players and canvases are used as Multiply and Additive overlays).
TEST(CanvasModule, TheModulesBlendModeAndOpacityReachItsCanvas) {
    const struct {
        WidgetBlendMode mode;
        gfx_opa_t opa;
        uint32_t expected;
    } cases[] = {
        {WidgetBlendModeNormal, GFX_OPA_COVER, 0x2080C0},      {WidgetBlendModeAdditive, GFX_OPA_COVER, 0x60C0FF},
        {WidgetBlendModeSubtractive, GFX_OPA_COVER, 0x200000}, {WidgetBlendModeMultiply, GFX_OPA_COVER, 0x082030},
        {WidgetBlendModeDifference, GFX_OPA_COVER, 0x204080},  {WidgetBlendModeNormal, 0, 0x404040},
    };
    for(const auto& c : cases) {
        gfx_obj_t* scene = nullptr;
        locked([&](Gui* g) {
            scene = backdrop(g, GuiDisplayIdFront, 0x404040);
            Canvas* canvas = canvas_alloc(reinterpret_cast<Widget*>(scene), 8, 8);
            canvas_set_fill_color(canvas, {0xC0, 0x80, 0x20, 0xFF});
            canvas_fill(canvas);
            widget_set_blend_mode(canvas_get_base(canvas), c.mode);
            gfx_obj_set_style_opa(&canvas_get_base(canvas)->base, c.opa, GFX_PART_MAIN);
        });
        wait_frames(service());
        locked([&](Gui* g) {
            EXPECT_EQ(pixel(g, GuiDisplayIdFront, 3, 3), c.expected) << c.mode << " opa " << int(c.opa);
            EXPECT_EQ(pixel(g, GuiDisplayIdFront, 9, 3), 0x404040u) << c.mode;
            gfx_obj_delete(scene);
        });
    }
}

TEST(CanvasModuleDeathTest, MisuseHalts) {
    EXPECT_EXIT(locked([](Gui* g) { canvas_alloc(root(g, GuiDisplayIdFront), 0, 4); }), testing::ExitedWithCode(44),
                "");
    EXPECT_EXIT(locked([](Gui* g) { canvas_alloc(root(g, GuiDisplayIdFront), 4, 0); }), testing::ExitedWithCode(44),
                "");
    EXPECT_EXIT(locked([](Gui* g) {
                    Canvas* c = canvas_alloc(root(g, GuiDisplayIdFront), 4, 4);
                    canvas_draw_rect(c, 0, 0, 2, 2, false);
                }),
                testing::ExitedWithCode(44), "");
    EXPECT_EXIT(canvas_alloc(nullptr, 4, 4), testing::ExitedWithCode(44), "");
}

} // namespace
