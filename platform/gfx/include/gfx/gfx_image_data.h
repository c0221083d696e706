/* gfx: colour formats, and images in memory and in files: headers, checks, decoding. */
#pragma once

#include <gfx/gfx_types.h>

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    GFX_COLOR_FORMAT_UNKNOWN = 0x00,
    GFX_COLOR_FORMAT_L8 = 0x06,
    GFX_COLOR_FORMAT_I1 = 0x07,
    GFX_COLOR_FORMAT_I2 = 0x08,
    GFX_COLOR_FORMAT_I4 = 0x09,
    GFX_COLOR_FORMAT_I8 = 0x0A,
    GFX_COLOR_FORMAT_A1 = 0x0B,
    GFX_COLOR_FORMAT_A2 = 0x0C,
    GFX_COLOR_FORMAT_A4 = 0x0D,
    GFX_COLOR_FORMAT_A8 = 0x0E,
    GFX_COLOR_FORMAT_RGB888 = 0x0F,
    GFX_COLOR_FORMAT_ARGB8888 = 0x10,
    GFX_COLOR_FORMAT_XRGB8888 = 0x11,
    GFX_COLOR_FORMAT_RGB565 = 0x12,
    GFX_COLOR_FORMAT_RGB565A8 = 0x14,
    GFX_COLOR_FORMAT_ARGB8888_PREMULTIPLIED = 0x1A,
} gfx_color_format_t;

uint32_t gfx_color_format_get_bpp(gfx_color_format_t cf);

#define GFX_IMAGE_HEADER_MAGIC 0x19
#define GFX_IMAGE_FLAGS_PREMULTIPLIED 0x0001
#define GFX_IMAGE_FLAGS_COMPRESSED 0x0008

/* The 12-byte header of a `.bin` image (little-endian in files). */
typedef struct {
    uint8_t magic;
    uint8_t cf;
    uint16_t flags;
    uint16_t w;
    uint16_t h;
    uint16_t stride;
    uint16_t reserved;
} gfx_image_header_t;

/* An image in memory: header, then palette (indexed formats) and rows at `data`. */
typedef struct {
    gfx_image_header_t header;
    uint32_t data_size;
    const uint8_t* data;
} gfx_image_dsc_t;

typedef enum {
    GFX_IMAGE_OK = 0,
    GFX_IMAGE_ERR_IO = 1,          /* file missing or unreadable */
    GFX_IMAGE_ERR_FORMAT = 2,      /* not a `.bin` or PNG image, or a malformed one */
    GFX_IMAGE_ERR_TRUNCATED = 3,   /* shorter than its header says */
    GFX_IMAGE_ERR_TOO_LARGE = 4,   /* over the decode cap */
    GFX_IMAGE_ERR_UNSUPPORTED = 5, /* a colour format or flag not handled (compression) */
} gfx_image_result_t;

/* Largest decoded image: four back displays' worth of pixels. */
#define GFX_IMAGE_MAX_PIXELS (4U * 160U * 80U)
/* Largest image file read into memory. */
#define GFX_IMAGE_MAX_FILE_SIZE (256U * 1024U)
/* Decoded pixels the image cache keeps: one largest image, or several smaller ones. */
#define GFX_IMAGE_CACHE_BYTES (GFX_IMAGE_MAX_PIXELS * 4U)

/* Bytes a row needs for `w` pixels of `cf`. */
uint32_t gfx_image_min_stride(gfx_color_format_t cf, uint32_t w);
/* Checks a `.bin` file in memory; on success `out` describes it (data points into `file`). */
gfx_image_result_t gfx_image_decode_bin(const uint8_t* file, size_t size, gfx_image_dsc_t* out);
/* Checks a descriptor's header against its data (magic, sizes, stride, palette). */
gfx_image_result_t gfx_image_dsc_check(const gfx_image_dsc_t* dsc);
/* Decodes a PNG in memory to ARGB8888 (bytes B,G,R,A); `*pixels` is allocated for the caller,
 * who frees it with free(). */
gfx_image_result_t gfx_image_decode_png(const uint8_t* file, size_t size, gfx_image_dsc_t* out, uint8_t** pixels);
/* Reads a file (either kind) and decodes it; the result owns its memory: gfx_image_dsc_free. */
gfx_image_result_t gfx_image_load_file(const char* path, gfx_image_dsc_t** out);
void gfx_image_dsc_free(gfx_image_dsc_t* dsc);
/* Reads only the header of a file and its size. */
gfx_image_result_t gfx_image_read_file_header(const char* path, gfx_image_header_t* header, uint32_t* file_size);

#ifdef __cplusplus
}
#endif
