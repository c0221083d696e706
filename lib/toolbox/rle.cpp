/*
 * Packs and unpacks run-length records whose control byte holds a flag in its top bit and a block
 * count in the other seven. The compressor walks the source once, writing three or more equal
 * blocks as a run and gathering the rest into literals. The decompressor takes one record at a
 * time and checks both buffers before it copies. Neither stores blk_size, so both sides must be
 * given the same value.
 */
#include "rle.h"

#include <vuxo/core/check.h>

#include <cstring>

namespace {

constexpr size_t kMaxRun = 127;

bool same(const uint8_t* a, const uint8_t* b, size_t blk) {
    return memcmp(a, b, blk) == 0;
}

} // namespace

extern "C" {

bool rle_compress(const uint8_t* src, size_t src_len, uint8_t* dest, size_t dest_len, size_t blk_size,
                  size_t* result_len) {
    vuxo_check(src && dest && result_len && blk_size);
    // This alone does not ensure success: a one-byte source makes a two-byte literal, which the
    // spare-byte rule refuses when dest_len is 2.
    vuxo_check(dest_len > src_len);
    vuxo_check(src_len % blk_size == 0);
    const size_t blocks = src_len / blk_size;
    size_t out = 0;
    size_t i = 0;
    // Room for a record's bytes, keeping one byte to spare.
    auto fits = [&](size_t n) { return out + n < dest_len; };
    while(i < blocks) {
        size_t run = 1;
        while(i + run < blocks && run < kMaxRun && same(src + i * blk_size, src + (i + run) * blk_size, blk_size))
            run++;
        // A pair stays in the literal, as breaking off for it would cost a further control byte.
        if(run >= 3) {
            if(!fits(1 + blk_size)) goto overflow;
            dest[out++] = static_cast<uint8_t>(run);
            memcpy(dest + out, src + i * blk_size, blk_size);
            out += blk_size;
            i += run;
            continue;
        }
        // A literal: ends before a run of 5 or more equal blocks (more than 3 equal successors).
        size_t count = 0;
        // Counts equal neighbours in a row. For A B B B B B the fourth match comes with count at
        // 4; taking off 3 leaves 1, so A is the literal and the five B blocks become the next run.
        size_t equal = 0;
        size_t j = i;
        while(j < blocks && count < kMaxRun) {
            if(j + 1 < blocks && same(src + j * blk_size, src + (j + 1) * blk_size, blk_size)) {
                equal++;
                if(equal > 3) {
                    count -= equal - 1; // the run's first blocks leave the literal
                    break;
                }
            } else {
                equal = 0;
            }
            count++;
            j++;
        }
        if(count == 0) count = 1;
        if(!fits(1 + count * blk_size)) goto overflow;
        dest[out++] = static_cast<uint8_t>(0x80 | count);
        memcpy(dest + out, src + i * blk_size, count * blk_size);
        out += count * blk_size;
        i += count;
    }
    *result_len = out;
    return true;
overflow:
    *result_len = 0;
    return false;
}

bool rle_decompress(const uint8_t* src, size_t src_len, uint8_t* dest, size_t dest_len, size_t blk_size,
                    size_t* result_len) {
    vuxo_check(src && dest && result_len && blk_size);
    size_t in = 0, out = 0;
    while(in < src_len) {
        const uint8_t control = src[in++];
        const size_t n = control & 0x7F;
        if(control & 0x80) {
            // On failure result_len is not written, though dest may already hold the output of
            // earlier records.
            if(in + n * blk_size > src_len || out + n * blk_size > dest_len) return false;
            memcpy(dest + out, src + in, n * blk_size);
            in += n * blk_size;
            out += n * blk_size;
        } else {
            if(in + blk_size > src_len || out + n * blk_size > dest_len) return false;
            if(blk_size == 1) {
                memset(dest + out, src[in], n);
            } else {
                for(size_t k = 0; k < n; k++) memcpy(dest + out + k * blk_size, src + in, blk_size);
            }
            in += blk_size;
            out += n * blk_size;
        }
    }
    *result_len = out;
    return true;
}

} // extern "C"
