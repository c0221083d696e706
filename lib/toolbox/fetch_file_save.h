/* A file written by a download or an upload, under "/ext" or "/bkp" only; removed again when the
 * transfer fails. */
#pragma once

#include <vuxo/core/string.h>

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct FetchFileSave FetchFileSave;

/* Creates the folders and the file (an existing one is replaced). NULL, with the reason logged,
 * for a path outside "/ext/" and "/bkp/" (after "." and ".." are resolved, which may not climb
 * out) or a file that cannot be made. */
FetchFileSave* fetch_file_save_alloc(VuxoString* path);
bool fetch_file_save_write(FetchFileSave* save, const uint8_t* data, size_t size);
/* Closes and deletes the file. */
void fetch_file_save_remove(FetchFileSave* save);
/* Closes the file if it is open and frees the record. */
void fetch_file_save_free(FetchFileSave* save);
/* True when the path names a file fetch_file_save_alloc accepts; out (optional) gets it
 * normalised. */
bool fetch_file_save_path_is_allowed(const char* path, VuxoString* out);

#ifdef __cplusplus
}
#endif
