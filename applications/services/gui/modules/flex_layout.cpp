// Flex layout: a full-size flex container that stretches each new child across itself.
#include "modules_i.h"

#include <services/gui/modules/flex_layout.h>

// Fills its parent and lays out its children in a row or a column, chosen once in
// flex_layout_alloc. Each new direct child reaches flex_layout_event, which makes it 100% of the
// size across the flow, so callers only size it along the flow or give it a grow factor. The flow
// is read back from the object's style whenever an axis has to be chosen, so there is no second
// copy to keep in step.
struct FlexLayout {
    Widget base;
};

namespace {

// Indexed by FlexLayoutAlign, so the order must match that enum.
constexpr gfx_flex_align_t align_lut[] = {
    GFX_FLEX_ALIGN_START,        GFX_FLEX_ALIGN_END,          GFX_FLEX_ALIGN_CENTER,
    GFX_FLEX_ALIGN_SPACE_EVENLY, GFX_FLEX_ALIGN_SPACE_AROUND, GFX_FLEX_ALIGN_SPACE_BETWEEN,
};
constexpr uint32_t kAlignCount = sizeof align_lut / sizeof align_lut[0];

bool is_column(const gfx_obj_t* obj) {
    return gfx_obj_get_style_flex_flow(obj, GFX_PART_MAIN) == GFX_FLEX_FLOW_COLUMN;
}

void flex_layout_event(const gfx_obj_class_t* c, gfx_event_t* e) {
    gfx_obj_event_base(c, e);
    // Events of deeper objects may pass through here too; the checks on target and parent limit
    // the stretching to direct children.
    if(gfx_event_get_code(e) != GFX_EVENT_CHILD_CREATED || e->current_target != e->target) return;
    auto* child = static_cast<gfx_obj_t*>(gfx_event_get_param(e));
    if(!child || gfx_obj_get_parent(child) != e->current_target) return;
    if(is_column(e->current_target))
        gfx_obj_set_width(child, GFX_PCT(100));
    else
        gfx_obj_set_height(child, GFX_PCT(100));
}

const gfx_obj_class_t flex_layout_class = {
    &widget_lvgl_class, "widget-flex-layout", nullptr,      nullptr, flex_layout_event,
    sizeof(FlexLayout), GFX_PCT(100),         GFX_PCT(100), false,
};

gfx_flex_align_t align_of(FlexLayoutAlign align) {
    vuxo_check(static_cast<uint32_t>(align) < kAlignCount);
    return align_lut[align];
}

} // namespace

extern "C" {

FlexLayout* flex_layout_alloc(Widget* parent, FlexLayoutType type) {
    vuxo_check(parent);
    vuxo_check(type < FlexLayoutTypeMax);
    FlexLayout* layout = modules::create<FlexLayout>(&flex_layout_class, parent);
    // Set before the layout is handed out, so that the first child already finds the right axis.
    gfx_obj_set_flex_flow(&layout->base.base, type == FlexLayoutTypeRow ? GFX_FLEX_FLOW_ROW : GFX_FLEX_FLOW_COLUMN);
    return layout;
}

void flex_layout_free(FlexLayout* layout) {
    modules::free_module(layout);
}

Widget* flex_layout_get_base(FlexLayout* layout) {
    vuxo_check(layout);
    return &layout->base;
}

void flex_layout_set_spacing(FlexLayout* layout, int32_t spacing) {
    gfx_obj_t* obj = modules::obj_of(layout);
    if(is_column(obj))
        gfx_obj_set_style_pad_row(obj, spacing, GFX_PART_MAIN);
    else
        gfx_obj_set_style_pad_column(obj, spacing, GFX_PART_MAIN);
}

void flex_layout_set_align(FlexLayout* layout, FlexLayoutAlign main, FlexLayoutAlign cross,
                           FlexLayoutAlign track_cross) {
    gfx_obj_t* obj = modules::obj_of(layout);
    // A single child has no neighbours to share space with across its track, so the three spacing
    // values are refused here; main and track_cross may use them.
    vuxo_check(cross <= FlexLayoutAlignCenter);
    gfx_obj_set_flex_align(obj, align_of(main), align_of(cross), align_of(track_cross));
}

void flex_layout_set_child_widget_grow(FlexLayout* layout, Widget* child, uint8_t grow) {
    gfx_obj_t* obj = modules::obj_of(layout);
    vuxo_check(child);
    // A widget with another parent is left as it is, without a halt.
    if(gfx_obj_get_parent(&child->base) == obj) gfx_obj_set_flex_grow(&child->base, grow);
}

} // extern "C"
