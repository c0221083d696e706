/* gfx: the image widget and the decoded-image cache. */
#pragma once

#include <gfx/gfx_image_data.h>
#include <gfx/gfx_types.h>

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    GFX_IMAGE_ALIGN_DEFAULT = 0, /* top left */
    GFX_IMAGE_ALIGN_CENTER = 1,
    GFX_IMAGE_ALIGN_STRETCH = 2, /* scaled to the object's content size */
} gfx_image_align_t;
extern const gfx_obj_class_t gfx_image_class;
gfx_obj_t* gfx_image_create(gfx_obj_t* parent);
/* A path (C string, optional drive prefix "C:"), a gfx_image_dsc_t*, or NULL. True when the
 * source was accepted (its header is readable and valid). */
bool gfx_image_set_src(gfx_obj_t* obj, const void* src);
const void* gfx_image_get_src(const gfx_obj_t* obj);
bool gfx_image_has_src(const gfx_obj_t* obj);
void gfx_image_get_header(const gfx_obj_t* obj, gfx_image_header_t* header);
void gfx_image_set_inner_align(gfx_obj_t* obj, gfx_image_align_t align);
/* 256 = 1x (nearest neighbour). */
void gfx_image_set_scale(gfx_obj_t* obj, uint32_t scale);
void gfx_image_set_antialias(gfx_obj_t* obj, bool en); /* kept for callers; drawing never smooths */
/* Drops a path from the decoded-image cache (NULL: everything). */
void gfx_image_cache_drop(const void* src);
uint32_t gfx_image_cache_count(void);
/* Decoded bytes the cache holds (at most GFX_IMAGE_CACHE_BYTES, or one image larger than that). */
uint32_t gfx_image_cache_bytes(void);

#ifdef __cplusplus
}
#endif
