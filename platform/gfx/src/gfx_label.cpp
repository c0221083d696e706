// Label: text in one of five long modes, UTF-8, inline colour codes.
#include "gfx_internal.h"

using namespace gfx;

namespace {

// Implements the label widget: one UTF-8 string that is measured, drawn and, when too wide,
// scrolled. Setters store new state and end in text_changed, which asks for a redraw and a new
// layout and re-evaluates the scroll animation. The layout then requests the text's size, and the
// renderer its drawing, through label_event. Measuring and drawing both break lines with
// text_next_line, so they must pass it the same width and flags to agree. The object must stay the
// first member, because as_label casts its pointer directly.
struct Label {
    gfx_obj_t obj;
    char* text;
    // True when the caller owns the bytes; the label frees text only while this is false.
    bool text_static;
    uint8_t long_mode;
    bool recolor;
    // Horizontal shift in pixels, running from 0 down to -anim_distance, so never positive.
    int32_t offset;
    // What the running scroll was made for, so a relayout does not restart it.
    uint8_t anim_mode;
    // Zero means that nothing scrolls; draw_text also uses it as the distance to the second copy
    // in circular mode.
    int32_t anim_distance;
    uint32_t anim_duration;
};

Label* as_label(const gfx_obj_t* obj) {
    return reinterpret_cast<Label*>(const_cast<gfx_obj_t*>(obj));
}

const char* text_of(const Label* l) {
    return l->text ? l->text : "";
}

struct TextStyle {
    const gfx_font_t* font;
    int32_t letter_space;
    int32_t line_space;
};

TextStyle text_style(const gfx_obj_t* obj) {
    const gfx_font_t* f = gfx_obj_get_style_font(obj, GFX_PART_MAIN);
    return {f ? f : GFX_FONT_DEFAULT, gfx_obj_get_style_text_letter_space(obj, GFX_PART_MAIN),
            gfx_obj_get_style_text_line_space(obj, GFX_PART_MAIN)};
}

// Dots mode wraps like wrap mode; it differs only in draw_text, which cuts the last line that
// fits.
bool wraps(const Label* l) {
    return l->long_mode == GFX_LABEL_LONG_WRAP || l->long_mode == GFX_LABEL_LONG_DOTS;
}

// Size of the text laid out in `max_width` (< 0: no wrapping).
void measure(const Label* l, const TextStyle& ts, int32_t max_width, int32_t* w, int32_t* h, uint32_t* lines_out) {
    const char* p = text_of(l);
    int32_t widest = 0;
    // Empty text still counts as one line. Line space lies only between lines: three lines of
    // height 20 with space 4 give 3 * 20 + 2 * 4 = 68.
    uint32_t lines = 0;
    while(true) {
        uint32_t content;
        int32_t lw;
        uint32_t used = text_next_line(p, ts.font, ts.letter_space, max_width, l->recolor, &content, &lw);
        lines++;
        if(lw > widest) widest = lw;
        // A final newline opens one more, empty line: for "a\n" used is 2 and p[1] is the break,
        // so the loop runs again and counts two.
        if(!p[used] && (used == 0 || p[used - 1] != '\n')) break;
        if(used == 0) break;
        p += used;
    }
    *w = widest;
    *h = static_cast<int32_t>(lines) * ts.font->line_height + static_cast<int32_t>(lines - 1) * ts.line_space;
    if(lines_out) *lines_out = lines;
}

void offset_exec(void* var, int32_t v) {
    auto* l = static_cast<Label*>(var);
    if(l->offset == v) return;
    l->offset = v;
    gfx_obj_invalidate(&l->obj);
}

// Runs on every size, style or text change, so it works out the wanted scroll first and touches
// the animation only if that differs from the running one.
void refresh_scroll(Label* l) {
    gfx_obj_t* obj = &l->obj;
    bool scroll = l->long_mode == GFX_LABEL_LONG_SCROLL || l->long_mode == GFX_LABEL_LONG_SCROLL_CIRCULAR;
    int32_t distance = 0;
    TextStyle ts = text_style(obj);
    int32_t cw = gfx_obj_get_content_width(obj);
    if(scroll && gfx_area_get_width(&obj->coords) > 0) {
        int32_t tw, th;
        measure(l, ts, -1, &tw, &th, nullptr);
        if(tw > cw) {
            // Back-and-forth scrolling covers just the overhang: text 150 wide in 100 moves by 50.
            // Circular scrolling moves by the whole text plus a gap, which brings the second copy
            // to where the first began.
            distance = l->long_mode == GFX_LABEL_LONG_SCROLL
                ? tw - cw
                : tw + GFX_LABEL_CIRCULAR_GAP_SPACES * (gfx_font_get_glyph_width(ts.font, ' ') + ts.letter_space);
        }
    }
    uint32_t duration = static_cast<uint32_t>(gfx_obj_get_style_anim_duration(obj, GFX_PART_MAIN));
    if(duration == 0) duration = static_cast<uint32_t>(distance) * 40; // 25 px/s when no time is set
    if(distance == l->anim_distance && l->long_mode == l->anim_mode && duration == l->anim_duration) return;
    l->anim_distance = distance;
    l->anim_mode = l->long_mode;
    l->anim_duration = duration;
    // The old animation has to go before the offset is reset, or it would go on writing its own
    // values.
    gfx_anim_delete(l, offset_exec);
    offset_exec(l, 0);
    if(distance == 0) return;
    gfx_anim_t a;
    gfx_anim_init(&a);
    gfx_anim_set_var(&a, l);
    gfx_anim_set_exec_cb(&a, offset_exec);
    gfx_anim_set_values(&a, 0, -distance);
    gfx_anim_set_duration(&a, duration);
    gfx_anim_set_repeat_count(&a, GFX_ANIM_REPEAT_INFINITE);
    if(l->long_mode == GFX_LABEL_LONG_SCROLL) gfx_anim_set_reverse_duration(&a, duration); // back and forth
    gfx_anim_start(&a);
}

void draw_text(Label* l, gfx_layer_t* layer) {
    gfx_obj_t* obj = &l->obj;
    gfx_area_t ca;
    gfx_obj_get_content_coords(obj, &ca);
    // The clip is narrowed to the content area while drawing and put back on both ways out, since
    // the caller goes on using the layer.
    gfx_area_t saved = layer->clip;
    if(!gfx_area_intersect(&layer->clip, &saved, &ca)) {
        layer->clip = saved;
        return;
    }
    TextStyle ts = text_style(obj);
    gfx_draw_label_dsc_t dsc;
    gfx_draw_label_dsc_init(&dsc);
    dsc.font = ts.font;
    dsc.letter_space = ts.letter_space;
    dsc.color = gfx_obj_get_style_text_color(obj, GFX_PART_MAIN);
    dsc.opa = static_cast<gfx_opa_t>(gfx_obj_get_style_text_opa(obj, GFX_PART_MAIN));
    dsc.recolor = l->recolor;
    int32_t align = gfx_obj_get_style_text_align(obj, GFX_PART_MAIN);
    int32_t cw = gfx_area_get_width(&ca), ch = gfx_area_get_height(&ca);
    int32_t max_w = wraps(l) ? cw : -1;
    int32_t step = ts.font->line_height + ts.line_space;
    // The last line needs no space below it, so one line space is added before dividing: height 68
    // with lines of 20 and space 4 gives 72 / 24 = 3. At least one line is drawn.
    uint32_t max_lines = l->long_mode == GFX_LABEL_LONG_DOTS
        ? static_cast<uint32_t>(ch + ts.line_space > step ? (ch + ts.line_space) / step : 1)
        : 0xFFFFFFFFU;
    gfx_color_t rc = dsc.color;
    bool active = false;
    const char* p = text_of(l);
    int32_t y = ca.y1;
    bool scrolling = l->anim_distance != 0;
    for(uint32_t line = 0;; line++) {
        uint32_t content;
        int32_t w;
        uint32_t used = text_next_line(p, ts.font, ts.letter_space, max_w, l->recolor, &content, &w);
        bool last = !p[used] && (used == 0 || p[used - 1] != '\n');
        int32_t x = ca.x1;
        // Scrolling offsets count from the left edge, so alignment applies only to text that
        // stands still.
        if(!scrolling) {
            if(align == GFX_TEXT_ALIGN_CENTER)
                x += (cw - w) / 2;
            else if(align == GFX_TEXT_ALIGN_RIGHT)
                x += cw - w;
        }
        if(line + 1 == max_lines && !last) {
            // The last line that fits ends in dots.
            int32_t dots = gfx_text_get_width("...", 3, ts.font, ts.letter_space, false) + ts.letter_space;
            // Shortens the line until it fits with the dots; if the dots alone are too wide, cut
            // reaches 0 and they are drawn anyway.
            uint32_t cut = content;
            while(cut > 0 && gfx_text_get_width(p, cut, ts.font, ts.letter_space, l->recolor) + dots > cw) {
                // Steps back over UTF-8 continuation bytes (10xxxxxx), so a character is dropped
                // whole.
                do {
                    cut--;
                } while(cut > 0 && (static_cast<uint8_t>(p[cut]) & 0xC0) == 0x80);
            }
            draw_text_span(layer, &dsc, x, y, p, cut, &rc, &active);
            int32_t dx =
                x + gfx_text_get_width(p, cut, ts.font, ts.letter_space, l->recolor) + (cut ? ts.letter_space : 0);
            draw_text_span(layer, &dsc, dx, y, "...", 3, &rc, &active);
            break;
        }
        if(scrolling) {
            draw_text_span(layer, &dsc, x + l->offset, y, p, content, &rc, &active);
            if(l->long_mode == GFX_LABEL_LONG_SCROLL_CIRCULAR) {
                bool a2 = false;
                draw_text_span(layer, &dsc, x + l->offset + l->anim_distance, y, p, content, &rc, &a2);
            }
        } else {
            draw_text_span(layer, &dsc, x, y, p, content, &rc, &active);
        }
        if(last || used == 0) break;
        p += used;
        y += step;
        // Lines only move down from here, so the rest lies below the visible area.
        if(y > layer->clip.y2) break;
    }
    layer->clip = saved;
}

void label_event(const gfx_obj_class_t* c, gfx_event_t* e) {
    gfx_obj_event_base(c, e);
    Label* l = as_label(e->current_target);
    switch(e->code) {
    case GFX_EVENT_GET_SELF_SIZE: {
        auto* p = static_cast<gfx_point_t*>(e->param);
        TextStyle ts = text_style(&l->obj);
        int32_t w, h;
        // On entry x holds the available width, or -1 when free; modes that do not wrap report
        // their natural width regardless.
        measure(l, ts, wraps(l) && p->x >= 0 ? p->x : -1, &w, &h, nullptr);
        p->x = w;
        p->y = h;
        break;
    }
    case GFX_EVENT_DRAW_MAIN: draw_text(l, static_cast<gfx_layer_t*>(e->param)); break;
    case GFX_EVENT_SIZE_CHANGED:
    case GFX_EVENT_STYLE_CHANGED: refresh_scroll(l); break;
    default: break;
    }
}

void label_constructor(const gfx_obj_class_t*, gfx_obj_t* obj) {
    Label* l = as_label(obj);
    l->long_mode = GFX_LABEL_LONG_WRAP;
    l->anim_mode = GFX_LABEL_LONG_WRAP;
    obj->flags &= ~GFX_OBJ_FLAG_SCROLLABLE;
}

void label_destructor(const gfx_obj_class_t*, gfx_obj_t* obj) {
    Label* l = as_label(obj);
    if(!l->text_static) free(l->text);
    l->text = nullptr;
}

// Calls refresh_scroll directly because a change that leaves the size as it was sends no size
// event.
void text_changed(Label* l) {
    gfx_obj_invalidate(&l->obj);
    gfx_obj_mark_layout_as_dirty(&l->obj);
    refresh_scroll(l);
}

} // namespace

const gfx_obj_class_t gfx_label_class = {
    &gfx_obj_class,   "label", label_constructor, label_destructor, label_event, sizeof(Label), GFX_SIZE_CONTENT,
    GFX_SIZE_CONTENT, false,
};

extern "C" {

gfx_obj_t* gfx_label_create(gfx_obj_t* parent) {
    gfx_obj_t* obj = gfx_obj_class_create_obj(&gfx_label_class, parent);
    gfx_obj_class_init_obj(obj);
    return obj;
}

void gfx_label_set_text(gfx_obj_t* obj, const char* text) {
    Label* l = as_label(obj);
    if(!text) text = "";
    if(text != l->text) {
        // Copied before the old text is freed, since the new text may point into it.
        char* copy = strdup_heap(text);
        if(!l->text_static) free(l->text);
        l->text = copy;
        l->text_static = false;
    }
    text_changed(l);
}

void gfx_label_set_text_static(gfx_obj_t* obj, const char* text) {
    Label* l = as_label(obj);
    if(!l->text_static && l->text && text) {
        // The label's own copy (or a tail of it) lives only as long as the label keeps it.
        auto at = reinterpret_cast<uintptr_t>(text), own = reinterpret_cast<uintptr_t>(l->text);
        // The range includes the terminator. With own text "hello", a pointer to "llo" is copied
        // instead of being kept past the free.
        if(at >= own && at <= own + strlen(l->text)) {
            gfx_label_set_text(obj, text);
            return;
        }
    }
    // From here the caller must keep the bytes alive until the text is replaced; null is allowed
    // and reads as empty.
    if(!l->text_static) free(l->text);
    l->text = const_cast<char*>(text);
    l->text_static = true;
    text_changed(l);
}

const char* gfx_label_get_text(const gfx_obj_t* obj) {
    return text_of(as_label(obj));
}

void gfx_label_set_long_mode(gfx_obj_t* obj, gfx_label_long_mode_t mode) {
    Label* l = as_label(obj);
    l->long_mode = static_cast<uint8_t>(mode);
    text_changed(l);
}

gfx_label_long_mode_t gfx_label_get_long_mode(const gfx_obj_t* obj) {
    return static_cast<gfx_label_long_mode_t>(as_label(obj)->long_mode);
}

void gfx_label_set_recolor(gfx_obj_t* obj, bool en) {
    Label* l = as_label(obj);
    l->recolor = en;
    text_changed(l);
}

int32_t gfx_label_get_scroll_offset(const gfx_obj_t* obj) {
    return as_label(obj)->offset;
}

} // extern "C"
