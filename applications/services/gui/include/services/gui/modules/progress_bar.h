/*
 * ProgressBar: a bar whose fill covers a percentage of its width; both looks come from the
 * themes. Every call runs under the GUI lock; a NULL module or parent halts.
 */
#pragma once

#include <services/gui/widget.h>

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ProgressBar ProgressBar;

ProgressBar* progress_bar_alloc(Widget* parent);
void progress_bar_free(ProgressBar* progress_bar);
Widget* progress_bar_get_base(ProgressBar* progress_bar);
/* The fill's width in percent of the bar (not clamped: the library's percentage coordinate). */
void progress_bar_set_value(ProgressBar* progress_bar, int32_t percent);

#ifdef __cplusplus
}
#endif
