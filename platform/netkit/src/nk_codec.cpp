// base64, SHA-1 (for the WebSocket handshake only) and WebSocket frame headers.
#include <netkit/nk_util.h>

#include <string.h>

namespace {

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int b64_value(char c) {
    if(c >= 'A' && c <= 'Z') return c - 'A';
    if(c >= 'a' && c <= 'z') return c - 'a' + 26;
    if(c >= '0' && c <= '9') return c - '0' + 52;
    if(c == '+') return 62;
    if(c == '/') return 63;
    return -1;
}

// n must stay between 1 and 31, since shifting a 32-bit value by 32 is undefined. The SHA-1 rounds
// pass 1, 5 and 30.
uint32_t rol(uint32_t v, int n) {
    return (v << n) | (v >> (32 - n));
}

// Folds one 64-byte block into the running state h. The block is read as 16 big-endian words
// whatever the host's byte order, and b must have 64 readable bytes.
void sha1_block(uint32_t h[5], const uint8_t* b) {
    uint32_t w[80];
    for(int i = 0; i < 16; i++) {
        w[i] = uint32_t(b[4 * i]) << 24 | uint32_t(b[4 * i + 1]) << 16 | uint32_t(b[4 * i + 2]) << 8 | b[4 * i + 3];
    }
    for(int i = 16; i < 80; i++) w[i] = rol(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    uint32_t a = h[0], bb = h[1], c = h[2], d = h[3], e = h[4];
    for(int i = 0; i < 80; i++) {
        uint32_t f, k;
        if(i < 20) {
            f = (bb & c) | (~bb & d);
            k = 0x5A827999;
        } else if(i < 40) {
            f = bb ^ c ^ d;
            k = 0x6ED9EBA1;
        } else if(i < 60) {
            f = (bb & c) | (bb & d) | (c & d);
            k = 0x8F1BBCDC;
        } else {
            f = bb ^ c ^ d;
            k = 0xCA62C1D6;
        }
        const uint32_t t = rol(a, 5) + f + e + k + w[i];
        e = d;
        d = c;
        c = rol(bb, 30);
        bb = a;
        a = t;
    }
    // The round result is added to the old state, not stored over it; this chains each block to
    // those before it.
    h[0] += a;
    h[1] += bb;
    h[2] += c;
    h[3] += d;
    h[4] += e;
}

} // namespace

extern "C" {

// Counts whole groups of four characters without the terminator: 4 bytes give (4 + 2) / 3 * 4 = 8.
size_t nk_base64_encoded_len(size_t n) {
    return (n + 2) / 3 * 4;
}

// Needs room for the text and its terminator, else returns 0 with dst untouched. The two bytes 4D
// 61 form v = 0x4D6100, whose sextets 19, 22 and 4 give "TWE" and a final "=".
size_t nk_base64_encode(const void* src, size_t n, char* dst, size_t dst_size) {
    const size_t out = nk_base64_encoded_len(n);
    if(dst_size < out + 1) return 0;
    const uint8_t* s = static_cast<const uint8_t*>(src);
    size_t o = 0;
    for(size_t i = 0; i < n; i += 3) {
        const uint32_t v =
            uint32_t(s[i]) << 16 | (i + 1 < n ? uint32_t(s[i + 1]) << 8 : 0) | (i + 2 < n ? s[i + 2] : 0);
        dst[o++] = kB64[(v >> 18) & 63];
        dst[o++] = kB64[(v >> 12) & 63];
        dst[o++] = i + 1 < n ? kB64[(v >> 6) & 63] : '=';
        dst[o++] = i + 2 < n ? kB64[v & 63] : '=';
    }
    dst[o] = '\0';
    return o;
}

// Strict decoder: whitespace or any other character outside the alphabet fails with -1. Groups
// decoded before the failure have already been written to dst.
int nk_base64_decode(const char* src, size_t n, void* dst, size_t dst_size) {
    if(n % 4 != 0) return -1;
    uint8_t* d = static_cast<uint8_t*>(dst);
    size_t o = 0;
    for(size_t i = 0; i < n; i += 4) {
        int v[4];
        int pad = 0;
        for(int k = 0; k < 4; k++) {
            // Padding counts only in the last two places of the final group, and nothing but
            // padding may follow it. "TWE=" has pad 1, so two bytes come out.
            if(src[i + k] == '=' && i + 4 == n && k >= 2) {
                v[k] = 0;
                pad++;
            } else if(pad) {
                return -1;
            } else if((v[k] = b64_value(src[i + k])) < 0) {
                return -1;
            }
        }
        const uint32_t w = uint32_t(v[0]) << 18 | uint32_t(v[1]) << 12 | uint32_t(v[2]) << 6 | uint32_t(v[3]);
        const size_t bytes = size_t(3 - pad);
        if(o + bytes > dst_size) return -1;
        d[o++] = uint8_t(w >> 16);
        if(bytes > 1) d[o++] = uint8_t(w >> 8);
        if(bytes > 2) d[o++] = uint8_t(w);
    }
    return static_cast<int>(o);
}

void nk_sha1(const void* data, size_t n, uint8_t digest[20]) {
    uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    const uint8_t* p = static_cast<const uint8_t*>(data);
    size_t left = n;
    while(left >= 64) {
        sha1_block(h, p);
        p += 64;
        left -= 64;
    }
    uint8_t tail[128] = {};
    memcpy(tail, p, left);
    tail[left] = 0x80;
    // The 0x80 marker and the 8-byte bit count need 9 bytes after the data. Up to 55 leftover
    // bytes fit one block; 56 to 63 spill into a second.
    const size_t total = left + 9 <= 64 ? 64 : 128;
    const uint64_t bits = uint64_t(n) * 8;
    for(int i = 0; i < 8; i++) tail[total - 1 - i] = uint8_t(bits >> (8 * i));
    sha1_block(h, tail);
    if(total == 128) sha1_block(h, tail + 64);
    for(int i = 0; i < 5; i++) {
        digest[4 * i] = uint8_t(h[i] >> 24);
        digest[4 * i + 1] = uint8_t(h[i] >> 16);
        digest[4 * i + 2] = uint8_t(h[i] >> 8);
        digest[4 * i + 3] = uint8_t(h[i]);
    }
}

// Returns the header length, 0 when more bytes are needed, or NK_WS_BAD. header_len and
// payload_len are set only on success, and the payload itself need not have arrived.
int nk_ws_parse_header(const uint8_t* b, size_t len, NkWsFrame* f) {
    memset(f, 0, sizeof(*f));
    if(len < 2) return 0;
    if(b[0] & 0x70) return NK_WS_BAD; // no extension was negotiated
    f->fin = (b[0] & 0x80) != 0;
    f->op = b[0] & 0x0F;
    const bool control = f->op >= 8;
    if(!(f->op <= 2 || (f->op >= 8 && f->op <= 10))) return NK_WS_BAD;
    f->masked = (b[1] & 0x80) != 0;
    uint64_t plen = b[1] & 0x7F;
    size_t h = 2;
    // Lengths 126 and 127 announce a 16-bit or 64-bit big-endian length. The bytes 81 FE 01 00
    // mean a masked payload of 256 bytes and, with the mask, an 8-byte header.
    if(plen == 126) {
        if(len < 4) return 0;
        plen = uint64_t(b[2]) << 8 | b[3];
        h = 4;
    } else if(plen == 127) {
        if(len < 10) return 0;
        plen = 0;
        for(int i = 0; i < 8; i++) plen = plen << 8 | b[2 + i];
        if(plen >> 63) return NK_WS_BAD;
        h = 10;
    }
    // Control frames may not be fragmented or use an extended length.
    if(control && (!f->fin || plen > 125)) return NK_WS_BAD;
    if(f->masked) {
        if(len < h + 4) return 0;
        memcpy(f->mask, b + h, 4);
        h += 4;
    }
    f->header_len = h;
    f->payload_len = plen;
    return static_cast<int>(h);
}

// XOR undoes itself, so the same call masks and unmasks. offset is the position of data within the
// payload: at offset 5 the first byte uses mask[1].
void nk_ws_unmask(uint8_t* data, size_t n, const uint8_t mask[4], size_t offset) {
    for(size_t i = 0; i < n; i++) data[i] ^= mask[(i + offset) & 3];
}

// out needs up to 14 bytes: 2 fixed, 8 of length and 4 of mask. A mask is only written into the
// header; the caller must apply it to the payload.
size_t nk_ws_build_header(uint8_t* out, uint8_t op, bool fin, uint64_t len, const uint8_t* mask) {
    size_t h = 0;
    out[h++] = uint8_t((fin ? 0x80 : 0) | (op & 0x0F));
    const uint8_t m = mask ? 0x80 : 0;
    if(len < 126) {
        out[h++] = uint8_t(m | len);
    } else if(len <= 0xFFFF) {
        out[h++] = uint8_t(m | 126);
        out[h++] = uint8_t(len >> 8);
        out[h++] = uint8_t(len);
    } else {
        out[h++] = uint8_t(m | 127);
        for(int i = 7; i >= 0; i--) out[h++] = uint8_t(len >> (8 * i));
    }
    if(mask) {
        memcpy(out + h, mask, 4);
        h += 4;
    }
    return h;
}

void nk_ws_accept_key(NkStr key, char out[29]) {
    static constexpr char kGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    uint8_t buf[128];
    // The cap keeps key and GUID within buf, at most 64 + 36 = 100 bytes. The key is hashed as
    // text, not base64-decoded.
    size_t n = key.len > 64 ? 64 : key.len;
    memcpy(buf, key.buf, n);
    memcpy(buf + n, kGuid, sizeof(kGuid) - 1);
    uint8_t digest[20];
    nk_sha1(buf, n + sizeof(kGuid) - 1, digest);
    // 20 digest bytes encode to 28 characters, which with the terminator fill out exactly.
    nk_base64_encode(digest, sizeof(digest), out, 29);
}

} // extern "C"
