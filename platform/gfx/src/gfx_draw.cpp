// The software renderer: spans under a clip and rounded masks, blended into RGB888 (B,G,R),
// L8 or ARGB8888 targets with opacity and blend modes; rectangles, gradients, borders, images.
#include "gfx_internal.h"

using namespace gfx;

namespace {

// One fetched image pixel with straight alpha, whatever format the image stores. fetch() fills it
// with brace lists in B, G, R, A order, so the field order must stay.
struct Px {
    uint8_t b, g, r, a;
};

// Combines destination d with source s before any opacity is applied. The arithmetic runs in int,
// so 200 + 100 reaches 300 and is capped at 255 instead of wrapping. Multiply rounds to nearest:
// 200 and 128 give (25600 + 127) / 255 = 100.
inline uint8_t blend_channel(uint8_t d, uint8_t s, uint8_t mode) {
    switch(mode) {
    case GFX_BLEND_MODE_ADDITIVE: return static_cast<uint8_t>(d + s > 255 ? 255 : d + s);
    case GFX_BLEND_MODE_SUBTRACTIVE: return static_cast<uint8_t>(d > s ? d - s : 0);
    case GFX_BLEND_MODE_MULTIPLY: return static_cast<uint8_t>((d * s + 127) / 255);
    case GFX_BLEND_MODE_DIFFERENCE: return static_cast<uint8_t>(d > s ? d - s : s - d);
    default: return s;
    }
}

// Blends against the old destination first, then mixes the result in by a. At a = 255 the mix is
// skipped and the blended value is stored exactly.
inline void put_channel(uint8_t* p, uint8_t s, uint8_t a, uint8_t mode) {
    uint8_t r = mode == GFX_BLEND_MODE_NORMAL ? s : blend_channel(*p, s, mode);
    *p = a == 255 ? r : mix8(r, *p, a);
}

// p must point at a whole pixel of the layer's format. lum is the luminance of c, passed in so
// that a span works it out once; L8 targets alone use it. An unlisted format leaves the pixel as
// it was.
inline void put_px(const gfx_layer_t* layer, uint8_t* p, gfx_color_t c, uint8_t lum, uint8_t a, uint8_t mode) {
    switch(layer->cf) {
    case GFX_COLOR_FORMAT_RGB888:
        put_channel(p, c.blue, a, mode);
        put_channel(p + 1, c.green, a, mode);
        put_channel(p + 2, c.red, a, mode);
        break;
    case GFX_COLOR_FORMAT_L8: put_channel(p, lum, a, mode); break;
    case GFX_COLOR_FORMAT_ARGB8888:
    case GFX_COLOR_FORMAT_ARGB8888_PREMULTIPLIED:
    case GFX_COLOR_FORMAT_XRGB8888: {
        // XRGB targets count as opaque whatever their fourth byte holds, which sends them to the
        // branch without a division.
        uint8_t da = layer->cf == GFX_COLOR_FORMAT_XRGB8888 ? 255 : p[3];
        // With a destination alpha of 255 the premultiplied and straight forms are equal, so that
        // case takes the cheaper opaque branch below.
        if(layer->cf == GFX_COLOR_FORMAT_ARGB8888_PREMULTIPLIED && da != 255) {
            // Premultiplied "over": colour and alpha alike are src * a + dst * (1 - a). A blend
            // mode mixes with the destination's own colour, so that one is unpremultiplied.
            const uint8_t s[3] = {c.blue, c.green, c.red};
            for(int i = 0; i < 3; i++) {
                uint8_t r = s[i];
                if(mode != GFX_BLEND_MODE_NORMAL) {
                    // Division with rounding, guarded against alpha 0 and against a colour above
                    // its alpha. A stored 64 under alpha 128 gives (16320 + 64) / 128 = 128.
                    uint8_t d = da == 0 ? 0 : p[i] >= da ? 255 : static_cast<uint8_t>((p[i] * 255 + da / 2) / da);
                    r = blend_channel(d, s[i], mode);
                }
                // Summed in 32 bits and capped, so a total above 255 saturates instead of wrapping
                // to a dark value.
                uint32_t v = mul8(r, a) + mul8(p[i], 255 - a);
                p[i] = static_cast<uint8_t>(v > 255 ? 255 : v);
            }
            p[3] = static_cast<uint8_t>(a + mul8(da, 255 - a));
        } else if(da == 255 || a == 255) {
            put_channel(p, c.blue, a, mode);
            put_channel(p + 1, c.green, a, mode);
            put_channel(p + 2, c.red, a, mode);
            p[3] = static_cast<uint8_t>(a + mul8(da, 255 - a));
        } else {
            // Straight alpha "over".
            uint32_t out_a = a + mul8(da, 255 - a);
            // Zero here means source and destination are both fully transparent. Leaving early
            // avoids dividing by zero and keeps the pixel.
            if(out_a == 0) break;
            // k is the share of the destination that still shows through. With a = 51 over alpha
            // 100, k = 100 * 204 / 255 = 80 and out_a = 131, so blue 200 over 50 becomes (10200 +
            // 4000) / 131 = 108.
            uint32_t k = mul8(da, 255 - a);
            p[0] = static_cast<uint8_t>((c.blue * a + p[0] * k) / out_a);
            p[1] = static_cast<uint8_t>((c.green * a + p[1] * k) / out_a);
            p[2] = static_cast<uint8_t>((c.red * a + p[2] * k) / out_a);
            p[3] = static_cast<uint8_t>(out_a);
        }
        break;
    }
    default: break;
    }
}

// Bytes per pixel of a layer format; whatever is not L8 or RGB888 counts as four bytes. Not meant
// for packed image formats, which fetch() addresses itself.
inline uint32_t px_size(gfx_color_format_t cf) {
    return cf == GFX_COLOR_FORMAT_L8 ? 1 : cf == GFX_COLOR_FORMAT_RGB888 ? 3 : 4;
}

// Does no bounds check: x and y must lie inside buf_area, which is why callers run row_span()
// first and start at the x1 it returns. stride is in bytes.
inline uint8_t* px_at(const gfx_layer_t* layer, int32_t x, int32_t y) {
    return layer->buf + static_cast<uint32_t>(y - layer->buf_area.y1) * layer->stride +
        static_cast<uint32_t>(x - layer->buf_area.x1) * px_size(layer->cf);
}

// How far row `t` of a corner of radius r is pulled in, for pixel centres inside the circle.
void corner_insets(int32_t r, int32_t* out) {
    // out needs room for r entries, and r = 0 writes none. For r = 4 the limit is 64: row 0 has dy
    // = 7, and dx = 7 and 5 are too far while 3 fits, so the table is 2, 1, 0, 0.
    for(int32_t t = 0; t < r; t++) {
        // Distances are doubled so that pixel centres, which sit at half positions, stay whole
        // numbers; the limit is therefore 4 * r * r.
        int32_t dy = 2 * r - 2 * t - 1;
        int32_t i = 0;
        while(i < r) {
            int32_t dx = 2 * r - 2 * i - 1;
            if(dx * dx + dy * dy <= 4 * r * r) break;
            i++;
        }
        out[t] = i;
    }
}

// Size of the inset tables kept on the stack. Any radius used with them must have passed
// clamp_radius(), so a larger corner is drawn with 64.
constexpr int32_t max_radius = 64;

// Limits a radius to half the shorter side, so that opposite corners cannot overlap: an area of
// 100 by 20 with radius 30 gets 10. The final test turns a negative radius, or one made negative
// by an empty area, into 0.
int32_t clamp_radius(int32_t r, const gfx_area_t& a) {
    int32_t w = gfx_area_get_width(&a), h = gfx_area_get_height(&a);
    int32_t m = (w < h ? w : h) / 2;
    if(r > m) r = m;
    if(r > max_radius) r = max_radius;
    return r < 0 ? 0 : r;
}

// One table serves both ends, read backwards at the bottom. With h = 20 and r = 4, row 18 uses
// insets[1] and row 10 has no inset.
int32_t row_inset(const int32_t* insets, int32_t r, int32_t t, int32_t h) {
    if(t < r) return insets[t];
    if(h - 1 - t < r) return insets[h - 1 - t];
    return 0;
}

// The part of row y between x1 and x2 that the clip and the masks leave; false if nothing.
bool row_span(const gfx_layer_t* layer, int32_t y, int32_t* x1, int32_t* x2) {
    // x1 and x2 are inclusive, and are narrowed in place on success. After a false return they may
    // be unchanged or crossed, so the caller must skip the row.
    if(y < layer->clip.y1 || y > layer->clip.y2) return false;
    int32_t l = *x1 > layer->clip.x1 ? *x1 : layer->clip.x1;
    int32_t r = *x2 < layer->clip.x2 ? *x2 : layer->clip.x2;
    // Masks are intersected: a pixel survives only if it lies inside each of them, so nested
    // rounded parents all cut the row.
    for(uint32_t i = 0; i < layer->mask_count; i++) {
        const gfx_area_t& m = layer->mask_area[i];
        if(y < m.y1 || y > m.y2) return false;
        // gfx_layer_push_mask() has already clamped this radius, which is what keeps
        // corner_insets() within ins.
        int32_t rad = layer->mask_radius[i];
        int32_t ins[max_radius];
        int32_t in = 0;
        if(rad > 0) {
            corner_insets(rad, ins);
            in = row_inset(ins, rad, y - m.y1, gfx_area_get_height(&m));
        }
        if(m.x1 + in > l) l = m.x1 + in;
        if(m.x2 - in < r) r = m.x2 - in;
    }
    *x1 = l;
    *x2 = r;
    return l <= r;
}

// Fills an inclusive span, clipping its own copies of x1 and x2. layer->opa is not applied here,
// so callers multiply it into a beforehand.
void fill_span(gfx_layer_t* layer, int32_t y, int32_t x1, int32_t x2, gfx_color_t c, gfx_opa_t a) {
    if(a == 0 || !row_span(layer, y, &x1, &x2)) return;
    uint8_t* p = px_at(layer, x1, y);
    uint32_t n = static_cast<uint32_t>(x2 - x1 + 1);
    uint8_t mode = layer->blend_mode;
    // An opaque normal fill need not read the destination, so L8 and RGB888 are written directly.
    // The four-byte formats go through put_px(), which also maintains alpha.
    if(mode == GFX_BLEND_MODE_NORMAL && a == 255) {
        if(layer->cf == GFX_COLOR_FORMAT_L8) {
            memset(p, gfx_color_luminance(c), n);
            return;
        }
        if(layer->cf == GFX_COLOR_FORMAT_RGB888) {
            for(uint32_t i = 0; i < n; i++, p += 3) {
                p[0] = c.blue;
                p[1] = c.green;
                p[2] = c.red;
            }
            return;
        }
    }
    uint8_t lum = gfx_color_luminance(c);
    uint32_t step = px_size(layer->cf);
    for(uint32_t i = 0; i < n; i++, p += step) put_px(layer, p, c, lum, a, mode);
}

// Colour and opacity of a gradient at frac, on the 0 to 255 scale of the stops. There must be at
// least one stop, in rising order. Positions before the first or after the last stop take that
// stop's values.
void grad_at(const gfx_grad_dsc_t* g, int32_t frac, gfx_color_t* c, gfx_opa_t* a) {
    const gfx_grad_stop_t* s = g->stops;
    uint32_t n = g->stops_count;
    if(frac <= s[0].frac || n == 1) {
        *c = s[0].color;
        *a = s[0].opa;
        return;
    }
    // Picks the first stop at or beyond frac. Two stops at the same position make a hard edge:
    // with stops at 0, 100, 100 and 255, frac 100 ends on the second and 101 starts from the
    // third.
    for(uint32_t i = 1; i < n; i++) {
        if(frac <= s[i].frac) {
            int32_t span = s[i].frac - s[i - 1].frac;
            // v is the weight of the later stop. Between stops at 0 and 200, frac 50 gives 50 *
            // 255 / 200 = 63, about a quarter of the way.
            uint8_t v = static_cast<uint8_t>(span ? (frac - s[i - 1].frac) * 255 / span : 255);
            *c = gfx_color_mix(s[i].color, s[i - 1].color, v);
            *a = mix8(s[i].opa, s[i - 1].opa, v);
            return;
        }
    }
    *c = s[n - 1].color;
    *a = s[n - 1].opa;
}

// Paints at once, background first and then border, one row at a time. Radius, insets and gradient
// come from the full area while only visible rows are walked, so a partly clipped rectangle keeps
// its shape and colours. Columns are clipped later, in fill_span().
void draw_rect_now(gfx_layer_t* layer, const gfx_draw_rect_dsc_t* dsc, const gfx_area_t* area) {
    gfx_area_t vis;
    if(!gfx_area_intersect(&vis, area, &layer->clip)) return;
    int32_t w = gfx_area_get_width(area), h = gfx_area_get_height(area);
    int32_t r = clamp_radius(dsc->radius, *area);
    int32_t ins[max_radius];
    corner_insets(r, ins);
    // Layer opacity enters here, once for the background and once for the border, because
    // fill_span() does not add it.
    gfx_opa_t bg_opa = static_cast<gfx_opa_t>(mul8(dsc->bg_opa, layer->opa));
    int32_t bw = dsc->border_width;
    gfx_opa_t border_opa = static_cast<gfx_opa_t>(mul8(dsc->border_opa, layer->opa));
    bool border = bw > 0 && border_opa > 0;
    // The hole inside the border. A border thicker than half the area turns it inside out, which
    // the row test below treats as solid border.
    gfx_area_t inner{area->x1 + bw, area->y1 + bw, area->x2 - bw, area->y2 - bw};
    // The inner corner shrinks by the border width so the band stays even round the bend: radius
    // 10 with border 3 leaves 7. It cannot exceed r, so it fits iins too.
    int32_t ir = r - bw > 0 ? r - bw : 0;
    int32_t iins[max_radius];
    if(border) corner_insets(ir, iins);
    // Gradients without stops or direction are dropped here, which gives grad_at() the first stop
    // it reads unconditionally.
    const gfx_grad_dsc_t* grad =
        dsc->grad && dsc->grad->stops_count && dsc->grad->dir != GFX_GRAD_DIR_NONE ? dsc->grad : nullptr;
    for(int32_t y = vis.y1; y <= vis.y2; y++) {
        int32_t t = y - area->y1;
        int32_t in = row_inset(ins, r, t, h);
        int32_t l = area->x1 + in, rr = area->x2 - in;
        if(bg_opa) {
            if(!grad) {
                fill_span(layer, y, l, rr, dsc->bg_color, bg_opa);
            } else if(grad->dir == GFX_GRAD_DIR_VER) {
                gfx_color_t c;
                gfx_opa_t a;
                // The position is measured over the full height, so the last row reaches 255. With
                // h = 101, row 50 gives 127; a single row takes position 0 to avoid dividing by
                // zero.
                grad_at(grad, h > 1 ? t * 255 / (h - 1) : 0, &c, &a);
                fill_span(layer, y, l, rr, c, static_cast<gfx_opa_t>(mul8(a, bg_opa)));
            } else {
                // The colour changes with each column, so every pixel is its own span and repeats
                // the clip and mask test. Any direction other than vertical comes here.
                for(int32_t x = l; x <= rr; x++) {
                    gfx_color_t c;
                    gfx_opa_t a;
                    grad_at(grad, w > 1 ? (x - area->x1) * 255 / (w - 1) : 0, &c, &a);
                    fill_span(layer, y, x, x, c, static_cast<gfx_opa_t>(mul8(a, bg_opa)));
                }
            }
        }
        // The border goes over the background already painted out to the same outer edge, so a
        // translucent border shows the background through it.
        if(border) {
            // Rows above or below the hole, or all rows when the hole has no width, are border
            // from edge to edge.
            if(y < inner.y1 || y > inner.y2 || inner.x1 > inner.x2) {
                fill_span(layer, y, l, rr, dsc->border_color, border_opa);
            } else {
                // Other rows get two pieces, each reaching as far as the rounded inner edge. With
                // inner.x1 = 2 and an inset of 3, the left piece ends at column 4.
                int32_t iin = row_inset(iins, ir, y - inner.y1, gfx_area_get_height(&inner));
                fill_span(layer, y, l, inner.x1 + iin - 1, dsc->border_color, border_opa);
                fill_span(layer, y, inner.x2 - iin + 1, rr, dsc->border_color, border_opa);
            }
        }
    }
}

// Palette length in entries of four bytes. Zero marks a format without a palette, which
// gfx_draw_image() uses to decide where the pixels start.
uint32_t palette_size(gfx_color_format_t cf) {
    switch(cf) {
    case GFX_COLOR_FORMAT_I1: return 2;
    case GFX_COLOR_FORMAT_I2: return 4;
    case GFX_COLOR_FORMAT_I4: return 16;
    case GFX_COLOR_FORMAT_I8: return 256;
    default: return 0;
    }
}

// Reads one source pixel as straight-alpha B, G, R, A. x and y must already lie inside the image,
// and pal must be set for indexed formats and null for the others.
inline Px fetch(const gfx_image_dsc_t* img, const uint8_t* pal, const uint8_t* pixels, uint32_t stride, int32_t x,
                int32_t y) {
    const uint8_t* row = pixels + static_cast<uint32_t>(y) * stride;
    gfx_color_format_t cf = static_cast<gfx_color_format_t>(img->header.cf);
    switch(cf) {
    case GFX_COLOR_FORMAT_RGB888: {
        const uint8_t* p = row + x * 3;
        return {p[0], p[1], p[2], 255};
    }
    case GFX_COLOR_FORMAT_XRGB8888: {
        const uint8_t* p = row + x * 4;
        return {p[0], p[1], p[2], 255};
    }
    case GFX_COLOR_FORMAT_ARGB8888: {
        const uint8_t* p = row + x * 4;
        return {p[0], p[1], p[2], p[3]};
    }
    case GFX_COLOR_FORMAT_ARGB8888_PREMULTIPLIED: {
        const uint8_t* p = row + x * 4;
        uint8_t a = p[3];
        // A zero alpha has no colour to recover and would divide by zero below.
        if(a == 0) return {0, 0, 0, 0};
        // Undoes the premultiplication with rounding; a colour at or above its alpha becomes 255.
        auto un = [a](uint8_t v) { return static_cast<uint8_t>(v >= a ? 255 : (v * 255 + a / 2) / a); };
        return {un(p[0]), un(p[1]), un(p[2]), a};
    }
    case GFX_COLOR_FORMAT_L8: return {row[x], row[x], row[x], 255};
    // Alpha-only formats carry no colour. The black returned is a filler that gfx_draw_image()
    // replaces with the recolour.
    case GFX_COLOR_FORMAT_A8: return {0, 0, 0, row[x]};
    case GFX_COLOR_FORMAT_RGB565: {
        // The two bytes are joined low byte first, so the row may start at any address and host
        // byte order does not matter.
        uint16_t v = static_cast<uint16_t>(row[x * 2] | (row[x * 2 + 1] << 8));
        uint8_t r = static_cast<uint8_t>((v >> 11) & 0x1F), g = static_cast<uint8_t>((v >> 5) & 0x3F),
                b = static_cast<uint8_t>(v & 0x1F);
        // The top bits are repeated in the low ones so that full scale stays full: a 5-bit 31
        // becomes 248 | 7 = 255, and 16 becomes 128 | 4 = 132.
        return {static_cast<uint8_t>((b << 3) | (b >> 2)), static_cast<uint8_t>((g << 2) | (g >> 4)),
                static_cast<uint8_t>((r << 3) | (r >> 2)), 255};
    }
    case GFX_COLOR_FORMAT_RGB565A8: {
        uint16_t v = static_cast<uint16_t>(row[x * 2] | (row[x * 2 + 1] << 8));
        uint8_t r = static_cast<uint8_t>((v >> 11) & 0x1F), g = static_cast<uint8_t>((v >> 5) & 0x3F),
                b = static_cast<uint8_t>(v & 0x1F);
        // The alpha plane follows the colour rows: one byte a pixel, rows of w bytes.
        const uint8_t* alpha = pixels + stride * img->header.h + static_cast<uint32_t>(y) * img->header.w;
        return {static_cast<uint8_t>((b << 3) | (b >> 2)), static_cast<uint8_t>((g << 2) | (g >> 4)),
                static_cast<uint8_t>((r << 3) | (r >> 2)), alpha[x]};
    }
    case GFX_COLOR_FORMAT_I1:
    case GFX_COLOR_FORMAT_I2:
    case GFX_COLOR_FORMAT_I4:
    case GFX_COLOR_FORMAT_I8:
    case GFX_COLOR_FORMAT_A1:
    case GFX_COLOR_FORMAT_A2:
    case GFX_COLOR_FORMAT_A4: {
        uint32_t bpp = gfx_color_format_get_bpp(cf);
        uint32_t bit = static_cast<uint32_t>(x) * bpp;
        // The leftmost pixel sits in the highest bits of a byte. At 2 bits a pixel, x = 5 starts
        // at bit 10: byte 1, shifted right by 8 - 2 - 2 = 4, then masked with 3.
        uint32_t v = (row[bit / 8] >> (8 - bpp - bit % 8)) & ((1U << bpp) - 1);
        if(pal) {
            const uint8_t* e = pal + v * 4;
            return {e[0], e[1], e[2], e[3]};
        }
        // Stretches the small alpha range to 0..255; at 2 bits, the value 2 becomes 510 / 3 = 170.
        uint8_t a = static_cast<uint8_t>(v * 255 / ((1U << bpp) - 1));
        return {0, 0, 0, a};
    }
    // An unknown format reads as transparent, which the image loop skips.
    default: return {0, 0, 0, 0};
    }
}

} // namespace

namespace gfx {

// Turns the style of one part into a rectangle descriptor and paints it immediately. It calls
// draw_rect_now() directly, so it does not join the queue of a deferred layer.
void draw_obj_background(gfx_obj_t* obj, gfx_layer_t* layer, gfx_part_t part, const gfx_area_t* area) {
    gfx_opa_t bg_opa = static_cast<gfx_opa_t>(gfx_obj_get_style_bg_opa(obj, part));
    int32_t bw = gfx_obj_get_style_border_width(obj, part);
    if(bg_opa == 0 && bw == 0) return;
    gfx_draw_rect_dsc_t dsc;
    gfx_draw_rect_dsc_init(&dsc);
    dsc.bg_color = gfx_obj_get_style_bg_color(obj, part);
    dsc.bg_opa = bg_opa;
    dsc.radius = gfx_obj_get_style_radius(obj, part);
    dsc.border_width = bw;
    dsc.border_color = gfx_obj_get_style_border_color(obj, part);
    dsc.border_opa = static_cast<gfx_opa_t>(gfx_obj_get_style_border_opa(obj, part));
    // Must live until draw_rect_now() returns, since dsc.grad may point at it.
    gfx_grad_dsc_t grad;
    const auto* shared = static_cast<const gfx_grad_dsc_t*>(gfx_obj_get_style_bg_grad(obj, part));
    int32_t dir = gfx_obj_get_style_bg_grad_dir(obj, part);
    // A complete gradient from the style wins over the separate two-stop properties.
    if(shared) {
        dsc.grad = shared;
    } else if(dir != GFX_GRAD_DIR_NONE) {
        grad.dir = static_cast<uint8_t>(dir);
        grad.stops_count = 2;
        grad.stops[0] = {dsc.bg_color, static_cast<gfx_opa_t>(gfx_obj_get_style_bg_main_opa(obj, part)),
                         static_cast<uint8_t>(gfx_obj_get_style_bg_main_stop(obj, part))};
        grad.stops[1] = {gfx_obj_get_style_bg_grad_color(obj, part),
                         static_cast<gfx_opa_t>(gfx_obj_get_style_bg_grad_opa(obj, part)),
                         static_cast<uint8_t>(gfx_obj_get_style_bg_grad_stop(obj, part))};
        dsc.grad = &grad;
    }
    draw_rect_now(layer, &dsc, area);
}

// Draws a vertical bar at the right edge, sized and placed by the share of the content in view. It
// appears only when the part has a width style and there is something to scroll.
void draw_scrollbar(gfx_obj_t* obj, gfx_layer_t* layer) {
    if(obj->scrollbar_mode == GFX_SCROLLBAR_MODE_OFF) return;
    if(!gfx_obj_has_style_prop(obj, GFX_PART_SCROLLBAR, GFX_STYLE_WIDTH)) return;
    int32_t w = gfx_obj_get_style_width(obj, GFX_PART_SCROLLBAR);
    if(w <= 0) return;
    int32_t view_h = gfx_area_get_height(&obj->coords);
    // Subtracting scroll_y from the top gives where the content starts once scrolled. With y1 = 0,
    // scroll_y = 50 and a content bottom of 250, the total is 300.
    int32_t total = obj_content_bottom(obj) - (obj->coords.y1 - obj->scroll_y);
    // A positive scroll offset counts too, so the bar remains when the content has become shorter
    // than the view but is still scrolled.
    bool scrollable = total > view_h || obj->scroll_y > 0;
    if(!scrollable) return;
    bool show = obj->scrollbar_mode == GFX_SCROLLBAR_MODE_ON || obj->scrollbar_mode == GFX_SCROLLBAR_MODE_AUTO ||
        (obj->scrollbar_mode == GFX_SCROLLBAR_MODE_ACTIVE && obj->scrolling);
    if(!show) return;
    // Keeps range from going negative and the computed bar from growing past the view.
    if(total < view_h) total = view_h;
    // A view of 200 over a total of 800 gives a bar of 50. At scroll 300 of a range of 600 it sits
    // 150 * 300 / 600 = 75 below the top. The products use 64 bits to avoid overflow.
    int32_t bar_h = static_cast<int32_t>(static_cast<int64_t>(view_h) * view_h / total);
    if(bar_h < 2) bar_h = 2;
    int32_t range = total - view_h;
    // Scrolling beyond either end is clamped, so the bar stops at the end of its track.
    int32_t sy = obj->scroll_y < 0 ? 0 : (obj->scroll_y > range ? range : obj->scroll_y);
    int32_t y =
        obj->coords.y1 + (range > 0 ? static_cast<int32_t>(static_cast<int64_t>(view_h - bar_h) * sy / range) : 0);
    int32_t pr = gfx_obj_get_style_pad_right(obj, GFX_PART_SCROLLBAR);
    // Area edges are inclusive, hence the + 1 on the left and the - 1 at the bottom.
    gfx_area_t a{obj->coords.x2 - pr - w + 1, y, obj->coords.x2 - pr, y + bar_h - 1};
    draw_obj_background(obj, layer, GFX_PART_SCROLLBAR, &a);
}

// Draws an object, then its children in index order, so later children cover earlier ones. Each
// level narrows the layer's clip, opacity and blend mode and puts them back. The early returns
// come before any change, so they have nothing to restore.
void draw_obj_tree(gfx_layer_t* layer, gfx_obj_t* obj) {
    if(obj->flags & GFX_OBJ_FLAG_HIDDEN) return;
    gfx_area_t clip;
    // Children are clipped to their parent, so an object outside the clip takes its whole subtree
    // with it.
    if(!gfx_area_intersect(&clip, &obj->coords, &layer->clip)) return;
    gfx_opa_t opa = static_cast<gfx_opa_t>(gfx_obj_get_style_opa(obj, GFX_PART_MAIN));
    if(opa == 0) return;
    gfx_area_t saved_clip = layer->clip;
    gfx_opa_t saved_opa = layer->opa;
    uint8_t saved_blend = layer->blend_mode;
    // Opacity and blend mode reach the whole subtree (multiplied at draw time).
    layer->opa = static_cast<gfx_opa_t>(mul8(layer->opa, opa));
    int32_t blend = gfx_obj_get_style_blend_mode(obj, GFX_PART_MAIN);
    // Normal means inherit: a child cannot switch off a blend mode set by an ancestor.
    if(blend != GFX_BLEND_MODE_NORMAL) layer->blend_mode = static_cast<uint8_t>(blend);
    layer->clip = clip;
    gfx_obj_send_event(obj, GFX_EVENT_DRAW_MAIN, layer);
    bool masked = false;
    if(obj->child_count) {
        // The rounded mask is pushed after the object's main drawing and popped before its post
        // drawing, so it cuts only the children.
        if(gfx_obj_get_style_clip_corner(obj, GFX_PART_MAIN)) {
            int32_t r = gfx_obj_get_style_radius(obj, GFX_PART_MAIN);
            // The push fails when the mask stack is full; the children are then drawn with square
            // corners, and masked stays false so that no ancestor's mask is popped.
            if(r > 0) masked = gfx_layer_push_mask(layer, &obj->coords, r);
        }
        for(uint32_t i = 0; i < obj->child_count; i++) draw_obj_tree(layer, obj->children[i]);
        if(masked) gfx_layer_pop_mask(layer);
    }
    gfx_obj_send_event(obj, GFX_EVENT_DRAW_POST, layer);
    // Siblings drawn next rely on the state they would have had without this object.
    layer->clip = saved_clip;
    layer->opa = saved_opa;
    layer->blend_mode = saved_blend;
}

// Draws a one-bit glyph. Line metrics come from font but the bitmap from owner, so a glyph
// borrowed from another font still sits on this line's baseline. layer->opa is not applied here;
// opa is used as given.
void draw_glyph(gfx_layer_t* layer, const gfx_font_t* font, const gfx_font_glyph_t* glyph, int32_t x, int32_t line_y,
                gfx_color_t color, gfx_opa_t opa, const gfx_font_t* owner) {
    if(!glyph->box_w || !glyph->box_h || opa == 0) return;
    int32_t baseline = line_y + font->line_height - font->base_line;
    int32_t gx = x + glyph->ofs_x;
    int32_t gy = baseline - glyph->ofs_y - glyph->box_h;
    const uint8_t* bits = owner->bitmap + glyph->bitmap_index;
    uint8_t lum = gfx_color_luminance(color);
    uint32_t step = px_size(layer->cf);
    for(int32_t row = 0; row < glyph->box_h; row++) {
        int32_t y = gy + row;
        int32_t x1 = gx, x2 = gx + glyph->box_w - 1;
        if(!row_span(layer, y, &x1, &x2)) continue;
        uint8_t* p = px_at(layer, x1, y);
        for(int32_t px = x1; px <= x2; px++, p += step) {
            // Rows are packed without padding, so the bit index runs on across them. In a glyph 5
            // wide, row 2 column 0 is bit 10: byte 1, mask 0x20. Subtracting gx keeps the index
            // right when clipping moved x1.
            uint32_t bit = static_cast<uint32_t>(row * glyph->box_w + (px - gx));
            if(bits[bit >> 3] & (0x80 >> (bit & 7))) put_px(layer, p, color, lum, opa, layer->blend_mode);
        }
    }
}

} // namespace gfx

extern "C" {

// The layer borrows buf and does not free it. Zeroing leaves it with no masks, no queued tasks and
// immediate drawing; the clip starts as the whole buffer.
void gfx_layer_init(gfx_layer_t* layer, uint8_t* buf, gfx_color_format_t cf, uint32_t stride, int32_t w, int32_t h) {
    memset(layer, 0, sizeof(*layer));
    layer->buf = buf;
    layer->cf = cf;
    layer->stride = stride;
    layer->buf_area = {0, 0, w - 1, h - 1};
    layer->clip = layer->buf_area;
    layer->opa = 255;
}

// The area is copied and the radius clamped here, which row_span() depends on. On false nothing
// was pushed, so the caller must not pop.
bool gfx_layer_push_mask(gfx_layer_t* layer, const gfx_area_t* area, int32_t radius) {
    if(layer->mask_count == GFX_LAYER_MAX_MASKS) return false;
    layer->mask_area[layer->mask_count] = *area;
    layer->mask_radius[layer->mask_count] = clamp_radius(radius, *area);
    layer->mask_count++;
    return true;
}

void gfx_layer_pop_mask(gfx_layer_t* layer) {
    if(layer->mask_count) layer->mask_count--;
}

// The defaults give an opaque white rectangle. The border is opaque too, but does not show until
// border_width is set.
void gfx_draw_rect_dsc_init(gfx_draw_rect_dsc_t* dsc) {
    memset(dsc, 0, sizeof(*dsc));
    dsc->bg_color = gfx_color_white();
    dsc->bg_opa = 255;
    dsc->border_opa = 255;
}

void gfx_draw_label_dsc_init(gfx_draw_label_dsc_t* dsc) {
    memset(dsc, 0, sizeof(*dsc));
    dsc->font = GFX_FONT_DEFAULT;
    dsc->opa = 255;
}

// The zeroed recolor_opa means the image keeps its own colours.
void gfx_draw_image_dsc_init(gfx_draw_image_dsc_t* dsc) {
    memset(dsc, 0, sizeof(*dsc));
    dsc->opa = 255;
}

// On a deferred layer the rectangle is queued, and gfx_layer_flush_tasks() paints it later.
void gfx_draw_rect(gfx_layer_t* layer, const gfx_draw_rect_dsc_t* dsc, const gfx_area_t* area) {
    if(!layer->deferred) {
        draw_rect_now(layer, dsc, area);
        return;
    }
    auto* t = static_cast<gfx_draw_task_t*>(alloc_zeroed(sizeof(gfx_draw_task_t)));
    t->rect = *dsc;
    // The gradient is copied into the task and the pointer redirected to the copy, so the caller's
    // descriptor may go away before the flush.
    if(dsc->grad) {
        t->grad = *dsc->grad;
        t->rect.grad = &t->grad;
    }
    t->area = *area;
    // The clip in force now is kept with the task, since the layer's clip may differ by the time
    // of the flush.
    t->clip = layer->clip;
    // Appending at the tail keeps painting order, so later rectangles still cover earlier ones.
    if(layer->tasks_tail)
        layer->tasks_tail->next = t;
    else
        layer->tasks = t;
    layer->tasks_tail = t;
}

// Paints and frees the queued rectangles in the order they were added, leaving the queue empty.
// Each runs under its own stored clip, and the layer's clip is put back at the end.
void gfx_layer_flush_tasks(gfx_layer_t* layer) {
    gfx_draw_task_t* t = layer->tasks;
    layer->tasks = layer->tasks_tail = nullptr;
    gfx_area_t clip = layer->clip;
    while(t) {
        // Read before the task is freed.
        gfx_draw_task_t* next = t->next;
        layer->clip = t->clip;
        draw_rect_now(layer, &t->rect, &t->area);
        free(t);
        t = next;
    }
    layer->clip = clip;
}

// A span one pixel wide, so it obeys the clip, masks and blend mode. It is drawn at once even on a
// deferred layer.
void gfx_draw_pixel(gfx_layer_t* layer, int32_t x, int32_t y, gfx_color_t color, gfx_opa_t opa) {
    fill_span(layer, y, x, x, color, static_cast<gfx_opa_t>(mul8(opa, layer->opa)));
}

// Stretches the image over area by picking the nearest lower source pixel. data_size is not
// consulted, so img must hold all the bytes its header announces.
void gfx_draw_image(gfx_layer_t* layer, const gfx_draw_image_dsc_t* dsc, const gfx_area_t* area,
                    const gfx_image_dsc_t* img) {
    gfx_area_t vis;
    if(!img || !img->data || !gfx_area_intersect(&vis, area, &layer->clip)) return;
    int32_t sw = img->header.w, sh = img->header.h;
    int32_t dw = gfx_area_get_width(area), dh = gfx_area_get_height(area);
    if(sw <= 0 || sh <= 0 || dw <= 0 || dh <= 0) return;
    gfx_color_format_t cf = static_cast<gfx_color_format_t>(img->header.cf);
    uint32_t stride = img->header.stride ? img->header.stride : gfx_image_min_stride(cf, static_cast<uint32_t>(sw));
    uint32_t pal_n = palette_size(cf);
    // An indexed image starts with its palette, and the pixel rows follow directly.
    const uint8_t* pal = pal_n ? img->data : nullptr;
    const uint8_t* pixels = img->data + pal_n * 4;
    gfx_opa_t opa = static_cast<gfx_opa_t>(mul8(dsc->opa, layer->opa));
    if(opa == 0) return;
    bool recolor = dsc->recolor_opa > 0;
    uint32_t step = px_size(layer->cf);
    bool premul = cf == GFX_COLOR_FORMAT_ARGB8888_PREMULTIPLIED ||
        (cf == GFX_COLOR_FORMAT_ARGB8888 && (img->header.flags & GFX_IMAGE_FLAGS_PREMULTIPLIED));
    gfx_image_dsc_t as_premul;
    // Only the descriptor is copied, with its format changed so that fetch() undoes the
    // premultiplication; the pixels are shared. The local cf keeps the original value.
    if(premul && cf == GFX_COLOR_FORMAT_ARGB8888) {
        as_premul = *img;
        as_premul.header.cf = GFX_COLOR_FORMAT_ARGB8888_PREMULTIPLIED;
        img = &as_premul;
    }
    // A straight copy: same format, unscaled, opaque, normal blend.
    bool copy = cf == layer->cf && cf != GFX_COLOR_FORMAT_ARGB8888 && sw == dw && sh == dh && opa == 255 && !recolor &&
        layer->blend_mode == GFX_BLEND_MODE_NORMAL && (cf == GFX_COLOR_FORMAT_RGB888 || cf == GFX_COLOR_FORMAT_L8);
    for(int32_t y = vis.y1; y <= vis.y2; y++) {
        int32_t x1 = vis.x1, x2 = vis.x2;
        if(!row_span(layer, y, &x1, &x2)) continue;
        // Counted from the full area, not the visible part, so clipping does not shift the
        // picture. With sh = 10 and dh = 25, row 24 maps to 9, the last source row.
        int32_t sy = static_cast<int32_t>(static_cast<int64_t>(y - area->y1) * sh / dh);
        uint8_t* p = px_at(layer, x1, y);
        if(copy) {
            // The copy case has equal formats, so step is also the image's pixel size.
            memcpy(p, pixels + static_cast<uint32_t>(sy) * stride + static_cast<uint32_t>(x1 - area->x1) * step,
                   static_cast<uint32_t>(x2 - x1 + 1) * step);
            continue;
        }
        for(int32_t x = x1; x <= x2; x++, p += step) {
            int32_t sx = static_cast<int32_t>(static_cast<int64_t>(x - area->x1) * sw / dw);
            Px s = fetch(img, pal, pixels, stride, sx, sy);
            // Fully transparent pixels leave the target alone in every blend mode.
            if(s.a == 0) continue;
            gfx_color_t c{s.b, s.g, s.r};
            if(cf == GFX_COLOR_FORMAT_A8 || cf == GFX_COLOR_FORMAT_A1 || cf == GFX_COLOR_FORMAT_A2 ||
               cf == GFX_COLOR_FORMAT_A4) {
                c = dsc->recolor; // alpha-only images take the recolour as their colour
            } else if(recolor) {
                c = gfx_color_mix(dsc->recolor, c, dsc->recolor_opa);
            }
            // The pixel's own alpha and the overall opacity are combined before blending.
            put_px(layer, p, c, gfx_color_luminance(c), static_cast<uint8_t>(mul8(s.a, opa)), layer->blend_mode);
        }
    }
}

} // extern "C"
