/* gfx: displays in direct render mode, their layers and their refresh. */
#pragma once

#include <gfx/gfx_event.h>
#include <gfx/gfx_image_data.h>
#include <gfx/gfx_timer.h>
#include <gfx/gfx_types.h>

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* `area` is always the whole display; call gfx_display_flush_ready when the buffer is taken. */
typedef void (*gfx_display_flush_cb_t)(gfx_display_t* disp, const gfx_area_t* area, uint8_t* px_map);
#define GFX_DEF_REFR_PERIOD 16

gfx_display_t* gfx_display_create(int32_t hor_res, int32_t ver_res);
/* Deletes the layers and their objects, the timer and the display (not the buffer). */
void gfx_display_delete(gfx_display_t* disp);
gfx_display_t* gfx_display_get_default(void);
void gfx_display_set_default(gfx_display_t* disp);
void gfx_display_set_color_format(gfx_display_t* disp, gfx_color_format_t cf);
gfx_color_format_t gfx_display_get_color_format(const gfx_display_t* disp);
/* Direct mode with one full-frame buffer: the display's frame lives there. */
void gfx_display_set_buffer(gfx_display_t* disp, uint8_t* buf, uint32_t size);
uint8_t* gfx_display_get_buffer(const gfx_display_t* disp);
uint32_t gfx_display_get_stride(const gfx_display_t* disp);
void gfx_display_set_flush_cb(gfx_display_t* disp, gfx_display_flush_cb_t cb);
void gfx_display_flush_ready(gfx_display_t* disp);
void gfx_display_set_user_data(gfx_display_t* disp, void* user_data);
void* gfx_display_get_user_data(const gfx_display_t* disp);
/* Also styles the active screen when it has no children yet; layers stay unstyled. */
void gfx_display_set_theme(gfx_display_t* disp, gfx_theme_t* theme);
gfx_theme_t* gfx_display_get_theme(const gfx_display_t* disp);
int32_t gfx_display_get_horizontal_resolution(const gfx_display_t* disp);
int32_t gfx_display_get_vertical_resolution(const gfx_display_t* disp);
gfx_obj_t* gfx_display_get_screen_active(const gfx_display_t* disp);
gfx_obj_t* gfx_display_get_layer_top(const gfx_display_t* disp);
gfx_obj_t* gfx_display_get_layer_sys(const gfx_display_t* disp);
gfx_obj_t* gfx_display_get_layer_bottom(const gfx_display_t* disp);
void gfx_display_add_event_cb(gfx_display_t* disp, gfx_event_cb_t cb, gfx_event_code_t filter, void* user_data);
bool gfx_display_remove_event_cb_with_user_data(gfx_display_t* disp, gfx_event_cb_t cb, void* user_data);
void gfx_display_invalidate_area(gfx_display_t* disp, const gfx_area_t* area);
void gfx_display_invalidate(gfx_display_t* disp);
bool gfx_display_is_invalidated(const gfx_display_t* disp);
gfx_timer_t* gfx_display_get_refr_timer(const gfx_display_t* disp);
/* Refreshes now: layout, render of the invalid areas, flush, refresh-ready. */
void gfx_display_refresh(gfx_display_t* disp);
/* Count of refresh runs and of renders (dirty runs). */
uint32_t gfx_display_get_refresh_count(const gfx_display_t* disp);
uint32_t gfx_display_get_render_count(const gfx_display_t* disp);

#ifdef __cplusplus
}
#endif
