// Sizes, positions, alignment, flex layout and scrolling.
#include "gfx_internal.h"

using namespace gfx;

namespace {

// Turns style properties into absolute pixel coordinates for a display's object trees, and scrolls
// their content. display_layout walks down from each root through layout_children, which sizes the
// children with calc_size, positions them by flex_place or align_in, and stores the result with
// place before going deeper. Lengths that follow content are found by calc_size and content_size
// calling each other down the tree. The setters only write local style properties, so coordinates
// change at the next layout pass; functions here that depend on fresh ones call
// gfx_obj_update_layout first. Scrolling likewise changes an offset that place subtracts later.
int32_t num(const gfx_obj_t* obj, gfx_style_prop_t prop) {
    return gfx_obj_get_style_prop(obj, GFX_PART_MAIN, prop).num;
}

void set_num(gfx_obj_t* obj, gfx_style_prop_t prop, int32_t v) {
    gfx_style_value_t x = gfx_style_value_zero();
    x.num = v;
    gfx_obj_set_local_style_prop(obj, prop, x, GFX_PART_MAIN);
}

// A length against a reference; `ref` < 0 means unknown, which makes percentages 0.
int32_t resolve(int32_t v, int32_t ref) {
    // Content lengths have no value of their own here; calc_size detects them and measures
    // instead.
    if(v == GFX_SIZE_CONTENT) return 0;
    // The product is formed in 64 bits so that a large reference cannot overflow it; 50 % of 240
    // gives 120.
    if(gfx_coord_is_pct(v))
        return ref < 0 ? 0 : static_cast<int32_t>(static_cast<int64_t>(ref) * gfx_coord_get_pct(v) / 100);
    return v;
}

// Paddings and border width of an object. The border takes room on both sides, which is why inner
// sizes subtract it twice.
struct Box {
    int32_t pl, pr, pt, pb, bw;
};

Box box_of(const gfx_obj_t* obj) {
    return {num(obj, GFX_STYLE_PAD_LEFT), num(obj, GFX_STYLE_PAD_RIGHT), num(obj, GFX_STYLE_PAD_TOP),
            num(obj, GFX_STYLE_PAD_BOTTOM), num(obj, GFX_STYLE_BORDER_WIDTH)};
}

// Children that fail this test take no part in content sizes or flex placement, yet
// layout_children still sizes and places them by their own position and alignment.
bool in_flow(const gfx_obj_t* child) {
    return !(child->flags & (GFX_OBJ_FLAG_HIDDEN | GFX_OBJ_FLAG_IGNORE_LAYOUT));
}

bool is_flex(const gfx_obj_t* obj) {
    return num(obj, GFX_STYLE_LAYOUT) == GFX_LAYOUT_FLEX;
}
bool flow_is_row(int32_t flow) {
    return flow == GFX_FLEX_FLOW_ROW || flow == GFX_FLEX_FLOW_ROW_REVERSE;
}
bool flow_is_reverse(int32_t flow) {
    return flow == GFX_FLEX_FLOW_ROW_REVERSE || flow == GFX_FLEX_FLOW_COLUMN_REVERSE;
}

void calc_size(gfx_obj_t* obj, int32_t pw, int32_t ph, int32_t* w, int32_t* h);

// Working size and position of one child, relative to the parent's content corner; place adds the
// parent's position, scrolling and translation.
struct Item {
    gfx_obj_t* obj;
    int32_t w, h, x, y;
};

bool grows_any(const gfx_obj_t* obj) {
    for(uint32_t i = 0; i < obj->child_count; i++) {
        if(in_flow(obj->children[i]) && num(obj->children[i], GFX_STYLE_FLEX_GROW)) return true;
    }
    return false;
}

int32_t margin_main(const gfx_obj_t* o, bool row) {
    return row ? num(o, GFX_STYLE_MARGIN_LEFT) + num(o, GFX_STYLE_MARGIN_RIGHT)
               : num(o, GFX_STYLE_MARGIN_TOP) + num(o, GFX_STYLE_MARGIN_BOTTOM);
}

void content_size(gfx_obj_t* obj, int32_t known_w, int32_t* cw, int32_t* ch);
int32_t clamp_len(const gfx_obj_t* obj, int32_t v, gfx_style_prop_t min_p, gfx_style_prop_t max_p, int32_t ref);

// Shares the main axis' free space among the growing items (in flow order) by their weights and
// returns the main length used. In a row, a grown item whose height follows its content is
// measured again at its new width: wrapped text grows taller when it is given less room.
int32_t flex_grow(Item* items, const uint32_t* order, uint32_t n, bool row, int32_t gap, int32_t main_avail) {
    // The first pass adds up what is fixed: sizes of items that do not grow, and margins and gaps
    // of all. A growing item's own main size counts as 0, because its share replaces it.
    int32_t used = 0, grow_total = 0;
    for(uint32_t k = 0; k < n; k++) {
        Item& it = items[order[k]];
        int32_t grow = num(it.obj, GFX_STYLE_FLEX_GROW);
        grow_total += grow;
        used += (grow ? 0 : (row ? it.w : it.h)) + margin_main(it.obj, row) + (k ? gap : 0);
    }
    // Without weights the sizes stay as calc_size left them.
    if(grow_total <= 0) return used;
    int32_t free_space = main_avail - used;
    // When the fixed parts already overflow, growing items shrink to 0 rather than to a negative
    // length.
    if(free_space < 0) free_space = 0;
    int32_t given = 0, seen = 0;
    for(uint32_t k = 0; k < n; k++) {
        Item& it = items[order[k]];
        int32_t grow = num(it.obj, GFX_STYLE_FLEX_GROW);
        if(!grow) continue;
        seen += grow;
        // Each share is the rounded running total minus what was already given, so no pixel is
        // lost: 100 among three equal weights gives 33, 33 and 34.
        int32_t share = static_cast<int32_t>(static_cast<int64_t>(free_space) * seen / grow_total) - given;
        given += share;
        (row ? it.w : it.h) = share;
        used += share;
        if(row && num(it.obj, GFX_STYLE_HEIGHT) == GFX_SIZE_CONTENT) {
            int32_t cw, ch;
            content_size(it.obj, share, &cw, &ch);
            // The reference is -1 because the parent's height is unknown here, so percentage
            // limits on the height are left out.
            it.h = clamp_len(it.obj, ch, GFX_STYLE_MIN_HEIGHT, GFX_STYLE_MAX_HEIGHT, -1);
        }
    }
    return used;
}

// The tallest in-flow child of a flex row of known inner width, after growing: the height its
// content asks for.
int32_t flex_row_content_height(gfx_obj_t* obj, int32_t inner_w, int32_t gap) {
    Item local[32];
    // Up to 32 children are handled on the stack; larger counts use the heap and are freed before
    // returning.
    Item* items = obj->child_count <= 32 ? local : alloc_array<Item>(obj->child_count);
    uint32_t order_local[32];
    uint32_t* order = obj->child_count <= 32 ? order_local : alloc_array<uint32_t>(obj->child_count);
    uint32_t n = 0;
    for(uint32_t i = 0; i < obj->child_count; i++) {
        gfx_obj_t* c = obj->children[i];
        if(!in_flow(c)) continue;
        Item& it = items[n];
        it.obj = c;
        it.x = it.y = 0;
        calc_size(c, inner_w, -1, &it.w, &it.h);
        order[n] = n;
        n++;
    }
    // Must come before the heights are compared, as growing can change the width of an item and
    // with it the height of its wrapped content.
    flex_grow(items, order, n, true, gap, inner_w);
    int32_t eh = 0;
    for(uint32_t k = 0; k < n; k++) {
        const int32_t mh =
            items[k].h + num(items[k].obj, GFX_STYLE_MARGIN_TOP) + num(items[k].obj, GFX_STYLE_MARGIN_BOTTOM);
        if(mh > eh) eh = mh;
    }
    if(items != local) free(items);
    if(order != order_local) free(order);
    return eh;
}

// The size the object's content asks for (children and its own drawing), padding included.
void content_size(gfx_obj_t* obj, int32_t known_w, int32_t* cw, int32_t* ch) {
    Box b = box_of(obj);
    // known_w is the outer width, negative if still open; the inner width handed to children and
    // to the object's own drawing leaves out padding and border.
    int32_t inner_w = known_w >= 0 ? known_w - b.pl - b.pr - 2 * b.bw : -1;
    if(inner_w < -1) inner_w = 0;
    gfx_point_t self{inner_w, -1};
    obj_get_self_size(obj, &self, inner_w);
    int32_t ew = 0, eh = 0;
    bool flex = is_flex(obj);
    int32_t flow = num(obj, GFX_STYLE_FLEX_FLOW);
    bool row = flow_is_row(flow);
    int32_t gap = row ? num(obj, GFX_STYLE_PAD_COLUMN) : num(obj, GFX_STYLE_PAD_ROW);
    int32_t items = 0;
    for(uint32_t i = 0; i < obj->child_count; i++) {
        gfx_obj_t* c = obj->children[i];
        if(!in_flow(c)) continue;
        int32_t w, h;
        // The height being looked for cannot serve as a reference, so children get -1 and their
        // percentage heights count as 0.
        calc_size(c, inner_w, -1, &w, &h);
        int32_t mw = w + num(c, GFX_STYLE_MARGIN_LEFT) + num(c, GFX_STYLE_MARGIN_RIGHT);
        int32_t mh = h + num(c, GFX_STYLE_MARGIN_TOP) + num(c, GFX_STYLE_MARGIN_BOTTOM);
        if(flex) {
            if(row) {
                // The gap goes before each item except the first: three items of 50 with a gap of
                // 10 add up to 170.
                ew += mw + (items ? gap : 0);
                if(mh > eh) eh = mh;
            } else {
                eh += mh + (items ? gap : 0);
                if(mw > ew) ew = mw;
            }
            items++;
        } else {
            int32_t align = num(c, GFX_STYLE_ALIGN);
            // Only children placed from the top left corner extend the content by their x and y.
            // Other alignments depend on the parent's size, which is not known yet, so just the
            // child's size counts.
            bool at_start = align == GFX_ALIGN_DEFAULT || align == GFX_ALIGN_TOP_LEFT;
            int32_t x = at_start ? resolve(num(c, GFX_STYLE_X), -1) : 0;
            int32_t y = at_start ? resolve(num(c, GFX_STYLE_Y), -1) : 0;
            if(x + w > ew) ew = x + w;
            if(y + h > eh) eh = y + h;
        }
    }
    // Growing children of a row take their width from the row: their heights follow from it.
    if(flex && row && inner_w >= 0 && grows_any(obj)) eh = flex_row_content_height(obj, inner_w, gap);
    // Children and the object's own drawing share the same area, so the larger one decides, not
    // the sum.
    if(self.x > ew) ew = self.x;
    if(self.y > eh) eh = self.y;
    *cw = ew + b.pl + b.pr + 2 * b.bw;
    *ch = eh + b.pt + b.pb + 2 * b.bw;
}

// Applies the maximum first and the minimum second, so the minimum wins a conflict: 50 with
// maximum 40 and minimum 60 becomes 60.
int32_t clamp_len(const gfx_obj_t* obj, int32_t v, gfx_style_prop_t min_p, gfx_style_prop_t max_p, int32_t ref) {
    int32_t mx = num(obj, max_p);
    int32_t mn = num(obj, min_p);
    // A percentage limit without a reference is skipped; resolved, it would be 0 and squash the
    // length to nothing.
    if(!(gfx_coord_is_pct(mx) && ref < 0)) {
        int32_t m = resolve(mx, ref);
        if(v > m) v = m;
    }
    if(!(gfx_coord_is_pct(mn) && ref < 0)) {
        int32_t m = resolve(mn, ref);
        if(v < m) v = m;
    }
    return v < 0 ? 0 : v;
}

// Finds the outer size for the parent's content size pw by ph, where -1 means unknown. Only
// content-based lengths require measuring the children; two given lengths are settled by resolve
// and clamp_len alone.
void calc_size(gfx_obj_t* obj, int32_t pw, int32_t ph, int32_t* w, int32_t* h) {
    int32_t wv = num(obj, GFX_STYLE_WIDTH);
    int32_t hv = num(obj, GFX_STYLE_HEIGHT);
    bool wc = wv == GFX_SIZE_CONTENT, hc = hv == GFX_SIZE_CONTENT;
    // A width of -1 tells content_size that the width is open; a known width is passed on so that
    // text wraps to it.
    int32_t ww = wc ? -1 : clamp_len(obj, resolve(wv, pw), GFX_STYLE_MIN_WIDTH, GFX_STYLE_MAX_WIDTH, pw);
    int32_t hh = hc ? 0 : clamp_len(obj, resolve(hv, ph), GFX_STYLE_MIN_HEIGHT, GFX_STYLE_MAX_HEIGHT, ph);
    if(wc || hc) {
        int32_t cw, ch;
        content_size(obj, ww, &cw, &ch);
        if(wc) {
            int32_t clamped = clamp_len(obj, cw, GFX_STYLE_MIN_WIDTH, GFX_STYLE_MAX_WIDTH, pw);
            // A content width cut by a maximum changes how text wraps: measure again.
            if(clamped != cw && hc) content_size(obj, clamped, &cw, &ch);
            ww = clamped;
        }
        // The height is settled after the width because wrapped content gets its height from the
        // width.
        if(hc) hh = clamp_len(obj, ch, GFX_STYLE_MIN_HEIGHT, GFX_STYLE_MAX_HEIGHT, ph);
    }
    *w = ww;
    *h = hh;
}

// Moves the offset already in x and y to the alignment point of a reference area of cw by ch. For
// TOP_MID, a child 40 wide in 100 gains 30. Default and top left add nothing.
void align_in(int32_t align, int32_t cw, int32_t ch, int32_t w, int32_t h, int32_t* x, int32_t* y) {
    switch(align) {
    case GFX_ALIGN_TOP_MID: *x += (cw - w) / 2; break;
    case GFX_ALIGN_TOP_RIGHT: *x += cw - w; break;
    case GFX_ALIGN_BOTTOM_LEFT: *y += ch - h; break;
    case GFX_ALIGN_BOTTOM_MID:
        *x += (cw - w) / 2;
        *y += ch - h;
        break;
    case GFX_ALIGN_BOTTOM_RIGHT:
        *x += cw - w;
        *y += ch - h;
        break;
    case GFX_ALIGN_LEFT_MID: *y += (ch - h) / 2; break;
    case GFX_ALIGN_RIGHT_MID:
        *x += cw - w;
        *y += (ch - h) / 2;
        break;
    case GFX_ALIGN_CENTER:
        *x += (cw - w) / 2;
        *y += (ch - h) / 2;
        break;
    // The OUT cases put the object beyond the reference's edge; gfx_obj_align_to uses them with
    // another object as the reference.
    case GFX_ALIGN_OUT_TOP_LEFT: *y -= h; break;
    case GFX_ALIGN_OUT_TOP_MID:
        *x += (cw - w) / 2;
        *y -= h;
        break;
    case GFX_ALIGN_OUT_TOP_RIGHT:
        *x += cw - w;
        *y -= h;
        break;
    case GFX_ALIGN_OUT_BOTTOM_LEFT: *y += ch; break;
    case GFX_ALIGN_OUT_BOTTOM_MID:
        *x += (cw - w) / 2;
        *y += ch;
        break;
    case GFX_ALIGN_OUT_BOTTOM_RIGHT:
        *x += cw - w;
        *y += ch;
        break;
    case GFX_ALIGN_OUT_LEFT_TOP: *x -= w; break;
    case GFX_ALIGN_OUT_LEFT_MID:
        *x -= w;
        *y += (ch - h) / 2;
        break;
    case GFX_ALIGN_OUT_LEFT_BOTTOM:
        *x -= w;
        *y += ch - h;
        break;
    case GFX_ALIGN_OUT_RIGHT_TOP: *x += cw; break;
    case GFX_ALIGN_OUT_RIGHT_MID:
        *x += cw;
        *y += (ch - h) / 2;
        break;
    case GFX_ALIGN_OUT_RIGHT_BOTTOM:
        *x += cw;
        *y += ch - h;
        break;
    default: break;
    }
}

// Returns where the first item starts and sets *extra to the space added between neighbours. With
// 60 free and 3 items, evenly gives 15 and 15, around gives 10 and 20, between gives 0 and 30.
int32_t flex_start(int32_t place, int32_t free_space, int32_t n, int32_t* extra) {
    *extra = 0;
    // Overfull spreading would pull items over each other, so they pack from the start; end and
    // centre instead return a negative start. The test relies on the spreading placements being
    // numbered from SPACE_EVENLY upwards.
    if(free_space < 0 && place >= GFX_FLEX_ALIGN_SPACE_EVENLY) return 0;
    switch(place) {
    case GFX_FLEX_ALIGN_END: return free_space;
    case GFX_FLEX_ALIGN_CENTER: return free_space / 2;
    case GFX_FLEX_ALIGN_SPACE_EVENLY: *extra = free_space / (n + 1); return *extra;
    case GFX_FLEX_ALIGN_SPACE_AROUND: *extra = n ? free_space / n : 0; return *extra / 2;
    case GFX_FLEX_ALIGN_SPACE_BETWEEN: *extra = n > 1 ? free_space / (n - 1) : 0; return 0;
    default: return 0;
    }
}

void flex_place(gfx_obj_t* obj, Item* items, uint32_t count, int32_t cw, int32_t ch) {
    int32_t flow = num(obj, GFX_STYLE_FLEX_FLOW);
    bool row = flow_is_row(flow);
    bool rev = flow_is_reverse(flow);
    int32_t gap = row ? num(obj, GFX_STYLE_PAD_COLUMN) : num(obj, GFX_STYLE_PAD_ROW);
    int32_t main_avail = row ? cw : ch, cross_avail = row ? ch : cw;
    uint32_t local[64] = {}; // (set before use; the compiler cannot see it through the grow pass)
    // Holds indices into items in flow order. Reversing swaps these indices only, so items keeps
    // matching the parent's child order.
    uint32_t* order = count <= 64 ? local : alloc_array<uint32_t>(count);
    uint32_t n = 0;
    for(uint32_t i = 0; i < count; i++) {
        if(in_flow(items[i].obj)) order[n++] = i;
    }
    if(rev) {
        for(uint32_t i = 0; i < n / 2; i++) {
            uint32_t t = order[i];
            order[i] = order[n - 1 - i];
            order[n - 1 - i] = t;
        }
    }
    // Growing runs before the track is measured, since it may alter the heights of a row's items.
    const int32_t used = flex_grow(items, order, n, row, gap, main_avail);
    // The track is as deep as its largest item, margins included; all items share this one line.
    int32_t track = 0;
    for(uint32_t k = 0; k < n; k++) {
        Item& it = items[order[k]];
        int32_t c = row ? it.h + num(it.obj, GFX_STYLE_MARGIN_TOP) + num(it.obj, GFX_STYLE_MARGIN_BOTTOM)
                        : it.w + num(it.obj, GFX_STYLE_MARGIN_LEFT) + num(it.obj, GFX_STYLE_MARGIN_RIGHT);
        if(c > track) track = c;
    }
    int32_t track_place = num(obj, GFX_STYLE_FLEX_TRACK_PLACE);
    int32_t unused;
    // Tracks of one line: the spreading placements fall back to start and centre.
    const int32_t track_start = track_place == GFX_FLEX_ALIGN_SPACE_BETWEEN ? int32_t{GFX_FLEX_ALIGN_START}
        : track_place >= GFX_FLEX_ALIGN_SPACE_EVENLY                        ? int32_t{GFX_FLEX_ALIGN_CENTER}
                                                                            : track_place;
    int32_t track_pos = flex_start(track_start, cross_avail - track, 1, &unused);
    int32_t extra;
    // used already contains the gaps, so extra comes on top of them when pos advances.
    int32_t pos = flex_start(num(obj, GFX_STYLE_FLEX_MAIN_PLACE), main_avail - used, static_cast<int32_t>(n), &extra);
    int32_t cross_place = num(obj, GFX_STYLE_FLEX_CROSS_PLACE);
    for(uint32_t k = 0; k < n; k++) {
        Item& it = items[order[k]];
        gfx_obj_t* o = it.obj;
        int32_t ml = num(o, GFX_STYLE_MARGIN_LEFT), mr = num(o, GFX_STYLE_MARGIN_RIGHT);
        int32_t mt = num(o, GFX_STYLE_MARGIN_TOP), mb = num(o, GFX_STYLE_MARGIN_BOTTOM);
        int32_t msize = row ? it.w + ml + mr : it.h + mt + mb;
        int32_t csize = row ? it.h + mt + mb : it.w + ml + mr;
        // Position across the track, at its start unless placed otherwise: with a track of 50, an
        // item of 30 gets 20 at the end and 10 in the centre.
        int32_t c = 0;
        if(cross_place == GFX_FLEX_ALIGN_END)
            c = track - csize;
        else if(cross_place == GFX_FLEX_ALIGN_CENTER)
            c = (track - csize) / 2;
        if(row) {
            it.x = pos + ml;
            it.y = track_pos + c + mt;
        } else {
            it.y = pos + mt;
            it.x = track_pos + c + ml;
        }
        pos += msize + gap + extra;
    }
    if(order != local) free(order);
}

void layout_children(gfx_obj_t* obj);

// Converts a position in the parent's content area to absolute coordinates, so the parent's own
// coords must be final by now. A larger scroll offset moves the child up or left.
void place(gfx_obj_t* child, gfx_obj_t* parent, int32_t x, int32_t y, int32_t w, int32_t h) {
    Box b = box_of(parent);
    x += parent->coords.x1 + b.bw + b.pl - parent->scroll_x + num(child, GFX_STYLE_TRANSLATE_X);
    y += parent->coords.y1 + b.bw + b.pt - parent->scroll_y + num(child, GFX_STYLE_TRANSLATE_Y);
    // Areas include their last pixel: x 5 with width 10 covers 5 to 14.
    gfx_area_t a{x, y, x + w - 1, y + h - 1};
    gfx_area_t old = child->coords;
    if(memcmp(&a, &old, sizeof(a)) != 0) {
        bool size_changed =
            gfx_area_get_width(&a) != gfx_area_get_width(&old) || gfx_area_get_height(&a) != gfx_area_get_height(&old);
        // Invalidated before and after the move, so that both the area left behind and the new one
        // are redrawn.
        gfx_obj_invalidate(child);
        child->coords = a;
        gfx_obj_invalidate(child);
        // Sent once the new coords are stored, because handlers read them; the label, for one,
        // compares its text with the new content width. The old area goes along as the parameter.
        if(size_changed) gfx_obj_send_event(child, GFX_EVENT_SIZE_CHANGED, &old);
    }
}

void layout_children(gfx_obj_t* obj) {
    if(!obj->child_count) return;
    Box b = box_of(obj);
    int32_t cw = gfx_area_get_width(&obj->coords) - b.pl - b.pr - 2 * b.bw;
    int32_t ch = gfx_area_get_height(&obj->coords) - b.pt - b.pb - 2 * b.bw;
    if(cw < 0) cw = 0;
    if(ch < 0) ch = 0;
    Item local[32];
    Item* items = obj->child_count <= 32 ? local : alloc_array<Item>(obj->child_count);
    uint32_t count = obj->child_count;
    for(uint32_t i = 0; i < count; i++) {
        Item& it = items[i];
        it.obj = obj->children[i];
        it.x = it.y = 0;
        calc_size(it.obj, cw, ch, &it.w, &it.h);
    }
    bool flex = is_flex(obj);
    if(flex) flex_place(obj, items, count, cw, ch);
    for(uint32_t i = 0; i < count; i++) {
        Item& it = items[i];
        // Children outside the flow, or all of them without flex, are placed by x, y and
        // alignment; percentages refer to the content area.
        if(!flex || !in_flow(it.obj)) {
            it.x = resolve(num(it.obj, GFX_STYLE_X), cw);
            it.y = resolve(num(it.obj, GFX_STYLE_Y), ch);
            align_in(num(it.obj, GFX_STYLE_ALIGN), cw, ch, it.w, it.h, &it.x, &it.y);
        }
        place(it.obj, obj, it.x, it.y, it.w, it.h);
    }
    // Goes down only after the children have been placed, since each grandchild is positioned from
    // its parent's final coords.
    for(uint32_t i = 0; i < count && i < obj->child_count; i++) layout_children(items[i].obj);
    if(items != local) free(items);
}

// Keeps the other axis at its current offset, so a horizontal and a vertical animation can run
// side by side.
void scroll_exec_y(void* var, int32_t v) {
    auto* obj = static_cast<gfx_obj_t*>(var);
    scroll_apply(obj, obj->scroll_x, v);
}

void scroll_exec_x(void* var, int32_t v) {
    auto* obj = static_cast<gfx_obj_t*>(var);
    scroll_apply(obj, v, obj->scroll_y);
}

void scroll_anim_done(gfx_anim_t* a) {
    auto* obj = static_cast<gfx_obj_t*>(a->var);
    // Cleared before the event, so a SCROLL_END handler already sees the object at rest.
    obj->scrolling = false;
    gfx_obj_invalidate(obj);
    gfx_obj_send_event(obj, GFX_EVENT_SCROLL_END, nullptr);
}

void scroll_to(gfx_obj_t* obj, int32_t x, int32_t y, bool anim) {
    if(anim) {
        // One axis is animated per call, and a change in y takes precedence over one in x.
        bool vertical = y != obj->scroll_y;
        int32_t from = vertical ? obj->scroll_y : obj->scroll_x;
        int32_t to = vertical ? y : x;
        if(from == to) return;
        gfx_anim_t a;
        gfx_anim_init(&a);
        gfx_anim_set_var(&a, obj);
        gfx_anim_set_exec_cb(&a, vertical ? scroll_exec_y : scroll_exec_x);
        gfx_anim_set_values(&a, from, to);
        gfx_anim_set_duration(&a, gfx_obj_scroll_anim_duration(to - from));
        gfx_anim_set_path_cb(&a, gfx_anim_path_ease_out);
        gfx_anim_set_completed_cb(&a, scroll_anim_done);
        gfx_anim_set_early_apply(&a, false);
        // Listeners get the animation before it starts and may change it; a duration of 0 turns
        // the scroll into an immediate jump.
        gfx_obj_send_event(obj, GFX_EVENT_SCROLL_BEGIN, &a);
        if(a.duration > 0) {
            obj->scrolling = true;
            gfx_anim_start(&a);
            return;
        }
        // An animation still running on this axis would overwrite the offset set by the jump.
        gfx_anim_delete(obj, vertical ? scroll_exec_y : scroll_exec_x);
    }
    scroll_apply(obj, x, y);
}

// Where an animated scroll is heading, or the current offset.
int32_t scroll_target_y(gfx_obj_t* obj) {
    // Successive scroll requests build on this end value, so they add up instead of restarting
    // from a position halfway.
    gfx_anim_t* a = gfx_anim_get(obj, scroll_exec_y);
    return a ? a->end_value : obj->scroll_y;
}

} // namespace

namespace gfx {

void obj_get_self_size(gfx_obj_t* obj, gfx_point_t* size, int32_t known_width) {
    // In: x is the known content width (-1: free). Handlers that draw content set both.
    gfx_point_t p{known_width, -1};
    gfx_obj_send_event(obj, GFX_EVENT_GET_SELF_SIZE, &p);
    // y still at -1 means that no handler answered: the object draws nothing that needs room, and
    // its size is 0 by 0.
    if(p.y < 0) p = {0, 0};
    size->x = p.x < 0 ? 0 : p.x;
    size->y = p.y;
}

void display_layout(gfx_display_t* disp) {
    // Handlers called during a pass can dirty the layout again, so it is repeated; the limit of
    // four ends the loop if they keep doing so.
    for(int pass = 0; pass < 4 && disp->layout_dirty; pass++) {
        // Cleared before the walk, so that marks set while it runs lead to another pass.
        disp->layout_dirty = false;
        gfx_obj_t* roots[] = {disp->bottom, disp->screen, disp->top, disp->sys};
        for(gfx_obj_t* r : roots) {
            if(r) layout_children(r);
        }
    }
}

// Gives the absolute y of the lowest visible child, with its margin and the object's bottom
// padding and border. Children's coords already include scrolling, so the starting value for an
// empty object subtracts it too.
int32_t obj_content_bottom(const gfx_obj_t* obj) {
    int32_t bottom = obj->coords.y1 - obj->scroll_y;
    for(uint32_t i = 0; i < obj->child_count; i++) {
        const gfx_obj_t* c = obj->children[i];
        if(c->flags & GFX_OBJ_FLAG_HIDDEN) continue;
        int32_t b = c->coords.y2 + num(c, GFX_STYLE_MARGIN_BOTTOM);
        if(b > bottom) bottom = b;
    }
    return bottom + num(obj, GFX_STYLE_PAD_BOTTOM) + num(obj, GFX_STYLE_BORDER_WIDTH);
}

void scroll_apply(gfx_obj_t* obj, int32_t x, int32_t y) {
    if(obj->scroll_x == x && obj->scroll_y == y) return;
    obj->scroll_x = x;
    obj->scroll_y = y;
    gfx_obj_invalidate(obj);
    // Children move only when place recomputes them, so the offset needs a new layout. SCROLL
    // handlers run before that and still see the old child coords.
    gfx_obj_mark_layout_as_dirty(obj);
    gfx_obj_send_event(obj, GFX_EVENT_SCROLL, nullptr);
}

} // namespace gfx

extern "C" {

void gfx_obj_set_pos(gfx_obj_t* obj, int32_t x, int32_t y) {
    set_num(obj, GFX_STYLE_X, x);
    set_num(obj, GFX_STYLE_Y, y);
}
void gfx_obj_set_x(gfx_obj_t* obj, int32_t x) {
    set_num(obj, GFX_STYLE_X, x);
}
void gfx_obj_set_y(gfx_obj_t* obj, int32_t y) {
    set_num(obj, GFX_STYLE_Y, y);
}
void gfx_obj_set_size(gfx_obj_t* obj, int32_t w, int32_t h) {
    set_num(obj, GFX_STYLE_WIDTH, w);
    set_num(obj, GFX_STYLE_HEIGHT, h);
}
void gfx_obj_set_width(gfx_obj_t* obj, int32_t w) {
    set_num(obj, GFX_STYLE_WIDTH, w);
}
void gfx_obj_set_height(gfx_obj_t* obj, int32_t h) {
    set_num(obj, GFX_STYLE_HEIGHT, h);
}
void gfx_obj_set_align(gfx_obj_t* obj, gfx_align_t align) {
    set_num(obj, GFX_STYLE_ALIGN, align);
}
// x and y become offsets from the alignment point instead of from the top left corner.
void gfx_obj_align(gfx_obj_t* obj, gfx_align_t align, int32_t x, int32_t y) {
    set_num(obj, GFX_STYLE_ALIGN, align);
    gfx_obj_set_pos(obj, x, y);
}
void gfx_obj_center(gfx_obj_t* obj) {
    gfx_obj_align(obj, GFX_ALIGN_CENTER, 0, 0);
}

// Works out a position beside base once and stores it as plain x and y, so the object does not
// follow base when that moves later.
void gfx_obj_align_to(gfx_obj_t* obj, const gfx_obj_t* base, gfx_align_t align, int32_t x, int32_t y) {
    gfx_obj_update_layout(obj);
    gfx_obj_t* parent = obj->parent;
    if(!parent) return;
    Box b = box_of(parent);
    // The parent's content corner on screen, scrolling included; base is expressed relative to it
    // because stored positions count from there.
    int32_t ox = parent->coords.x1 + b.bw + b.pl - parent->scroll_x;
    int32_t oy = parent->coords.y1 + b.bw + b.pt - parent->scroll_y;
    int32_t w = gfx_obj_get_width(obj), h = gfx_obj_get_height(obj);
    int32_t px = base->coords.x1 - ox, py = base->coords.y1 - oy;
    align_in(align == GFX_ALIGN_DEFAULT ? GFX_ALIGN_TOP_LEFT : align, gfx_area_get_width(&base->coords),
             gfx_area_get_height(&base->coords), w, h, &px, &py);
    // px and py already contain the alignment; leaving the old one set would make the next layout
    // add it again.
    set_num(obj, GFX_STYLE_ALIGN, GFX_ALIGN_DEFAULT);
    gfx_obj_set_pos(obj, px + x, py + y);
}

// Also switches the object to flex layout, without which the flow would have no effect.
void gfx_obj_set_flex_flow(gfx_obj_t* obj, gfx_flex_flow_t flow) {
    set_num(obj, GFX_STYLE_LAYOUT, GFX_LAYOUT_FLEX);
    set_num(obj, GFX_STYLE_FLEX_FLOW, flow);
}

void gfx_obj_set_flex_align(gfx_obj_t* obj, gfx_flex_align_t main, gfx_flex_align_t cross, gfx_flex_align_t track) {
    set_num(obj, GFX_STYLE_FLEX_MAIN_PLACE, main);
    set_num(obj, GFX_STYLE_FLEX_CROSS_PLACE, cross);
    set_num(obj, GFX_STYLE_FLEX_TRACK_PLACE, track);
}

// A weight relative to the other growing items; 0 turns growing off and the item keeps its own
// size.
void gfx_obj_set_flex_grow(gfx_obj_t* obj, uint8_t grow) {
    set_num(obj, GFX_STYLE_FLEX_GROW, grow);
}

void gfx_obj_get_coords(const gfx_obj_t* obj, gfx_area_t* area) {
    *area = obj->coords;
}

int32_t gfx_obj_get_x(const gfx_obj_t* obj) {
    if(!obj->parent) return obj->coords.x1;
    const gfx_obj_t* p = obj->parent;
    // Adding the scroll offset back makes the result independent of the parent's scrolling. It is
    // the position in the content area, alignment and translation included, not the stored x
    // property.
    return obj->coords.x1 - p->coords.x1 - num(p, GFX_STYLE_BORDER_WIDTH) - num(p, GFX_STYLE_PAD_LEFT) + p->scroll_x;
}

int32_t gfx_obj_get_y(const gfx_obj_t* obj) {
    if(!obj->parent) return obj->coords.y1;
    const gfx_obj_t* p = obj->parent;
    return obj->coords.y1 - p->coords.y1 - num(p, GFX_STYLE_BORDER_WIDTH) - num(p, GFX_STYLE_PAD_TOP) + p->scroll_y;
}

int32_t gfx_obj_get_width(const gfx_obj_t* obj) {
    return gfx_area_get_width(&obj->coords);
}
int32_t gfx_obj_get_height(const gfx_obj_t* obj) {
    return gfx_area_get_height(&obj->coords);
}

// Padding and border larger than the object give an inverted area; the width and height getters
// below turn that into 0.
void gfx_obj_get_content_coords(const gfx_obj_t* obj, gfx_area_t* area) {
    Box b = box_of(obj);
    *area = {obj->coords.x1 + b.bw + b.pl, obj->coords.y1 + b.bw + b.pt, obj->coords.x2 - b.bw - b.pr,
             obj->coords.y2 - b.bw - b.pb};
}

int32_t gfx_obj_get_content_width(const gfx_obj_t* obj) {
    gfx_area_t a;
    gfx_obj_get_content_coords(obj, &a);
    int32_t w = gfx_area_get_width(&a);
    return w < 0 ? 0 : w;
}

int32_t gfx_obj_get_content_height(const gfx_obj_t* obj) {
    gfx_area_t a;
    gfx_obj_get_content_coords(obj, &a);
    int32_t h = gfx_area_get_height(&a);
    return h < 0 ? 0 : h;
}

// Lays out the object's whole display, not just this object, and costs little when nothing is
// dirty.
void gfx_obj_update_layout(const gfx_obj_t* obj) {
    if(obj->display) display_layout(obj->display);
}

void gfx_obj_mark_layout_as_dirty(gfx_obj_t* obj) {
    if(obj->display) display_mark_layout_dirty(obj->display);
}

void gfx_obj_invalidate(const gfx_obj_t* obj) {
    gfx_obj_invalidate_area(obj, &obj->coords);
}

void gfx_obj_invalidate_area(const gfx_obj_t* obj, const gfx_area_t* area) {
    // An object that is not shown has nothing on screen to redraw.
    if(!obj->display || !gfx_obj_is_shown(obj)) return;
    gfx_display_invalidate_area(obj->display, area);
}

// ---- Scrolling ----

void gfx_obj_set_scrollbar_mode(gfx_obj_t* obj, gfx_scrollbar_mode_t mode) {
    obj->scrollbar_mode = static_cast<uint8_t>(mode);
    gfx_obj_invalidate(obj);
}
gfx_scrollbar_mode_t gfx_obj_get_scrollbar_mode(const gfx_obj_t* obj) {
    return static_cast<gfx_scrollbar_mode_t>(obj->scrollbar_mode);
}
void gfx_obj_set_scroll_snap_y(gfx_obj_t* obj, gfx_scroll_snap_t snap) {
    obj->scroll_snap_y = static_cast<uint8_t>(snap);
}
gfx_scroll_snap_t gfx_obj_get_scroll_snap_y(const gfx_obj_t* obj) {
    return static_cast<gfx_scroll_snap_t>(obj->scroll_snap_y);
}

uint32_t gfx_obj_scroll_anim_duration(int32_t distance) {
    if(distance < 0) distance = -distance;
    // 100 ms plus 2 ms per pixel, at most 400: 50 pixels take 200 ms, and 150 or more reach the
    // limit.
    uint32_t t = 100 + static_cast<uint32_t>(distance) * 2;
    return t > 400 ? 400 : t;
}

void gfx_obj_scroll_by(gfx_obj_t* obj, int32_t dx, int32_t dy, bool anim) {
    // Positive distances move the content right and down, which lowers the offsets. Vertically it
    // counts from the running animation's end, so quick repeated calls add up.
    scroll_to(obj, obj->scroll_x - dx, scroll_target_y(obj) - dy, anim);
}

void gfx_obj_scroll_by_bounded(gfx_obj_t* obj, int32_t dx, int32_t dy, bool anim) {
    gfx_obj_update_layout(obj);
    int32_t cur = scroll_target_y(obj);
    int32_t max_y = cur + gfx_obj_get_scroll_bottom(obj);
    if(max_y < 0) max_y = 0;
    int32_t y = cur - dy;
    // The range is widened to take in a position already out of bounds, so a call does not yank it
    // back. From 180 with a limit of 200, dy -50 asks for 230 and gets 200.
    int32_t lo = cur < 0 ? cur : 0, hi = cur > max_y ? cur : max_y;
    if(y < lo) y = lo;
    if(y > hi) y = hi;
    scroll_to(obj, obj->scroll_x - dx, y, anim);
}

void gfx_obj_scroll_to_y(gfx_obj_t* obj, int32_t y, bool anim) {
    scroll_to(obj, obj->scroll_x, y, anim);
}
void gfx_obj_scroll_to_x(gfx_obj_t* obj, int32_t x, bool anim) {
    scroll_to(obj, x, obj->scroll_y, anim);
}

void gfx_obj_scroll_to_view(gfx_obj_t* obj, bool anim) {
    gfx_obj_t* p = obj->parent;
    if(!p || !(p->flags & GFX_OBJ_FLAG_SCROLLABLE)) return;
    gfx_obj_update_layout(obj);
    gfx_area_t view;
    gfx_obj_get_content_coords(p, &view);
    // Measure against where a running scroll ends.
    int32_t target = scroll_target_y(p);
    // Shifts the object's coords to where they will be once a running scroll ends: offset 40
    // heading for 100 puts y 300 at 240.
    int32_t shift = target - p->scroll_y;
    int32_t y1 = obj->coords.y1 - shift, y2 = obj->coords.y2 - shift;
    int32_t y;
    // With snapping, the object is brought to the centre, start or end even if already visible.
    // Without it, the parent scrolls only as far as needed, and not at all when the object is in
    // view.
    if(p->scroll_snap_y == GFX_SCROLL_SNAP_CENTER) {
        y = target + (y1 + y2) / 2 - (view.y1 + view.y2) / 2;
    } else if(p->scroll_snap_y == GFX_SCROLL_SNAP_START) {
        y = target + y1 - view.y1;
    } else if(p->scroll_snap_y == GFX_SCROLL_SNAP_END) {
        y = target + y2 - view.y2;
    } else if(y1 < view.y1) {
        y = target - (view.y1 - y1);
    } else if(y2 > view.y2) {
        y = target + (y2 - view.y2);
    } else {
        return;
    }
    if(y != target) scroll_to(p, p->scroll_x, y, anim);
}

void gfx_obj_scroll_to_view_recursive(gfx_obj_t* obj, bool anim) {
    // Goes from the innermost parent outwards, each step bringing one ancestor into its own
    // parent's view.
    for(gfx_obj_t* o = obj; o && o->parent; o = o->parent) gfx_obj_scroll_to_view(o, anim);
}

int32_t gfx_obj_get_scroll_y(const gfx_obj_t* obj) {
    return obj->scroll_y;
}
int32_t gfx_obj_get_scroll_x(const gfx_obj_t* obj) {
    return obj->scroll_x;
}
int32_t gfx_obj_get_scroll_top(const gfx_obj_t* obj) {
    return obj->scroll_y;
}
int32_t gfx_obj_get_scroll_bottom(const gfx_obj_t* obj) {
    // Both values name a last pixel, so the difference is the hidden length: content down to 349
    // in an object ending at 299 leaves 50. Content that fits gives 0.
    int32_t b = obj_content_bottom(obj) - obj->coords.y2;
    return b < 0 ? 0 : b;
}
bool gfx_obj_is_scrolling(const gfx_obj_t* obj) {
    // Set only while an animated scroll runs; immediate jumps leave it unchanged.
    return obj->scrolling;
}

} // extern "C"
