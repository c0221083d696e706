/*
 * AnimTitleCard: an icon animation and a title in a centred row, over a "wave" background
 * animation that, while it plays, bounces the row down and up. Every call runs under the GUI
 * lock; a NULL module, parent, path, text or section halts.
 */
#pragma once

#include <services/gui/widget.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct AnimTitleCard AnimTitleCard;

#define ANIM_TITLE_CARD_BACKGROUND "/ext/apps_assets/shared/animations/wave_invitation_72x16.anim"

AnimTitleCard* anim_title_card_alloc(Widget* parent);
void anim_title_card_free(AnimTitleCard* card);
Widget* anim_title_card_get_base(AnimTitleCard* card);
/* Loads the icon's file, paused. */
void anim_title_card_set_icon(AnimTitleCard* card, const char* path);
void anim_title_card_set_title(AnimTitleCard* card, const char* text);
/* Plays the icon's section once (a missing section is logged; the icon then plays on). */
void anim_title_card_run_icon_anim(AnimTitleCard* card, const char* section);
/* Shows the background and plays it once from its start; hidden again when it ends. */
void anim_title_card_run_background_anim(AnimTitleCard* card);

#ifdef __cplusplus
}
#endif
