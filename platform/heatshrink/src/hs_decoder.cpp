/*
 * Decodes an LZSS bit stream in pieces of any size. Sinking copies compressed bytes into an input
 * buffer; polling draws bits from it through an accumulator and steps through a tag, then either a
 * literal or an index, a count and a copy. Each decoded byte goes both to the caller and into a
 * circular window that later back references read. All progress is kept in the decoder, so a poll
 * can stop for lack of input or of output room and continue later. Callers alternate the two,
 * polling until empty before sinking more.
 */
#include <heatshrink/hs_decoder.h>

#include <cstdlib>
#include <cstring>

namespace {

enum class State : uint8_t { Tag, Literal, Index, Count, Copy };

} // namespace

struct HsDecoder {
    uint16_t input_size; // capacity of input
    uint16_t input_len;  // bytes buffered
    uint16_t input_pos;  // next byte to take into the accumulator
    uint8_t window_sz2;
    uint8_t lookahead_sz2;
    State state;
    uint32_t acc; // bits taken from the input, not yet used
    uint8_t acc_bits;
    uint16_t offset; // of the back reference being copied
    uint16_t count;  // bytes of it still to copy
    uint32_t head;   // bytes produced so far (window position)
    uint8_t* input;
    uint8_t* window;
};

namespace {

// The next n bits (n <= 16), or -1 until enough input has been sunk.
int32_t get_bits(HsDecoder* d, uint8_t n) {
    while(d->acc_bits < n) {
        // Bytes already moved into the accumulator stay there, so a retry after more input
        // continues where this stopped.
        if(d->input_pos >= d->input_len) return -1;
        // At most 15 bits are held when a byte is added, so 23 of the 32 are the most in use.
        d->acc = (d->acc << 8) | d->input[d->input_pos++];
        d->acc_bits += 8;
    }
    d->acc_bits -= n;
    // The oldest bits are the highest: with 10110100 held and n = 3, this yields 101 = 5 and
    // leaves 10100.
    const int32_t v = static_cast<int32_t>((d->acc >> d->acc_bits) & ((1u << n) - 1));
    d->acc &= (1u << d->acc_bits) - 1;
    return v;
}

void emit(HsDecoder* d, uint8_t c, uint8_t* out, size_t& n) {
    // The window size is a power of two, so the mask still gives the right slot after head wraps
    // at 32 bits.
    d->window[d->head & ((1u << d->window_sz2) - 1)] = c;
    d->head++;
    out[n++] = c;
}

} // namespace

extern "C" {

HsDecoder* hs_decoder_alloc(uint16_t input_buffer_size, uint8_t window_sz2, uint8_t lookahead_sz2) {
    if(input_buffer_size == 0 || window_sz2 < HS_WINDOW_SZ2_MIN || window_sz2 > HS_WINDOW_SZ2_MAX ||
       lookahead_sz2 < HS_LOOKAHEAD_SZ2_MIN || lookahead_sz2 > window_sz2) {
        return nullptr;
    }
    HsDecoder* d = static_cast<HsDecoder*>(calloc(1, sizeof(HsDecoder)));
    d->input_size = input_buffer_size;
    d->window_sz2 = window_sz2;
    d->lookahead_sz2 = lookahead_sz2;
    d->input = static_cast<uint8_t*>(malloc(input_buffer_size));
    d->window = static_cast<uint8_t*>(malloc(1u << window_sz2));
    // Must come after the window and its size are set, because the reset clears the window.
    hs_decoder_reset(d);
    return d;
}

void hs_decoder_free(HsDecoder* decoder) {
    if(!decoder) return;
    free(decoder->input);
    free(decoder->window);
    free(decoder);
}

void hs_decoder_reset(HsDecoder* d) {
    d->input_len = d->input_pos = 0;
    d->state = State::Tag;
    d->acc = 0;
    d->acc_bits = 0;
    d->offset = d->count = 0;
    d->head = 0;
    memset(d->window, 0, 1u << d->window_sz2);
}

HsSinkResult hs_decoder_sink(HsDecoder* d, const uint8_t* in, size_t size, size_t* input_size) {
    // Drop what the accumulator has taken already.
    if(d->input_pos) {
        // The two ranges may overlap, which memcpy does not allow.
        memmove(d->input, d->input + d->input_pos, d->input_len - d->input_pos);
        d->input_len = static_cast<uint16_t>(d->input_len - d->input_pos);
        d->input_pos = 0;
    }
    const size_t room = d->input_size - d->input_len;
    if(room == 0) {
        *input_size = 0;
        return HsSinkFull;
    }
    // Takes only what fits; the caller must offer the rest again.
    const size_t n = size < room ? size : room;
    memcpy(d->input + d->input_len, in, n);
    d->input_len = static_cast<uint16_t>(d->input_len + n);
    *input_size = n;
    return HsSinkOk;
}

HsPollResult hs_decoder_poll(HsDecoder* d, uint8_t* out, size_t out_size, size_t* output_size) {
    size_t n = 0;
    const uint32_t mask = (1u << d->window_sz2) - 1;
    while(n < out_size) {
        switch(d->state) {
        case State::Tag: {
            const int32_t bit = get_bits(d, 1);
            // The state is left as it was, so the next poll asks for the same field again.
            if(bit < 0) goto empty;
            d->state = bit ? State::Literal : State::Index;
            break;
        }
        case State::Literal: {
            const int32_t c = get_bits(d, 8);
            if(c < 0) goto empty;
            emit(d, static_cast<uint8_t>(c), out, n);
            d->state = State::Tag;
            break;
        }
        case State::Index: {
            const int32_t i = get_bits(d, d->window_sz2);
            if(i < 0) goto empty;
            // Distances are stored less one: 0 means the byte just produced. The count below works
            // the same way.
            d->offset = static_cast<uint16_t>(i + 1);
            d->state = State::Count;
            break;
        }
        case State::Count: {
            const int32_t c = get_bits(d, d->lookahead_sz2);
            if(c < 0) goto empty;
            d->count = static_cast<uint16_t>(c + 1);
            d->state = State::Copy;
            break;
        }
        case State::Copy:
            while(d->count && n < out_size) {
                // One byte at a time, since the source may run into bytes this copy has just
                // written: offset 1 and count 4 after an "a" give "aaaa".
                emit(d, d->window[(d->head - d->offset) & mask], out, n);
                d->count--;
            }
            // Also reached when the output fills on the last byte, so a finished copy does not
            // look pending.
            if(d->count == 0) d->state = State::Tag;
            break;
        }
    }
    *output_size = n;
    return HsPollMore;
empty:
    *output_size = n;
    return HsPollEmpty;
}

bool hs_decoder_is_drained(const HsDecoder* d) {
    // A pending copy can produce output without further input, so it counts as not drained. Bits
    // left in the accumulator do not count.
    return d->input_pos >= d->input_len && d->state != State::Copy;
}

} // extern "C"
