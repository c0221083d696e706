/*
 * Menu: a column of rows, each an icon (a still image, or an ".anim" file played while the row
 * is focused), a text, an optional value text and an arrow. Short Up focuses the next row and
 * Short Down the previous one (no wrap-around); Ok or Start calls the focused row's callback.
 * All calls under the GUI lock; callbacks run on the GUI thread with the lock held. A NULL
 * menu, parent, label or icon path halts, and so does selecting a row out of range.
 */
#pragma once

#include <services/gui/widget.h>

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Menu Menu;
typedef void (*MenuItemCallback)(uint32_t index, void* context);

Menu* menu_alloc(Widget* parent);
void menu_free(Menu* menu);
Widget* menu_get_base(Menu* menu);
/* Labels and paths are copied. sub_label NULL: no value text and no arrow; "" an arrow only. */
void menu_add_item(Menu* menu, const char* label, const char* sub_label, const char* icon_path, uint32_t index,
                   MenuItemCallback callback, void* context);
/* The focused row's position (the row count when none is focused). */
uint32_t menu_get_selected_item_index(const Menu* menu);
/* Focuses the row at that position and, unless the menu snaps, scrolls it to the top. */
void menu_set_selected_item_index(Menu* menu, uint32_t index);

#ifdef __cplusplus
}
#endif
