// Flex box: a content-sized container switched to flex layout by its flow.
#include "modules_i.h"

#include <services/gui/modules/flex_box.h>

// Wraps one library object that shrinks to its content and lays out its children in a row or a
// column. flex_box_set_flow switches the flex layout on; alignment and spacing go through
// flex_obj, which halts while the layout is not flex. Set the flow first, then the rest.
struct FlexBox {
    Widget base;
};

namespace {

const gfx_obj_class_t flex_box_class = {
    &widget_lvgl_class, "widget-flex-box", nullptr,          nullptr, nullptr,
    sizeof(FlexBox),    GFX_SIZE_CONTENT,  GFX_SIZE_CONTENT, false,
};

// Indexed by FlexBoxAlign, so the entries must keep that enum's order; flex_box_set_align checks
// the range before reading.
constexpr gfx_flex_align_t align_lut[FlexBoxAlignMax] = {GFX_FLEX_ALIGN_START, GFX_FLEX_ALIGN_END,
                                                         GFX_FLEX_ALIGN_CENTER};

gfx_obj_t* flex_obj(FlexBox* box) {
    gfx_obj_t* obj = modules::obj_of(box);
    vuxo_check(gfx_obj_get_style_layout(obj, GFX_PART_MAIN) == GFX_LAYOUT_FLEX);
    return obj;
}

} // namespace

extern "C" {

FlexBox* flex_box_alloc(Widget* parent) {
    return modules::create<FlexBox>(&flex_box_class, parent);
}

void flex_box_free(FlexBox* box) {
    modules::free_module(box);
}

Widget* flex_box_get_base(FlexBox* box) {
    vuxo_check(box);
    return &box->base;
}

void flex_box_set_flow(FlexBox* box, FlexBoxFlow flow) {
    gfx_obj_t* obj = modules::obj_of(box);
    vuxo_check(flow < FlexBoxFlowMax);
    gfx_obj_set_flex_flow(obj, flow == FlexBoxFlowRow ? GFX_FLEX_FLOW_ROW : GFX_FLEX_FLOW_COLUMN);
}

void flex_box_set_align(FlexBox* box, FlexBoxAlign main, FlexBoxAlign cross) {
    vuxo_check(box);
    vuxo_check(main < FlexBoxAlignMax && cross < FlexBoxAlignMax);
    gfx_obj_t* obj = flex_obj(box);
    gfx_obj_set_style_flex_main_place(obj, align_lut[main], GFX_PART_MAIN);
    gfx_obj_set_style_flex_cross_place(obj, align_lut[cross], GFX_PART_MAIN);
}

// The gap goes along the current flow: between rows for a column, between columns for a row. A
// later change of flow does not carry it to the other axis, so set the spacing again after one.
void flex_box_set_spacing(FlexBox* box, int32_t spacing) {
    gfx_obj_t* obj = flex_obj(box);
    if(gfx_obj_get_style_flex_flow(obj, GFX_PART_MAIN) == GFX_FLEX_FLOW_COLUMN)
        gfx_obj_set_style_pad_row(obj, spacing, GFX_PART_MAIN);
    else
        gfx_obj_set_style_pad_column(obj, spacing, GFX_PART_MAIN);
}

} // extern "C"
