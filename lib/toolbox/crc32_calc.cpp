/*
 * Computes CRC-32 four bits at a time from a 16-entry table, which keeps the table small at the
 * cost of two lookups per byte. The file variant rewinds the file and feeds it in chunks through
 * the buffer variant, carrying the running value along.
 */
#include "crc32_calc.h"

#include <vuxo/core/check.h>

#include <cstdlib>

namespace {

// Nibble table of the reflected polynomial 0xEDB88320.
constexpr uint32_t kTable[16] = {
    0x00000000, 0x1DB71064, 0x3B6E20C8, 0x26D930AC, 0x76DC4190, 0x6B6B51F4, 0x4DB26158, 0x5005713C,
    0xEDB88320, 0xF00F9344, 0xD6D6A3E8, 0xCB61B38C, 0x9B64C2B0, 0x86D3D2D4, 0xA00AE278, 0xBDBDF21C,
};

constexpr size_t kFileChunk = 512;

} // namespace

extern "C" {

uint32_t crc32_calc_buffer(uint32_t crc, const void* buffer, size_t size) {
    vuxo_check(buffer || size == 0);
    const auto* p = static_cast<const uint8_t*>(buffer);
    // The inversion here undoes the one at the return, so results can be chained, and an empty
    // buffer returns crc unchanged.
    crc = ~crc;
    for(size_t i = 0; i < size; i++) {
        // The low nibble goes first because the polynomial is reflected.
        crc = (crc >> 4) ^ kTable[(crc ^ p[i]) & 0xF];
        crc = (crc >> 4) ^ kTable[(crc ^ (p[i] >> 4)) & 0xF];
    }
    return ~crc;
}

uint32_t crc32_calc_file(File* file, FileCrcProgressCb progress_cb, void* context) {
    vuxo_check(file && storage_file_is_open(file));
    storage_file_seek(file, 0, true);
    const uint64_t size = storage_file_size(file);
    auto* buffer = static_cast<uint8_t*>(malloc(kFileChunk));
    uint32_t crc = 0;
    uint64_t done = 0;
    while(done < size) {
        const uint32_t n = storage_file_read(file, buffer, kFileChunk);
        if(n == 0) break;
        crc = crc32_calc_buffer(crc, buffer, n);
        done += n;
        // Called only at multiples of 512 bytes: a 1300-byte file reports 39 and 78.
        if(progress_cb && done % kFileChunk == 0) {
            progress_cb(static_cast<uint8_t>(done * 100 / size), context);
        }
    }
    free(buffer);
    return crc;
}

} // extern "C"
