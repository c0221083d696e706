/*
 * Title card: an icon and a title side by side, centred in the whole widget. All calls under
 * the GUI lock; a NULL card, parent, path or text halts.
 */
#pragma once

#include <services/gui/widget.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TitleCard TitleCard;

TitleCard* title_card_alloc(Widget* parent);
void title_card_free(TitleCard* card);
Widget* title_card_get_base(TitleCard* card);
/* An image file path (".bin" or ".png"). */
void title_card_set_icon(TitleCard* card, const char* path);
void title_card_set_title(TitleCard* card, const char* text);

#ifdef __cplusplus
}
#endif
