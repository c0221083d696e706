/*
 * Flex layout: a full-size container whose children stretch across it (a column makes every new
 * child full width, a row full height). All calls under the GUI lock; a NULL layout, parent or
 * child, or a value out of range, halts.
 */
#pragma once

#include <services/gui/widget.h>

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct FlexLayout FlexLayout;

typedef enum {
    FlexLayoutTypeRow = 0,
    FlexLayoutTypeColumn = 1,
    FlexLayoutTypeMax = 2,
} FlexLayoutType;

/* The library's flex placements, one to one. */
typedef enum {
    FlexLayoutAlignStart = 0,
    FlexLayoutAlignEnd = 1,
    FlexLayoutAlignCenter = 2,
    FlexLayoutAlignSpaceEvenly = 3,
    FlexLayoutAlignSpaceAround = 4,
    FlexLayoutAlignSpaceBetween = 5,
} FlexLayoutAlign;

FlexLayout* flex_layout_alloc(Widget* parent, FlexLayoutType type);
void flex_layout_free(FlexLayout* layout);
Widget* flex_layout_get_base(FlexLayout* layout);
/* The gap between rows of a column, between columns of a row. */
void flex_layout_set_spacing(FlexLayout* layout, int32_t spacing);
/* cross: Start, End or Center only. */
void flex_layout_set_align(FlexLayout* layout, FlexLayoutAlign main, FlexLayoutAlign cross,
                           FlexLayoutAlign track_cross);
/* Only for a direct child of the layout; any other widget is left alone. */
void flex_layout_set_child_widget_grow(FlexLayout* layout, Widget* child, uint8_t grow);

#ifdef __cplusplus
}
#endif
