// POSIX-style descriptors on storage handles.
#include "storage_posix.h"
#include "storage_i.h"

#include <containers/bptree.h>
#include <vuxo/core/check.h>
#include <vuxo/core/log.h>

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>

#define TAG "StoragePosix"

namespace {

constexpr uint32_t kMaxDescriptors = 65535;

using FileTree = tazu::BPTree<uint16_t, File*, 5>;

struct StoragePosix {
    Storage* storage;
    FileTree files;
};

StoragePosix* posix = nullptr;

File* file_of(int fd) {
    vuxo_check(posix);
    if(fd < 0 || fd > UINT16_MAX) return nullptr;
    File** found = posix->files.find(static_cast<uint16_t>(fd));
    return found ? *found : nullptr;
}

// The lowest descriptor not in use, counting from 0.
uint16_t lowest_free() {
    vuxo_check(posix->files.size() < kMaxDescriptors);
    uint32_t expected = 0;
    for(auto entry : posix->files) {
        if(entry.key != expected) break;
        expected++;
    }
    return static_cast<uint16_t>(expected);
}

} // namespace

extern "C" {

void storage_posix_api_init(Storage* storage) {
    vuxo_check(storage);
    vuxo_check(posix == nullptr);
    posix = new StoragePosix{storage, {}};
}

int storage_posix_open(const char* path, int flags) {
    vuxo_check(posix && path);
    FS_AccessMode access = FSAM_READ;
    if((flags & O_ACCMODE) == O_WRONLY) {
        access = FSAM_WRITE;
    } else if((flags & O_ACCMODE) == O_RDWR) {
        access = FSAM_READ_WRITE;
    }
    FS_OpenMode open_mode = FSOM_OPEN_EXISTING;
    if(flags & O_APPEND) {
        open_mode = FSOM_OPEN_APPEND;
    } else if(flags & O_CREAT) {
        open_mode = FSOM_CREATE_ALWAYS;
    } else if(flags & O_TRUNC) {
        open_mode = FSOM_CREATE_NEW;
    }
    File* file = storage_file_alloc(posix->storage);
    if(!storage_file_open(file, path, access, open_mode)) {
        VUXO_LOG_T(TAG, "Failed to open file %s, flags in %d, access_mode %d, open_mode %d, error %d", path, flags,
                   access, open_mode, storage_file_get_error(file));
        storage_file_free(file);
        return -1;
    }
    const uint16_t fd = lowest_free();
    vuxo_check(posix->files.insert(fd, file));
    VUXO_LOG_T(TAG, "Opened file %s, file %p", path, static_cast<void*>(file));
    return fd;
}

int storage_posix_close(int fd) {
    File* file = file_of(fd);
    VUXO_LOG_T(TAG, "close %p", static_cast<void*>(file));
    if(!file) return -1;
    storage_file_free(file);
    posix->files.erase(static_cast<uint16_t>(fd));
    return 0;
}

int storage_posix_read(int fd, void* buffer, size_t count) {
    File* file = file_of(fd);
    VUXO_LOG_T(TAG, "read %p, count %d", static_cast<void*>(file), static_cast<int>(count));
    if(!file) return -1;
    return static_cast<int>(storage_file_read(file, buffer, static_cast<uint32_t>(count)));
}

int storage_posix_write(int fd, const void* buffer, size_t count) {
    File* file = file_of(fd);
    VUXO_LOG_T(TAG, "write %p, count %d", static_cast<void*>(file), static_cast<int>(count));
    if(!file) return -1;
    return static_cast<int>(storage_file_write(file, buffer, static_cast<uint32_t>(count)));
}

int32_t storage_posix_lseek(int fd, int32_t pos, int whence) {
    File* file = file_of(fd);
    VUXO_LOG_T(TAG, "lseek %p, pos %d, whence %d", static_cast<void*>(file), static_cast<int>(pos), whence);
    if(!file) return -1;
    int64_t position = 0;
    switch(whence) {
    case SEEK_SET: position = pos; break;
    case SEEK_CUR: position = static_cast<int64_t>(storage_file_tell(file)) + pos; break;
    case SEEK_END: position = static_cast<int64_t>(storage_file_size(file)) + pos; break;
    default: position = 0; break;
    }
    if(position < 0) position = 0;
    if(position > INT32_MAX) return -1;
    if(!storage_file_seek(file, static_cast<uint32_t>(position), true)) return -1;
    return static_cast<int32_t>(position);
}

int storage_posix_fstat(int fd, struct stat* st) {
    File* file = file_of(fd);
    VUXO_LOG_T(TAG, "fstat %p", static_cast<void*>(file));
    if(!file || !st) return -1;
    memset(st, 0, sizeof(*st));
    st->st_mode = S_IFREG;
    st->st_size = static_cast<off_t>(storage_file_size(file));
    return 0;
}

int storage_posix_isatty(int fd) {
    (void)fd;
    return 0;
}

// Test programs: forgets the layer (every descriptor must be closed).
void storage_posix_api_deinit(void) {
    vuxo_check(posix && posix->files.empty());
    delete posix;
    posix = nullptr;
}

} // extern "C"
