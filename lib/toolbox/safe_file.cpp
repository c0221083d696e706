/*
 * Saves a small file by writing the full content twice, first beside the target and then over it,
 * so that one complete copy exists at each moment. Loading tries the main file first and turns to
 * the side file only when the main one cannot be read or parsed. Reading, writing and JSON loading
 * share the two helpers that move a whole file in one call. Both paths derive the side name from
 * the same function, which keeps writer and reader in step.
 */
#include "safe_file.h"

#include <vuxo/core/check.h>
#include <vuxo/core/log.h>

#include <cstdlib>
#include <cstring>

#define TAG "SafeFile"

namespace {

SafeFileWriteStatus write_whole(Storage* storage, const char* path, const void* data, size_t size) {
    File* file = storage_file_alloc(storage);
    SafeFileWriteStatus status = SafeFileWriteOk;
    if(!storage_file_open(file, path, FSAM_WRITE, FSOM_CREATE_ALWAYS)) {
        status = SafeFileWriteOpenFailed;
    } else if(storage_file_write(file, data, static_cast<uint32_t>(size)) != size) {
        status = SafeFileWriteFailed;
    }
    // The close is also tried after a failed open or write, but its result counts only when
    // nothing failed before, so the first cause is the one reported.
    if(!storage_file_close(file) && status == SafeFileWriteOk) status = SafeFileWriteFailed;
    storage_file_free(file);
    return status;
}

} // namespace

extern "C" {

void safe_file_side_path(const char* path, VuxoString* out) {
    vuxo_check(path && out);
    vuxo_string_printf(out, "%s.new", path);
}

SafeFileReadStatus safe_file_read_alloc(Storage* storage, const char* path, size_t max_size, char** data,
                                        size_t* size) {
    vuxo_check(storage && path && data);
    *data = nullptr;
    File* file = storage_file_alloc(storage);
    SafeFileReadStatus status = SafeFileReadOk;
    if(!storage_file_open(file, path, FSAM_READ, FSOM_OPEN_EXISTING)) {
        status = SafeFileReadOpenFailed;
    } else {
        const uint64_t file_size = storage_file_size(file);
        if(file_size == 0) {
            status = SafeFileReadEmpty;
        } else if(file_size > max_size) {
            status = SafeFileReadTooLarge;
        } else {
            const auto n = static_cast<uint32_t>(file_size);
            // The extra byte holds the terminator that cJSON_Parse relies on; the reported size
            // leaves it out.
            char* buffer = static_cast<char*>(malloc(n + 1));
            if(storage_file_read(file, buffer, n) != n) {
                // The buffer passes to the caller only after a full read. On failure data stays
                // null and size is not written.
                free(buffer);
                status = SafeFileReadFailed;
            } else {
                buffer[n] = '\0';
                *data = buffer;
                if(size) *size = n;
            }
        }
    }
    storage_file_free(file);
    return status;
}

SafeFileWriteStatus safe_file_write_status(Storage* storage, const char* path, const void* data, size_t size) {
    vuxo_check(storage && path && (data || size == 0));
    VuxoString* side = vuxo_string_alloc();
    safe_file_side_path(path, side);
    SafeFileWriteStatus status = write_whole(storage, vuxo_string_get_cstr(side), data, size);
    // The main file is opened, and so emptied, only once the side file is written and closed
    // without error.
    if(status == SafeFileWriteOk) status = write_whole(storage, path, data, size);
    // With the main file in place the side file is only a stale copy; if the main write failed it is
    // the good one, and stays for the next load.
    if(status == SafeFileWriteOk) storage_simply_remove(storage, vuxo_string_get_cstr(side));
    vuxo_string_free(side);
    return status;
}

bool safe_file_write(Storage* storage, const char* path, const void* data, size_t size) {
    return safe_file_write_status(storage, path, data, size) == SafeFileWriteOk;
}

cJSON* safe_file_load_json(Storage* storage, const char* path, size_t max_size, bool* recovered,
                           SafeFileReadStatus* main_status) {
    vuxo_check(storage && path);
    if(recovered) *recovered = false;
    char* data = nullptr;
    SafeFileReadStatus status = safe_file_read_alloc(storage, path, max_size, &data, nullptr);
    if(main_status) *main_status = status;
    cJSON* root = data ? cJSON_Parse(data) : nullptr;
    // A failed read leaves data null, which free accepts. A main_status of SafeFileReadOk with no
    // root means the file was read but did not parse.
    free(data);
    if(root) return root;

    VuxoString* side = vuxo_string_alloc();
    safe_file_side_path(path, side);
    if(safe_file_read_alloc(storage, vuxo_string_get_cstr(side), max_size, &data, nullptr) == SafeFileReadOk) {
        root = cJSON_Parse(data);
        free(data);
        if(root) {
            VUXO_LOG_I(TAG, "Recovered \"%s\" from an interrupted save", path);
            if(recovered) *recovered = true;
        }
    }
    vuxo_string_free(side);
    // The caller owns the returned tree and releases it with cJSON_Delete.
    return root;
}

} // extern "C"
