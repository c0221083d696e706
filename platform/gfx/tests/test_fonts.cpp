// Every font has the metrics and the characters the firmware relies on.
#include "support.h"

#include <vector>

namespace {

// Both ends are included, so range('-', ':') holds 14 characters. A start above the end gives an
// empty list; an end of 0xFFFFFFFF would never finish, since c wraps to 0.
std::vector<uint32_t> range(uint32_t a, uint32_t b) {
    std::vector<uint32_t> v;
    for(uint32_t c = a; c <= b; c++) v.push_back(c);
    return v;
}

// Takes the left side by value, so a chain of additions extends a temporary and leaves shared
// lists such as ascii unchanged.
std::vector<uint32_t> operator+(std::vector<uint32_t> a, const std::vector<uint32_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Must stay above bf: these globals are built from top to bottom, and bf copies this list while it
// is being built.
const std::vector<uint32_t> ascii = range(0x20, 0x7E);
const std::vector<uint32_t> arrows = {0x25B6, 0x25B9, 0x25C3};
const std::vector<uint32_t> bf = ascii +
    std::vector<uint32_t>{0xA1, 0xA3, 0xA5, 0xAB, 0xB0, 0xB1, 0xB2, 0xB3, 0xB9, 0xBB, 0xD7, 0xF7} +
    range(0x410, 0x44F) + std::vector<uint32_t>{0x2013, 0x2014, 0x2018, 0x2019, 0x201A, 0x201C, 0x201D, 0x201E, 0x2022,
                                                0x2026, 0x2070, 0x2074, 0x2075, 0x2076, 0x2077, 0x2078, 0x2079, 0x20AC,
                                                0x20BD, 0x2190, 0x2191, 0x2192, 0x2193, 0x221E, 0x2248};

// One font with its expected figures. The base line is signed, as two of the fonts have a negative
// one.
struct Row {
    const char* name;
    const gfx_font_t* font;
    int line_height;
    int base_line;
    std::vector<uint32_t> chars;
};

TEST(Fonts, MetricsAndCoverage) {
    const Row rows[] = {
        {"ark_numerals_condensed_10", &gfx_font_ark_numerals_condensed_10, 7, 0, range('-', ':')},
        {"ark_numerals_regular_10", &gfx_font_ark_numerals_regular_10, 7, 0,
         range('0', ':') + std::vector<uint32_t>{'h', 'm'}},
        {"ark_numerals_small_10", &gfx_font_ark_numerals_small_10, 5, -2, range('0', ':')},
        {"ark_regular_10", &gfx_font_ark_regular_10, 10, 2, ascii + arrows},
        {"ark_regular_12", &gfx_font_ark_regular_12, 12, 2, ascii + arrows},
        {"ark_regular_20", &gfx_font_ark_regular_20, 20, 4, ascii + arrows},
        {"bf_4x5", &gfx_font_bf_4x5, 8, 1, bf},
        {"bf_5x7_condensed_numerals", &gfx_font_bf_5x7_condensed_numerals, 11, 2, bf},
        {"bf_5x7", &gfx_font_bf_5x7, 11, 2, bf},
        {"bf_7x10", &gfx_font_bf_7x10, 14, 2, bf},
        {"cubic_12", &gfx_font_cubic_12, 13, 4, ascii + std::vector<uint32_t>{0x221E}},
        {"somybmp_7", &gfx_font_somybmp_7, 5, -1, range('/', '9')},
        {"tiny_6", &gfx_font_tiny_6, 5, 1, range(0x20, 0x7F)},
        {"tiny5_8", &gfx_font_tiny5_8, 7, 1, ascii + std::vector<uint32_t>{0x221E} + arrows},
        {"tazu_bold_7px", &gfx_font_tazu_bold_7px, 10, 2,
         range(0x20, 0x5F) + range('a', '~') + std::vector<uint32_t>{0x221E}},
    };
    for(const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(gfx_font_get_line_height(r.font), r.line_height);
        EXPECT_EQ(r.font->base_line, r.base_line);
        for(uint32_t c : r.chars) {
            EXPECT_TRUE(gfx_font_has_glyph(r.font, c)) << std::hex << "U+" << c;
            // Space and 0x7F count as covered without any pixels; tiny_6 lists both.
            if(c != ' ' && c != 0x7F && c != 0xA0) {
                const gfx_font_glyph_t* g = gfx_font_get_glyph(r.font, c, nullptr);
                // Stops the test here, because the next line reads through g.
                ASSERT_NE(g, nullptr);
                EXPECT_GT(g->box_w * g->box_h, 0) << std::hex << "U+" << c << " has no pixels";
            }
        }
    }
    // The 13-entry table in the firmware's order.
    EXPECT_EQ(gfx_font_gui_table[0], &gfx_font_ark_numerals_condensed_10);
    // The first, the last and two middle entries are sampled, enough to notice an inserted or
    // removed font that shifts the rest.
    EXPECT_EQ(gfx_font_gui_table[4], &gfx_font_ark_regular_20);
    EXPECT_EQ(gfx_font_gui_table[9], &gfx_font_cubic_12);
    EXPECT_EQ(gfx_font_gui_table[12], &gfx_font_tiny5_8);
    // Cubic 12 falls back to tiny5_8 for what it lacks.
    const gfx_font_t* owner = nullptr;
    // 0x25B6 is not among the characters listed for Cubic 12 above, and owner reports which font
    // really supplied the glyph.
    EXPECT_NE(gfx_font_get_glyph(&gfx_font_cubic_12, 0x25B6, &owner), nullptr);
    EXPECT_EQ(owner, &gfx_font_tiny5_8);
    // A font must also deny what it lacks: of the letters, this one is only expected to have 'h'
    // and 'm'.
    EXPECT_FALSE(gfx_font_has_glyph(&gfx_font_ark_numerals_regular_10, 'a'));
}

TEST(Fonts, Utf8AndWidths) {
    // Sequences of one, two, three and four bytes, then a stray 0xFF. The index moves through 1,
    // 3, 6, 10 and 11, and D0 96 decodes as 0x10 * 64 + 0x16 = 0x416.
    const char* s = "a\xD0\x96\xE2\x88\x9E\xF0\x9F\x98\x80\xFF";
    uint32_t i = 0;
    EXPECT_EQ(gfx_text_utf8_next(s, &i), 'a');
    EXPECT_EQ(gfx_text_utf8_next(s, &i), 0x416u);
    EXPECT_EQ(gfx_text_utf8_next(s, &i), 0x221Eu);
    EXPECT_EQ(gfx_text_utf8_next(s, &i), 0x1F600u);
    EXPECT_EQ(gfx_text_utf8_next(s, &i), 0xFFu); // a bad byte reads as itself
    // The bad byte advances the index by exactly one, so decoding neither sticks on it nor runs
    // past the terminator.
    EXPECT_EQ(i, strlen(s));
    const gfx_font_t* f = &gfx_font_tiny5_8;
    int32_t w_ab = gfx_text_get_width("ab", 2, f, 1, false);
    // The spacing of 1 goes between the two glyphs and is not added after the last.
    EXPECT_EQ(w_ab, gfx_font_get_glyph_width(f, 'a') + 1 + gfx_font_get_glyph_width(f, 'b'));
    // Inline colour codes take no width; "##" is one '#'.
    EXPECT_EQ(gfx_text_get_width("#FF0000 ab#", 11, f, 1, true), w_ab);
    // With spacing 0 the result is a single glyph's width, so a second '#' counted by mistake
    // would show.
    EXPECT_EQ(gfx_text_get_width("##", 2, f, 0, true), gfx_font_get_glyph_width(f, '#'));
}

} // namespace
