// Golden frames of both displays: layers, boxes, gradients, blend modes, text, images, widgets.
#include "support.h"

#include <test_support/golden.h>

#include <qrencode.h>

using namespace gfxtest;

namespace {

// Helpers for building scenes. The tests compare a display with a stored image and mostly also
// read single pixels with known values; those reads come after a golden comparison or an explicit
// refresh.
class Render : public Displays {
protected:
    // Makes a filled rectangle at a position relative to its parent. New objects are scrollable,
    // so the flag is removed to keep a box with children from acting as a scroll area.
    gfx_obj_t* box(gfx_obj_t* parent, int32_t x, int32_t y, int32_t w, int32_t h, uint32_t rgb, int32_t opa = 255) {
        gfx_obj_t* o = gfx_obj_create(parent);
        gfx_obj_set_pos(o, x, y);
        gfx_obj_set_size(o, w, h);
        gfx_obj_set_style_bg_color(o, gfx_color_hex(rgb), GFX_PART_MAIN);
        gfx_obj_set_style_bg_opa(o, opa, GFX_PART_MAIN);
        gfx_obj_remove_flag(o, GFX_OBJ_FLAG_SCROLLABLE);
        return o;
    }
    gfx_obj_t* label(gfx_obj_t* parent, const char* text, const gfx_font_t* font, uint32_t rgb = 0xFFFFFF) {
        gfx_obj_t* l = gfx_label_create(parent);
        gfx_label_set_text(l, text);
        gfx_obj_set_style_text_font(l, font, GFX_PART_MAIN);
        gfx_obj_set_style_text_color(l, gfx_color_hex(rgb), GFX_PART_MAIN);
        return l;
    }
};

TEST_F(Render, LayerOrder) {
    for(gfx_display_t* d : {front, back}) {
        int32_t w = gfx_display_get_horizontal_resolution(d);
        gfx_obj_t* screen = gfx_display_get_screen_active(d);
        gfx_obj_set_style_bg_opa(screen, 0, GFX_PART_MAIN); // let the bottom layer show
        box(gfx_display_get_layer_bottom(d), 0, 0, w, 4, 0x808080);
        // On the 72 px wide front display the blue box spans x 2 to 37, the green one 18 to 53 and
        // the red one 36 to 69, so neighbours overlap and the pixels read below show which layer
        // wins.
        box(screen, 2, 2, w / 2, 10, 0x0000FF);
        box(gfx_display_get_layer_top(d), w / 4, 4, w / 2, 10, 0x00FF00);
        box(gfx_display_get_layer_sys(d), w / 2, 6, w / 2 - 2, 9, 0xFF0000);
    }
    EXPECT_TRUE(matches_golden("layers_front", front));
    EXPECT_TRUE(matches_golden("layers_back", back));
    EXPECT_EQ(front_px(0, 0), 0x808080u); // bottom shows where nothing covers it
    EXPECT_EQ(front_px(10, 3), 0x0000FFu);
    EXPECT_EQ(front_px(20, 5), 0x00FF00u); // top over the screen
    EXPECT_EQ(front_px(40, 8), 0xFF0000u); // system over everything
    // The back display holds grey values, so red is expected as its luminance.
    EXPECT_EQ(back_px(90, 10), gfx_color_luminance(gfx_color_hex(0xFF0000)));
}

TEST_F(Render, BoxesRadiusBorderGradientClipAndOpacity) {
    gfx_obj_t* s = back_screen();
    gfx_obj_t* r = box(s, 2, 2, 30, 20, 0xFFFFFF);
    gfx_obj_set_style_radius(r, 4, GFX_PART_MAIN);
    gfx_obj_t* b = box(s, 36, 2, 30, 20, 0x404040);
    gfx_obj_set_style_border_width(b, 2, GFX_PART_MAIN);
    gfx_obj_set_style_border_color(b, gfx_color_white(), GFX_PART_MAIN);
    gfx_obj_set_style_radius(b, 6, GFX_PART_MAIN);
    gfx_obj_t* hg = box(s, 70, 2, 40, 20, 0x000000);
    gfx_obj_set_style_bg_grad_color(hg, gfx_color_white(), GFX_PART_MAIN);
    gfx_obj_set_style_bg_grad_dir(hg, GFX_GRAD_DIR_HOR, GFX_PART_MAIN);
    gfx_obj_t* vg = box(s, 114, 2, 40, 20, 0xFFFFFF);
    gfx_obj_set_style_bg_grad_color(vg, gfx_color_black(), GFX_PART_MAIN);
    gfx_obj_set_style_bg_grad_dir(vg, GFX_GRAD_DIR_VER, GFX_PART_MAIN);
    // Holds the start colour up to stop 63 of 255, about a quarter of the height or 5 of the 20
    // rows, before the change to black begins.
    gfx_obj_set_style_bg_main_stop(vg, 63, GFX_PART_MAIN);
    // Clip corner: the child is cut by the parent's rounded corners.
    gfx_obj_t* card = box(s, 2, 26, 40, 24, 0x000000);
    gfx_obj_set_style_radius(card, 6, GFX_PART_MAIN);
    gfx_obj_set_style_clip_corner(card, 1, GFX_PART_MAIN);
    // This child has square corners and fills the card, so without the clip its grey would show at
    // the card's corner (2, 26), where black is expected.
    box(card, 0, 0, 40, 24, 0xC0C0C0);
    // A two-stop gradient with per-stop opacity over a white box (the edge fader's look).
    box(s, 46, 26, 40, 24, 0xFFFFFF);
    // Static because the style is given its address and the fader is still on the screen when this
    // function returns.
    static gfx_grad_dsc_t fade;
    fade.dir = GFX_GRAD_DIR_HOR;
    fade.stops_count = 2;
    fade.stops[0] = {gfx_color_black(), 0, 0};
    fade.stops[1] = {gfx_color_black(), 255, 255};
    gfx_obj_t* fader = box(s, 46, 26, 40, 24, 0x000000);
    gfx_obj_set_style_bg_grad(fader, &fade, GFX_PART_MAIN);
    // Opacity of a whole subtree.
    gfx_obj_t* group = box(s, 90, 26, 60, 24, 0xFFFFFF);
    box(group, 5, 5, 20, 10, 0x000000);
    // The opacity applies to the group and its child alike. White at 127 over black gives 127; the
    // black child at the same opacity leaves 127 * 128 / 255, rounded to 64, at (100, 35).
    gfx_obj_set_style_opa(group, 127, GFX_PART_MAIN);
    EXPECT_TRUE(matches_golden("boxes_back", back));
    EXPECT_EQ(back_px(2, 2), 0);           // outside the rounded corner
    EXPECT_EQ(back_px(4, 4), 255);         // inside
    EXPECT_EQ(back_px(36 + 15, 2), 255);   // border
    EXPECT_EQ(back_px(36 + 15, 12), 0x40); // inside the border
    EXPECT_EQ(back_px(70, 10), 0);
    EXPECT_EQ(back_px(109, 10), 255);
    EXPECT_EQ(back_px(2, 26), 0); // the child is clipped at the corner
    EXPECT_EQ(back_px(20, 36), 0xC0);
    EXPECT_EQ(back_px(46, 36), 255); // fader transparent at stop 0
    EXPECT_EQ(back_px(85, 36), 0);   // opaque at stop 1
    EXPECT_EQ(back_px(91, 27), 127); // white at half opacity over black
    EXPECT_EQ(back_px(100, 35), 64); // opacities multiply: the child blends over its parent
}

TEST_F(Render, BlendModes) {
    gfx_obj_t* s = front_screen();
    gfx_obj_t* base = box(s, 0, 0, 72, 16, 0x204080);
    gfx_obj_set_style_bg_grad_color(base, gfx_color_hex(0xC08040), GFX_PART_MAIN);
    gfx_obj_set_style_bg_grad_dir(base, GFX_GRAD_DIR_VER, GFX_PART_MAIN);
    const gfx_blend_mode_t modes[] = {GFX_BLEND_MODE_NORMAL, GFX_BLEND_MODE_ADDITIVE, GFX_BLEND_MODE_SUBTRACTIVE,
                                      GFX_BLEND_MODE_MULTIPLY, GFX_BLEND_MODE_DIFFERENCE};
    for(int i = 0; i < 5; i++) {
        gfx_obj_t* o = box(s, 2 + i * 14, 2, 12, 12, 0x808080);
        gfx_obj_set_style_blend_mode(o, modes[i], GFX_PART_MAIN);
        // The mode reaches children too.
        box(o, 3, 3, 6, 6, 0x00FF00);
    }
    EXPECT_TRUE(matches_golden("blend_front", front));
    // The golden image covers the modes over a gradient. A flat base puts one known colour under
    // the boxes, so the results can be stated exactly.
    gfx_obj_set_style_bg_grad_dir(base, GFX_GRAD_DIR_NONE, GFX_PART_MAIN);
    refresh(front);
    // Exact results over 0x204080 of 0x808080: normal, add, subtract, multiply, difference.
    const uint32_t want[] = {0x808080, 0xA0C0FF, 0x000000, 0x102040, 0x604000};
    // Channels are worked out separately and limited to 0 to 255. For add, blue 0x80 + 0x80 stops
    // at 0xFF; for subtract, 0x20 - 0x80 stops at 0; for multiply, 0x20 * 0x80 / 255 gives 0x10;
    // for difference, 0x80 - 0x20 gives 0x60.
    for(int i = 0; i < 5; i++) EXPECT_EQ(front_px(3 + i * 14, 3), want[i]) << i;
    EXPECT_EQ(front_px(6 + 1 * 14, 6), 0xA0FFFFu); // the child adds over its added parent
}

TEST_F(Render, LabelsFontsRecolourAndUtf8) {
    gfx_obj_t* s = back_screen();
    gfx_obj_t* col = gfx_obj_create(s);
    gfx_obj_set_flex_flow(col, GFX_FLEX_FLOW_COLUMN);
    gfx_obj_set_style_pad_row(col, 1, GFX_PART_MAIN);
    label(col, "ARK 10: Hello, Tazu! \xE2\x96\xB6\xE2\x96\xB9\xE2\x97\x83", &gfx_font_ark_regular_10);
    // The string must stay split before the 5: a hex escape takes as many hex digits as follow, so
    // \xAC5 would be read as one value too big for a char, not as the last byte of the euro sign
    // and a digit.
    label(col,
          "bf 5x7: \xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xE2\x82\xAC"
          "5 \xE2\x82\xBD \xE2\x88\x9E \xE2\x89\x88 \xC2\xB0",
          &gfx_font_bf_5x7);
    gfx_obj_t* rc = label(col, "tiny5_8 #FF0000 red# and ## #00FF00 green#", &gfx_font_tiny5_8, 0xAAAAAA);
    gfx_label_set_recolor(rc, true);
    label(col, "0123456789:", &gfx_font_ark_numerals_regular_10);
    label(col, "CUBIC 12 \xE2\x88\x9E", &gfx_font_cubic_12);
    label(col, "ARK 20", &gfx_font_ark_regular_20);
    EXPECT_TRUE(matches_golden("labels_back", back));
}

TEST_F(Render, LabelLongModes) {
    gfx_obj_t* s = back_screen();
    const char* text = "The quick brown fox jumps";
    struct Row {
        gfx_label_long_mode_t mode;
        int32_t h;
    };
    const Row rows[] = {{GFX_LABEL_LONG_WRAP, GFX_SIZE_CONTENT},
                        {GFX_LABEL_LONG_DOTS, 7},
                        {GFX_LABEL_LONG_SCROLL, GFX_SIZE_CONTENT},
                        {GFX_LABEL_LONG_SCROLL_CIRCULAR, GFX_SIZE_CONTENT},
                        {GFX_LABEL_LONG_CLIP, GFX_SIZE_CONTENT}};
    gfx_obj_t* col = gfx_obj_create(s);
    gfx_obj_set_flex_flow(col, GFX_FLEX_FLOW_COLUMN);
    gfx_obj_set_style_pad_row(col, 2, GFX_PART_MAIN);
    gfx_obj_set_style_pad_left(col, 2, GFX_PART_MAIN);
    gfx_obj_t* labels[5];
    for(int i = 0; i < 5; i++) {
        labels[i] = label(col, text, &gfx_font_tiny5_8);
        gfx_label_set_long_mode(labels[i], rows[i].mode);
        // 60 px is narrower than the text, so the modes have something to do. The dots row is held
        // to 7 px, the height of one line, as the 21 px for three wrapped lines show.
        gfx_obj_set_size(labels[i], 60, rows[i].h);
        gfx_obj_set_style_anim_duration(labels[i], 1000, GFX_PART_MAIN);
    }
    EXPECT_TRUE(matches_golden("longmode_t0_back", back));
    gfx_obj_update_layout(labels[0]);
    EXPECT_EQ(gfx_obj_get_height(labels[0]), 21); // wrapped to three lines
    // 25 is the length of the text. The scroll mode covers tw - 60, the part that does not fit, in
    // the 1000 ms set above, so the offset is about half of it at 500 ms and the whole at 1000 ms.
    int32_t tw = gfx_text_get_width(text, 25, &gfx_font_tiny5_8, 0, false);
    advance(500);
    EXPECT_NEAR(gfx_label_get_scroll_offset(labels[2]), -(tw - 60) / 2, 1);
    EXPECT_TRUE(matches_golden("longmode_t500_back", back));
    advance(500); // Scroll turns back at its end; circular starts over
    EXPECT_EQ(gfx_label_get_scroll_offset(labels[2]), -(tw - 60));
    // The circular mode repeats the text after a gap of three spaces, so a turn is text plus gap.
    // The remainder is 0 after 1000 ms whether the offset reads as 0 or as a full turn.
    int32_t circle = tw + 3 * gfx_font_get_glyph_width(&gfx_font_tiny5_8, ' ');
    EXPECT_EQ(gfx_label_get_scroll_offset(labels[3]) % circle, 0); // a whole turn
    advance(500);
    EXPECT_NEAR(gfx_label_get_scroll_offset(labels[2]), -(tw - 60) / 2, 1);
    EXPECT_NEAR(gfx_label_get_scroll_offset(labels[3]), -circle / 2, 1);
    EXPECT_TRUE(matches_golden("longmode_t1500_back", back));
    gfx_obj_delete(col);
}

// ---- Images ----

std::vector<uint8_t> load_error_9x9() {
    // Palette: 0 transparent, 1 opaque magenta; a ring with both diagonals of the inner 7 x 7.
    std::vector<uint8_t> body = {0, 0, 0, 0, 0xFF, 0x00, 0xFF, 0xFF};
    // A row of nine 1-bit pixels takes two bytes, the leftmost pixel in the highest bit and the
    // last seven bits unused. Row 1 has x 0, 1, 7 and 8 set, which gives 0xC180, written as C1
    // then 80.
    for(int y = 0; y < 9; y++) {
        uint16_t bits = 0;
        for(int x = 0; x < 9; x++) {
            bool on = x == 0 || y == 0 || x == 8 || y == 8 ||
                (x >= 1 && x <= 7 && y >= 1 && y <= 7 && (x == y || x == 8 - y));
            if(on) bits |= uint16_t(0x8000 >> x);
        }
        body.push_back(uint8_t(bits >> 8));
        body.push_back(uint8_t(bits));
    }
    return make_bin(GFX_COLOR_FORMAT_I1, 9, 9, 2, body);
}

TEST_F(Render, ImagesEveryFormatOnBothDisplays) {
    auto& fs = files();
    fs["/i1.bin"] = load_error_9x9();
    std::vector<uint8_t> i4 = {};
    for(int i = 0; i < 16; i++) {
        i4.push_back(uint8_t(i * 16)); // B
        i4.push_back(uint8_t(255 - i * 16));
        i4.push_back(0x80);
        i4.push_back(0xFF);
    }
    // Two pixels share a byte, the left one in the high half. The pixel in column c of row y has
    // index y + c, so row 0 packs to 01 23 45 67.
    for(int y = 0; y < 8; y++)
        for(int x = 0; x < 4; x++) i4.push_back(uint8_t(((y + 2 * x) & 15) << 4 | ((y + 2 * x + 1) & 15)));
    fs["/i4.bin"] = make_bin(GFX_COLOR_FORMAT_I4, 8, 8, 0, i4);
    std::vector<uint8_t> a8, l8, rgb565, rgb888, argb;
    for(int y = 0; y < 8; y++) {
        for(int x = 0; x < 8; x++) {
            a8.push_back(uint8_t(x * 36));
            l8.push_back(uint8_t((x + y) * 18));
            // Red takes the top 5 bits, green the middle 6 and blue the low 5; the largest red and
            // green values, 28 and 56, fit their fields. The low byte is stored first.
            uint16_t v = uint16_t(((x * 4) << 11) | ((y * 8) << 5) | 0x10);
            rgb565.push_back(uint8_t(v));
            rgb565.push_back(uint8_t(v >> 8));
            rgb888.insert(rgb888.end(), {uint8_t(x * 32), uint8_t(y * 32), 0xFF});
            argb.insert(argb.end(), {0x00, 0xFF, 0xFF, uint8_t(y * 36)});
        }
    }
    fs["/a8.bin"] = make_bin(GFX_COLOR_FORMAT_A8, 8, 8, 0, a8);
    fs["/l8.bin"] = make_bin(GFX_COLOR_FORMAT_L8, 8, 8, 8, l8);
    fs["/rgb565.bin"] = make_bin(GFX_COLOR_FORMAT_RGB565, 8, 8, 16, rgb565);
    fs["/rgb888.bin"] = make_bin(GFX_COLOR_FORMAT_RGB888, 8, 8, 24, rgb888);
    fs["/argb.bin"] = make_bin(GFX_COLOR_FORMAT_ARGB8888, 8, 8, 32, argb);
    std::vector<uint8_t> rgba;
    for(int y = 0; y < 8; y++)
        for(int x = 0; x < 8; x++)
            rgba.insert(rgba.end(), {uint8_t(x * 32), 0x40, uint8_t(y * 32), uint8_t(x < 4 ? 255 : 128)});
    fs["/pic.png"] = make_png_rgba(8, 8, rgba);
    // C:/i4.bin has to find the file stored as /i4.bin, so the list also tests a path with a drive
    // prefix.
    const char* paths[] = {"/i1.bin",     "C:/i4.bin",   "/a8.bin",   "/l8.bin",
                           "/rgb565.bin", "/rgb888.bin", "/argb.bin", "/pic.png"};
    for(gfx_display_t* d : {front, back}) {
        gfx_obj_t* s = gfx_display_get_screen_active(d);
        box(s, 0, 0, 72, 4, 0x3060C0);
        int32_t x = 0;
        for(const char* p : paths) {
            gfx_obj_t* img = gfx_image_create(s);
            ASSERT_TRUE(gfx_image_set_src(img, p)) << p;
            gfx_obj_set_pos(img, x, 1);
            // The A8 data holds coverage and no colour, so the colour comes from the recolour
            // style, here full yellow.
            if(strcmp(p, "/a8.bin") == 0) {
                gfx_obj_set_style_image_recolor(img, gfx_color_hex(0xFFFF00), GFX_PART_MAIN);
                gfx_obj_set_style_image_recolor_opa(img, 255, GFX_PART_MAIN);
            }
            x += 9;
        }
    }
    // A 2x stretch of a live frame buffer (the mirror of the front on the back).
    static gfx_image_dsc_t mirror;
    // Describes the front frame buffer as an image: 72 x 16 pixels with 216 bytes per row (72 *
    // 3), 3456 bytes in total. The descriptor points at the live buffer and holds no pixels of its
    // own.
    mirror.header = {GFX_IMAGE_HEADER_MAGIC, GFX_COLOR_FORMAT_RGB888, 0, 72, 16, 216, 0};
    mirror.data = front_buf.data();
    mirror.data_size = 3456;
    gfx_obj_t* m = gfx_image_create(back_screen());
    ASSERT_TRUE(gfx_image_set_src(m, &mirror));
    gfx_obj_set_size(m, 144, 32);
    gfx_image_set_inner_align(m, GFX_IMAGE_ALIGN_STRETCH);
    gfx_obj_set_pos(m, 8, 40);
    // The front is drawn first because the mirror on the back shows what its buffer holds; the
    // other way round it could show an older frame.
    refresh(front);
    EXPECT_TRUE(matches_golden("images_front", front));
    EXPECT_TRUE(matches_golden("images_back", back));
    EXPECT_EQ(front_px(0, 1), 0xFF00FFu);                                  // the I1 ring
    EXPECT_EQ(front_px(2, 2), 0x3060C0u);                                  // colour 0 is transparent
    // Both positions lie in the same enlarged source pixel, (9, 1) of the front.
    EXPECT_EQ(back_px(8 + 2 * 9, 40 + 2), back_px(8 + 2 * 9 + 1, 40 + 3)); // 2x blocks, no smoothing
    // Missing files are refused and draw nothing; the cache keeps decoded files.
    gfx_obj_t* none = gfx_image_create(front_screen());
    EXPECT_FALSE(gfx_image_set_src(none, "/missing.bin"));
    EXPECT_FALSE(gfx_image_has_src(none));
    EXPECT_GE(gfx_image_cache_count(), 8u);
}

TEST_F(Render, CanvasBarAndQrCode) {
    // Canvas with queued rectangles and pixels.
    std::vector<uint8_t> buf(24 * 12 * 3, 0);
    gfx_obj_t* c = gfx_canvas_create(front_screen());
    gfx_canvas_set_buffer(c, buf.data(), 24, 12, GFX_COLOR_FORMAT_RGB888);
    gfx_canvas_fill_bg(c, gfx_color_hex(0x202020), 255);
    // Drawing on the layer only collects work until finish_layer changes the buffer. The two
    // checks below read the blue byte of pixel (3, 3) before and after. That pixel lies just
    // inside the 1 px border, so it turns from 0x20 to the fill's 0xFF; the yellow border would
    // give 0.
    gfx_layer_t layer;
    gfx_canvas_init_layer(c, &layer);
    gfx_draw_rect_dsc_t r;
    gfx_draw_rect_dsc_init(&r);
    r.bg_color = gfx_color_hex(0x0000FF);
    r.border_width = 1;
    r.border_color = gfx_color_hex(0xFFFF00);
    gfx_area_t a{2, 2, 13, 9};
    gfx_draw_rect(&layer, &r, &a);
    EXPECT_EQ(buf[(3 * 24 + 3) * 3], 0x20); // queued, not drawn yet
    gfx_canvas_finish_layer(c, &layer);
    EXPECT_EQ(buf[(3 * 24 + 3) * 3], 0xFF);
    gfx_canvas_set_px(c, 20, 5, gfx_color_hex(0xFF0000), 255);
    // Bar with the indicator inside its padding.
    gfx_obj_t* bar = gfx_bar_create(front_screen());
    gfx_obj_set_size(bar, 40, 8);
    gfx_obj_set_pos(bar, 28, 4);
    gfx_obj_set_style_bg_color(bar, gfx_color_hex(0x333333), GFX_PART_MAIN);
    gfx_obj_set_style_bg_opa(bar, 255, GFX_PART_MAIN);
    gfx_obj_set_style_pad_left(bar, 3, GFX_PART_MAIN);
    gfx_obj_set_style_pad_right(bar, 2, GFX_PART_MAIN);
    gfx_obj_set_style_pad_top(bar, 2, GFX_PART_MAIN);
    gfx_obj_set_style_pad_bottom(bar, 2, GFX_PART_MAIN);
    gfx_obj_set_style_bg_color(bar, gfx_color_hex(0x104224), GFX_PART_INDICATOR);
    gfx_obj_set_style_bg_grad_color(bar, gfx_color_hex(0x16A34A), GFX_PART_INDICATOR);
    gfx_obj_set_style_bg_grad_dir(bar, GFX_GRAD_DIR_HOR, GFX_PART_INDICATOR);
    gfx_obj_set_style_bg_opa(bar, 255, GFX_PART_INDICATOR);
    gfx_bar_set_range(bar, 0, 100);
    gfx_bar_set_value(bar, 50, false);
    EXPECT_TRUE(matches_golden("canvas_bar_front", front));
    EXPECT_EQ(front_px(28 + 3, 6), 0x104224u); // the indicator starts inside the padding
    // Padding leaves 40 - 3 - 2 = 35 px, and half of that is 17.5, so at a value of 50 the
    // indicator ends before offset 18 and the bar's own colour shows there.
    EXPECT_EQ(front_px(28 + 3 + 18, 6), 0x333333u);
    // QR code of the settings link on the back display, and of an empty text.
    const char* link = "https://example.invalid/link/ABCDEFGHIJKLMNOP";
    gfx_obj_t* qr = gfx_qrcode_create(back_screen());
    // 29 modules at 2 px take 58 px and leave 4 px on both sides of the 66; a scale of 3 would
    // need 87.
    gfx_qrcode_set_size(qr, 66);
    gfx_obj_set_pos(qr, 4, 7);
    ASSERT_TRUE(gfx_qrcode_update(qr, link, static_cast<uint32_t>(strlen(link))));
    EXPECT_EQ(gfx_qrcode_get_modules(qr), 29); // version 3 at level L
    gfx_obj_t* empty = gfx_qrcode_create(back_screen());
    gfx_qrcode_set_size(empty, 50);
    gfx_obj_set_pos(empty, 90, 15);
    // An empty text is accepted and leaves a code with no modules.
    EXPECT_TRUE(gfx_qrcode_update(empty, "", 0));
    EXPECT_EQ(gfx_qrcode_get_modules(empty), 0);
    EXPECT_TRUE(matches_golden("qr_back", back));
    // Scale 2 in 66 px: a 4-px light margin, then the finder pattern's dark corner.
    EXPECT_EQ(back_px(4 + 3, 7 + 3), 255);
    EXPECT_EQ(back_px(4 + 4, 7 + 4), 0);
    EXPECT_EQ(back_px(100, 30), 255); // the empty code is a blank light square
    // Every module is where the encoder put it.
    QRcode* code = QRcode_encodeData(int(strlen(link)), reinterpret_cast<const unsigned char*>(link), 0, QR_ECLEVEL_L);
    // The low bit of a data byte says whether the module is dark. Module (x, y) starts at display
    // pixel (8 + 2x, 11 + 2y), and that top left pixel is the one compared.
    for(int y = 0; y < code->width; y++)
        for(int x = 0; x < code->width; x++)
            ASSERT_EQ(back_px(4 + 4 + 2 * x, 7 + 4 + 2 * y), (code->data[y * code->width + x] & 1) ? 0 : 255);
    QRcode_free(code);
}

// Channels are stored already multiplied by alpha, so the result is the source plus what it lets
// through of the old value. In the second case 128 * 127 / 255 rounds to 64: blue and green become
// 64, red and alpha 128 + 64 = 192.
TEST_F(Render, PremultipliedCanvasBlendsPremultiplied) {
    struct Case {
        const char* name;
        uint8_t dst[4]; // B, G, R, A as stored
        uint32_t rgb;
        gfx_opa_t opa;
        uint8_t want[4];
    } cases[] = {
        {"over nothing", {0, 0, 0, 0}, 0xFF0000, 128, {0, 0, 128, 128}},
        {"over half white", {128, 128, 128, 128}, 0xFF0000, 128, {64, 64, 192, 192}},
        {"opaque over half white", {128, 128, 128, 128}, 0x00FF00, 255, {0, 255, 0, 255}},
        {"over opaque black", {0, 0, 0, 255}, 0xFFFFFF, 128, {128, 128, 128, 255}},
    };
    for(const Case& k : cases) {
        SCOPED_TRACE(k.name);
        uint8_t buf[4];
        memcpy(buf, k.dst, 4);
        gfx_obj_t* c = gfx_canvas_create(front_screen());
        gfx_canvas_set_buffer(c, buf, 1, 1, GFX_COLOR_FORMAT_ARGB8888_PREMULTIPLIED);
        gfx_canvas_set_px(c, 0, 0, gfx_color_hex(k.rgb), k.opa);
        EXPECT_EQ(std::vector<uint8_t>(buf, buf + 4), std::vector<uint8_t>(k.want, k.want + 4));
        // The canvas must go before buf, which ends with this round of the loop.
        gfx_obj_delete(c);
    }
}

// Adapts gfx_obj_set_x to the animation callback; var is the object given to gfx_anim_set_var.
void set_x(void* var, int32_t v) {
    gfx_obj_set_x(static_cast<gfx_obj_t*>(var), v);
}

TEST_F(Render, AnimationPathsAtChosenTimes) {
    struct Path {
        gfx_anim_path_cb_t cb;
        gfx_anim_bezier3_t b;
    };
    const Path paths[] = {{gfx_anim_path_linear, {}},
                          {gfx_anim_path_ease_in, {}},
                          {gfx_anim_path_ease_out, {}},
                          {gfx_anim_path_ease_in_out, {}},
                          {gfx_anim_path_bezier3, {512, 0, 512, 2560}}};
    for(int i = 0; i < 5; i++) {
        gfx_obj_t* o = box(front_screen(), 0, i * 3, 4, 2, 0xFFFFFF);
        gfx_anim_t a;
        gfx_anim_init(&a);
        gfx_anim_set_var(&a, o);
        gfx_anim_set_exec_cb(&a, set_x);
        gfx_anim_set_values(&a, 0, 48);
        gfx_anim_set_duration(&a, 500);
        gfx_anim_set_path_cb(&a, paths[i].cb);
        gfx_anim_set_bezier3_param(&a, paths[i].b.x1, paths[i].b.y1, paths[i].b.x2, paths[i].b.y2);
        gfx_anim_start(&a);
    }
    // Both pictures fall inside the 500 ms run. The linear box should be near 48 * 0.3 = 14 px
    // here and near 29 px after the second step, at 300 ms in total.
    advance(150);
    EXPECT_TRUE(matches_golden("paths_t150_front", front));
    advance(150);
    EXPECT_TRUE(matches_golden("paths_t300_front", front));
}

TEST_F(Render, ScrollbarAndFlexScene) {
    gfx_obj_t* list = gfx_obj_create(back_screen());
    gfx_obj_set_size(list, 100, 40);
    gfx_obj_set_pos(list, 4, 4);
    gfx_obj_set_flex_flow(list, GFX_FLEX_FLOW_COLUMN);
    gfx_obj_set_style_pad_row(list, 2, GFX_PART_MAIN);
    gfx_obj_set_style_bg_color(list, gfx_color_white(), GFX_PART_SCROLLBAR);
    gfx_obj_set_style_bg_opa(list, 255, GFX_PART_SCROLLBAR);
    gfx_obj_set_style_width(list, 3, GFX_PART_SCROLLBAR);
    for(int i = 0; i < 6; i++) {
        gfx_obj_t* row = gfx_obj_create(list);
        // Takes 90 of the list's 100 px, which keeps the 3 px scrollbar at the right edge clear of
        // the rows.
        gfx_obj_set_size(row, GFX_PCT(90), GFX_SIZE_CONTENT);
        gfx_obj_set_flex_flow(row, GFX_FLEX_FLOW_ROW);
        gfx_obj_set_flex_align(row, GFX_FLEX_ALIGN_SPACE_BETWEEN, GFX_FLEX_ALIGN_CENTER, GFX_FLEX_ALIGN_CENTER);
        gfx_obj_set_style_radius(row, 4, GFX_PART_MAIN);
        // These apply while the row has the focused state. The labels set no text colour of their
        // own, so they take grey or black from the row by inheritance.
        gfx_obj_set_style_bg_color(row, gfx_color_white(), GFX_STATE_FOCUSED);
        gfx_obj_set_style_bg_opa(row, 255, GFX_STATE_FOCUSED);
        gfx_obj_set_style_text_color(row, gfx_color_hex(0xAAAAAA), GFX_PART_MAIN);
        gfx_obj_set_style_text_color(row, gfx_color_black(), GFX_STATE_FOCUSED);
        gfx_obj_set_style_pad_left(row, 3, GFX_PART_MAIN);
        gfx_obj_set_style_pad_right(row, 3, GFX_PART_MAIN);
        // Refilled for each row, so the labels need their own copy of the text; gfx_label_set_text
        // makes one.
        char text[16];
        snprintf(text, sizeof(text), "Row %d", i);
        gfx_obj_t* l = gfx_label_create(row);
        gfx_label_set_text(l, text);
        gfx_obj_t* v = gfx_label_create(row);
        gfx_label_set_text(v, i % 2 ? "On" : "Off");
        if(i == 2) gfx_obj_add_state(row, GFX_STATE_FOCUSED);
    }
    // The last argument turns animation off, so the offset of 12 is in place before the picture is
    // taken.
    gfx_obj_scroll_to_y(list, 12, false);
    EXPECT_TRUE(matches_golden("list_back", back));
    EXPECT_EQ(back_px(4 + 99, 4 + 10), 255); // the scrollbar on the right edge
}

} // namespace

namespace {

TEST_F(Render, FailingComparisonWritesTheActualImage) {
    // When references are being updated, the comparison would store this black frame as
    // blend_front, so the test steps aside.
    if(test_support::updating_golden()) GTEST_SKIP() << "would overwrite a reference";
    // A black frame against the blend-mode reference.
    EXPECT_FALSE(matches_golden("blend_front", front));
    // A failed comparison leaves the frame it got under this name beside the reference. The test
    // checks that the file exists and then removes it, so it leaves nothing behind.
    std::string actual = std::string(GFX_GOLDEN_DIR) + "/blend_front.actual.png";
    FILE* f = fopen(actual.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    fclose(f);
    remove(actual.c_str());
}

} // namespace
