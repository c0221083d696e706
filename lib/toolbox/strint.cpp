/*
 * Turns text into 32-bit and 64-bit integers through one shared scanner that works on an unsigned
 * 64-bit magnitude and a separate sign. Each entry point gives the scanner the largest magnitude
 * it accepts for either sign, then applies the sign and narrows the value only on success. That
 * split lets the most negative value of a type be parsed, although its magnitude does not fit the
 * type itself.
 */
#include "strint.h"

#include <vuxo/core/check.h>

namespace {

bool is_space(char c) {
    return c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == ' ';
}

int digit_value(char c) {
    if(c >= '0' && c <= '9') return c - '0';
    if(c >= 'a' && c <= 'z') return c - 'a' + 10;
    if(c >= 'A' && c <= 'Z') return c - 'A' + 10;
    // Larger than the highest base, 36, so such a character ends the digit loop in every base.
    return 99;
}

// Parses the magnitude; negative tells whether a '-' was seen.
StrintParseError parse(const char* str, char** end, uint64_t pos_limit, uint64_t neg_limit, bool allow_negative,
                       uint64_t& value, bool& negative, uint8_t base) {
    vuxo_check(str);
    vuxo_check(base == 0 || (base >= 2 && base <= 36));
    const char* p = str;
    while(is_space(*p)) p++;
    negative = false;
    if(*p == '+' || *p == '-') {
        negative = *p == '-';
        p++;
        if(*p == '+' || *p == '-') return StrintParseSignError;
        if(negative && !allow_negative) return StrintParseSignError;
    }
    uint8_t implied = 10;
    bool lone_zero = false;
    if(p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        implied = 16;
        p += 2;
    } else if(p[0] == '0' && (p[1] == 'b' || p[1] == 'B')) {
        implied = 2;
        p += 2;
    } else if(p[0] == '0') {
        implied = 8;
        p += 1;
        // The zero is already consumed, so "0" leaves no digit for the loop and this flag alone
        // keeps it from counting as absent. "08" with base 0 gives 0 and stops at the 8.
        lone_zero = true;
    }
    if(base == 0) base = implied;
    const uint64_t limit = negative ? neg_limit : pos_limit;
    uint64_t v = 0;
    bool any = false;
    for(; digit_value(*p) < base; p++) {
        const uint64_t d = static_cast<uint64_t>(digit_value(*p));
        // Tested before multiplying, so v cannot wrap. With limit 2147483647, base 10 and v =
        // 214748364, digit 7 passes, while digit 8 lowers the quotient to 214748363 and is
        // refused.
        if(v > (limit - d) / base) return StrintParseOverflowError;
        v = v * base + d;
        any = true;
    }
    // Reached on success and when digits are absent; the sign and overflow returns leave end
    // unwritten.
    if(end) *end = const_cast<char*>(p);
    if(!any && !lone_zero) return StrintParseAbsentError;
    value = v;
    return StrintParseNoError;
}

} // namespace

extern "C" {

StrintParseError strint_to_int32(const char* str, char** end, int32_t* out, uint8_t base) {
    uint64_t v;
    bool neg;
    const StrintParseError e = parse(str, end, INT32_MAX, 1ULL << 31, true, v, neg, base);
    if(e == StrintParseNoError && out)
        *out = neg ? static_cast<int32_t>(-static_cast<int64_t>(v)) : static_cast<int32_t>(v);
    return e;
}

StrintParseError strint_to_uint32(const char* str, char** end, uint32_t* out, uint8_t base) {
    uint64_t v;
    bool neg;
    const StrintParseError e = parse(str, end, UINT32_MAX, 0, false, v, neg, base);
    if(e == StrintParseNoError && out) *out = static_cast<uint32_t>(v);
    return e;
}

StrintParseError strint_to_int64(const char* str, char** end, int64_t* out, uint8_t base) {
    uint64_t v;
    bool neg;
    const StrintParseError e = parse(str, end, INT64_MAX, 1ULL << 63, true, v, neg, base);
    // Subtracting in unsigned arithmetic lets a magnitude of 2^63 through, which a signed negation
    // could not represent.
    if(e == StrintParseNoError && out) *out = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
    return e;
}

} // extern "C"
