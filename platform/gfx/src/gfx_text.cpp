// Fonts, UTF-8, inline colour codes, line breaking and text drawing.
#include "gfx_internal.h"

using namespace gfx;

namespace {

// Binary search, so the font's ranges must be sorted by range_start and must not overlap. lo and
// hi bound a half-open interval; a font with no ranges gives null at once.
const gfx_font_glyph_t* find_glyph(const gfx_font_t* font, uint32_t letter) {
    uint32_t lo = 0, hi = font->range_count;
    while(lo < hi) {
        uint32_t mid = (lo + hi) / 2;
        const gfx_font_range_t& r = font->ranges[mid];
        if(letter < r.range_start) {
            hi = mid;
        } else if(letter >= r.range_start + r.range_length) {
            lo = mid + 1;
        } else {
            // With range_start 0x20 and glyph_id_start 1, letter 0x41 gives index 1 + 33 = 34.
            return &font->glyphs[r.glyph_id_start + (letter - r.range_start)];
        }
    }
    return nullptr;
}

int hex_value(char c) {
    if(c >= '0' && c <= '9') return c - '0';
    if(c >= 'a' && c <= 'f') return c - 'a' + 10;
    if(c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// None also covers a '#' that begins no valid command; callers then treat it as an ordinary
// letter.
enum class Cmd { None, Literal, Start, End };

// An inline colour command at text[i]: "##" a literal '#', "#RRGGBB " a start, '#' in a run its end.
Cmd recolor_cmd(const char* text, uint32_t i, uint32_t end, bool active, gfx_color_t* color, uint32_t* skip) {
    if(text[i] != '#') return Cmd::None;
    // Tested before the end of a run, so "##" inside a coloured run gives a '#' and leaves the run
    // open.
    if(i + 1 < end && text[i + 1] == '#') {
        *skip = 2;
        return Cmd::Literal;
    }
    if(active) {
        *skip = 1;
        return Cmd::End;
    }
    // The whole command must lie before end, including the space at offset 7, which is swallowed
    // with it.
    if(i + 7 < end && text[i + 7] == ' ') {
        uint32_t rgb = 0;
        for(uint32_t k = 1; k <= 6; k++) {
            int v = hex_value(text[i + k]);
            // One bad digit makes the '#' plain text. color and skip are not written in that case.
            if(v < 0) return Cmd::None;
            rgb = (rgb << 4) | static_cast<uint32_t>(v);
        }
        *color = gfx_color_hex(rgb);
        *skip = 8;
        return Cmd::Start;
    }
    return Cmd::None;
}

// A letter found neither in the font nor in its fallbacks has width 0.
int32_t letter_width(const gfx_font_t* font, uint32_t letter) {
    const gfx_font_glyph_t* g = gfx_font_get_glyph(font, letter, nullptr);
    return g ? g->adv_w : 0;
}

} // namespace

namespace gfx {

// Finds one line and returns the byte offset where the next begins. content is the number of bytes
// to draw, without the newline or space at the break, and width leaves out the letter space after
// the last letter. A negative max_width breaks only at newlines.
uint32_t text_next_line(const char* text, const gfx_font_t* font, int32_t letter_space, int32_t max_width, bool recolor,
                        uint32_t* content, int32_t* width) {
    uint32_t end = static_cast<uint32_t>(strlen(text));
    uint32_t i = 0;
    int32_t w = 0;           // width so far, letter space after each letter
    uint32_t last_space = 0; // byte index of the last space that may break
    int32_t width_at_space = 0;
    bool have_space = false, active = false;
    uint32_t letters = 0;
    while(i < end) {
        // For "ab\n" content is 2 and the result 3, so the newline is consumed but not drawn.
        if(text[i] == '\n') {
            *content = i;
            *width = letters ? w - letter_space : 0;
            return i + 1;
        }
        uint32_t skip;
        gfx_color_t c;
        Cmd cmd = recolor ? recolor_cmd(text, i, end, active, &c, &skip) : Cmd::None;
        // Commands add neither width nor letters, so they cannot cause a break.
        if(cmd == Cmd::Start || cmd == Cmd::End) {
            active = cmd == Cmd::Start;
            i += skip;
            continue;
        }
        uint32_t start = i;
        uint32_t letter;
        if(cmd == Cmd::Literal) {
            letter = '#';
            i += 2;
        } else {
            letter = gfx_text_utf8_next(text, &i);
        }
        int32_t lw = letter_width(font, letter);
        // Requiring one letter already on the line guarantees progress: a glyph wider than
        // max_width still gets a line. With 8 pixel letters, spacing 2 and a limit of 28, w is 20
        // after two letters, the third just fits (28), and the fourth (38) breaks.
        if(max_width >= 0 && letters > 0 && w + lw > max_width) {
            if(letter == ' ') { // break here, eating the space
                *content = start;
                *width = w - letter_space;
                return i;
            }
            // Goes back to the last space: breaking inside "world" of "hello world" gives content
            // 5 and a next line starting at 6.
            if(have_space) {
                *content = last_space;
                *width = width_at_space;
                return last_space + 1;
            }
            *content = start;
            *width = w - letter_space;
            // No space to go back to, so the word is split before this letter.
            return start;
        }
        // Recorded before the space's own width is added, so a break here reports the width of the
        // text in front of it.
        if(letter == ' ') {
            have_space = true;
            last_space = start;
            width_at_space = letters ? w - letter_space : 0;
        }
        w += lw + letter_space;
        letters++;
    }
    *content = end;
    *width = letters ? w - letter_space : 0;
    return end;
}

void draw_text_span(gfx_layer_t* layer, const gfx_draw_label_dsc_t* dsc, int32_t x, int32_t y, const char* text,
                    uint32_t length, gfx_color_t* recolor_color, bool* recolor_active) {
    gfx_opa_t opa = static_cast<gfx_opa_t>(mul8(dsc->opa, layer->opa));
    if(opa == 0) return;
    // Skips a line wholly above or below the clip before any glyph lookup.
    if(y > layer->clip.y2 || y + dsc->font->line_height < layer->clip.y1) return;
    uint32_t i = 0;
    while(i < length) {
        if(x > layer->clip.x2) return;
        uint32_t skip;
        gfx_color_t c;
        Cmd cmd = dsc->recolor ? recolor_cmd(text, i, length, *recolor_active, &c, &skip) : Cmd::None;
        if(cmd == Cmd::Start) {
            *recolor_active = true;
            *recolor_color = c;
            i += skip;
            continue;
        }
        if(cmd == Cmd::End) {
            *recolor_active = false;
            i += skip;
            continue;
        }
        uint32_t letter;
        if(cmd == Cmd::Literal) {
            letter = '#';
            i += 2;
        } else {
            letter = gfx_text_utf8_next(text, &i);
        }
        // The glyph may come from a fallback font, so draw_glyph gets the owner as well as the
        // requested font.
        const gfx_font_t* owner = dsc->font;
        const gfx_font_glyph_t* g = gfx_font_get_glyph(dsc->font, letter, &owner);
        if(!g) continue;
        // A glyph ending left of the clip is not drawn but still moves x, which keeps the later
        // ones in place.
        if(x + g->adv_w >= layer->clip.x1)
            draw_glyph(layer, dsc->font, g, x, y, *recolor_active ? *recolor_color : dsc->color, opa, owner);
        x += g->adv_w + dsc->letter_space;
    }
}

} // namespace gfx

extern "C" {

// Decodes one code point and moves *i past it. The text must end in a zero byte: as zero is no
// continuation byte, a cut-off sequence stops there and is not read beyond.
uint32_t gfx_text_utf8_next(const char* txt, uint32_t* i) {
    const auto* s = reinterpret_cast<const uint8_t*>(txt);
    uint32_t c = s[*i];
    // The number of continuation bytes to follow. Bytes from 0xF8 up fall into the 0xE0 case,
    // which is why the next test rejects them separately.
    uint32_t need = c >= 0xF0 && c < 0xF8 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
    if(c < 0x80 || need == 0 || c >= 0xF8) {
        (*i)++;
        return c;
    }
    // The shifted mask strips the length bits of the lead byte. For E2 82 AC need is 2 and the
    // mask 0x0F, so v goes 0x2, 0x82, 0x20AC.
    uint32_t v = c & (0x3F >> need);
    for(uint32_t k = 1; k <= need; k++) {
        uint8_t b = s[*i + k];
        if((b & 0xC0) != 0x80) { // broken sequence: take the lead byte as itself
            (*i)++;
            return c;
        }
        v = (v << 6) | (b & 0x3F);
    }
    *i += need + 1;
    return v;
}

// The first font in the fallback chain with the letter wins. owner may be null, and is left as it
// was when nothing is found. The chain must end in null.
const gfx_font_glyph_t* gfx_font_get_glyph(const gfx_font_t* font, uint32_t letter, const gfx_font_t** owner) {
    for(const gfx_font_t* f = font; f; f = f->fallback) {
        const gfx_font_glyph_t* g = find_glyph(f, letter);
        if(g) {
            if(owner) *owner = f;
            return g;
        }
    }
    return nullptr;
}

// Looks at this font only; gfx_font_get_glyph may still find the letter in a fallback.
bool gfx_font_has_glyph(const gfx_font_t* font, uint32_t letter) {
    return find_glyph(font, letter) != nullptr;
}
int32_t gfx_font_get_line_height(const gfx_font_t* font) {
    return font->line_height;
}
int32_t gfx_font_get_glyph_width(const gfx_font_t* font, uint32_t letter) {
    return letter_width(font, letter);
}

// Measures one line and does no breaking: a newline counts like another letter. length is in
// bytes, and a zero byte ends the text earlier.
int32_t gfx_text_get_width(const char* txt, uint32_t length, const gfx_font_t* font, int32_t letter_space,
                           bool recolor) {
    int32_t w = 0;
    uint32_t letters = 0, i = 0;
    bool active = false;
    while(i < length && txt[i]) {
        uint32_t skip;
        gfx_color_t c;
        Cmd cmd = recolor ? recolor_cmd(txt, i, length, active, &c, &skip) : Cmd::None;
        if(cmd == Cmd::Start || cmd == Cmd::End) {
            active = cmd == Cmd::Start;
            i += skip;
            continue;
        }
        uint32_t letter;
        if(cmd == Cmd::Literal) {
            letter = '#';
            i += 2;
        } else {
            letter = gfx_text_utf8_next(txt, &i);
        }
        w += letter_width(font, letter) + letter_space;
        letters++;
    }
    return letters ? w - letter_space : 0;
}

void gfx_draw_label(gfx_layer_t* layer, const gfx_draw_label_dsc_t* dsc, const gfx_area_t* area, const char* text) {
    gfx_area_t clip = layer->clip;
    // The intersection is written into the layer's clip, so the old clip has to be put back on
    // this exit as well as at the end.
    if(!gfx_area_intersect(&layer->clip, &clip, area)) {
        layer->clip = clip;
        return;
    }
    int32_t y = area->y1 + dsc->ofs_y;
    int32_t aw = gfx_area_get_width(area);
    gfx_color_t rc = dsc->color;
    bool active = false;
    const char* p = text;
    while(true) {
        uint32_t content;
        int32_t w;
        // The -1 turns wrapping off: text is split only at the newlines it already holds.
        uint32_t used = text_next_line(p, dsc->font, dsc->letter_space, -1, dsc->recolor, &content, &w);
        int32_t x = area->x1 + dsc->ofs_x;
        // With an area 100 wide and a line of 60, centring adds 20 and right alignment 40.
        if(dsc->align == GFX_TEXT_ALIGN_CENTER)
            x += (aw - w) / 2;
        else if(dsc->align == GFX_TEXT_ALIGN_RIGHT)
            x += aw - w;
        draw_text_span(layer, dsc, x, y, p, content, &rc, &active);
        // After "a\n" the newline test forces one more pass with an empty line, where used is 0
        // and the loop ends. Checking used first also avoids reading p[-1].
        if(!p[used] && (used == 0 || p[used - 1] != '\n')) break;
        p += used;
        y += dsc->font->line_height + dsc->line_space;
        if(y > layer->clip.y2) break;
    }
    layer->clip = clip;
}

} // extern "C"
