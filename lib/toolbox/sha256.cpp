/*
 * Computes SHA-256 by supplying the starting state and the block transform, while shared digest
 * helpers take care of buffering, padding and file reading. A context goes through init, then
 * update as often as there is data, then finish. Finishing changes the state, so a context needs a
 * new init before it is used for another digest. The buffer and file functions run this same
 * sequence on a context of their own.
 */
#include "sha256_calc.h"

#include "digest_block_i.h"
#include "digest_file_i.h"
#include "hex.h"

#include <cstring>

namespace {

// One constant per round, fixed by the SHA-256 standard; a single wrong digit changes the digests.
constexpr uint32_t kK[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

constexpr uint32_t rotr(uint32_t x, int n) {
    // n must lie between 1 and 31, since a shift by 32 is undefined; the calls here use 2 to 25.
    return (x >> n) | (x << (32 - n));
}

void transform(uint32_t s[8], const uint8_t block[64]) {
    uint32_t w[64];
    for(int i = 0; i < 16; i++) {
        // Words are read most significant byte first whatever the CPU's byte order: 12 34 56 78
        // becomes 0x12345678. The cast keeps a top byte of 0x80 or more from being shifted into
        // the sign bit of an int.
        w[i] = static_cast<uint32_t>(block[i * 4]) << 24 | block[i * 4 + 1] << 16 | block[i * 4 + 2] << 8 |
            block[i * 4 + 3];
    }
    for(int i = 16; i < 64; i++) {
        const uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        const uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = s[0], b = s[1], c = s[2], d = s[3], e = s[4], f = s[5], g = s[6], h = s[7];
    for(int i = 0; i < 64; i++) {
        // Both sums use the old a to h, so they must come before the shift below. Overflow wraps
        // modulo 2^32, as the algorithm requires.
        const uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + kK[i] + w[i];
        const uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        h = g;
        g = f;
        f = e;
        // Must precede d = c, because it needs the old d.
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    // Adding to the earlier state, rather than replacing it, chains each block to those before it.
    s[0] += a;
    s[1] += b;
    s[2] += c;
    s[3] += d;
    s[4] += e;
    s[5] += f;
    s[6] += g;
    s[7] += h;
}

} // namespace

extern "C" {

void sha256_init(Sha256Context* ctx) {
    vuxo_check(ctx);
    static constexpr uint32_t init[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                         0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    memcpy(ctx->state, init, sizeof(init));
    ctx->length = 0;
    ctx->used = 0;
}

void sha256_update(Sha256Context* ctx, const void* data, size_t size) {
    vuxo_check(ctx && (data || size == 0));
    digest_block_update(ctx, data, size, transform);
}

void sha256_finish(Sha256Context* ctx, uint8_t out[32]) {
    vuxo_check(ctx && out);
    digest_block_pad(ctx, true, transform);
    // Writes each word most significant byte first: for i = 5 this takes state[1] shifted right by
    // 16.
    for(int i = 0; i < 32; i++) out[i] = static_cast<uint8_t>(ctx->state[i / 4] >> (24 - 8 * (i % 4)));
}

void sha256_buffer(const void* data, size_t size, uint8_t out[32]) {
    Sha256Context ctx;
    sha256_init(&ctx);
    sha256_update(&ctx, data, size);
    sha256_finish(&ctx, out);
}

bool sha256_calc_file(File* file, const char* path, uint8_t output[32], FS_Error* file_error) {
    vuxo_check(output);
    Sha256Context ctx;
    sha256_init(&ctx);
    const bool ok =
        digest_file(file, path, 32768, file_error, [&](const uint8_t* d, size_t n) { sha256_update(&ctx, d, n); });
    // Output is written only after the whole file was read; on failure it keeps its old content.
    if(ok) sha256_finish(&ctx, output);
    return ok;
}

bool sha256_string_calc_file(File* file, const char* path, VuxoString* output, FS_Error* file_error) {
    vuxo_check(output);
    uint8_t digest[32];
    if(!sha256_calc_file(file, path, digest, file_error)) return false;
    hex_bytes_to_string(digest, sizeof(digest), output);
    return true;
}

} // extern "C"
