/* Reads a file piece by piece into a digest. */
#pragma once

#include <services/storage/storage.h>

#include <vuxo/core/check.h>

#include <cstdlib>

/* Opens the file, passes each piece to update and leaves the file closed on every path. A false
   result means that opening or reading failed; update may have seen part of the data by then. */
template <typename Update>
bool digest_file(File* file, const char* path, size_t chunk, FS_Error* file_error, Update update) {
    vuxo_check(file && path);
    if(!storage_file_open(file, path, FSAM_READ, FSOM_OPEN_EXISTING)) {
        if(file_error) *file_error = storage_file_get_error(file);
        storage_file_close(file);
        return false;
    }
    auto* buffer = static_cast<uint8_t*>(malloc(chunk));
    bool ok = true;
    for(;;) {
        const uint32_t n = storage_file_read(file, buffer, static_cast<uint32_t>(chunk));
        /* Checked before the count, so a failed read is not taken for the end. */
        if(storage_file_get_error(file) != FSE_OK) {
            ok = false;
            break;
        }
        if(n == 0) break;
        update(buffer, n);
    }
    free(buffer);
    /* Fetched before the close, while it still describes the reading. */
    if(file_error) *file_error = storage_file_get_error(file);
    storage_file_close(file);
    return ok;
}
