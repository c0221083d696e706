/*
 * Submenu: a column of text rows with a cursor. Short Up focuses the next row and Short Down the
 * previous one (no wrap-around); Ok or Start calls the focused row's callback. All calls under
 * the GUI lock; callbacks run on the GUI thread with the lock held. A NULL submenu, parent or
 * label halts.
 */
#pragma once

#include <services/gui/widget.h>

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Submenu Submenu;
typedef void (*SubmenuItemCallback)(uint32_t index, void* context);

Submenu* submenu_alloc(Widget* parent);
void submenu_free(Submenu* submenu);
Widget* submenu_get_base(Submenu* submenu);
/* The label is copied. */
void submenu_add_item(Submenu* submenu, const char* label, uint32_t index, SubmenuItemCallback callback, void* context);
/* Focuses the first row added with that index and scrolls it into view; none: nothing. */
void submenu_set_selected_item_index(Submenu* submenu, uint32_t index);

#ifdef __cplusplus
}
#endif
