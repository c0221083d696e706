// Sizes, alignment, flex layout and scrolling.
#include "support.h"

using namespace gfxtest;

namespace {

class Layout : public Displays {
protected:
    gfx_obj_t* box(gfx_obj_t* parent, int32_t w, int32_t h) {
        gfx_obj_t* o = gfx_obj_create(parent);
        gfx_obj_set_size(o, w, h);
        return o;
    }
    static int32_t width(gfx_obj_t* o) {
        gfx_obj_update_layout(o);
        return gfx_obj_get_width(o);
    }
    static int32_t height(gfx_obj_t* o) {
        gfx_obj_update_layout(o);
        return gfx_obj_get_height(o);
    }
    static gfx_area_t at(gfx_obj_t* o) {
        gfx_obj_update_layout(o);
        return o->coords;
    }
};

#define EXPECT_AREA(o, X1, Y1, X2, Y2) \
    do {                               \
        gfx_area_t a_ = at(o);         \
        EXPECT_EQ(a_.x1, X1);          \
        EXPECT_EQ(a_.y1, Y1);          \
        EXPECT_EQ(a_.x2, X2);          \
        EXPECT_EQ(a_.y2, Y2);          \
    } while(0)

TEST_F(Layout, SizesPercentContentAndLimits) {
    gfx_obj_t* p = box(back_screen(), 100, 40);
    gfx_obj_set_style_pad_all(p, 5, GFX_PART_MAIN);
    gfx_obj_t* half = box(p, GFX_PCT(50), GFX_PCT(100));
    EXPECT_AREA(half, 5, 5, 49, 34);          // 50 % of the 90 x 30 content area
    gfx_obj_t* neg = box(p, GFX_PCT(-20), 4); // negative percentages survive the encoding
    EXPECT_EQ(gfx_coord_get_pct(GFX_PCT(-20)), -20);
    EXPECT_EQ(width(neg), 0); // a negative size is none
    gfx_obj_t* capped = box(p, GFX_PCT(100), 10);
    gfx_obj_set_style_max_width(capped, GFX_PCT(60), GFX_PART_MAIN);
    gfx_obj_set_style_min_height(capped, 26, GFX_PART_MAIN);
    EXPECT_EQ(width(capped), 54);
    EXPECT_EQ(height(capped), 26);
    // Content size wraps children and padding.
    gfx_obj_t* wrap = gfx_obj_create(back_screen());
    gfx_obj_set_style_pad_all(wrap, 2, GFX_PART_MAIN);
    gfx_obj_t* c = box(wrap, 10, 6);
    gfx_obj_set_pos(c, 3, 1);
    EXPECT_EQ(width(wrap), 17);
    EXPECT_EQ(height(wrap), 11);
    // A label sizes to its text; one line of its font when empty.
    gfx_obj_t* l = gfx_label_create(back_screen());
    gfx_obj_set_style_text_font(l, &gfx_font_ark_regular_10, GFX_PART_MAIN);
    gfx_label_set_text(l, "");
    EXPECT_EQ(at(l).y2 - at(l).y1 + 1, 10);
    gfx_label_set_text(l, "ab\nc");
    EXPECT_EQ(width(l), 2 * gfx_font_get_glyph_width(&gfx_font_ark_regular_10, 'a'));
    EXPECT_EQ(height(l), 20);
    gfx_obj_delete(p);
    gfx_obj_delete(wrap);
    gfx_obj_delete(l);
}

TEST_F(Layout, AlignInParentAndOutsideAnother) {
    struct Row {
        gfx_align_t align;
        int32_t x, y;
    };
    const Row rows[] = {
        {GFX_ALIGN_DEFAULT, 0, 0},         {GFX_ALIGN_TOP_LEFT, 0, 0},     {GFX_ALIGN_TOP_MID, 70, 0},
        {GFX_ALIGN_TOP_RIGHT, 140, 0},     {GFX_ALIGN_BOTTOM_LEFT, 0, 70}, {GFX_ALIGN_BOTTOM_MID, 70, 70},
        {GFX_ALIGN_BOTTOM_RIGHT, 140, 70}, {GFX_ALIGN_LEFT_MID, 0, 35},    {GFX_ALIGN_RIGHT_MID, 140, 35},
        {GFX_ALIGN_CENTER, 70, 35},
    };
    gfx_obj_t* o = box(back_screen(), 20, 10);
    for(const Row& r : rows) {
        SCOPED_TRACE(r.align);
        gfx_obj_align(o, r.align, 1, -1);
        EXPECT_AREA(o, r.x + 1, r.y - 1, r.x + 20, r.y + 8);
    }
    gfx_obj_t* target = box(back_screen(), 40, 20);
    gfx_obj_align(target, GFX_ALIGN_CENTER, 0, 0); // 60,30 .. 99,49
    const Row outside[] = {
        {GFX_ALIGN_OUT_LEFT_MID, 40, 35},
        {GFX_ALIGN_OUT_RIGHT_MID, 100, 35},
        {GFX_ALIGN_OUT_TOP_MID, 70, 20},
        {GFX_ALIGN_OUT_BOTTOM_MID, 70, 50},
    };
    for(const Row& r : outside) {
        SCOPED_TRACE(r.align);
        gfx_obj_align_to(o, target, r.align, 0, 0);
        EXPECT_AREA(o, r.x, r.y, r.x + 19, r.y + 9);
    }
    gfx_obj_delete(o);
    gfx_obj_delete(target);
}

TEST_F(Layout, FlexPlacements) {
    struct Row {
        gfx_flex_align_t main;
        int32_t x0, x1, x2;
    };
    // Three 10-px items in 100 px with a 2-px gap.
    const Row rows[] = {
        {GFX_FLEX_ALIGN_START, 0, 12, 24},         {GFX_FLEX_ALIGN_END, 66, 78, 90},
        {GFX_FLEX_ALIGN_CENTER, 33, 45, 57},       {GFX_FLEX_ALIGN_SPACE_EVENLY, 16, 44, 72},
        {GFX_FLEX_ALIGN_SPACE_AROUND, 11, 45, 79}, {GFX_FLEX_ALIGN_SPACE_BETWEEN, 0, 45, 90},
    };
    gfx_obj_t* row = box(back_screen(), 100, 20);
    gfx_obj_set_flex_flow(row, GFX_FLEX_FLOW_ROW);
    gfx_obj_set_style_pad_column(row, 2, GFX_PART_MAIN);
    gfx_obj_t* items[3];
    for(int i = 0; i < 3; i++) items[i] = box(row, 10, 4 + 2 * i);
    for(const Row& r : rows) {
        SCOPED_TRACE(r.main);
        gfx_obj_set_flex_align(row, r.main, GFX_FLEX_ALIGN_CENTER, GFX_FLEX_ALIGN_START);
        EXPECT_EQ(at(items[0]).x1, r.x0);
        EXPECT_EQ(at(items[1]).x1, r.x1);
        EXPECT_EQ(at(items[2]).x1, r.x2);
    }
    // Cross placement inside the track (8 px high), the track at the top (start).
    EXPECT_EQ(at(items[0]).y1, 2);
    EXPECT_EQ(at(items[2]).y1, 0);
    gfx_obj_set_flex_align(row, GFX_FLEX_ALIGN_START, GFX_FLEX_ALIGN_END, GFX_FLEX_ALIGN_CENTER);
    EXPECT_EQ(at(items[0]).y1, 6 + 4); // track centred: (20 - 8) / 2, then the item at its end
    // Grow takes what is left; a negative margin pulls the item; translate moves after layout.
    gfx_obj_set_flex_grow(items[1], 1);
    gfx_obj_set_style_margin_left(items[2], -3, GFX_PART_MAIN);
    gfx_obj_set_style_translate_y(items[0], -2, GFX_PART_MAIN);
    EXPECT_EQ(width(items[1]), 100 - 10 - 10 - 4 + 3);
    EXPECT_EQ(at(items[2]).x2, 99);
    EXPECT_EQ(at(items[0]).y1, 8);
    // Hidden and ignore-layout children take no place.
    gfx_obj_add_flag(items[1], GFX_OBJ_FLAG_HIDDEN);
    EXPECT_EQ(at(items[2]).x1, 10 + 2 - 3);
    gfx_obj_delete(row);
}

TEST_F(Layout, FlexColumnReverseAndContentSize) {
    gfx_obj_t* col = gfx_obj_create(back_screen());
    gfx_obj_set_flex_flow(col, GFX_FLEX_FLOW_COLUMN_REVERSE);
    gfx_obj_set_style_pad_row(col, 1, GFX_PART_MAIN);
    gfx_obj_t* a = box(col, 10, 5);
    gfx_obj_t* b = box(col, 14, 3);
    EXPECT_AREA(b, 0, 0, 13, 2); // reversed: the last child first
    EXPECT_AREA(a, 0, 4, 9, 8);
    EXPECT_EQ(width(col), 14);
    EXPECT_EQ(height(col), 9);
    gfx_obj_delete(col);
}

TEST_F(Layout, GrownWrappedLabelMakesItsRowTaller) {
    // A row of the whole width with content height: a fixed box, then a label that grows into the
    // rest and wraps there.
    gfx_obj_t* row = gfx_obj_create(back_screen());
    gfx_obj_set_size(row, 60, GFX_SIZE_CONTENT);
    gfx_obj_set_flex_flow(row, GFX_FLEX_FLOW_ROW);
    box(row, 10, 4);
    gfx_obj_t* label = gfx_label_create(row);
    gfx_label_set_long_mode(label, GFX_LABEL_LONG_WRAP);
    gfx_label_set_text(label, "one two three four five six seven eight");
    gfx_obj_set_flex_grow(label, 1);
    gfx_obj_update_layout(row);
    EXPECT_EQ(width(label), 50);
    const int32_t line = gfx_font_get_line_height(gfx_obj_get_style_font(label, GFX_PART_MAIN));
    EXPECT_GT(height(label), line); // wrapped at its grown width, not measured as one long line
    EXPECT_EQ(height(row), height(label));
    gfx_obj_delete(row);
}

void instant(gfx_event_t* e) {
    auto* a = static_cast<gfx_anim_t*>(gfx_event_get_param(e));
    if(a) gfx_anim_set_duration(a, 0);
}

TEST_F(Layout, ScrollingBoundedSnapAndInstant) {
    gfx_obj_t* list = box(back_screen(), 50, 20);
    gfx_obj_set_flex_flow(list, GFX_FLEX_FLOW_COLUMN);
    gfx_obj_t* rows[6];
    for(auto& r : rows) {
        r = box(list, GFX_PCT(100), 10);
        gfx_obj_add_flag(r, GFX_OBJ_FLAG_SCROLL_ON_FOCUS);
    }
    gfx_obj_update_layout(list);
    EXPECT_EQ(gfx_obj_get_scroll_bottom(list), 40);
    gfx_obj_scroll_by_bounded(list, 0, -30, false);
    EXPECT_EQ(gfx_obj_get_scroll_y(list), 30);
    gfx_obj_scroll_by_bounded(list, 0, -30, false); // stops at the end
    EXPECT_EQ(gfx_obj_get_scroll_y(list), 40);
    gfx_obj_scroll_by_bounded(list, 0, 100, false);
    EXPECT_EQ(gfx_obj_get_scroll_y(list), 0);
    EXPECT_EQ(at(rows[1]).y1, 10);
    // A centre snap puts a focused row in the middle, even the first one.
    gfx_obj_set_scroll_snap_y(list, GFX_SCROLL_SNAP_CENTER);
    gfx_obj_add_event_cb(list, instant, GFX_EVENT_SCROLL_BEGIN, nullptr);
    gfx_group_t* g = gfx_group_create();
    for(auto& r : rows) gfx_group_add_obj(g, r);
    EXPECT_EQ(gfx_obj_get_scroll_y(list), -5);
    gfx_group_focus_obj(rows[3]);
    EXPECT_EQ(gfx_obj_get_scroll_y(list), 25);
    EXPECT_EQ(at(rows[3]).y1, 5);
    // Without the instant handler the scroll is animated.
    gfx_obj_remove_event_cb(list, instant);
    gfx_group_focus_obj(rows[4]);
    EXPECT_EQ(gfx_obj_get_scroll_y(list), 25);
    EXPECT_TRUE(gfx_obj_is_scrolling(list));
    advance(500);
    EXPECT_EQ(gfx_obj_get_scroll_y(list), 35);
    EXPECT_FALSE(gfx_obj_is_scrolling(list));
    gfx_group_delete(g);
    gfx_obj_delete(list);
}

} // namespace
