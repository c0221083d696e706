/* Small files replaced safely: a power cut while saving leaves either the old or the new content.
 * The new content goes to a side file ("<path>.new") first, then over the main file; readers fall
 * back to the side file when the main one is missing, empty, too large or unusable. */
#pragma once

#include <services/storage/storage.h>

#include "json.h"

#include <stdbool.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    SafeFileReadOk = 0,
    SafeFileReadOpenFailed = 1,
    SafeFileReadEmpty = 2,
    SafeFileReadFailed = 3, /* short read */
    SafeFileReadTooLarge = 4,
} SafeFileReadStatus;

typedef enum {
    SafeFileWriteOk = 0,
    SafeFileWriteOpenFailed = 1, /* a file could not be opened for writing */
    SafeFileWriteFailed = 2,     /* short write, or the close failed */
} SafeFileWriteStatus;

/* Reads a whole file of at most max_size bytes into a NUL-terminated heap block (free it). */
SafeFileReadStatus safe_file_read_alloc(Storage* storage, const char* path, size_t max_size, char** data, size_t* size);
/* Writes the side file, then the main file, then removes the side file. False when the main file
 * could not be written (it is untouched when even the side file failed). */
bool safe_file_write(Storage* storage, const char* path, const void* data, size_t size);
/* The same, telling why it failed. */
SafeFileWriteStatus safe_file_write_status(Storage* storage, const char* path, const void* data, size_t size);
void safe_file_side_path(const char* path, VuxoString* out);
/* The JSON document of the main file, else of the side file (recovered set); NULL when neither is
 * readable and parses. main_status, when given, tells what happened to the main file. */
cJSON* safe_file_load_json(Storage* storage, const char* path, size_t max_size, bool* recovered,
                           SafeFileReadStatus* main_status);

#ifdef __cplusplus
}
#endif
