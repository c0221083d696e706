/*
 * Flex box: a container sized to its content that lines its children up in a row or a column.
 * The flow comes first: aligning or spacing a box without one halts. All calls under the GUI
 * lock; a NULL box or parent, or a value out of range, halts.
 */
#pragma once

#include <services/gui/widget.h>

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct FlexBox FlexBox;

typedef enum {
    FlexBoxFlowRow = 0,
    FlexBoxFlowColumn = 1,
    FlexBoxFlowMax = 2,
} FlexBoxFlow;

typedef enum {
    FlexBoxAlignStart = 0,
    FlexBoxAlignEnd = 1,
    FlexBoxAlignCenter = 2,
    FlexBoxAlignMax = 3,
} FlexBoxAlign;

FlexBox* flex_box_alloc(Widget* parent);
void flex_box_free(FlexBox* box);
Widget* flex_box_get_base(FlexBox* box);
void flex_box_set_flow(FlexBox* box, FlexBoxFlow flow);
/* Placement along the flow (main) and across it (cross). */
void flex_box_set_align(FlexBox* box, FlexBoxAlign main, FlexBoxAlign cross);
/* The gap between the children. */
void flex_box_set_spacing(FlexBox* box, int32_t spacing);

#ifdef __cplusplus
}
#endif
