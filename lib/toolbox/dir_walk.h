/* Depth-first walk of a directory tree with one directory handle open at a time. Entries added or
 * removed during a walk may be skipped or repeated: collect first, then change the tree. */
#pragma once

#include <services/storage/storage.h>
#include <vuxo/core/string.h>

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    DirWalkOK = 0,
    DirWalkError = 1,
    DirWalkLast = 2,
} DirWalkResult;

typedef bool (*DirWalkFilterCb)(const char* name, FileInfo* fileinfo, void* context);

typedef struct DirWalk DirWalk;

DirWalk* dir_walk_alloc(Storage* storage);
void dir_walk_free(DirWalk* dir_walk);
void dir_walk_set_recursive(DirWalk* dir_walk, bool recursive);
void dir_walk_set_filter_cb(DirWalk* dir_walk, DirWalkFilterCb cb, void* context);
bool dir_walk_open(DirWalk* dir_walk, const char* path);
DirWalkResult dir_walk_read(DirWalk* dir_walk, VuxoString* return_path, FileInfo* fileinfo);
FS_Error dir_walk_get_error(DirWalk* dir_walk);
void dir_walk_close(DirWalk* dir_walk);

#ifdef __cplusplus
}
#endif
