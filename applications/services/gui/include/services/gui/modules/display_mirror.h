/*
 * DisplayMirror: the live front frame, scaled 2x (144 x 32), centred in the widget, on any
 * display. It shares the front frame buffer (no copy) and redraws on every second front refresh.
 * Every call runs under the GUI lock; a NULL module or parent halts.
 */
#pragma once

#include <services/gui/widget.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct DisplayMirror DisplayMirror;

DisplayMirror* display_mirror_alloc(Widget* parent);
void display_mirror_free(DisplayMirror* display_mirror);
Widget* display_mirror_get_base(DisplayMirror* display_mirror);

#ifdef __cplusplus
}
#endif
