// The file a download is written into, confined to the card's two writable volumes.
#include "../fetch_file_save.h"
#include "../path.h"

#include <services/storage/storage.h>
#include <vuxo/core/check.h>
#include <vuxo/core/log.h>
#include <vuxo/core/record.h>

#include <string.h>

#define TAG "FetchFileSave"

// The handle is null once the file has been closed, and close_file relies on that. The storage
// pointer is good only while the record opened in fetch_file_save_alloc stays open, so
// fetch_file_save_free closes that record last.
struct FetchFileSave {
    Storage* storage;
    File* file_handle;
    VuxoString* file_path;
};

// Both prefixes are five characters long, so path + 5 is the part below the volume root. For
// "/ext/a/../b.bin" that part is "a/../b.bin", which normalises to "b.bin", and out becomes
// "/ext/b.bin". A refused path leaves out untouched.
bool fetch_file_save_path_is_allowed(const char* path, VuxoString* out) {
    if(!path) return false;
    const bool ext = strncmp(path, "/ext/", 5) == 0;
    const bool bkp = strncmp(path, "/bkp/", 5) == 0;
    if(!ext && !bkp) return false;
    VuxoString* rest = vuxo_string_alloc();
    const bool ok = path_normalize_relative(path + 5, rest);
    if(ok && out) {
        vuxo_string_set_str(out, ext ? "/ext/" : "/bkp/");
        vuxo_string_cat(out, rest);
    }
    vuxo_string_free(rest);
    return ok;
}

FetchFileSave* fetch_file_save_alloc(VuxoString* path) {
    vuxo_check(path);
    VuxoString* normal = vuxo_string_alloc();
    if(!fetch_file_save_path_is_allowed(vuxo_string_get_cstr(path), normal)) {
        VUXO_LOG_E(TAG, "File path must be within %s or %s: %s", "/ext", "/bkp", vuxo_string_get_cstr(path));
        vuxo_string_free(normal);
        return nullptr;
    }
    Storage* storage = static_cast<Storage*>(vuxo_record_open(RECORD_STORAGE));
    VuxoString* dir = vuxo_string_alloc();
    path_extract_dirname(vuxo_string_get_cstr(normal), dir);
    FetchFileSave* save = nullptr;
    File* file = nullptr;
    // The order matters: the folder must exist before the file can be created in it, and an old
    // file is removed before its name is opened again. Each failed step leaves save null, which
    // leads to the shared cleanup below.
    if(path_recursive_create_dir(storage, dir) != FSE_OK) {
        VUXO_LOG_E(TAG, "Failed to create directory: %s", vuxo_string_get_cstr(dir));
    } else if(storage_file_exists(storage, vuxo_string_get_cstr(normal)) &&
              storage_common_remove(storage, vuxo_string_get_cstr(normal)) != FSE_OK) {
        VUXO_LOG_E(TAG, "Failed to remove existing temporary file: %s", vuxo_string_get_cstr(normal));
    } else {
        file = storage_file_alloc(storage);
        if(!storage_file_open(file, vuxo_string_get_cstr(normal), FSAM_WRITE, FSOM_CREATE_ALWAYS)) {
            VUXO_LOG_E(TAG, "Failed to open file for writing: %s", vuxo_string_get_cstr(normal));
            storage_file_free(file);
        } else {
            VUXO_LOG_D(TAG, "Created file at: %s", vuxo_string_get_cstr(normal));
            // The record takes over the normalised path, the handle and the open storage record,
            // so the cleanup below must run only when save is null.
            save = new FetchFileSave{storage, file, normal};
        }
    }
    vuxo_string_free(dir);
    if(!save) {
        vuxo_string_free(normal);
        vuxo_record_close(RECORD_STORAGE);
    }
    return save;
}

// An empty chunk halts, so callers filter out size 0 first. A short write counts as failure, and
// the bytes that did get written stay in the file until fetch_file_save_remove.
bool fetch_file_save_write(FetchFileSave* save, const uint8_t* data, size_t size) {
    vuxo_check(save && data && size > 0);
    if(!save->file_handle || !storage_file_is_open(save->file_handle)) {
        VUXO_LOG_E(TAG, "File is not open for writing");
        return false;
    }
    const uint32_t wrote = storage_file_write(save->file_handle, data, static_cast<uint32_t>(size));
    if(wrote != size) {
        VUXO_LOG_E(TAG, "Failed to write all data to file. Wrote %zu of %zu", static_cast<size_t>(wrote), size);
        return false;
    }
    return true;
}

namespace {
// Clearing the handle makes a second call do nothing, which lets fetch_file_save_free follow
// fetch_file_save_remove.
void close_file(FetchFileSave* save) {
    if(!save->file_handle) return;
    storage_file_close(save->file_handle);
    storage_file_free(save->file_handle);
    save->file_handle = nullptr;
}
} // namespace

// The file is closed before it is deleted. The record itself stays allocated, so
// fetch_file_save_free is still needed afterwards.
void fetch_file_save_remove(FetchFileSave* save) {
    vuxo_check(save);
    close_file(save);
    const char* path = vuxo_string_get_cstr(save->file_path);
    if(storage_common_remove(save->storage, path) == FSE_OK) {
        VUXO_LOG_D(TAG, "Removed file: %s", path);
    } else {
        VUXO_LOG_E(TAG, "Failed to remove file: %s", path);
    }
}

void fetch_file_save_free(FetchFileSave* save) {
    vuxo_check(save);
    close_file(save);
    vuxo_string_free(save->file_path);
    vuxo_record_close(RECORD_STORAGE);
    delete save;
}
