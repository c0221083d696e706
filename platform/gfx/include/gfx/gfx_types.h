/* gfx: colours, opacity, points, areas and coordinates, and the library's handles. */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint8_t gfx_opa_t;
#define GFX_OPA_TRANSP 0
#define GFX_OPA_50 127
#define GFX_OPA_COVER 255

/* Byte order of the front display: blue, green, red. */
typedef struct {
    uint8_t blue;
    uint8_t green;
    uint8_t red;
} gfx_color_t;

gfx_color_t gfx_color_hex(uint32_t rgb);
gfx_color_t gfx_color_make(uint8_t r, uint8_t g, uint8_t b);
gfx_color_t gfx_color_white(void);
gfx_color_t gfx_color_black(void);
/* a at v = 255, b at v = 0. */
gfx_color_t gfx_color_mix(gfx_color_t a, gfx_color_t b, uint8_t v);
/* Towards black in proportion level / 255. */
gfx_color_t gfx_color_darken(gfx_color_t c, gfx_opa_t level);
uint8_t gfx_color_luminance(gfx_color_t c);
bool gfx_color_eq(gfx_color_t a, gfx_color_t b);

typedef struct {
    int32_t x;
    int32_t y;
} gfx_point_t;

/* Inclusive corners. */
typedef struct {
    int32_t x1;
    int32_t y1;
    int32_t x2;
    int32_t y2;
} gfx_area_t;

static inline int32_t gfx_area_get_width(const gfx_area_t* a) {
    return a->x2 - a->x1 + 1;
}
static inline int32_t gfx_area_get_height(const gfx_area_t* a) {
    return a->y2 - a->y1 + 1;
}
void gfx_area_set(gfx_area_t* a, int32_t x1, int32_t y1, int32_t x2, int32_t y2);
/* False when the two do not overlap (res is then undefined). */
bool gfx_area_intersect(gfx_area_t* res, const gfx_area_t* a, const gfx_area_t* b);

/* Coordinates: pixels, or a percentage of the parent's content size, or the content size. */
#define GFX_COORD_TYPE_SPECIAL (1 << 29)
#define GFX_COORD_MAX ((1 << 29) - 1)
#define GFX_COORD_MIN (-GFX_COORD_MAX)
#define GFX_PCT(x) ((((x) < 0) ? (1000 - (x)) : (x)) | GFX_COORD_TYPE_SPECIAL)
#define GFX_SIZE_CONTENT (2001 | GFX_COORD_TYPE_SPECIAL)
bool gfx_coord_is_pct(int32_t c);
int32_t gfx_coord_get_pct(int32_t c);

/* Handles, defined by their own headers or kept inside the library. */
typedef struct gfx_obj_t gfx_obj_t;
typedef struct gfx_obj_class_t gfx_obj_class_t;
typedef struct gfx_display_t gfx_display_t;
typedef struct gfx_group_t gfx_group_t;
typedef struct gfx_theme_t gfx_theme_t;
typedef struct gfx_layer_t gfx_layer_t;

#ifdef __cplusplus
}
#endif
