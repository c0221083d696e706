/*
 * Status view: a full-window widget with an icon (a still image, or an ".anim" file played in a
 * loop), a header and a second text, placed by the display's theme; the settings applications'
 * waiting and result screens. Under the GUI lock; NULL arguments halt. A path that cannot be
 * read leaves an empty icon.
 */
#pragma once

#include <services/gui/widget.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct StatusView StatusView;

extern const gfx_obj_class_t status_view_lvgl_class;
extern const gfx_obj_class_t status_view_icon_lvgl_class;
extern const gfx_obj_class_t status_view_header_lvgl_class;
extern const gfx_obj_class_t status_view_additional_text_lvgl_class;

StatusView* status_view_alloc(Widget* parent);
void status_view_free(StatusView* view);
Widget* status_view_get_base(StatusView* view);
/* ".anim": the animated icon; anything else a still image, read afresh each time (a file changed
 * on the card shows, also under the same path). */
void status_view_set_icon(StatusView* view, const char* path);
void status_view_set_header(StatusView* view, const char* text);
void status_view_set_additional_text(StatusView* view, const char* text);

#ifdef __cplusplus
}
#endif
