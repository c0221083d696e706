/*
 * AnimMenu: an option menu drawn entirely by one ".anim" file, whose sections "item-N" show
 * option N (looped) and "transition-A-to-B" the move from option A to option B. Up moves to the
 * next option, Down to the previous one (Short presses; both consumed, also at the ends); Ok and
 * Start report the current option. Every call runs under the GUI lock; a NULL module, parent or
 * path, or 0 options, halts.
 */
#pragma once

#include <services/gui/modules/anim_player.h>

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct AnimMenu AnimMenu;
typedef void (*AnimMenuCallback)(uint32_t index, void* context);

AnimMenu* anim_menu_alloc(Widget* parent);
void anim_menu_free(AnimMenu* menu);
Widget* anim_menu_get_base(AnimMenu* menu);
/* The player underneath (the same object). */
AnimPlayer* anim_menu_get_player(AnimMenu* menu);
/* Loads the file and shows "item-0"; false when the file cannot be loaded or has no "item-0".
 * The current option stays (brought inside the new count). */
bool anim_menu_set_source(AnimMenu* menu, const char* path, size_t options);
void anim_menu_set_callback(AnimMenu* menu, AnimMenuCallback callback, void* context);
uint32_t anim_menu_get_current(const AnimMenu* menu);

#ifdef __cplusplus
}
#endif
