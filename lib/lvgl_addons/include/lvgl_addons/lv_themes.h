/* The themes of the two displays: each new object gets styles chosen by its exact class (a
 * derived class matches only its own row). Allocated once for their display, never freed. */
#pragma once

#include <gfx/gfx_display.h>
#include <gfx/gfx_theme.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The 72 x 16 colour matrix: tiny fonts, white highlights, lists snapping their focused row to
 * the centre. */
gfx_theme_t* lv_theme_front_alloc(gfx_display_t* display);
/* The 160 x 80 grey panel: light-grey text, focused rows inverted. */
gfx_theme_t* lv_theme_back_alloc(gfx_display_t* display);

#ifdef __cplusplus
}
#endif
