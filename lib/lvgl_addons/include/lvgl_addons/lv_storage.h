/* The graphics library's file-system driver onto the storage service: drive 'C', also the
 * default drive, so "C:/ext/x" and "/ext/x" open the same file. Opens never create a file;
 * paths that could leave the storage tree ("..", backslashes, a second drive prefix, a relative
 * path) are refused as failed opens. */
#pragma once

#include <gfx/gfx_fs.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The driver record (user data: the "storage" record, opened at registration and kept). */
extern gfx_fs_drv_t lv_storage_fs_driver;

/* Registers the driver and makes 'C' the default drive. */
void lv_storage_driver_init(void);

#ifdef __cplusplus
}
#endif
