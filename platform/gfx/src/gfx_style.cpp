// Styles: property lists, shared and local styles on objects, and resolution by state.
#include "gfx_internal.h"

using namespace gfx;

namespace {

// A selector packs the state into its low 16 bits and the part into bits 16 to 23, so 0x020001
// splits into part 0x020000 and state 0x0001.
constexpr gfx_state_t state_mask = 0xFFFF;
constexpr gfx_part_t part_mask = 0xFF0000;

// Linear scan. The first match is the only one, since gfx_style_set_prop overwrites an existing
// entry instead of adding a second. A null value turns the call into a presence test, and on a
// miss the caller's value is left untouched.
bool find_in(const gfx_style_t* style, uint32_t prop, gfx_style_value_t* value) {
    for(uint32_t i = 0; i < style->count; i++) {
        if(style->entries[i].prop == prop) {
            if(value) *value = style->entries[i].value;
            return true;
        }
    }
    return false;
}

// Any property may affect size as well as looks, so the object is both redrawn and laid out again.
// Sending GFX_EVENT_STYLE_CHANGED is left to the callers.
void changed(gfx_obj_t* obj) {
    gfx_obj_invalidate(obj);
    gfx_obj_mark_layout_as_dirty(obj);
}

// Finds the value set for the object's state; false when no style of the object sets it.
bool resolve(const gfx_obj_t* obj, gfx_part_t part, gfx_style_prop_t prop, gfx_style_value_t* out) {
    gfx_state_t state = obj->state;
    int32_t best = -1;
    // Newest link first: with the "<=" test below, the first of two equally weighted links is
    // kept, which makes the later added style win.
    for(uint32_t i = obj->style_count; i-- > 0;) {
        const gfx_style_link_t& link = obj->styles[i];
        if((link.selector & part_mask) != part) continue;
        gfx_state_t st = link.selector & state_mask;
        // The link applies only if the object has all the states it names. State 0 passes for
        // every object, as the fallback look.
        if(st & ~state) continue;
        // A more specific state wins; at equal state a local property beats shared styles, and a
        // later style an earlier one.
        int32_t weight = static_cast<int32_t>(st) * 2 + (link.local ? 1 : 0);
        // States compare as plain numbers. With object state 3, a shared style for state 2 weighs
        // 4 and beats a local one for state 1, which weighs 3.
        if(weight <= best) continue;
        gfx_style_value_t v;
        // The weight counts only once the style really holds the property, so a specific style
        // that lacks it does not hide a more general one.
        if(find_in(link.style, prop, &v)) {
            best = weight;
            *out = v;
        }
    }
    // Weights start at 0, so -1 can only mean that nothing matched; *out is then unwritten.
    return best >= 0;
}

} // namespace

namespace gfx {

// The last resort when no style gives a value. Properties without a case here get the zero value.
gfx_style_value_t style_default(const gfx_obj_t* obj, gfx_style_prop_t prop) {
    gfx_style_value_t v = gfx_style_value_zero();
    switch(prop) {
    case GFX_STYLE_WIDTH:
    case GFX_STYLE_HEIGHT: {
        // A class default of 0 means "not given here", so the search goes on through the base
        // classes. A bar stops at its own 100 by 10.
        for(const gfx_obj_class_t* c = obj->class_p; c; c = c->base_class) {
            int32_t d = prop == GFX_STYLE_WIDTH ? c->width_def : c->height_def;
            if(d) {
                v.num = d;
                return v;
            }
        }
        v.num = GFX_SIZE_CONTENT;
        return v;
    }
    case GFX_STYLE_MAX_WIDTH:
    case GFX_STYLE_MAX_HEIGHT: v.num = GFX_COORD_MAX; return v;
    case GFX_STYLE_BG_COLOR: v.color = gfx_color_white(); return v;
    case GFX_STYLE_BG_GRAD_STOP:
    case GFX_STYLE_BG_MAIN_OPA:
    case GFX_STYLE_BG_GRAD_OPA:
    case GFX_STYLE_BORDER_OPA:
    case GFX_STYLE_TEXT_OPA:
    case GFX_STYLE_IMAGE_OPA:
    case GFX_STYLE_OPA: v.num = 255; return v;
    case GFX_STYLE_TEXT_FONT: v.ptr = GFX_FONT_DEFAULT; return v;
    default: return v;
    }
}

// Frees only the local styles, which gfx_obj_set_local_style_prop allocated for this object.
// Shared styles belong to whoever added them; just their links go. The object ends up with a valid
// empty list and can take styles again.
void styles_free(gfx_obj_t* obj) {
    for(uint32_t i = 0; i < obj->style_count; i++) {
        if(obj->styles[i].local) {
            gfx_style_reset(obj->styles[i].local);
            free(obj->styles[i].local);
        }
    }
    free(obj->styles);
    obj->styles = nullptr;
    obj->style_count = 0;
}

} // namespace gfx

extern "C" {

// Must run before the first use of a style, because setting a property reads count and frees
// entries. On a style already in use it would drop the array without freeing it; gfx_style_reset
// is the call for that.
void gfx_style_init(gfx_style_t* style) {
    style->entries = nullptr;
    style->count = 0;
}

void gfx_style_reset(gfx_style_t* style) {
    free(style->entries);
    gfx_style_init(style);
}

// Keeps one entry per property: an existing one is overwritten in place, otherwise the array is
// reallocated one entry larger. Objects using the style are not told.
void gfx_style_set_prop(gfx_style_t* style, gfx_style_prop_t prop, gfx_style_value_t value) {
    for(uint32_t i = 0; i < style->count; i++) {
        if(style->entries[i].prop == static_cast<uint32_t>(prop)) {
            style->entries[i].value = value;
            return;
        }
    }
    auto* bigger = alloc_array<gfx_style_entry_t>(style->count + 1);
    // An empty style has a null array, which must not be passed to memcpy even for zero bytes.
    if(style->entries) memcpy(bigger, style->entries, style->count * sizeof(gfx_style_entry_t));
    free(style->entries);
    style->entries = bigger;
    style->entries[style->count++] = {static_cast<uint32_t>(prop), value};
}

bool gfx_style_get_prop(const gfx_style_t* style, gfx_style_prop_t prop, gfx_style_value_t* value) {
    return find_in(style, prop, value);
}

bool gfx_style_remove_prop(gfx_style_t* style, gfx_style_prop_t prop) {
    for(uint32_t i = 0; i < style->count; i++) {
        if(style->entries[i].prop == static_cast<uint32_t>(prop)) {
            // Closes the gap and keeps the order: removing index 1 of 4 moves 2 entries down. The
            // ranges overlap, hence memmove. The allocation itself is not shrunk.
            memmove(&style->entries[i], &style->entries[i + 1], (style->count - i - 1) * sizeof(gfx_style_entry_t));
            style->count--;
            return true;
        }
    }
    return false;
}

bool gfx_style_prop_is_inherited(gfx_style_prop_t prop) {
    switch(prop) {
    case GFX_STYLE_TEXT_COLOR:
    case GFX_STYLE_TEXT_OPA:
    case GFX_STYLE_TEXT_FONT:
    case GFX_STYLE_TEXT_LETTER_SPACE:
    case GFX_STYLE_TEXT_LINE_SPACE:
    case GFX_STYLE_TEXT_ALIGN: return true;
    default: return false;
    }
}

void gfx_style_set_pad_all(gfx_style_t* style, int32_t pad) {
    gfx_style_set_pad_left(style, pad);
    gfx_style_set_pad_right(style, pad);
    gfx_style_set_pad_top(style, pad);
    gfx_style_set_pad_bottom(style, pad);
}

void gfx_obj_set_style_pad_all(gfx_obj_t* obj, int32_t pad, gfx_selector_t selector) {
    gfx_obj_set_style_pad_left(obj, pad, selector);
    gfx_obj_set_style_pad_right(obj, pad, selector);
    gfx_obj_set_style_pad_top(obj, pad, selector);
    gfx_obj_set_style_pad_bottom(obj, pad, selector);
}

// The link stores the pointer and not a copy, so the style must outlive its use by the object.
// Adding the same style twice makes two links.
void gfx_obj_add_style(gfx_obj_t* obj, const gfx_style_t* style, gfx_selector_t selector) {
    auto* bigger = alloc_array<gfx_style_link_t>(obj->style_count + 1);
    if(obj->styles) memcpy(bigger, obj->styles, obj->style_count * sizeof(gfx_style_link_t));
    free(obj->styles);
    obj->styles = bigger;
    obj->styles[obj->style_count++] = {style, nullptr, selector};
    changed(obj);
    gfx_obj_send_event(obj, GFX_EVENT_STYLE_CHANGED, nullptr);
}

// Removes one link per call, the oldest whose style and selector both match. Local styles are
// skipped, and without a match there is no redraw and no event.
bool gfx_obj_remove_style(gfx_obj_t* obj, const gfx_style_t* style, gfx_selector_t selector) {
    for(uint32_t i = 0; i < obj->style_count; i++) {
        gfx_style_link_t& link = obj->styles[i];
        if(!link.local && link.style == style && link.selector == selector) {
            memmove(&obj->styles[i], &obj->styles[i + 1], (obj->style_count - i - 1) * sizeof(gfx_style_link_t));
            obj->style_count--;
            changed(obj);
            gfx_obj_send_event(obj, GFX_EVENT_STYLE_CHANGED, nullptr);
            return true;
        }
    }
    return false;
}

void gfx_obj_remove_style_all(gfx_obj_t* obj) {
    styles_free(obj);
    changed(obj);
}

// Objects are not searched for the style; everything is marked for redraw instead.
void gfx_obj_report_style_change(const gfx_style_t*) {
    displays_mark_all_dirty();
}

// An object has at most one local style per selector, created on the first property set for it.
void gfx_obj_set_local_style_prop(gfx_obj_t* obj, gfx_style_prop_t prop, gfx_style_value_t value,
                                  gfx_selector_t selector) {
    gfx_style_t* local = nullptr;
    for(uint32_t i = 0; i < obj->style_count; i++) {
        if(obj->styles[i].local && obj->styles[i].selector == selector) local = obj->styles[i].local;
    }
    if(!local) {
        // Zeroed memory equals the state gfx_style_init leaves.
        local = static_cast<gfx_style_t*>(alloc_zeroed(sizeof(gfx_style_t)));
        auto* bigger = alloc_array<gfx_style_link_t>(obj->style_count + 1);
        if(obj->styles) memcpy(bigger, obj->styles, obj->style_count * sizeof(gfx_style_link_t));
        free(obj->styles);
        obj->styles = bigger;
        // Both fields hold the same pointer: lookups read through style, while local marks
        // ownership for styles_free.
        obj->styles[obj->style_count++] = {local, local, selector};
    } else {
        gfx_style_value_t old;
        // Setting the same bytes again ends here, without redraw, layout or event.
        if(find_in(local, prop, &old) && memcmp(&old, &value, sizeof(value)) == 0) return;
    }
    // Invalidates the old look before the value changes; changed() then covers the new one.
    gfx_obj_invalidate(obj);
    gfx_style_set_prop(local, prop, value);
    changed(obj);
    gfx_obj_send_event(obj, GFX_EVENT_STYLE_CHANGED, nullptr);
}

// A local style that becomes empty stays linked and is reused by the next set for that selector.
bool gfx_obj_remove_local_style_prop(gfx_obj_t* obj, gfx_style_prop_t prop, gfx_selector_t selector) {
    for(uint32_t i = 0; i < obj->style_count; i++) {
        if(obj->styles[i].local && obj->styles[i].selector == selector &&
           gfx_style_remove_prop(obj->styles[i].local, prop)) {
            changed(obj);
            return true;
        }
    }
    return false;
}

gfx_style_value_t gfx_obj_get_style_prop(const gfx_obj_t* obj, gfx_part_t part, gfx_style_prop_t prop) {
    gfx_style_value_t v;
    const gfx_obj_t* o = obj;
    while(o) {
        if(resolve(o, part, prop, &v)) return v;
        if(!gfx_style_prop_is_inherited(prop)) break;
        o = o->parent;
        // Ancestors are asked for their main part, whatever part the search began with.
        part = GFX_PART_MAIN;
    }
    // The default comes from the object first asked about, not from the ancestor where the walk
    // ended.
    return style_default(obj, prop);
}

// Follows the same walk as gfx_obj_get_style_prop but ignores defaults: false means that function
// would return style_default.
bool gfx_obj_has_style_prop(const gfx_obj_t* obj, gfx_part_t part, gfx_style_prop_t prop) {
    gfx_style_value_t v;
    for(const gfx_obj_t* o = obj; o; o = o->parent) {
        if(resolve(o, part, prop, &v)) return true;
        if(!gfx_style_prop_is_inherited(prop)) return false;
        part = GFX_PART_MAIN;
    }
    return false;
}

} // extern "C"
