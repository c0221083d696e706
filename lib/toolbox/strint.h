/* Overflow-safe text to integer conversion. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    StrintParseNoError = 0,
    StrintParseSignError = 1,
    StrintParseAbsentError = 2,
    StrintParseOverflowError = 3,
} StrintParseError;

/* White space, one optional sign, a prefix (0x: 16, 0b: 2, 0: 8) that sets the base when base is 0
 * and is skipped whatever the base, then the digits up to the first character that is not one of
 * the base. out and end may be NULL; out is untouched on failure. */
StrintParseError strint_to_int32(const char* str, char** end, int32_t* out, uint8_t base);
StrintParseError strint_to_uint32(const char* str, char** end, uint32_t* out, uint8_t base);
StrintParseError strint_to_int64(const char* str, char** end, int64_t* out, uint8_t base);

#ifdef __cplusplus
}
#endif
