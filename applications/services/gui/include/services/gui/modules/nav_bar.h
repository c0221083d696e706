/*
 * Navigation bar: a header image and title, replaced by a breadcrumb trail ("> Wi-Fi > Network",
 * the current location in white) while locations are pushed. All calls under the GUI lock; a NULL
 * bar, parent or location halts, and so does popping an empty trail.
 */
#pragma once

#include <services/gui/widget.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct NavBar NavBar;

NavBar* nav_bar_alloc(Widget* parent);
void nav_bar_free(NavBar* bar);
Widget* nav_bar_get_base(NavBar* bar);
/* NULL hides the image. */
void nav_bar_set_header_image(NavBar* bar, const char* path);
/* NULL: an empty text. */
void nav_bar_set_header_text(NavBar* bar, const char* text);
/* The name is not copied: the caller keeps it alive while it is on the trail. */
void nav_bar_push_location(NavBar* bar, const char* name);
void nav_bar_pop_location(NavBar* bar);
void nav_bar_reset_location(NavBar* bar);

#ifdef __cplusplus
}
#endif
