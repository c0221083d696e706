/* Tar archives on storage: reading plain, gzip or heatshrink archives (or detecting which),
 * unpacking into a directory, and packing a directory tree into a plain archive. Entry names are
 * confined to the destination: absolute names are made relative, and names with "..", a
 * backslash, a drive prefix or control characters stop the unpacking. */
#pragma once

#include <services/storage/storage.h>
#include <vuxo/core/string.h>

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    TarOpenModeRead = 'r',
    TarOpenModeWrite = 'w',
    TarOpenModeReadHeatshrink = 'h',
    TarOpenModeReadGzip = 'g',
    TarOpenModeReadAuto = 'a',
} TarOpenMode;

typedef struct TarArchive TarArchive;

/* true to extract the entry. */
typedef bool (*tar_unpack_file_cb)(const char* name, bool is_directory, void* context);
/* May rewrite a file entry's name before extraction. */
typedef void (*TarArchiveNameConverter)(VuxoString* name);

TarArchive* tar_archive_alloc(Storage* storage);
void tar_archive_free(TarArchive* archive);
bool tar_archive_open(TarArchive* archive, const char* path, TarOpenMode mode);
void tar_archive_set_file_callback(TarArchive* archive, tar_unpack_file_cb callback, void* context);
bool tar_archive_unpack_to(TarArchive* archive, const char* destination, TarArchiveNameConverter converter);

bool tar_archive_add_dir(TarArchive* archive, const char* fs_full_path, const char* path_prefix);
bool tar_archive_add_file(TarArchive* archive, const char* fs_file_path, const char* archive_fname, int32_t file_size);
bool tar_archive_dir_add_element(TarArchive* archive, const char* dirpath);
bool tar_archive_file_add_header(TarArchive* archive, const char* path, int32_t data_len);
bool tar_archive_file_add_data_block(TarArchive* archive, const uint8_t* data_block, int32_t block_len);
bool tar_archive_file_finalize(TarArchive* archive);
bool tar_archive_finalize(TarArchive* archive);

#ifdef __cplusplus
}
#endif
