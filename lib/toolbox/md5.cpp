/*
 * Computes MD5 digests of byte buffers and files. md5_init loads the starting state, md5_update
 * feeds data through the shared block buffering code, which calls transform on 64-byte blocks, and
 * md5_finish pads the message and writes out the state. A context must go through those calls in
 * that order. The file functions run the same sequence over a file's content, and one of them
 * turns the result into hex text.
 */
#include "md5_calc.h"

#include "digest_block_i.h"
#include "digest_file_i.h"
#include "hex.h"

#include <cstring>

namespace {

constexpr uint32_t kK[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};
constexpr uint8_t kR[64] = {7,  12, 17, 22, 7,  12, 17, 22, 7,  12, 17, 22, 7,  12, 17, 22, 5,  9,  14, 20, 5,  9,
                            14, 20, 5,  9,  14, 20, 5,  9,  14, 20, 4,  11, 16, 23, 4,  11, 16, 23, 4,  11, 16, 23,
                            4,  11, 16, 23, 6,  10, 15, 21, 6,  10, 15, 21, 6,  10, 15, 21, 6,  10, 15, 21};

// c must lie between 1 and 31, because a shift of a 32-bit value by 32 is undefined. The amounts
// in kR run from 4 to 23.
constexpr uint32_t rotl(uint32_t x, uint8_t c) {
    return (x << c) | (x >> (32 - c));
}

void transform(uint32_t s[4], const uint8_t block[64]) {
    uint32_t m[16];
    for(int i = 0; i < 16; i++) {
        // Words are read lowest byte first, so bytes 01 02 03 04 give 0x04030201. The cast on the
        // top byte keeps a value of 0x80 or more from being shifted into the sign bit of an int.
        m[i] = block[i * 4] | block[i * 4 + 1] << 8 | block[i * 4 + 2] << 16 |
            static_cast<uint32_t>(block[i * 4 + 3]) << 24;
    }
    uint32_t a = s[0], b = s[1], c = s[2], d = s[3];
    for(int i = 0; i < 64; i++) {
        uint32_t f;
        int g;
        if(i < 16) {
            f = (b & c) | (~b & d);
            g = i;
        } else if(i < 32) {
            f = (d & b) | (~d & c);
            // Each round visits all 16 words in its own order: here i = 16, 17, 18 picks words 1,
            // 6, 11.
            g = (5 * i + 1) % 16;
        } else if(i < 48) {
            f = b ^ c ^ d;
            g = (3 * i + 5) % 16;
        } else {
            f = c ^ (b | ~d);
            g = (7 * i) % 16;
        }
        const uint32_t t = d;
        d = c;
        c = b;
        b = b + rotl(a + f + kK[i] + m[g], kR[i]);
        // This comes last because the line above still needs the old a.
        a = t;
    }
    s[0] += a;
    s[1] += b;
    s[2] += c;
    s[3] += d;
}

} // namespace

extern "C" {

void md5_init(Md5Context* ctx) {
    vuxo_check(ctx);
    ctx->state[0] = 0x67452301;
    ctx->state[1] = 0xefcdab89;
    ctx->state[2] = 0x98badcfe;
    ctx->state[3] = 0x10325476;
    ctx->length = 0;
    ctx->used = 0;
}

void md5_update(Md5Context* ctx, const void* data, size_t size) {
    vuxo_check(ctx && (data || size == 0));
    digest_block_update(ctx, data, size, transform);
}

void md5_finish(Md5Context* ctx, uint8_t out[16]) {
    vuxo_check(ctx && out);
    digest_block_pad(ctx, false, transform);
    // Each state word goes out lowest byte first: i = 5 takes bits 8 to 15 of state[1]. The
    // padding changed ctx in place, so it needs md5_init before the next message.
    for(int i = 0; i < 16; i++) out[i] = static_cast<uint8_t>(ctx->state[i / 4] >> (8 * (i % 4)));
}

bool md5_calc_file(File* file, const char* path, uint8_t output[16], FS_Error* file_error) {
    vuxo_check(output);
    Md5Context ctx;
    md5_init(&ctx);
    const bool ok =
        digest_file(file, path, 512, file_error, [&](const uint8_t* d, size_t n) { md5_update(&ctx, d, n); });
    // On a failed read the output is left untouched.
    if(ok) md5_finish(&ctx, output);
    return ok;
}

bool md5_string_calc_file(File* file, const char* path, VuxoString* output, FS_Error* file_error) {
    vuxo_check(output);
    uint8_t digest[16];
    if(!md5_calc_file(file, path, digest, file_error)) return false;
    hex_bytes_to_string(digest, sizeof(digest), output);
    return true;
}

} // extern "C"
