// POSIX-style descriptors on storage handles.
#include <services/storage/storage_posix.h>
#include "storage_i.h"

#include <containers/bptree.h>
#include <vuxo/core/check.h>
#include <vuxo/core/log.h>
#include <vuxo/core/mutex.h>
#include <vuxo/core/stdio_files.h>

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Gives the C library's file calls small integer descriptors that stand for storage handles. An
// open allocates a handle, lets the storage service open it and enters it in a map under the
// lowest free number; later calls look the handle up by that number and pass the work on. Storage
// errors come back as -1 with errno set through errno_of. The state hangs on the one posix
// pointer, so storage_posix_api_init must run before any call that needs the map or the storage,
// and storage_posix_api_deinit ends the layer once the map is empty.
#define TAG "StoragePosix"

namespace {

// Descriptors run from 0 to 65534, so each one fits the map's uint16_t key.
constexpr uint32_t kMaxDescriptors = 65535;

using FileTree = tazu::BPTree<uint16_t, File*, 5>;

// Any thread may open and close through the C library's fopen and fclose: the map is guarded.
struct StoragePosix {
    // Borrowed from the caller of storage_posix_api_init; the deinit does not free it.
    Storage* storage;
    // The map owns its handles: each stays here from a successful open until storage_posix_close
    // takes it out and frees it.
    FileTree files;
    VuxoMutex* mutex;
};

// Null while the layer is not running; the init insists on null and the other users check for
// non-null.
StoragePosix* posix = nullptr;

// Holds the map's mutex for one scope. file_of takes it itself, so don't call file_of while a
// MapLock is alive.
class MapLock {
public:
    MapLock() { vuxo_check(vuxo_mutex_acquire(posix->mutex, VuxoWaitForever) == VuxoStatusOk); }
    ~MapLock() { vuxo_check(vuxo_mutex_release(posix->mutex) == VuxoStatusOk); }
    MapLock(const MapLock&) = delete;
    MapLock& operator=(const MapLock&) = delete;
};

// The handle of a descriptor; NULL with errno EBADF when it is not open.
File* file_of(int fd) {
    vuxo_check(posix);
    File* file = nullptr;
    // The range test comes before the cast: without it 65536 would be cut to 0 and reach another
    // file's handle.
    if(fd >= 0 && fd <= UINT16_MAX) {
        MapLock lock;
        File** found = posix->files.find(static_cast<uint16_t>(fd));
        if(found) file = *found;
    }
    if(!file) errno = EBADF;
    return file;
}

// Values not named here also end as EINVAL through the default.
int errno_of(FS_Error error) {
    switch(error) {
    case FSE_OK: return 0;
    case FSE_NOT_READY: return ENODEV;
    case FSE_EXIST: return EEXIST;
    case FSE_NOT_EXIST: return ENOENT;
    case FSE_DENIED: return EACCES;
    case FSE_INTERNAL: return EIO;
    case FSE_NOT_IMPLEMENTED: return ENOSYS;
    case FSE_ALREADY_OPEN: return EBUSY;
    case FSE_INVALID_PARAMETER:
    case FSE_INVALID_NAME:
    default: return EINVAL;
    }
}

// 0, or -1 with errno for a failed storage call.
int result_of(FS_Error error) {
    if(error == FSE_OK) return 0;
    errno = errno_of(error);
    return -1;
}

// The lowest descriptor not in use, counting from 0.
uint16_t lowest_free() {
    // The caller holds MapLock and keeps it until the number is inserted. With fewer than 65535
    // entries a free number of at most 65534 must exist.
    vuxo_check(posix->files.size() < kMaxDescriptors);
    uint32_t expected = 0;
    for(auto entry : posix->files) {
        // The walk relies on the tree giving its keys in ascending order. With 0, 1 and 3 in use,
        // expected reaches 2, meets key 3 and stops, so 2 is handed out.
        if(entry.key != expected) break;
        expected++;
    }
    return static_cast<uint16_t>(expected);
}

const VuxoStdioFiles kStdioFiles = {
    storage_posix_open,  storage_posix_close,  storage_posix_read,   storage_posix_write,
    storage_posix_lseek, storage_posix_unlink, storage_posix_rename,
};

} // namespace

extern "C" {

void storage_posix_api_init(Storage* storage) {
    vuxo_check(storage);
    vuxo_check(posix == nullptr);
    // The object is complete before the C library learns of the functions, since they check posix
    // as soon as they are called.
    posix = new StoragePosix{storage, {}, vuxo_mutex_alloc(VuxoMutexTypeNormal)};
    vuxo_stdio_set_files(&kStdioFiles);
}

int storage_posix_open(const char* path, int flags) {
    vuxo_check(posix && path);
    FS_AccessMode access = FSAM_READ;
    // The access mode is a field to be compared under O_ACCMODE, not a set of separate bits.
    // Read-only is the value left when neither branch matches.
    if((flags & O_ACCMODE) == O_WRONLY) {
        access = FSAM_WRITE;
    } else if((flags & O_ACCMODE) == O_RDWR) {
        access = FSAM_READ_WRITE;
    }
    FS_OpenMode open_mode = FSOM_OPEN_EXISTING;
    // The first match wins: O_APPEND together with O_CREAT gives FSOM_OPEN_APPEND.
    if(flags & O_APPEND) {
        open_mode = FSOM_OPEN_APPEND;
    } else if(flags & O_CREAT) {
        open_mode = FSOM_CREATE_ALWAYS;
    } else if(flags & O_TRUNC) {
        open_mode = FSOM_CREATE_NEW;
    }
    File* file = storage_file_alloc(posix->storage);
    if(!storage_file_open(file, path, access, open_mode)) {
        // The error is read out before the handle that holds it is freed, and errno is set last so
        // that the log and the free cannot overwrite it.
        const FS_Error error = storage_file_get_error(file);
        VUXO_LOG_T(TAG, "Failed to open file %s, flags in %d, access_mode %d, open_mode %d, error %d", path, flags,
                   access, open_mode, error);
        storage_file_free(file);
        errno = errno_of(error);
        return -1;
    }
    uint16_t fd = 0;
    {
        // Choosing the number and inserting it share one lock; otherwise two threads could pick
        // the same descriptor. The storage open is already done, so the map is not held during it.
        MapLock lock;
        fd = lowest_free();
        vuxo_check(posix->files.insert(fd, file));
    }
    VUXO_LOG_T(TAG, "Opened file %s, file %p", path, static_cast<void*>(file));
    return fd;
}

int storage_posix_close(int fd) {
    File* file = file_of(fd);
    VUXO_LOG_T(TAG, "close %p", static_cast<void*>(file));
    if(!file) return -1;
    {
        // The entry leaves the map before the handle is freed, so a later lookup cannot return a
        // freed handle. From here on the number can be given out again.
        MapLock lock;
        posix->files.erase(static_cast<uint16_t>(fd));
    }
    storage_file_free(file);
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
    // Worked out in 64 bits so that adding a negative offset or passing the 32-bit limit does not
    // wrap. In a 100-byte file, SEEK_END with -30 gives 70, and with -200 gives -100, which is
    // then raised to 0.
    int64_t position = 0;
    switch(whence) {
    case SEEK_SET: position = pos; break;
    case SEEK_CUR: position = static_cast<int64_t>(storage_file_tell(file)) + pos; break;
    case SEEK_END: position = static_cast<int64_t>(storage_file_size(file)) + pos; break;
    default: position = 0; break;
    }
    if(position < 0) position = 0;
    // The result is returned as int32_t, so a position above 2147483647 could not be reported.
    if(position > INT32_MAX) {
        errno = EOVERFLOW;
        return -1;
    }
    // Every whence has been turned into an absolute position by now, hence the seek from the
    // start.
    if(!storage_file_seek(file, static_cast<uint32_t>(position), true)) {
        errno = errno_of(storage_file_get_error(file));
        return -1;
    }
    return static_cast<int32_t>(position);
}

int storage_posix_fstat(int fd, struct stat* st) {
    File* file = file_of(fd);
    VUXO_LOG_T(TAG, "fstat %p", static_cast<void*>(file));
    if(!file) return -1;
    if(!st) {
        errno = EINVAL;
        return -1;
    }
    // Only the mode and the size are filled in; the other fields read as zero.
    memset(st, 0, sizeof(*st));
    st->st_mode = S_IFREG;
    st->st_size = static_cast<off_t>(storage_file_size(file));
    return 0;
}

int storage_posix_isatty(int fd) {
    (void)fd;
    return 0;
}

int storage_posix_unlink(const char* path) {
    vuxo_check(posix && path);
    VUXO_LOG_T(TAG, "unlink %s", path);
    return result_of(storage_common_remove(posix->storage, path));
}

int storage_posix_rename(const char* old_path, const char* new_path) {
    vuxo_check(posix && old_path && new_path);
    VUXO_LOG_T(TAG, "rename %s to %s", old_path, new_path);
    const FS_Error error = storage_common_rename(posix->storage, old_path, new_path);
    // The storage tells a missing source by an invalid name, as it does a move into itself.
    if(error == FSE_INVALID_NAME && !storage_common_exists(posix->storage, old_path)) {
        errno = ENOENT;
        return -1;
    }
    return result_of(error);
}

// Test programs: forgets the layer (every descriptor must be closed).
void storage_posix_api_deinit(void) {
    // The map must be empty because deleting it would not free the handles left in it.
    vuxo_check(posix && posix->files.empty());
    // The C library lets go of the functions first, while the mutex and the object they use still
    // exist.
    vuxo_stdio_set_files(nullptr);
    vuxo_mutex_free(posix->mutex);
    delete posix;
    posix = nullptr;
}

} // extern "C"
