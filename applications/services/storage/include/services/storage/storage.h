/* Storage client API: files and directories on "/ext" and "/bkp" through the record "storage".
 * Paths may also start with the per-application aliases "/data" and "/assets". Every call but the
 * local ones blocks until the storage service has served it; none may be called from an interrupt. */
#pragma once

#include <vuxo/core/pubsub.h>
#include <vuxo/core/string.h>

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The service creates this record only after its volumes and the POSIX layer are set up, so a
   client that has it open can send requests at once. */
#define RECORD_STORAGE "storage"

#define STORAGE_EXT_PATH_PREFIX "/ext"
#define STORAGE_INT_PATH_PREFIX "/bkp"
#define STORAGE_APP_DATA_PATH_PREFIX "/data"
#define STORAGE_APP_ASSETS_PATH_PREFIX "/assets"

/* filesystem_api_error_get_desc uses these values as indexes into its text table, so a new code
   needs a text at the same position. */
typedef enum {
    FSE_OK = 0,
    FSE_NOT_READY = 1,
    FSE_EXIST = 2,
    FSE_NOT_EXIST = 3,
    FSE_INVALID_PARAMETER = 4,
    FSE_DENIED = 5,
    FSE_INVALID_NAME = 6,
    FSE_INTERNAL = 7,
    FSE_NOT_IMPLEMENTED = 8,
    FSE_ALREADY_OPEN = 9,
} FS_Error_Values;
typedef uint8_t FS_Error;

/* Each access is one bit, and FSAM_READ_WRITE is 1 | 2 = 3. The back end tests the bits
   separately. */
typedef enum {
    FSAM_READ = 1,
    FSAM_WRITE = 2,
    FSAM_READ_WRITE = 3,
} FS_AccessMode_Values;
typedef uint8_t FS_AccessMode;

/* Single bits again, translated one by one into the FAT layer's mode. FSOM_OPEN_EXISTING adds no
   FAT flag: it is what remains when no creating or appending bit is set. */
typedef enum {
    FSOM_OPEN_EXISTING = 1,
    FSOM_OPEN_ALWAYS = 2,
    FSOM_OPEN_APPEND = 4,
    FSOM_CREATE_NEW = 8,
    FSOM_CREATE_ALWAYS = 16,
} FS_OpenMode_Values;
typedef uint8_t FS_OpenMode;

#define FSF_DIRECTORY 1

/* The back end fills flags with FSF_DIRECTORY or 0. Test it with file_info_is_dir, which masks the
   bit, so that further flags could be added. */
typedef struct {
    uint8_t flags;
    uint64_t size;
} FileInfo;

typedef enum {
    StorageEventTypeCardMount = 0,
    StorageEventTypeCardUnmount = 1,
    StorageEventTypeCardMountError = 2,
    StorageEventTypeFileClose = 3,
    StorageEventTypeDirClose = 4,
} StorageEventType;

/* Carries the type alone, no path and no volume, so a receiver that needs those has to find them
   out itself. */
typedef struct {
    uint8_t type; /* StorageEventType */
} StorageEvent;

typedef struct Storage Storage;
typedef struct File File;

/* File system of a volume, as the card and volume information reports it. */
typedef enum {
    /* storage_ext_info copies the FAT layer's type number straight into fs_type, so these values
       have to stay equal to that layer's numbers. */
    FST_UNKNOWN = 0,
    FST_FAT12 = 1,
    FST_FAT16 = 2,
    FST_FAT32 = 3,
    FST_EXFAT = 4,
} SDFsType;

/* Card and volume information (storage_sd_info). */
typedef struct SDInfo {
    uint8_t fs_type; /* SDFsType */
    /* Both sizes are rounded down to a multiple of 512 KB. */
    uint32_t kb_total;
    uint32_t kb_free;
    uint16_t cluster_size; /* sectors per cluster */
    uint16_t sector_size;
    char label[34];
    /* From here on the fields come from the card's own identity. They stay zero when the card does
       not give it, even if the fields above are filled. */
    uint8_t manufacturer_id;
    char oem_id[3];
    char product_name[6];
    uint8_t product_revision_major;
    uint8_t product_revision_minor;
    uint32_t product_serial_number;
    uint8_t manufacturing_month;
    uint16_t manufacturing_year;
} SDInfo;

const char* sd_api_get_fs_type_text(SDFsType fs_type);

bool file_info_is_dir(const FileInfo* file_info);

/* Handles */
File* storage_file_alloc(Storage* storage);
void storage_file_free(File* file);
bool storage_file_open(File* file, const char* path, FS_AccessMode access_mode, FS_OpenMode open_mode);
bool storage_file_close(File* file);
/* The back end counts a single transfer in 16 bits, so a request above 65535 bytes has to be split
   before it gets there. */
uint32_t storage_file_read(File* file, void* buff, uint32_t bytes_to_read);
uint32_t storage_file_write(File* file, const void* buff, uint32_t bytes_to_write);
/* With from_start false the offset is added to the current position. It is unsigned, so going back
   takes an absolute seek. */
bool storage_file_seek(File* file, uint32_t offset, bool from_start);
uint64_t storage_file_tell(File* file);
bool storage_file_truncate(File* file);
uint64_t storage_file_size(File* file);
bool storage_file_sync(File* file);
/* The back end also answers true for a handle it has no valid open object for, so a loop that
   reads until the end stops after a remount. */
bool storage_file_eof(File* file);
bool storage_file_is_open(File* file);
bool storage_file_is_dir(File* file);
FS_Error storage_file_get_error(File* file);
const char* storage_file_get_error_desc(File* file);

/* Directories */
bool storage_dir_open(File* file, const char* path);
bool storage_dir_close(File* file);
/* The end of the directory comes back as false with FSE_NOT_EXIST, which sets it apart from a read
   failure. A name that does not fit is cut, not refused. */
bool storage_dir_read(File* file, FileInfo* fileinfo, char* name, uint16_t name_length);
bool storage_dir_rewind(File* file);

/* Paths */
FS_Error storage_common_timestamp(Storage* storage, const char* path, uint32_t* timestamp);
FS_Error storage_common_stat(Storage* storage, const char* path, FileInfo* fileinfo);
bool storage_common_exists(Storage* storage, const char* path);
bool storage_file_exists(Storage* storage, const char* path);
bool storage_dir_exists(Storage* storage, const char* path);
FS_Error storage_common_remove(Storage* storage, const char* path);
FS_Error storage_common_mkdir(Storage* storage, const char* path);
FS_Error storage_common_fs_info(Storage* storage, const char* fs_path, uint64_t* total_space, uint64_t* free_space,
                                bool* is_read_only);
void storage_common_resolve_path_and_ensure_app_directory(Storage* storage, VuxoString* path);
/* The back end compares without regard to case but otherwise character by character: a trailing
   slash makes two paths different. */
bool storage_common_equivalent_path(Storage* storage, const char* path1, const char* path2);
FS_Error storage_common_copy(Storage* storage, const char* old_path, const char* new_path);
FS_Error storage_common_rename(Storage* storage, const char* old_path, const char* new_path);
void storage_common_shutdown(Storage* storage);
void storage_backup_set_readonly(Storage* storage, bool readonly);

/* Volumes */
FS_Error storage_sd_format(Storage* storage, const char* path);
FS_Error storage_sd_make_filesystem(Storage* storage, const char* path);
/* The back end clears the structure first and reads the file system and the card identity
   independently, so an error can still come with a filled identity. */
FS_Error storage_sd_info(Storage* storage, const char* path, SDInfo* info);
FS_Error storage_sd_status(Storage* storage, const char* path);
/* Mount and unmount act only on a mounted, writable volume (a mount starts a card that stopped
 * answering again). */
FS_Error storage_sd_mount(Storage* storage, const char* path);
FS_Error storage_sd_unmount(Storage* storage, const char* path);

const char* storage_error_get_desc(FS_Error error_id);
const char* filesystem_api_error_get_desc(FS_Error error_id);
/* The object belongs to the service and is freed with it; a client only subscribes. */
VuxoPubSub* storage_get_pubsub(Storage* storage);

/* Composite helpers */
bool storage_simply_remove(Storage* storage, const char* path);
bool storage_simply_remove_recursive(Storage* storage, const char* path);
bool storage_simply_mkdir(Storage* storage, const char* path);
size_t storage_simply_read_entire_file(Storage* storage, const char* path, void* buffer, size_t buf_sz);
bool storage_simply_write_entire_file(Storage* storage, const char* path, const void* buffer, size_t length);
void storage_get_next_filename(Storage* storage, const char* dirname, const char* filename, const char* fileextension,
                               VuxoString* nextfilename, uint8_t max_len);

#ifdef __cplusplus
}
#endif
