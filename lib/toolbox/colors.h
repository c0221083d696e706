#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    uint8_t b;
    uint8_t g;
    uint8_t r;
    uint8_t a;
} Color;

/* 0xRRGGBB with alpha 255; 0x1000000 and up halt. */
Color color_hex_to_rgb(uint32_t hex);
/* 0xRRGGBBAA. */
Color color_hexa_to_rgb(uint32_t hexa);
/* Exactly 9 characters: any first one (normally '#') and 8 hex digits RRGGBBAA. */
bool color_parse_hexa_string(const char* text, Color* out);

#ifdef __cplusplus
}
#endif
