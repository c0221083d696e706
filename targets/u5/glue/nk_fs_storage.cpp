// Netkit's file table over the storage service. Each operation holds the record "storage" for
// the duration of the call.
#include "nk_fs_storage.h"

#include <services/storage/storage.h>

#include <vuxo/core/log.h>
#include <vuxo/core/record.h>

#include <string.h>

// Adapts netkit's path-and-handle file operations to the storage service: the constant table at
// the end lists the functions, and nk_fs_storage hands out its address. Work on the service goes
// through a StorageRef that lives no longer than the call. An open file travels between calls as
// an opaque handle, which is the File that fs_open allocated; read, write and seek take it, and
// fs_close closes and frees it.
#define TAG "MongooseGlue"

namespace {

// The storage record for one call.
class StorageRef {
public:
    StorageRef() : storage_(static_cast<Storage*>(vuxo_record_open(RECORD_STORAGE))) {}
    ~StorageRef() { vuxo_record_close(RECORD_STORAGE); }
    // A copy would close the record a second time, for a single open.
    StorageRef(const StorageRef&) = delete;
    StorageRef& operator=(const StorageRef&) = delete;
    Storage* get() const { return storage_; }

private:
    Storage* storage_;
};

// Returns a bit mask, 0 when the path cannot be read. Whatever exists gets the read and write
// bits, and a folder gets NK_FS_DIR as well. Both size and mtime may be null.
int fs_stat(const char* path, size_t* size, uint32_t* mtime) {
    VUXO_LOG_D(TAG, "fs_stat: %s", path);
    StorageRef storage;
    FileInfo info{};
    if(storage_common_stat(storage.get(), path, &info) != FSE_OK) return 0;
    if(size) *size = static_cast<size_t>(info.size & 0xFFFFFFFFu);
    if(mtime) {
        uint32_t stamp = 0;
        storage_common_timestamp(storage.get(), path, &stamp);
        *mtime = stamp;
    }
    return NK_FS_READ | NK_FS_WRITE | (file_info_is_dir(&info) ? NK_FS_DIR : 0);
}

// Calls fn from inside the loop, with the record and the folder still open. The name lives in one
// stack buffer that the next entry overwrites, so fn must copy what it keeps. A folder that does
// not open yields no calls, and dir is closed and freed either way.
void fs_list(const char* path, void (*fn)(const char*, void*), void* userdata) {
    VUXO_LOG_D(TAG, "fs_list: %s", path);
    StorageRef storage;
    File* dir = storage_file_alloc(storage.get());
    if(storage_dir_open(dir, path)) {
        char name[256];
        FileInfo info;
        while(storage_dir_read(dir, &info, name, sizeof(name))) fn(name, userdata);
    }
    storage_dir_close(dir);
    storage_file_free(dir);
}

void* fs_open(const char* path, int flags) {
    VUXO_LOG_D(TAG, "fs_open: %s flags=%d", path, flags);
    if(flags & NK_FS_DIR) {
        VUXO_LOG_W(TAG, "TODO: %s MG_FS_DIR", "fs_open");
        return nullptr;
    }
    StorageRef storage;
    File* file = storage_file_alloc(storage.get());
    // Writers append: whoever rewrites a file removes it first.
    const bool ok = (flags & NK_FS_WRITE) ? storage_file_open(file, path, FSAM_READ_WRITE, FSOM_OPEN_APPEND)
                                          : storage_file_open(file, path, FSAM_READ, FSOM_OPEN_EXISTING);
    if(!ok) {
        // The File is allocated before the open is tried, so a failed open has to free it here.
        storage_file_free(file);
        return nullptr;
    }
    return file;
}

void fs_close(void* handle) {
    VUXO_LOG_D(TAG, "fs_close");
    // Lets a caller pass on the null of a failed fs_open.
    if(!handle) return;
    StorageRef storage;
    File* file = static_cast<File*>(handle);
    storage_file_close(file);
    storage_file_free(file);
}

size_t fs_read(void* handle, void* buf, size_t len) {
    VUXO_LOG_T(TAG, "fs_read: %lu", static_cast<unsigned long>(len));
    StorageRef storage;
    return storage_file_read(static_cast<File*>(handle), buf, static_cast<uint32_t>(len));
}

size_t fs_write(void* handle, const void* buf, size_t len) {
    VUXO_LOG_T(TAG, "fs_write: %lu", static_cast<unsigned long>(len));
    StorageRef storage;
    return storage_file_write(static_cast<File*>(handle), buf, static_cast<uint32_t>(len));
}

// Reports 1 or 0 for success, not the new position. The offset counts from the start of the file.
size_t fs_seek(void* handle, size_t offset) {
    VUXO_LOG_D(TAG, "fs_seek: %lu", static_cast<unsigned long>(offset));
    StorageRef storage;
    return storage_file_seek(static_cast<File*>(handle), static_cast<uint32_t>(offset), true) ? 1 : 0;
}

bool fs_rename(const char* from, const char* to) {
    VUXO_LOG_D(TAG, "fs_rename: %s -> %s", from, to);
    StorageRef storage;
    return storage_common_rename(storage.get(), from, to) == FSE_OK;
}

bool fs_remove(const char* path) {
    VUXO_LOG_D(TAG, "fs_remove: %s", path);
    StorageRef storage;
    return storage_common_remove(storage.get(), path) == FSE_OK;
}

bool fs_mkdir(const char* path) {
    StorageRef storage;
    const FS_Error result = storage_common_mkdir(storage.get(), path);
    VUXO_LOG_D(TAG, "fs_mkdir: result=%d", result);
    return result == FSE_OK;
}

// In the order stat, list, open, close, read, write, seek, rename, remove, mkdir.
constexpr NkFs kStorageFs = {fs_stat,  fs_list, fs_open,   fs_close,  fs_read,
                             fs_write, fs_seek, fs_rename, fs_remove, fs_mkdir};

} // namespace

// The table is static and constant: the pointer stays valid and is not to be freed.
extern "C" const NkFs* nk_fs_storage(void) {
    return &kStorageFs;
}
