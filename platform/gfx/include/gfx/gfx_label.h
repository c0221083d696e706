/* gfx: the label widget. */
#pragma once

#include <gfx/gfx_types.h>

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    GFX_LABEL_LONG_WRAP = 0,
    GFX_LABEL_LONG_DOTS = 1,
    GFX_LABEL_LONG_SCROLL = 2,
    GFX_LABEL_LONG_SCROLL_CIRCULAR = 3,
    GFX_LABEL_LONG_CLIP = 4,
} gfx_label_long_mode_t;
/* Gap before the repeated text of a circular scroll, in space widths. */
#define GFX_LABEL_CIRCULAR_GAP_SPACES 3
extern const gfx_obj_class_t gfx_label_class;
gfx_obj_t* gfx_label_create(gfx_obj_t* parent);
/* Copies the text. */
void gfx_label_set_text(gfx_obj_t* obj, const char* text);
/* Shows the caller's text without copying it (it must outlive its use). */
void gfx_label_set_text_static(gfx_obj_t* obj, const char* text);
const char* gfx_label_get_text(const gfx_obj_t* obj);
void gfx_label_set_long_mode(gfx_obj_t* obj, gfx_label_long_mode_t mode);
gfx_label_long_mode_t gfx_label_get_long_mode(const gfx_obj_t* obj);
/* "#RRGGBB text#" colours words; "##" is a literal '#'. */
void gfx_label_set_recolor(gfx_obj_t* obj, bool en);
/* Current scroll offset (Scroll modes). */
int32_t gfx_label_get_scroll_offset(const gfx_obj_t* obj);

#ifdef __cplusplus
}
#endif
