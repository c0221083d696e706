/*
 * MirrorCard: the display mirror framed by a header (a label between two indicator images) and a
 * footer (a primary and a smaller secondary label). Hidden parts keep their place in the layout.
 * Every call runs under the GUI lock; a NULL module, parent or text halts.
 */
#pragma once

#include <services/gui/widget.h>

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct MirrorCard MirrorCard;

#define MIRROR_CARD_HEADER_LEFT_IMAGE "/ext/apps_assets/shared/images/active_indicator_left_28x7.bin"
#define MIRROR_CARD_HEADER_RIGHT_IMAGE "/ext/apps_assets/shared/images/active_indicator_right_28x7.bin"

MirrorCard* mirror_card_alloc(Widget* parent);
void mirror_card_free(MirrorCard* mirror_card);
Widget* mirror_card_get_base(MirrorCard* mirror_card);
void mirror_card_set_header_text(MirrorCard* mirror_card, const char* text);
void mirror_card_set_footer_primary_text(MirrorCard* mirror_card, const char* text);
void mirror_card_set_footer_secondary_text(MirrorCard* mirror_card, const char* text);
void mirror_card_set_show_header(MirrorCard* mirror_card, bool show);
void mirror_card_set_show_footer(MirrorCard* mirror_card, bool show);

#ifdef __cplusplus
}
#endif
