// OverlapFader: an object with a two-stop black gradient of its own, aligned outside a target.
#include <services/gui/modules/overlap_fader.h>

#include "modules_i.h"

// Draws a black fade just outside one side of another widget, opaque along the edge that meets the
// target and clear at the far edge. Aligning looks the side up in a table, fills the gradient held
// in the object, gives it to the style and then places the object. Until then the object is a
// plain black area.
struct OverlapFader {
    Widget base;
    gfx_grad_dsc_t gradient_dscriptor;
};

namespace {

struct SideConfiguration {
    gfx_align_t align;
    gfx_grad_dir_t dir;
    gfx_opa_t opa_stop0;
    gfx_opa_t opa_stop1;
};

// Indexed by OverlapFaderSide, so the rows must keep the order of that enum. Stop 0 is the left or
// top end: on the left side the fade runs from clear to opaque, ending where the target begins.
constexpr SideConfiguration side_configurations[OverlapFaderSidesCount] = {
    {GFX_ALIGN_OUT_LEFT_MID, GFX_GRAD_DIR_HOR, GFX_OPA_TRANSP, GFX_OPA_COVER},   // Left
    {GFX_ALIGN_OUT_RIGHT_MID, GFX_GRAD_DIR_HOR, GFX_OPA_COVER, GFX_OPA_TRANSP},  // Right
    {GFX_ALIGN_OUT_TOP_MID, GFX_GRAD_DIR_VER, GFX_OPA_TRANSP, GFX_OPA_COVER},    // Top
    {GFX_ALIGN_OUT_BOTTOM_MID, GFX_GRAD_DIR_VER, GFX_OPA_COVER, GFX_OPA_TRANSP}, // Bottom
};

void overlap_fader_constructor(const gfx_obj_class_t*, gfx_obj_t* obj) {
    // A layout on the parent would otherwise move the object away from its aligned place.
    gfx_obj_add_flag(obj, GFX_OBJ_FLAG_IGNORE_LAYOUT);
    // Black before it is placed too: the gradient's colour.
    gfx_obj_set_style_bg_color(obj, gfx_color_black(), GFX_PART_MAIN);
    gfx_obj_set_style_bg_opa(obj, GFX_OPA_COVER, GFX_PART_MAIN);
}

const gfx_obj_class_t overlap_fader_class = {
    &widget_lvgl_class,
    "overlap-fader",
    overlap_fader_constructor,
    nullptr,
    nullptr,
    sizeof(OverlapFader),
    GFX_PCT(100),
    GFX_PCT(100),
    false,
};

} // namespace

extern "C" {

OverlapFader* overlap_fader_alloc(Widget* parent) {
    return modules::create<OverlapFader>(&overlap_fader_class, parent);
}

void overlap_fader_free(OverlapFader* overlap_fader) {
    modules::free_module(overlap_fader);
}

Widget* overlap_fader_get_base(OverlapFader* overlap_fader) {
    return modules::base_of(overlap_fader);
}

void overlap_fader_align_to(OverlapFader* overlap_fader, Widget* target, OverlapFaderSide side) {
    vuxo_check(overlap_fader);
    vuxo_check(target);
    vuxo_check(side < OverlapFaderSidesCount);
    const SideConfiguration& c = side_configurations[side];
    gfx_grad_dsc_t& g = overlap_fader->gradient_dscriptor;
    g = {};
    g.stops[0] = {gfx_color_black(), c.opa_stop0, 0};
    g.stops[1] = {gfx_color_black(), c.opa_stop1, 255};
    g.stops_count = 2;
    g.dir = c.dir;
    gfx_obj_t* obj = &overlap_fader->base.base;
    // The style keeps the pointer, not a copy, which is why the gradient is a member and not a
    // local.
    gfx_obj_set_style_bg_grad(obj, &g, GFX_PART_MAIN);
    gfx_obj_invalidate(obj);
    // Nothing here follows the target afterwards, so it has to be aligned again when the target
    // moves.
    gfx_obj_align_to(obj, &target->base, c.align, 0, 0);
}

} // extern "C"
