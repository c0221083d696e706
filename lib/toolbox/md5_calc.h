/* MD5 of buffers and files (file checks against published digests, not for security). */
#pragma once

#include <services/storage/storage.h>
#include <vuxo/core/string.h>

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    uint32_t state[4];
    uint64_t length;
    uint8_t block[64];
    size_t used;
} Md5Context;

void md5_init(Md5Context* ctx);
void md5_update(Md5Context* ctx, const void* data, size_t size);
void md5_finish(Md5Context* ctx, uint8_t out[16]);

/* Opens the path for reading with the given handle and digests its content; false on any storage
 * error (stored in err when given). The handle is closed again. */
bool md5_calc_file(File* file, const char* path, uint8_t output[16], FS_Error* file_error);
/* The digest as 32 lowercase hex digits. */
bool md5_string_calc_file(File* file, const char* path, VuxoString* output, FS_Error* file_error);

#ifdef __cplusplus
}
#endif
