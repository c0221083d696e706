/*
 * Dialog: a text, an optional second line and two options to choose between with the keys
 * (Short Up: the next option, Short Down: the previous one, Ok or Start: choose). Text above the
 * options or beside them, as the display's theme lays the dialog out. All calls under the GUI
 * lock; the callback runs on the GUI thread with the lock held. A NULL dialog, parent or text,
 * or an option index above 1, halts.
 */
#pragma once

#include <services/gui/widget.h>

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Dialog Dialog;
/* index: the chosen option, 0 or 1. */
typedef void (*DialogCallback)(uint8_t index, void* context);

Dialog* dialog_alloc(Widget* parent);
void dialog_free(Dialog* dialog);
Widget* dialog_get_base(Dialog* dialog);
void dialog_set_text(Dialog* dialog, const char* text);
/* NULL hides the second line. */
void dialog_set_text_sub(Dialog* dialog, const char* text);
void dialog_set_options(Dialog* dialog, const char* text_0, const char* text_1);
/* The text colour of each option (text and cursor) while it is focused. */
void dialog_set_option_colors(Dialog* dialog, Color color_0, Color color_1);
void dialog_select_option(Dialog* dialog, uint8_t index);
/* The focused option. */
uint8_t dialog_get_selected_option(const Dialog* dialog);
void dialog_set_callback(Dialog* dialog, DialogCallback callback, void* context);

#ifdef __cplusplus
}
#endif
