/*
 * Converts between bytes and hex text, high digit first, so 0xA5 and "a5" stand for each other.
 */
#include "hex.h"

#include <vuxo/core/check.h>

#include <cstring>

namespace {

// Returns -1 for a non-digit, which cannot clash with the values 0 to 15.
int nibble(char c) {
    if(c >= '0' && c <= '9') return c - '0';
    if(c >= 'a' && c <= 'f') return c - 'a' + 10;
    if(c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

} // namespace

extern "C" {

void hex_bytes_to_string(const uint8_t* bytes, size_t length, VuxoString* out) {
    vuxo_check(out && (bytes || length == 0));
    static const char digits[] = "0123456789abcdef";
    vuxo_string_reset(out);
    vuxo_string_reserve(out, length * 2 + 1);
    for(size_t i = 0; i < length; i++) {
        vuxo_string_push_back(out, digits[bytes[i] >> 4]);
        vuxo_string_push_back(out, digits[bytes[i] & 0xF]);
    }
}

bool hex_string_to_bytes(const char* text, uint8_t* bytes, size_t length) {
    vuxo_check(text && (bytes || length == 0));
    // Checked first so that the loop never reads past the text.
    if(strlen(text) != length * 2) return false;
    for(size_t i = 0; i < length; i++) {
        const int hi = nibble(text[2 * i]), lo = nibble(text[2 * i + 1]);
        // Bytes before the bad digit are already stored: "3Fz1" leaves 0x3f in bytes[0] and
        // returns false.
        if(hi < 0 || lo < 0) return false;
        bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return true;
}

} // extern "C"
