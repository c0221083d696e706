/*
 * The files behind the C library's stream calls in firmware code (fopen, fread, fwrite, fseek,
 * ftell, fflush, fclose, remove, rename): descriptor calls in the POSIX manner, given by the
 * storage service when it starts. Until then fopen, remove and rename fail with ENOSYS.
 * Firmware streams are unbuffered: every call is one descriptor call.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Each returns -1 and sets errno on failure; flags and whence are the C library's O_* and SEEK_*. */
typedef struct {
    int (*open)(const char* path, int flags);
    int (*close)(int fd);
    int (*read)(int fd, void* buffer, size_t count);
    int (*write)(int fd, const void* buffer, size_t count);
    int32_t (*lseek)(int fd, int32_t pos, int whence);
    int (*unlink)(const char* path);
    int (*rename)(const char* old_path, const char* new_path);
} VuxoStdioFiles;

/* Binds the stream calls to `files` (a constant table), or unbinds them with NULL. */
void vuxo_stdio_set_files(const VuxoStdioFiles* files);

#ifdef __cplusplus
}
#endif
