// The file-system driver onto the storage service, drive 'C'.
#include <lvgl_addons/lv_storage.h>

#include <services/storage/storage.h>

#include <vuxo/core/check.h>
#include <vuxo/core/record.h>

#include <string.h>

namespace {

Storage* storage_of(gfx_fs_drv_t* drv) {
    return static_cast<Storage*>(drv->user_data);
}

// Every storage failure becomes the same error code; the precise cause is not passed on.
gfx_fs_res_t result(bool ok) {
    return ok ? GFX_FS_RES_OK : GFX_FS_RES_HW_ERR;
}

// Asset paths are plain storage paths; names from outside reach here too, so nothing may climb
// out of the tree or name another drive.
bool path_is_confined(const char* path) {
    // Refuses relative paths and also the empty one, whose first character is the terminator.
    if(path[0] != '/') return false;
    if(strchr(path, '\\') || strchr(path, ':')) return false;
    // Checks one component at a time, so only an exact ".." is refused: "/ext/../x" fails, while
    // "/ext/..a" passes. Empty components, as in "//", are stepped over.
    for(const char* p = path; *p;) {
        const char* end = strchr(p, '/');
        const size_t n = end ? static_cast<size_t>(end - p) : strlen(p);
        if(n == 2 && p[0] == '.' && p[1] == '.') return false;
        p += n;
        if(*p == '/') p++;
    }
    return true;
}

void* fs_open(gfx_fs_drv_t* drv, const char* path, gfx_fs_mode_t mode) {
    if(!path_is_confined(path)) return nullptr;
    File* file = storage_file_alloc(storage_of(drv));
    // Any mode other than plain reading opens for both reading and writing.
    const FS_AccessMode access = mode == GFX_FS_MODE_RD ? FSAM_READ : FSAM_READ_WRITE;
    if(!storage_file_open(file, path, access, FSOM_OPEN_EXISTING)) {
        // The caller gets null and so has no handle to close; it has to be freed here.
        storage_file_free(file);
        return nullptr;
    }
    return file;
}

// The handle is freed even when closing fails, so it must not be used again after either result.
gfx_fs_res_t fs_close(gfx_fs_drv_t*, void* file) {
    const bool ok = storage_file_close(static_cast<File*>(file));
    storage_file_free(static_cast<File*>(file));
    return result(ok);
}

gfx_fs_res_t fs_read(gfx_fs_drv_t*, void* file, void* buf, uint32_t btr, uint32_t* br) {
    *br = storage_file_read(static_cast<File*>(file), buf, btr);
    return GFX_FS_RES_OK;
}

gfx_fs_res_t fs_write(gfx_fs_drv_t*, void* file, const void* buf, uint32_t btw, uint32_t* bw) {
    *bw = storage_file_write(static_cast<File*>(file), buf, btw);
    return GFX_FS_RES_OK;
}

// Turns the request into an absolute position. pos is unsigned, so the current-position mode only
// moves forward and the end mode counts backwards: with size 100, pos 30 gives 70 and pos 150
// gives 0.
gfx_fs_res_t fs_seek(gfx_fs_drv_t*, void* file, uint32_t pos, gfx_fs_whence_t whence) {
    auto* f = static_cast<File*>(file);
    uint64_t target = pos;
    if(whence == GFX_FS_SEEK_CUR) {
        target = storage_file_tell(f) + pos;
    } else if(whence == GFX_FS_SEEK_END) {
        const uint64_t size = storage_file_size(f);
        target = pos <= size ? size - pos : 0;
    }
    // The position is passed on as 32 bits; a larger one is refused, not cut to a wrong offset.
    if(target > UINT32_MAX) return GFX_FS_RES_HW_ERR;
    return result(storage_file_seek(f, static_cast<uint32_t>(target), true));
}

gfx_fs_res_t fs_tell(gfx_fs_drv_t*, void* file, uint32_t* pos) {
    *pos = static_cast<uint32_t>(storage_file_tell(static_cast<File*>(file)));
    return GFX_FS_RES_OK;
}

void* fs_dir_open(gfx_fs_drv_t* drv, const char* path) {
    if(!path_is_confined(path)) return nullptr;
    File* dir = storage_file_alloc(storage_of(drv));
    if(!storage_dir_open(dir, path)) {
        storage_file_free(dir);
        return nullptr;
    }
    return dir;
}

gfx_fs_res_t fs_dir_read(gfx_fs_drv_t*, void* dir, char* name, uint32_t name_len) {
    FileInfo info;
    // Limited before narrowing: a plain cast would turn 65536 into 0.
    const uint16_t len = name_len > UINT16_MAX ? UINT16_MAX : static_cast<uint16_t>(name_len);
    // Only the name reaches the caller; the FileInfo is dropped.
    return result(storage_dir_read(static_cast<File*>(dir), &info, name, len));
}

gfx_fs_res_t fs_dir_close(gfx_fs_drv_t*, void* dir) {
    const bool ok = storage_dir_close(static_cast<File*>(dir));
    storage_file_free(static_cast<File*>(dir));
    return result(ok);
}

} // namespace

extern "C" {

gfx_fs_drv_t lv_storage_fs_driver = {
    'C',     0,       nullptr,     fs_open,     fs_close,     fs_read, fs_write,
    fs_seek, fs_tell, fs_dir_open, fs_dir_read, fs_dir_close, nullptr,
};

void lv_storage_driver_init(void) {
    // Opened once, so a repeated call keeps the same record, and before registration, so the
    // callbacks find it in place.
    if(!lv_storage_fs_driver.user_data) lv_storage_fs_driver.user_data = vuxo_record_open(RECORD_STORAGE);
    gfx_fs_drv_register(&lv_storage_fs_driver);
    gfx_fs_set_default_letter('C');
}

} // extern "C"
