/*
 * OverlapFader: a black gradient placed against one side of another widget, opaque at the widget
 * and fading out away from it. The fader ignores its parent's layout; its size is the caller's.
 * Every call runs under the GUI lock; a NULL module, parent or target halts.
 */
#pragma once

#include <services/gui/widget.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct OverlapFader OverlapFader;

typedef enum {
    OverlapFaderSideLeft = 0,
    OverlapFaderSideRight = 1,
    OverlapFaderSideTop = 2,
    OverlapFaderSideBottom = 3,
    OverlapFaderSidesCount = 4,
} OverlapFaderSide;

OverlapFader* overlap_fader_alloc(Widget* parent);
void overlap_fader_free(OverlapFader* overlap_fader);
Widget* overlap_fader_get_base(OverlapFader* overlap_fader);
/* Places the fader outside `target` on `side` (a side of OverlapFaderSidesCount or more halts). */
void overlap_fader_align_to(OverlapFader* overlap_fader, Widget* target, OverlapFaderSide side);

#ifdef __cplusplus
}
#endif
