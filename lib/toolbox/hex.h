#pragma once

#include <vuxo/core/string.h>

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* out = each byte as two lowercase hex digits, no separators. */
void hex_bytes_to_string(const uint8_t* bytes, size_t length, VuxoString* out);
/* Parses exactly 2 * length hex digits (either case) into bytes; false on any other text. */
bool hex_string_to_bytes(const char* text, uint8_t* bytes, size_t length);

#ifdef __cplusplus
}
#endif
