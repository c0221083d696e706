/* gfx: themes, which style each new object. */
#pragma once

#include <gfx/gfx_font.h>
#include <gfx/gfx_types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Called for each new object; `as_class` is the class to style it as (its own, or first its
 * base class when its class is theme-inheritable). */
typedef void (*gfx_theme_apply_cb_t)(gfx_theme_t* theme, gfx_obj_t* obj, const gfx_obj_class_t* as_class);

struct gfx_theme_t {
    gfx_theme_apply_cb_t apply_cb;
    gfx_display_t* display;
    const gfx_font_t* font_small;
    const gfx_font_t* font_normal;
    const gfx_font_t* font_large;
    void* user_data;
};

gfx_theme_t* gfx_theme_get_from_obj(const gfx_obj_t* obj);
const gfx_font_t* gfx_theme_get_font_small(const gfx_obj_t* obj);
const gfx_font_t* gfx_theme_get_font_normal(const gfx_obj_t* obj);
const gfx_font_t* gfx_theme_get_font_large(const gfx_obj_t* obj);
void gfx_theme_apply(gfx_obj_t* obj);

#ifdef __cplusplus
}
#endif
