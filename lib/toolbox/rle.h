/* Run-length frames: records of a control byte and data, in blocks of blk_size bytes.
 * 0x80 + n (n 1..127): n literal blocks follow. n (1..127): one block follows, repeated n times. */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* dest_len must exceed src_len (halts otherwise); false with result_len 0 when the output would
 * not fit with a byte to spare. */
bool rle_compress(const uint8_t* src, size_t src_len, uint8_t* dest, size_t dest_len, size_t blk_size,
                  size_t* result_len);
/* False as soon as a record would write past dest_len or read past src_len. */
bool rle_decompress(const uint8_t* src, size_t src_len, uint8_t* dest, size_t dest_len, size_t blk_size,
                    size_t* result_len);

#ifdef __cplusplus
}
#endif
