// Images: `.bin` and PNG decoding (checked before any pixel is read), the decoded-image cache,
// and the image widget.
#include "gfx_internal.h"

#include <spng.h>

using namespace gfx;

namespace {

// Tells PNG files from `.bin` files, both when loading and when only the header is read.
constexpr uint8_t png_signature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

// Joins bytes one by one, so neither alignment nor host byte order matters. `.bin` fields are
// little-endian; the PNG sizes read by be32() are big-endian.
uint16_t le16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
uint32_t be32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// Lists the formats that fetch() in gfx_draw.cpp can read. A new format needs support in both
// places.
bool cf_supported(uint8_t cf) {
    switch(cf) {
    case GFX_COLOR_FORMAT_L8:
    case GFX_COLOR_FORMAT_I1:
    case GFX_COLOR_FORMAT_I2:
    case GFX_COLOR_FORMAT_I4:
    case GFX_COLOR_FORMAT_I8:
    case GFX_COLOR_FORMAT_A1:
    case GFX_COLOR_FORMAT_A2:
    case GFX_COLOR_FORMAT_A4:
    case GFX_COLOR_FORMAT_A8:
    case GFX_COLOR_FORMAT_RGB888:
    case GFX_COLOR_FORMAT_ARGB8888:
    case GFX_COLOR_FORMAT_XRGB8888:
    case GFX_COLOR_FORMAT_RGB565:
    case GFX_COLOR_FORMAT_RGB565A8:
    case GFX_COLOR_FORMAT_ARGB8888_PREMULTIPLIED: return true;
    default: return false;
    }
}

// Entries times four bytes; it must agree with palette_size() in gfx_draw.cpp, which finds the
// pixels by it.
uint32_t palette_bytes(uint8_t cf) {
    switch(cf) {
    case GFX_COLOR_FORMAT_I1: return 2 * 4;
    case GFX_COLOR_FORMAT_I2: return 4 * 4;
    case GFX_COLOR_FORMAT_I4: return 16 * 4;
    case GFX_COLOR_FORMAT_I8: return 256 * 4;
    default: return 0;
    }
}

// Bytes of palette and rows a header needs; 0 with *res set when the header is unsound.
uint64_t needed_bytes(const gfx_image_header_t& h, gfx_image_result_t* res) {
    *res = GFX_IMAGE_OK;
    if(h.magic != GFX_IMAGE_HEADER_MAGIC || !cf_supported(h.cf)) {
        *res = h.magic == GFX_IMAGE_HEADER_MAGIC ? GFX_IMAGE_ERR_UNSUPPORTED : GFX_IMAGE_ERR_FORMAT;
        return 0;
    }
    if(h.flags & GFX_IMAGE_FLAGS_COMPRESSED) {
        *res = GFX_IMAGE_ERR_UNSUPPORTED;
        return 0;
    }
    if(h.w == 0 || h.h == 0) {
        *res = GFX_IMAGE_ERR_FORMAT;
        return 0;
    }
    // Two 16-bit sizes multiply to at most 4294836225, which still fits 32 bits, so this test
    // cannot be fooled by wrapping.
    if(static_cast<uint32_t>(h.w) * h.h > GFX_IMAGE_MAX_PIXELS) {
        *res = GFX_IMAGE_ERR_TOO_LARGE;
        return 0;
    }
    uint32_t min_stride = gfx_image_min_stride(static_cast<gfx_color_format_t>(h.cf), h.w);
    uint32_t stride = h.stride ? h.stride : min_stride;
    // Rows closer together than their own width would overlap, so a short stride is refused; a
    // longer one is accepted as padding.
    if(stride < min_stride) {
        *res = GFX_IMAGE_ERR_FORMAT;
        return 0;
    }
    // Computed in 64 bits so that a large stride cannot wrap. A 10 by 10 I4 image needs 64 palette
    // bytes plus 10 rows of 5, which makes 114.
    uint64_t n = palette_bytes(h.cf) + static_cast<uint64_t>(stride) * h.h;
    // The separate alpha plane has one byte per pixel and no row padding.
    if(h.cf == GFX_COLOR_FORMAT_RGB565A8) n += static_cast<uint64_t>(h.w) * h.h;
    return n;
}

void* spng_malloc(size_t n) {
    return malloc(n);
}
void* spng_realloc(void* p, size_t n) {
    return realloc(p, n);
}
void* spng_calloc(size_t n, size_t size) {
    void* p = malloc(n * size);
    memset(p, 0, n * size);
    return p;
}
void spng_free(void* p) {
    free(p);
}

// mem owns the pixels that dsc.data points at. gfx_image_dsc_free() casts the handle back to this
// type, which works only while dsc is the first member.
struct OwnedImage {
    gfx_image_dsc_t dsc; // first: the handle given out
    uint8_t* mem;
};

// A `.bin` header: its fields and the bytes of palette and rows that follow it in a file of
// `size` bytes (stride 0 made the computed one).
gfx_image_result_t parse_bin_header(const uint8_t* head, uint64_t size, gfx_image_header_t* out, uint32_t* need_out) {
    // Checked before any field is read, since the header takes 12 bytes.
    if(size < 12) return GFX_IMAGE_ERR_TRUNCATED;
    gfx_image_header_t h{head[0],        head[1],        le16(head + 2), le16(head + 4),
                         le16(head + 6), le16(head + 8), le16(head + 10)};
    gfx_image_result_t res;
    uint64_t need = needed_bytes(h, &res);
    if(res != GFX_IMAGE_OK) return res;
    // need is 64 bits wide, so adding the header length cannot wrap. Bytes beyond the needed ones
    // are allowed.
    if(12 + need > size) return GFX_IMAGE_ERR_TRUNCATED;
    if(h.stride == 0)
        h.stride = static_cast<uint16_t>(gfx_image_min_stride(static_cast<gfx_color_format_t>(h.cf), h.w));
    *out = h;
    *need_out = static_cast<uint32_t>(need);
    return GFX_IMAGE_OK;
}

// Opens an image file and tells its size; files above the cap are refused unread.
gfx_image_result_t open_image_file(const char* path, gfx_fs_file_t* f, uint32_t* total) {
    // On success the caller has to close f; on each failure after the open it is closed here.
    if(gfx_fs_open(f, path, GFX_FS_MODE_RD) != GFX_FS_RES_OK) return GFX_IMAGE_ERR_IO;
    *total = 0;
    // The size is found by seeking to the end, which leaves the position there. Later reads go
    // through read_at(), which seeks first.
    if(gfx_fs_seek(f, 0, GFX_FS_SEEK_END) != GFX_FS_RES_OK || gfx_fs_tell(f, total) != GFX_FS_RES_OK) {
        gfx_fs_close(f);
        return GFX_IMAGE_ERR_IO;
    }
    if(*total > GFX_IMAGE_MAX_FILE_SIZE) {
        gfx_fs_close(f);
        return GFX_IMAGE_ERR_TOO_LARGE;
    }
    return GFX_IMAGE_OK;
}

// A short read counts as failure, so a true result means buf is completely filled.
bool read_at(gfx_fs_file_t* f, uint32_t pos, void* buf, uint32_t n) {
    uint32_t got = 0;
    return gfx_fs_seek(f, pos, GFX_FS_SEEK_SET) == GFX_FS_RES_OK && gfx_fs_read(f, buf, n, &got) == GFX_FS_RES_OK &&
        got == n;
}

// Decodes an open file into img: a PNG is read whole for libspng; of a `.bin` file only the
// palette and rows are kept, never its header or anything after them.
gfx_image_result_t load_open_file(gfx_fs_file_t* f, uint32_t total, OwnedImage* img) {
    uint8_t head[12];
    // A file may be shorter than the header; the length checks that follow then refuse it.
    uint32_t head_len = total < sizeof(head) ? total : sizeof(head);
    if(!read_at(f, 0, head, head_len)) return GFX_IMAGE_ERR_IO;
    if(head_len >= 8 && memcmp(head, png_signature, 8) == 0) {
        auto* file = static_cast<uint8_t*>(malloc(total));
        gfx_image_result_t res =
            read_at(f, 0, file, total) ? gfx_image_decode_png(file, total, &img->dsc, &img->mem) : GFX_IMAGE_ERR_IO;
        // The decoder wrote its pixels to a buffer of their own, so the file's bytes can go on
        // success and failure alike.
        free(file);
        return res;
    }
    gfx_image_header_t h;
    uint32_t need = 0;
    gfx_image_result_t res = parse_bin_header(head, total, &h, &need);
    if(res != GFX_IMAGE_OK) return res;
    img->mem = static_cast<uint8_t*>(malloc(need));
    // If this read fails, img->mem stays allocated and gfx_image_load_file() frees it.
    if(!read_at(f, 12, img->mem, need)) return GFX_IMAGE_ERR_IO;
    img->dsc.header = h;
    img->dsc.data = img->mem;
    img->dsc.data_size = need;
    return GFX_IMAGE_OK;
}

// ---- Cache ----

constexpr uint32_t cache_slots = 8;

// A null path marks a free slot. A file that failed to decode is kept too, with no bytes, so that
// it is not decoded again on every lookup.
struct CacheEntry {
    char* path;
    uint32_t file_size;
    gfx_image_header_t header;
    gfx_image_dsc_t* dsc; // NULL: the file did not decode
    uint32_t bytes;       // decoded pixels held
    uint32_t last_use;
};

CacheEntry cache[cache_slots];
// Counts lookups and stamps last_use; the entry with the smallest stamp is evicted first.
uint32_t cache_clock;
// The sum of bytes over all entries; whoever adds or drops an entry must keep it in step.
uint32_t cache_bytes;

// Frees the decoded image, so pointers that image_cache_get() gave out for this entry are no
// longer valid. Resetting the entry also makes the slot free.
void cache_drop_entry(CacheEntry& e) {
    free(e.path);
    gfx_image_dsc_free(e.dsc);
    cache_bytes -= e.bytes;
    e = CacheEntry{};
}

// Returns null only when every slot is free.
CacheEntry* cache_least_recent() {
    CacheEntry* lru = nullptr;
    for(CacheEntry& e : cache) {
        if(e.path && (!lru || e.last_use < lru->last_use)) lru = &e;
    }
    return lru;
}

} // namespace

namespace gfx {

// The result belongs to the cache and may be null when the file did not decode. A later call can
// evict it, so callers must not keep or free it.
const gfx_image_dsc_t* image_cache_get(const char* path, const gfx_image_header_t* header, uint32_t file_size) {
    cache_clock++;
    for(CacheEntry& e : cache) {
        // Path, size and header together are the key, so a file whose size or header changed is
        // decoded anew. The cheap comparisons run before the string compare.
        if(e.path && e.file_size == file_size && memcmp(&e.header, header, sizeof(*header)) == 0 &&
           strcmp(e.path, path) == 0) {
            e.last_use = cache_clock;
            return e.dsc;
        }
    }
    // Room is made before decoding (a free slot, and the budget for the pixels the header
    // announces), so the heap never holds the evicted and the new pixels at once. An image
    // above the budget by itself is kept alone.
    gfx_image_result_t res;
    uint64_t need = needed_bytes(*header, &res);
    CacheEntry* slot;
    for(;;) {
        slot = nullptr;
        for(CacheEntry& e : cache) {
            if(!e.path) slot = &e;
        }
        if(slot && cache_bytes + need <= GFX_IMAGE_CACHE_BYTES) break;
        CacheEntry* lru = cache_least_recent();
        // Nothing left to evict means all slots are free, so slot was set by the scan above and is
        // never null after the loop.
        if(!lru) break;
        cache_drop_entry(*lru);
    }
    gfx_image_dsc_t* dsc = nullptr;
    // Both headers come from the same file by different routes, so they compare equal byte for
    // byte unless the file changed.
    if(gfx_image_load_file(path, &dsc) == GFX_IMAGE_OK && memcmp(&dsc->header, header, sizeof(*header)) != 0) {
        // The file changed between its header and its decoding: show nothing this time.
        gfx_image_dsc_free(dsc);
        dsc = nullptr;
    }
    // A failed decode costs no budget but still takes a slot.
    uint32_t bytes = dsc ? dsc->data_size : 0;
    *slot = {strdup_heap(path), file_size, *header, dsc, bytes, cache_clock};
    cache_bytes += bytes;
    return dsc;
}

} // namespace gfx

extern "C" {

// Bits are rounded up to whole bytes: 10 pixels at 1 bit need (10 + 7) / 8 = 2. RGB565A8 counts
// only its colour rows, because the alpha plane is stored apart.
uint32_t gfx_image_min_stride(gfx_color_format_t cf, uint32_t w) {
    if(cf == GFX_COLOR_FORMAT_RGB565A8) return w * 2;
    return (w * gfx_color_format_get_bpp(cf) + 7) / 8;
}

gfx_image_result_t gfx_image_dsc_check(const gfx_image_dsc_t* dsc) {
    gfx_image_result_t res;
    uint64_t need = needed_bytes(dsc->header, &res);
    if(res != GFX_IMAGE_OK) return res;
    // More data than needed is fine; less means some rows are missing.
    if(!dsc->data || dsc->data_size < need) return GFX_IMAGE_ERR_TRUNCATED;
    return GFX_IMAGE_OK;
}

gfx_image_result_t gfx_image_decode_bin(const uint8_t* file, size_t size, gfx_image_dsc_t* out) {
    gfx_image_header_t h;
    uint32_t need = 0;
    gfx_image_result_t res = parse_bin_header(file, size, &h, &need);
    if(res != GFX_IMAGE_OK) return res;
    out->header = h;
    // Points into the caller's buffer without copying, so file must stay alive as long as out is
    // used.
    out->data = file + 12;
    out->data_size = need;
    return GFX_IMAGE_OK;
}

// On success the caller owns *pixels and must free it; out->data points to the same memory. On
// failure *pixels is null.
gfx_image_result_t gfx_image_decode_png(const uint8_t* file, size_t size, gfx_image_dsc_t* out, uint8_t** pixels) {
    *pixels = nullptr;
    if(size < 8 || memcmp(file, png_signature, 8) != 0) return GFX_IMAGE_ERR_FORMAT;
    spng_alloc alloc = {spng_malloc, spng_realloc, spng_calloc, spng_free};
    spng_ctx* ctx = spng_ctx_new2(&alloc, 0);
    if(!ctx) return GFX_IMAGE_ERR_FORMAT;
    gfx_image_result_t res = GFX_IMAGE_ERR_FORMAT;
    spng_ihdr ihdr;
    size_t out_size = 0;
    // Header sizes are 16-bit, so larger dimensions are refused by libspng itself.
    spng_set_image_limits(ctx, 0xFFFF, 0xFFFF);
    spng_set_chunk_limits(ctx, GFX_IMAGE_MAX_FILE_SIZE, GFX_IMAGE_MAX_FILE_SIZE);
    if(spng_set_png_buffer(ctx, file, size) == 0 && spng_get_ihdr(ctx, &ihdr) == 0) {
        // The pixel cap is checked from the image header alone, before the output buffer is
        // allocated.
        if(ihdr.width == 0 || ihdr.height == 0 ||
           static_cast<uint64_t>(ihdr.width) * ihdr.height > GFX_IMAGE_MAX_PIXELS) {
            res = GFX_IMAGE_ERR_TOO_LARGE;
        } else if(spng_decoded_image_size(ctx, SPNG_FMT_RGBA8, &out_size) == 0 &&
                  out_size == static_cast<size_t>(ihdr.width) * ihdr.height * 4) {
            auto* buf = static_cast<uint8_t*>(malloc(out_size));
            // The transparency flag applies a tRNS chunk, so images without an alpha channel of
            // their own can still have transparent pixels.
            if(spng_decode_image(ctx, buf, out_size, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS) == 0) {
                for(size_t i = 0; i < out_size; i += 4) { // R,G,B,A to B,G,R,A
                    uint8_t r = buf[i];
                    buf[i] = buf[i + 2];
                    buf[i + 2] = r;
                }
                out->header = {GFX_IMAGE_HEADER_MAGIC,
                               GFX_COLOR_FORMAT_ARGB8888,
                               0,
                               static_cast<uint16_t>(ihdr.width),
                               static_cast<uint16_t>(ihdr.height),
                               static_cast<uint16_t>(ihdr.width * 4),
                               0};
                out->data = buf;
                out->data_size = static_cast<uint32_t>(out_size);
                *pixels = buf;
                res = GFX_IMAGE_OK;
            } else {
                // The buffer has not been handed out yet, so it is released here.
                free(buf);
                res = GFX_IMAGE_ERR_TRUNCATED;
            }
        }
    }
    spng_ctx_free(ctx);
    return res;
}

gfx_image_result_t gfx_image_load_file(const char* path, gfx_image_dsc_t** out) {
    *out = nullptr;
    gfx_fs_file_t f;
    uint32_t total;
    gfx_image_result_t res = open_image_file(path, &f, &total);
    if(res != GFX_IMAGE_OK) return res;
    // Zeroed memory makes img->mem null, so the failure path can free it even when nothing was
    // allocated.
    auto* img = static_cast<OwnedImage*>(alloc_zeroed(sizeof(OwnedImage)));
    res = load_open_file(&f, total, img);
    gfx_fs_close(&f);
    if(res != GFX_IMAGE_OK) {
        free(img->mem);
        free(img);
        return res;
    }
    *out = &img->dsc;
    return GFX_IMAGE_OK;
}

void gfx_image_dsc_free(gfx_image_dsc_t* dsc) {
    if(!dsc) return;
    // Accepts only handles from gfx_image_load_file(); a descriptor from elsewhere has no
    // OwnedImage round it.
    auto* img = reinterpret_cast<OwnedImage*>(dsc);
    free(img->mem);
    free(img);
}

// Gives the header an image will have once loaded, reading only the start of the file. The result
// serves as part of the cache key.
gfx_image_result_t gfx_image_read_file_header(const char* path, gfx_image_header_t* header, uint32_t* file_size) {
    gfx_fs_file_t f;
    uint32_t total;
    gfx_image_result_t res = open_image_file(path, &f, &total);
    if(res != GFX_IMAGE_OK) return res;
    // Room for the 8-byte PNG signature and the whole 25-byte IHDR chunk; a `.bin` header needs
    // just 12.
    uint8_t head[33];
    uint32_t got = total < sizeof(head) ? total : static_cast<uint32_t>(sizeof(head));
    bool io = read_at(&f, 0, head, got);
    gfx_fs_close(&f);
    if(!io) return GFX_IMAGE_ERR_IO;
    if(got >= 8 && memcmp(head, png_signature, 8) == 0) {
        if(got < 24 || memcmp(head + 12, "IHDR", 4) != 0) return GFX_IMAGE_ERR_FORMAT;
        // The header built from these must match the one gfx_image_decode_png() writes, field for
        // field, or image_cache_get() takes the file for a changed one and shows nothing.
        uint32_t w = be32(head + 16), h = be32(head + 20);
        if(w == 0 || h == 0) return GFX_IMAGE_ERR_FORMAT;
        if(static_cast<uint64_t>(w) * h > GFX_IMAGE_MAX_PIXELS) return GFX_IMAGE_ERR_TOO_LARGE;
        *header = {GFX_IMAGE_HEADER_MAGIC,   GFX_COLOR_FORMAT_ARGB8888,    0, static_cast<uint16_t>(w),
                   static_cast<uint16_t>(h), static_cast<uint16_t>(w * 4), 0};
    } else {
        uint32_t need;
        // Takes the full file size, not the bytes read, so missing rows are detected without
        // loading them.
        res = parse_bin_header(head, total, header, &need);
        if(res != GFX_IMAGE_OK) return res;
    }
    if(file_size) *file_size = total;
    return GFX_IMAGE_OK;
}

// A null src empties the cache. Otherwise every entry with that path goes, since one path may be
// held with several sizes or headers; failed files are then tried again.
void gfx_image_cache_drop(const void* src) {
    for(CacheEntry& e : cache) {
        if(e.path && (!src || strcmp(e.path, static_cast<const char*>(src)) == 0)) cache_drop_entry(e);
    }
}

// Entries for files that did not decode are counted too.
uint32_t gfx_image_cache_count(void) {
    uint32_t n = 0;
    for(const CacheEntry& e : cache) n += e.path ? 1 : 0;
    return n;
}

// Decoded data only; paths and descriptors are not included.
uint32_t gfx_image_cache_bytes(void) {
    return cache_bytes;
}

} // extern "C"
