/* gfx: file system drivers, reached by drive letter. */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Sends file and directory calls to drivers that are chosen by a one-character drive letter. A
   caller sets up a driver record with its callbacks and registers it, after which opening a path
   selects a driver and fills a handle. That handle pairs the driver with the driver's own file or
   directory pointer, so the later read, seek and close calls need no path. Outcomes come back as
   result codes in which only zero means success. */
typedef enum {
    GFX_FS_RES_OK = 0,
    GFX_FS_RES_HW_ERR = 1,
    GFX_FS_RES_FS_ERR = 2,
    GFX_FS_RES_NOT_EX = 3,
    GFX_FS_RES_FULL = 4,
    GFX_FS_RES_LOCKED = 5,
    GFX_FS_RES_DENIED = 6,
    GFX_FS_RES_BUSY = 7,
    GFX_FS_RES_TOUT = 8,
    GFX_FS_RES_NOT_IMP = 9,
    GFX_FS_RES_OUT_OF_MEM = 10,
    GFX_FS_RES_INV_PARAM = 11,
    GFX_FS_RES_UNKNOWN = 12,
} gfx_fs_res_t;

/* The two modes are separate bits, so reading and writing together is 0x01 | 0x02 = 0x03. In C++
   that OR gives an integer and needs a cast back to the enum. */
typedef enum { GFX_FS_MODE_WR = 0x01, GFX_FS_MODE_RD = 0x02 } gfx_fs_mode_t;
typedef enum { GFX_FS_SEEK_SET = 0, GFX_FS_SEEK_CUR = 1, GFX_FS_SEEK_END = 2 } gfx_fs_whence_t;

typedef struct gfx_fs_drv_t gfx_fs_drv_t;
/* The callbacks take the record itself as first argument, so one set of functions can serve
   several drives and find per-drive state in user_data. The two open callbacks return a pointer,
   which leaves no room for a result code. */
struct gfx_fs_drv_t {
    char letter;
    uint32_t cache_size;
    bool (*ready_cb)(gfx_fs_drv_t* drv);
    void* (*open_cb)(gfx_fs_drv_t* drv, const char* path, gfx_fs_mode_t mode);
    gfx_fs_res_t (*close_cb)(gfx_fs_drv_t* drv, void* file);
    gfx_fs_res_t (*read_cb)(gfx_fs_drv_t* drv, void* file, void* buf, uint32_t btr, uint32_t* br);
    gfx_fs_res_t (*write_cb)(gfx_fs_drv_t* drv, void* file, const void* buf, uint32_t btw, uint32_t* bw);
    /* The position is unsigned for all three origins: an offset of -1 would arrive as 4294967295. */
    gfx_fs_res_t (*seek_cb)(gfx_fs_drv_t* drv, void* file, uint32_t pos, gfx_fs_whence_t whence);
    gfx_fs_res_t (*tell_cb)(gfx_fs_drv_t* drv, void* file, uint32_t* pos);
    void* (*dir_open_cb)(gfx_fs_drv_t* drv, const char* path);
    gfx_fs_res_t (*dir_read_cb)(gfx_fs_drv_t* drv, void* dir, char* name, uint32_t name_len);
    gfx_fs_res_t (*dir_close_cb)(gfx_fs_drv_t* drv, void* dir);
    void* user_data;
};

typedef struct {
    void* file_d;
    gfx_fs_drv_t* drv;
} gfx_fs_file_t;

typedef struct {
    void* dir_d;
    gfx_fs_drv_t* drv;
} gfx_fs_dir_t;

void gfx_fs_drv_init(gfx_fs_drv_t* drv);
/* The driver record stays the caller's. */
void gfx_fs_drv_register(gfx_fs_drv_t* drv);
/* File and directory handles point at the driver record, so close them before the record goes
   away. */
void gfx_fs_drv_unregister(gfx_fs_drv_t* drv);
gfx_fs_drv_t* gfx_fs_get_drv(char letter);
/* The drive of paths without a prefix. */
void gfx_fs_set_default_letter(char letter);
/* "C:/x" goes to drive C as "/x"; "/x" goes to the default drive as "/x". */
gfx_fs_res_t gfx_fs_open(gfx_fs_file_t* file, const char* path, gfx_fs_mode_t mode);
gfx_fs_res_t gfx_fs_close(gfx_fs_file_t* file);
gfx_fs_res_t gfx_fs_read(gfx_fs_file_t* file, void* buf, uint32_t btr, uint32_t* br);
gfx_fs_res_t gfx_fs_write(gfx_fs_file_t* file, const void* buf, uint32_t btw, uint32_t* bw);
gfx_fs_res_t gfx_fs_seek(gfx_fs_file_t* file, uint32_t pos, gfx_fs_whence_t whence);
gfx_fs_res_t gfx_fs_tell(gfx_fs_file_t* file, uint32_t* pos);
gfx_fs_res_t gfx_fs_dir_open(gfx_fs_dir_t* dir, const char* path);
gfx_fs_res_t gfx_fs_dir_read(gfx_fs_dir_t* dir, char* name, uint32_t name_len);
gfx_fs_res_t gfx_fs_dir_close(gfx_fs_dir_t* dir);

#ifdef __cplusplus
}
#endif
