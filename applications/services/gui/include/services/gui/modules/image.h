/*
 * Image: a static picture from a file (`.bin` or PNG) on storage. A file that cannot be read or
 * is malformed shows the load-error picture instead. Every call runs under the GUI lock; a NULL
 * module, parent or path halts.
 */
#pragma once

#include <services/gui/widget.h>

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Image Image;

Image* image_alloc(Widget* parent);
void image_free(Image* image);
Widget* image_get_base(Image* image);
/* True when the graphics library accepted the file (its header is readable and valid). */
bool image_set_source(Image* image, const char* path);
/* As image_set_source, after dropping the path from the decoded-image cache, so that a file
 * changed on storage is read again. */
bool image_set_source_no_cache(Image* image, const char* path);

#ifdef __cplusplus
}
#endif
