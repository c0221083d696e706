/* Firmware code on the C library's file streams, for the tests: each call is the C library's own,
 * bound to the firmware's streams by the sealing step as in any firmware module. */
#pragma once

#include <stddef.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

FILE* stdio_client_fopen(const char* path, const char* mode);
int stdio_client_fclose(FILE* stream);
size_t stdio_client_fread(void* buffer, size_t size, size_t count, FILE* stream);
size_t stdio_client_fwrite(const void* buffer, size_t size, size_t count, FILE* stream);
int stdio_client_fseek(FILE* stream, long offset, int whence);
long stdio_client_ftell(FILE* stream);
int stdio_client_fflush(FILE* stream);
int stdio_client_fgetc(FILE* stream);
int stdio_client_putc(int c, FILE* stream);
int stdio_client_remove(const char* path);
int stdio_client_rename(const char* old_path, const char* new_path);
/* The firmware's view of the standard output. */
FILE* stdio_client_stdout(void);
int stdio_client_printf(const char* text);

#ifdef __cplusplus
}
#endif
