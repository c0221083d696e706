/* SHA-256 of buffers and files. */
#pragma once

#include <services/storage/storage.h>
#include <vuxo/core/string.h>

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    uint32_t state[8];
    uint64_t length;
    uint8_t block[64];
    size_t used;
} Sha256Context;

void sha256_init(Sha256Context* ctx);
void sha256_update(Sha256Context* ctx, const void* data, size_t size);
void sha256_finish(Sha256Context* ctx, uint8_t out[32]);
void sha256_buffer(const void* data, size_t size, uint8_t out[32]);

/* As md5_calc_file, reading 32768-byte pieces. */
bool sha256_calc_file(File* file, const char* path, uint8_t output[32], FS_Error* file_error);
/* The digest as 64 lowercase hex digits. */
bool sha256_string_calc_file(File* file, const char* path, VuxoString* output, FS_Error* file_error);

#ifdef __cplusplus
}
#endif
