/* Read-only decoders of compressed streams (gzip, heatshrink) fed by a read callback. */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    CompressTypeHeatshrink = 0,
    CompressTypeGzip = 1,
} CompressType;

typedef struct {
    uint16_t window_sz2;
    uint16_t lookahead_sz2;
    uint16_t input_buffer_sz;
} CompressConfigHeatshrink;

/* Bytes read, 0 at the end, negative on error. */
typedef int32_t (*CompressIoCallback)(void* context, uint8_t* buffer, size_t size);

/* "HSDS", version, window_sz2, lookahead_sz2; the data follows at offset 7. */
#define HEATSHRINK_STREAM_HEADER_SIZE 7
#define HEATSHRINK_STREAM_MAGIC "HSDS"

typedef struct CompressStreamDecoder CompressStreamDecoder;

/* Heatshrink needs config; NULL when the decoder cannot be set up (bad parameters from a file
 * header, or inflate's own failure). */
CompressStreamDecoder* compress_stream_decoder_alloc(CompressType type, const void* config, CompressIoCallback read_cb,
                                                     void* context);
void compress_stream_decoder_free(CompressStreamDecoder* decoder);
/* True when the whole request was produced. */
bool compress_stream_decoder_read(CompressStreamDecoder* decoder, uint8_t* out, size_t size);
/* The bytes produced, fewer than size only where the compressed data ends (gzip: its trailer
 * checked; heatshrink: the input used up); negative when the data is damaged or truncated (gzip)
 * or the read callback fails. */
int32_t compress_stream_decoder_read_up_to(CompressStreamDecoder* decoder, uint8_t* out, size_t size);
/* Forward only (a position behind the output halts): decodes and discards up to position. */
bool compress_stream_decoder_seek(CompressStreamDecoder* decoder, size_t position);
/* Bytes produced so far. */
size_t compress_stream_decoder_tell(CompressStreamDecoder* decoder);
/* Back to the start of the compressed data (the caller repositions the source). */
bool compress_stream_decoder_reset(CompressStreamDecoder* decoder);

#ifdef __cplusplus
}
#endif
