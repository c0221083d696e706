#include "colors.h"

#include <vuxo/core/check.h>

#include <cstring>

extern "C" {

Color color_hex_to_rgb(uint32_t hex) {
    vuxo_check(hex < 0x1000000);
    return Color{static_cast<uint8_t>(hex), static_cast<uint8_t>(hex >> 8), static_cast<uint8_t>(hex >> 16), 0xFF};
}

Color color_hexa_to_rgb(uint32_t hexa) {
    return Color{static_cast<uint8_t>(hexa >> 8), static_cast<uint8_t>(hexa >> 16), static_cast<uint8_t>(hexa >> 24),
                 static_cast<uint8_t>(hexa)};
}

bool color_parse_hexa_string(const char* text, Color* out) {
    vuxo_check(text && out);
    if(strlen(text) != 9) return false;
    // The digits are converted directly: the integer parser's prefix rule would eat a red byte
    // of 0x0B ("#0B...") as a base prefix.
    uint32_t v = 0;
    for(int i = 1; i < 9; i++) {
        const char c = text[i];
        uint32_t d;
        if(c >= '0' && c <= '9') {
            d = static_cast<uint32_t>(c - '0');
        } else if(c >= 'a' && c <= 'f') {
            d = static_cast<uint32_t>(c - 'a' + 10);
        } else if(c >= 'A' && c <= 'F') {
            d = static_cast<uint32_t>(c - 'A' + 10);
        } else {
            return false;
        }
        v = v << 4 | d;
    }
    *out = color_hexa_to_rgb(v);
    return true;
}

} // extern "C"
