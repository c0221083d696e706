/* Streaming decoder of heatshrink (LZSS) data: input is sunk in pieces, output polled in pieces. */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define HS_WINDOW_SZ2_MIN 4
#define HS_WINDOW_SZ2_MAX 15
#define HS_LOOKAHEAD_SZ2_MIN 3

typedef struct HsDecoder HsDecoder;

typedef enum {
    HsSinkOk = 0,   /* some or all input taken */
    HsSinkFull = 1, /* input buffer full: poll first */
} HsSinkResult;

typedef enum {
    HsPollEmpty = 0, /* all output produced; more input needed */
    HsPollMore = 1,  /* the output buffer filled; poll again */
} HsPollResult;

/* NULL when the parameters are unusable: window 4-15 bits, look-ahead 3 bits up to the window's, an
 * input buffer of at least one byte. */
HsDecoder* hs_decoder_alloc(uint16_t input_buffer_size, uint8_t window_sz2, uint8_t lookahead_sz2);
void hs_decoder_free(HsDecoder* decoder);
/* Back to the start of a stream (empty window, no buffered input). */
void hs_decoder_reset(HsDecoder* decoder);
HsSinkResult hs_decoder_sink(HsDecoder* decoder, const uint8_t* in, size_t size, size_t* input_size);
HsPollResult hs_decoder_poll(HsDecoder* decoder, uint8_t* out, size_t out_size, size_t* output_size);
/* True when no buffered input is left to decode. */
bool hs_decoder_is_drained(const HsDecoder* decoder);

#ifdef __cplusplus
}
#endif
