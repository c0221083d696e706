/*
 * Decodes gzip and heatshrink data as forward-only streams behind one handle. The alloc function
 * picks a table of operations for the format, and the public functions check their arguments and
 * forward through that table. Both decoders pull compressed bytes through the caller's callback
 * into decode_buffer when they run out of input. Seeking decodes into a scratch buffer and throws
 * the result away, while a reset rewinds the decoder but leaves the source to the caller.
 */
#include "compress.h"

#include <heatshrink/hs_decoder.h>
#include <vuxo/core/check.h>
#include <vuxo/core/log.h>

#include <zlib.h>

#include <cstdlib>
#include <cstring>

#define TAG "Compress"

namespace {

constexpr size_t kGzipInput = 8192;
// Size of the scratch buffer into which a gzip seek decodes the bytes it discards.
constexpr size_t kGzipSkip = 1024;

} // namespace

// One table per format. The free entry releases just what belongs to the format;
// compress_stream_decoder_free releases the buffer and the handle after it.
struct CompressStreamDecoderOps {
    void (*free)(CompressStreamDecoder* d);
    // Bytes produced: fewer than asked only where the compressed data ends; -1 on damage or a failed source.
    int32_t (*read)(CompressStreamDecoder* d, uint8_t* out, size_t size);
    bool (*seek)(CompressStreamDecoder* d, size_t position);
    size_t (*tell)(CompressStreamDecoder* d);
    bool (*reset)(CompressStreamDecoder* d);
};

// Holds the state of both formats, zeroed at allocation. Gzip uses gz and is_eof; heatshrink uses
// hs, stream_position and decode_buffer_position. The buffer and the callback are common to both.
struct CompressStreamDecoder {
    const CompressStreamDecoderOps* ops;
    HsDecoder* hs;
    size_t stream_position;
    z_stream* gz;
    bool is_eof;
    size_t decode_buffer_size;
    // Gzip does not use this field: zlib keeps track of unread input itself in next_in and
    // avail_in.
    size_t decode_buffer_position; // bytes waiting in decode_buffer
    uint8_t* decode_buffer;
    CompressIoCallback read_cb;
    void* read_context;
};

namespace {

// zlib allocates from the system heap too.
voidpf gz_alloc(voidpf, uInt items, uInt size) {
    return calloc(items, size);
}

void gz_free(voidpf, voidpf p) {
    free(p);
}

bool gz_start(CompressStreamDecoder* d) {
    // Zeroing also drops input left from before a reset, since avail_in becomes 0. The allocators
    // must be set after this and before inflateInit2, which already uses them.
    memset(d->gz, 0, sizeof(z_stream));
    d->gz->zalloc = gz_alloc;
    d->gz->zfree = gz_free;
    // 31 is 15 for the largest window (32 KiB) plus 16 for the gzip wrapper.
    const int r = inflateInit2(d->gz, 31); // gzip wrapper only
    if(r != Z_OK) {
        VUXO_LOG_E(TAG, "inflateInit2 returned %d", r);
        return false;
    }
    d->is_eof = false;
    return true;
}

// Runs inflate until the request is filled or the stream has ended. With 100 bytes left, a request
// for 512 returns 100 and the next one returns 0 without touching the source. A request that stops
// exactly at the last data byte may return before the trailer is checked; the next read then does
// that.
int32_t gz_read(CompressStreamDecoder* d, uint8_t* out, size_t size) {
    z_stream* z = d->gz;
    z->next_out = out;
    z->avail_out = static_cast<uInt>(size);
    // The end of the stream counts only once inflate has checked the trailer (Z_STREAM_END).
    while(z->avail_out && !d->is_eof) {
        // Refilled only when zlib has used everything, because next_in points into this same
        // buffer.
        if(z->avail_in == 0) {
            const int32_t n = d->read_cb(d->read_context, d->decode_buffer, d->decode_buffer_size);
            if(n < 0) return -1;
            if(n == 0) {
                // The source ended before Z_STREAM_END, so this is truncation and not a normal
                // end, even if this call has already produced some bytes.
                VUXO_LOG_E(TAG, "gz_read: compressed data ends early");
                return -1;
            }
            z->next_in = d->decode_buffer;
            z->avail_in = static_cast<uInt>(n);
        }
        const int r = inflate(z, Z_NO_FLUSH);
        if(r == Z_STREAM_END) {
            d->is_eof = true;
        } else if(r != Z_OK) {
            VUXO_LOG_E(TAG, "gz_read: inflate returned %d (%s)", r, z->msg ? z->msg : zError(r));
            return -1;
        }
    }
    return static_cast<int32_t>(size - z->avail_out);
}

size_t gz_tell(CompressStreamDecoder* d) {
    return d->gz->total_out;
}

// Going from 100 to 2500 takes reads of 1024, 1024 and 352 bytes. Data that ends before the
// position makes a read come up short, and the seek fails.
bool gz_seek(CompressStreamDecoder* d, size_t position) {
    vuxo_check(position >= gz_tell(d));
    auto* skip = static_cast<uint8_t*>(malloc(kGzipSkip));
    bool ok = true;
    while(ok && gz_tell(d) < position) {
        const size_t n = position - gz_tell(d) < kGzipSkip ? position - gz_tell(d) : kGzipSkip;
        ok = gz_read(d, skip, n) == static_cast<int32_t>(n);
        if(!ok) VUXO_LOG_E(TAG, "gz_read error");
    }
    free(skip);
    return ok;
}

bool gz_reset(CompressStreamDecoder* d) {
    // Must come before gz_start, which zeroes the z_stream and would lose the pointer to zlib's
    // internal state.
    inflateEnd(d->gz);
    return gz_start(d);
}

void gz_free_decoder(CompressStreamDecoder* d) {
    inflateEnd(d->gz);
    free(d->gz);
}

// Heatshrink has no end marker: the data ends where the input does and nothing more comes out.
int32_t hs_read(CompressStreamDecoder* d, uint8_t* out, size_t size) {
    size_t done = 0;
    bool input_ended = false;
    while(done < size) {
        size_t produced = 0;
        // Polled before any input is fetched, because the decoder may still hold output from data
        // sunk in an earlier call.
        hs_decoder_poll(d->hs, out + done, size - done, &produced);
        done += produced;
        if(done == size) break;
        // The decoder wants input: top up the buffer and sink what it takes.
        bool progressed = produced > 0;
        // Fills only the free tail: with 100 bytes waiting in a 512-byte buffer, up to 412 are
        // asked for and placed at offset 100.
        if(!input_ended && d->decode_buffer_position < d->decode_buffer_size) {
            const int32_t n = d->read_cb(d->read_context, d->decode_buffer + d->decode_buffer_position,
                                         d->decode_buffer_size - d->decode_buffer_position);
            if(n < 0) return -1;
            // The end of the source does not end the loop yet: bytes waiting in the buffer still
            // have to be sunk and decoded.
            if(n == 0) input_ended = true;
            d->decode_buffer_position += static_cast<size_t>(n);
        }
        if(d->decode_buffer_position) {
            size_t taken = 0;
            hs_decoder_sink(d->hs, d->decode_buffer, d->decode_buffer_position, &taken);
            // The decoder may take only part of the buffer; the rest moves to the front so that it
            // is sunk next, in order.
            memmove(d->decode_buffer, d->decode_buffer + taken, d->decode_buffer_position - taken);
            d->decode_buffer_position -= taken;
            if(taken) progressed = true;
        }
        // Finished only when a whole pass neither produced output nor sank input and the source is
        // at its end.
        if(!progressed && input_ended) break;
    }
    d->stream_position += done;
    return static_cast<int32_t>(done);
}

size_t hs_tell(CompressStreamDecoder* d) {
    return d->stream_position;
}

bool hs_seek(CompressStreamDecoder* d, size_t position) {
    vuxo_check(position >= d->stream_position);
    // The scratch buffer is as large as the input buffer, which also limits each discarding read.
    auto* skip = static_cast<uint8_t*>(malloc(d->decode_buffer_size));
    bool ok = true;
    while(ok && d->stream_position < position) {
        const size_t left = position - d->stream_position;
        const size_t n = left < d->decode_buffer_size ? left : d->decode_buffer_size;
        ok = hs_read(d, skip, n) == static_cast<int32_t>(n);
    }
    free(skip);
    return ok;
}

bool hs_reset(CompressStreamDecoder* d) {
    hs_decoder_reset(d->hs);
    // Position and waiting input are cleared together with the decoder; a leftover byte would
    // otherwise be decoded as the start of the stream.
    d->stream_position = 0;
    d->decode_buffer_position = 0;
    return true;
}

void hs_free_decoder(CompressStreamDecoder* d) {
    hs_decoder_free(d->hs);
}

// The entries are positional and must stay in the order of the struct's fields: free, read, seek,
// tell, reset.
const CompressStreamDecoderOps gz_ops = {gz_free_decoder, gz_read, gz_seek, gz_tell, gz_reset};
const CompressStreamDecoderOps hs_ops = {hs_free_decoder, hs_read, hs_seek, hs_tell, hs_reset};

} // namespace

extern "C" {

CompressStreamDecoder* compress_stream_decoder_alloc(CompressType type, const void* config, CompressIoCallback read_cb,
                                                     void* context) {
    vuxo_check(read_cb);
    vuxo_check(type == CompressTypeGzip || type == CompressTypeHeatshrink);
    auto* d = static_cast<CompressStreamDecoder*>(calloc(1, sizeof(CompressStreamDecoder)));
    d->read_cb = read_cb;
    d->read_context = context;
    if(type == CompressTypeGzip) {
        d->ops = &gz_ops;
        d->gz = static_cast<z_stream*>(calloc(1, sizeof(z_stream)));
        d->decode_buffer_size = kGzipInput;
        if(!gz_start(d)) {
            free(d->gz);
            free(d);
            return nullptr;
        }
    } else {
        vuxo_check(config);
        const auto* c = static_cast<const CompressConfigHeatshrink*>(config);
        d->ops = &hs_ops;
        // A value above 255 becomes 0 instead of being cut to its low byte, which would turn 264
        // into a plausible 8.
        d->hs = hs_decoder_alloc(c->input_buffer_sz, static_cast<uint8_t>(c->window_sz2 > 255 ? 0 : c->window_sz2),
                                 static_cast<uint8_t>(c->lookahead_sz2 > 255 ? 0 : c->lookahead_sz2));
        if(!d->hs) {
            VUXO_LOG_E(TAG, "Unusable heatshrink parameters: window %u, lookahead %u", c->window_sz2, c->lookahead_sz2);
            free(d);
            return nullptr;
        }
        d->decode_buffer_size = c->input_buffer_sz;
    }
    // Allocated once the decoder is set up, so the failure paths above have no buffer to free.
    d->decode_buffer = static_cast<uint8_t*>(malloc(d->decode_buffer_size));
    return d;
}

void compress_stream_decoder_free(CompressStreamDecoder* d) {
    vuxo_check(d);
    // Goes first, because the format's cleanup still reads the handle.
    d->ops->free(d);
    free(d->decode_buffer);
    free(d);
}

bool compress_stream_decoder_read(CompressStreamDecoder* d, uint8_t* out, size_t size) {
    return compress_stream_decoder_read_up_to(d, out, size) == static_cast<int32_t>(size);
}

int32_t compress_stream_decoder_read_up_to(CompressStreamDecoder* d, uint8_t* out, size_t size) {
    // The count is returned as int32_t with negative values for errors, hence the upper limit on
    // size.
    vuxo_check(d && (out || size == 0) && size <= INT32_MAX);
    return d->ops->read(d, out, size);
}

bool compress_stream_decoder_seek(CompressStreamDecoder* d, size_t position) {
    vuxo_check(d);
    return d->ops->seek(d, position);
}

size_t compress_stream_decoder_tell(CompressStreamDecoder* d) {
    vuxo_check(d);
    return d->ops->tell(d);
}

bool compress_stream_decoder_reset(CompressStreamDecoder* d) {
    vuxo_check(d);
    return d->ops->reset(d);
}

} // extern "C"
