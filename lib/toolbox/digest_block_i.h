/* The 64-byte block buffering and length padding that MD5 and SHA-256 share. */
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// Ctx has state, length (bytes), block[64] and used; transform(state, block) digests one block.
template <typename Ctx, typename Transform>
void digest_block_update(Ctx* ctx, const void* data, size_t size, Transform transform) {
    const auto* p = static_cast<const uint8_t*>(data);
    ctx->length += size;
    while(size) {
        if(ctx->used == 0) {
            // Whole blocks straight from the caller's buffer.
            while(size >= 64) {
                transform(ctx->state, p);
                p += 64;
                size -= 64;
            }
            if(!size) break;
        }
        const size_t n = 64 - ctx->used < size ? 64 - ctx->used : size;
        memcpy(ctx->block + ctx->used, p, n);
        ctx->used += n;
        p += n;
        size -= n;
        if(ctx->used == 64) {
            transform(ctx->state, ctx->block);
            ctx->used = 0;
        }
    }
}

// Appends 0x80, zeros up to 56 bytes in the block, then the bit length (big or little endian).
template <typename Ctx, typename Transform>
void digest_block_pad(Ctx* ctx, bool big_endian_length, Transform transform) {
    const uint64_t bits = ctx->length * 8;
    const uint8_t pad = 0x80;
    const uint8_t zero = 0;
    digest_block_update(ctx, &pad, 1, transform);
    while(ctx->used != 56) digest_block_update(ctx, &zero, 1, transform);
    uint8_t len[8];
    for(int i = 0; i < 8; i++) {
        len[i] = static_cast<uint8_t>(bits >> (big_endian_length ? 56 - 8 * i : 8 * i));
    }
    digest_block_update(ctx, len, 8, transform);
}
