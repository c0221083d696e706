/* CRC-32 (ISO-HDLC, as zlib's crc32) of buffers and files. */
#pragma once

#include <services/storage/storage.h>

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* crc is the running value: 0 to start, the previous result to continue. */
uint32_t crc32_calc_buffer(uint32_t crc, const void* buffer, size_t size);

typedef void (*FileCrcProgressCb)(uint8_t progress, void* context);

/* The file must be open; it is rewound and read to its end. */
uint32_t crc32_calc_file(File* file, FileCrcProgressCb progress_cb, void* context);

#ifdef __cplusplus
}
#endif
