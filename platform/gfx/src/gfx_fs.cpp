// File-system drivers by drive letter, with a default drive for paths without one.
#include "gfx_internal.h"

using namespace gfx;

namespace {

// One slot per letter, null when no driver is registered. The pointers are borrowed, so a driver
// must outlive its registration.
gfx_fs_drv_t* drivers[26];
// Zero is no drive letter, so paths without a prefix fail to open until a default is set.
char default_letter = 0;

} // namespace

namespace gfx {

// "C:/x" gives 'C' and "/x"; a path without a prefix gives the default drive and itself.
const char* fs_strip_letter(const char* path, char* letter) {
    // Only upper-case letters count as a drive. path[1] is read only after a letter matched, so an
    // empty string is not read past its end.
    if(path[0] >= 'A' && path[0] <= 'Z' && path[1] == ':') {
        *letter = path[0];
        return path + 2;
    }
    *letter = default_letter;
    return path;
}

} // namespace gfx

extern "C" {

void gfx_fs_drv_init(gfx_fs_drv_t* drv) {
    memset(drv, 0, sizeof(*drv));
}

// A second driver with the same letter replaces the first; other letters are ignored without an
// error.
void gfx_fs_drv_register(gfx_fs_drv_t* drv) {
    if(drv->letter >= 'A' && drv->letter <= 'Z') drivers[drv->letter - 'A'] = drv;
}

// Clears the slot only if it still holds this driver, so removing a replaced one leaves its
// successor in place.
void gfx_fs_drv_unregister(gfx_fs_drv_t* drv) {
    if(drv->letter >= 'A' && drv->letter <= 'Z' && drivers[drv->letter - 'A'] == drv)
        drivers[drv->letter - 'A'] = nullptr;
}

gfx_fs_drv_t* gfx_fs_get_drv(char letter) {
    return letter >= 'A' && letter <= 'Z' ? drivers[letter - 'A'] : nullptr;
}

void gfx_fs_set_default_letter(char letter) {
    default_letter = letter;
}

// Until everything has succeeded file->drv stays null, so after a failed open the other calls
// return an error without reaching a driver.
gfx_fs_res_t gfx_fs_open(gfx_fs_file_t* file, const char* path, gfx_fs_mode_t mode) {
    file->file_d = nullptr;
    file->drv = nullptr;
    if(!path) return GFX_FS_RES_INV_PARAM;
    char letter;
    const char* rest = fs_strip_letter(path, &letter);
    gfx_fs_drv_t* drv = gfx_fs_get_drv(letter);
    if(!drv || !drv->open_cb) return GFX_FS_RES_NOT_EX;
    // Readiness is optional; a driver without the callback counts as ready.
    if(drv->ready_cb && !drv->ready_cb(drv)) return GFX_FS_RES_HW_ERR;
    void* f = drv->open_cb(drv, rest, mode);
    if(!f) return GFX_FS_RES_HW_ERR;
    file->file_d = f;
    file->drv = drv;
    return GFX_FS_RES_OK;
}

// The handle is cleared even when the driver reports an error, so a second close gets INV_PARAM
// and the driver is not called twice.
gfx_fs_res_t gfx_fs_close(gfx_fs_file_t* file) {
    if(!file->drv) return GFX_FS_RES_INV_PARAM;
    gfx_fs_res_t r = file->drv->close_cb ? file->drv->close_cb(file->drv, file->file_d) : GFX_FS_RES_OK;
    file->drv = nullptr;
    file->file_d = nullptr;
    return r;
}

gfx_fs_res_t gfx_fs_read(gfx_fs_file_t* file, void* buf, uint32_t btr, uint32_t* br) {
    uint32_t n = 0;
    // The count is set before the checks, so it is valid on failure too. br may be null.
    if(br) *br = 0;
    if(!file->drv || !file->drv->read_cb) return GFX_FS_RES_NOT_IMP;
    gfx_fs_res_t r = file->drv->read_cb(file->drv, file->file_d, buf, btr, &n);
    // A driver never reports more than was asked.
    if(n > btr) n = btr;
    if(br) *br = n;
    return r;
}

gfx_fs_res_t gfx_fs_write(gfx_fs_file_t* file, const void* buf, uint32_t btw, uint32_t* bw) {
    uint32_t n = 0;
    if(bw) *bw = 0;
    if(!file->drv || !file->drv->write_cb) return GFX_FS_RES_NOT_IMP;
    gfx_fs_res_t r = file->drv->write_cb(file->drv, file->file_d, buf, btw, &n);
    if(bw) *bw = n;
    return r;
}

gfx_fs_res_t gfx_fs_seek(gfx_fs_file_t* file, uint32_t pos, gfx_fs_whence_t whence) {
    if(!file->drv || !file->drv->seek_cb) return GFX_FS_RES_NOT_IMP;
    // Position and whence go to the driver unchanged.
    return file->drv->seek_cb(file->drv, file->file_d, pos, whence);
}

gfx_fs_res_t gfx_fs_tell(gfx_fs_file_t* file, uint32_t* pos) {
    *pos = 0;
    if(!file->drv || !file->drv->tell_cb) return GFX_FS_RES_NOT_IMP;
    return file->drv->tell_cb(file->drv, file->file_d, pos);
}

// As with files, dir->drv is set only on success, so later calls on a failed directory are
// refused.
gfx_fs_res_t gfx_fs_dir_open(gfx_fs_dir_t* dir, const char* path) {
    dir->dir_d = nullptr;
    dir->drv = nullptr;
    char letter;
    const char* rest = fs_strip_letter(path, &letter);
    gfx_fs_drv_t* drv = gfx_fs_get_drv(letter);
    if(!drv || !drv->dir_open_cb) return GFX_FS_RES_NOT_EX;
    void* d = drv->dir_open_cb(drv, rest);
    if(!d) return GFX_FS_RES_HW_ERR;
    dir->dir_d = d;
    dir->drv = drv;
    return GFX_FS_RES_OK;
}

gfx_fs_res_t gfx_fs_dir_read(gfx_fs_dir_t* dir, char* name, uint32_t name_len) {
    if(name_len) name[0] = '\0';
    if(!dir->drv || !dir->drv->dir_read_cb) return GFX_FS_RES_NOT_IMP;
    gfx_fs_res_t r = dir->drv->dir_read_cb(dir->drv, dir->dir_d, name, name_len);
    // Terminates the name whatever the driver wrote: with a buffer of 16, name[15] becomes the
    // end. A length of 0 leaves the buffer untouched.
    if(name_len) name[name_len - 1] = '\0';
    return r;
}

gfx_fs_res_t gfx_fs_dir_close(gfx_fs_dir_t* dir) {
    if(!dir->drv) return GFX_FS_RES_INV_PARAM;
    gfx_fs_res_t r = dir->drv->dir_close_cb ? dir->drv->dir_close_cb(dir->drv, dir->dir_d) : GFX_FS_RES_OK;
    dir->drv = nullptr;
    return r;
}

} // extern "C"
