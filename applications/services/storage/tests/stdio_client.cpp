/*
 * Passes calls straight on to the C library and hands back its results and errno unchanged, so a
 * test sees exactly what the library reported. Nothing is checked or kept here: the caller owns
 * each opened stream and must close it.
 */
#include "stdio_client.h"

extern "C" {

FILE* stdio_client_fopen(const char* path, const char* mode) {
    return fopen(path, mode);
}

int stdio_client_fclose(FILE* stream) {
    return fclose(stream);
}

size_t stdio_client_fread(void* buffer, size_t size, size_t count, FILE* stream) {
    return fread(buffer, size, count, stream);
}

size_t stdio_client_fwrite(const void* buffer, size_t size, size_t count, FILE* stream) {
    return fwrite(buffer, size, count, stream);
}

int stdio_client_fseek(FILE* stream, long offset, int whence) {
    return fseek(stream, offset, whence);
}

long stdio_client_ftell(FILE* stream) {
    return ftell(stream);
}

int stdio_client_fflush(FILE* stream) {
    return fflush(stream);
}

int stdio_client_fgetc(FILE* stream) {
    return fgetc(stream);
}

int stdio_client_putc(int c, FILE* stream) {
    return putc(c, stream);
}

int stdio_client_remove(const char* path) {
    return remove(path);
}

int stdio_client_rename(const char* old_path, const char* new_path) {
    return rename(old_path, new_path);
}

FILE* stdio_client_stdout(void) {
    return stdout;
}

// The text is an argument of "%s" and not the format itself, so a percent sign in it is printed as
// it stands.
int stdio_client_printf(const char* text) {
    return printf("%s", text);
}

} // extern "C"
