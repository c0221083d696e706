/* Storage service internals: the record, the volumes, their open-file lists and the messages. */
#pragma once

#include <services/storage/storage.h>

#include <vuxo/core/api_lock.h>
#include <vuxo/core/message_queue.h>
#include <vuxo/core/pubsub.h>
#include <vuxo/core/string.h>

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define STORAGE_TAG_API "StorageApi"
#define STORAGE_TAG_PROCESSING "StorageProcessing"

typedef enum {
    FileTypeClosed = 0,
    FileTypeOpenDir = 1,
    FileTypeOpenFile = 2,
} FileType;

struct File {
    uint32_t file_id; /* identity of the entry in an open-file list; 0: none yet */
    uint8_t type;     /* FileType */
    FS_Error error_id;
    int32_t internal_error_id; /* the back end's own result code */
    Storage* storage;
};

typedef enum {
    ST_BKP = 0,
    ST_EXT = 1,
    ST_MAX = 2,
} StorageType;

typedef enum {
    StorageStatusOK = 0,
    StorageStatusNotReady = 1,
    StorageStatusNotMounted = 2,
    StorageStatusNoFS = 3,
    StorageStatusNotAccessible = 4,
    StorageStatusErrorInternal = 5,
} StorageStatus;

typedef struct StorageFile StorageFile;
struct StorageFile {
    StorageFile* next;
    File* file;
    uint32_t id;      /* the handle's file_id while the entry lives */
    void* file_data;  /* the back end's open object */
    VuxoString* path; /* aliased path */
    VuxoString* key;  /* canonical, case-folded path inside the volume: what locks compare */
    FS_AccessMode access_mode;
    VuxoThreadId owner; /* thread that opened it */
};

typedef struct {
    StorageFile* head;
} StorageFileList;

typedef struct SDData SDData;
typedef struct StorageData StorageData;
typedef struct FS_Api FS_Api;

struct StorageData {
    const FS_Api* fs_api;
    SDData* data;
    StorageStatus status;
    StorageFileList files;
    uint32_t timestamp;
    bool read_only;
};

/* The back end's operation table (one instance, shared by both volumes). */
struct FS_Api {
    struct {
        bool (*const open)(StorageData* storage, File* file, const char* path, FS_AccessMode access_mode,
                           FS_OpenMode open_mode);
        bool (*const close)(StorageData* storage, File* file);
        uint16_t (*const read)(StorageData* storage, File* file, void* buff, uint16_t bytes_to_read);
        uint16_t (*const write)(StorageData* storage, File* file, const void* buff, uint16_t bytes_to_write);
        bool (*const seek)(StorageData* storage, File* file, uint32_t offset, bool from_start);
        uint64_t (*const tell)(StorageData* storage, File* file);
        bool (*const truncate)(StorageData* storage, File* file);
        uint64_t (*const size)(StorageData* storage, File* file);
        bool (*const sync)(StorageData* storage, File* file);
        bool (*const eof)(StorageData* storage, File* file);
    } file;
    struct {
        bool (*const open)(StorageData* storage, File* file, const char* path);
        bool (*const close)(StorageData* storage, File* file);
        bool (*const read)(StorageData* storage, File* file, FileInfo* fileinfo, char* name, uint16_t name_length);
        bool (*const rewind)(StorageData* storage, File* file);
    } dir;
    struct {
        FS_Error (*const stat)(StorageData* storage, const char* path, FileInfo* fileinfo);
        FS_Error (*const remove)(StorageData* storage, const char* path);
        FS_Error (*const mkdir)(StorageData* storage, const char* path);
        FS_Error (*const fs_info)(StorageData* storage, const char* fs_path, uint64_t* total_space,
                                  uint64_t* free_space);
        bool (*const equivalent_path)(const char* path1, const char* path2);
    } common;
    struct {
        FS_Error (*const mount)(StorageData* storage);
        FS_Error (*const unmount)(StorageData* storage);
        FS_Error (*const format)(StorageData* storage);
        FS_Error (*const info)(StorageData* storage, SDInfo* info);
        const char* (*const prefix)(StorageData* storage);
    } storage;
};

/* ---- Messages ---- */

typedef enum {
    StorageCommandFileOpen = 0,
    StorageCommandFileClose = 1,
    StorageCommandFileRead = 2,
    StorageCommandFileWrite = 3,
    StorageCommandFileSeek = 4,
    StorageCommandFileTell = 5,
    StorageCommandFileTruncate = 6,
    StorageCommandFileSize = 7,
    StorageCommandFileSync = 8,
    StorageCommandFileEof = 9,
    StorageCommandDirOpen = 10,
    StorageCommandDirClose = 11,
    StorageCommandDirRead = 12,
    StorageCommandDirRewind = 13,
    StorageCommandCommonTimestamp = 14,
    StorageCommandCommonStat = 15,
    StorageCommandCommonRemove = 16,
    StorageCommandCommonMkDir = 17,
    StorageCommandCommonFSInfo = 18,
    StorageCommandSDFormat = 19,
    StorageCommandSDMakePartitions = 20,
    StorageCommandSDUnmount = 21,
    StorageCommandSDInfo = 22,
    StorageCommandSDStatus = 23,
    StorageCommandCommonResolvePath = 24,
    StorageCommandSDMount = 25,
    StorageCommandCommonEquivalentPath = 26,
    StorageCommandBackupReadOnly = 27,
    StorageCommandCommonShutdown = 28,
    StorageCommandCount,
    /* Ends the service loop; only test programs send it (storage_app_quit). */
    StorageCommandQuit = 0xFF,
} StorageCommand;

typedef struct {
    File* file;
    const char* path;
    uint8_t access_mode;
    uint8_t open_mode;
    VuxoThreadId thread_id;
    bool held_by_caller; /* out: the conflicting open belongs to the calling thread */
} SADataFOpen;

typedef struct {
    File* file;
    void* buff;
    uint16_t bytes_to_read;
} SADataFRead;

typedef struct {
    File* file;
    const void* buff;
    uint16_t bytes_to_write;
} SADataFWrite;

typedef struct {
    File* file;
    uint32_t offset;
    bool from_start;
} SADataFSeek;

typedef struct {
    File* file;
    const char* path;
    VuxoThreadId thread_id;
    bool held_by_caller;
} SADataDOpen;

typedef struct {
    File* file;
    FileInfo* fileinfo;
    char* name;
    uint16_t name_length;
} SADataDRead;

typedef struct {
    const char* path;
    uint32_t* timestamp;
    VuxoThreadId thread_id;
} SADataCTimestamp;

typedef struct {
    const char* path;
    FileInfo* fileinfo;
    VuxoThreadId thread_id;
} SADataCStat;

typedef struct {
    const char* fs_path;
    uint64_t* total_space;
    uint64_t* free_space;
    bool* is_read_only;
    VuxoThreadId thread_id;
} SADataCFSInfo;

typedef struct {
    VuxoString* path;
    VuxoThreadId thread_id;
} SADataCResolvePath;

typedef struct {
    const char* path1;
    const char* path2;
    bool check_subdir;
    VuxoThreadId thread_id;
} SADataCEquivPath;

typedef struct {
    File* file;
} SADataFile;

typedef struct {
    const char* path;
    VuxoThreadId thread_id;
} SADataPath;

typedef struct {
    const char* path;
    SDInfo* info;
    VuxoThreadId thread_id;
} SAInfo;

typedef struct {
    bool readonly;
} SAReadOnly;

typedef union {
    SADataFOpen fopen;
    SADataFRead fread;
    SADataFWrite fwrite;
    SADataFSeek fseek;
    SADataDOpen dopen;
    SADataDRead dread;
    SADataCTimestamp ctimestamp;
    SADataCStat cstat;
    SADataCFSInfo cfsinfo;
    SADataCResolvePath cresolvepath;
    SADataCEquivPath cequivpath;
    SADataFile file;
    SADataPath path;
    SAInfo sdinfo;
    SAReadOnly readonly;
} SAData;

typedef union {
    bool bool_value;
    uint16_t uint16_value;
    uint64_t uint64_value;
    FS_Error error_value;
    const char* cstring_value;
} SAReturn;

typedef struct {
    VuxoApiLock lock;
    uint32_t command; /* StorageCommand */
    SAData* data;
    SAReturn* return_data;
} StorageMessage;

#define STORAGE_GATE_SERVING 1U

struct Storage {
    VuxoMessageQueue* message_queue;
    VuxoEventFlag* gate; /* bit 0 set: serving */
    StorageData storage[ST_MAX];
    VuxoPubSub* pubsub;
    VuxoString* path_aliased;
    VuxoString* path_storage;
    uint32_t last_file_id; /* file ids come from this counter, never reused */
    uint32_t messages_served;
};

/* ---- Service ---- */

int32_t storage_srv(void* p);
Storage* storage_app_alloc(void);
/* Starts the card and the volumes (the back end's start-up). */
void storage_app_start_volumes(Storage* app);
/* Serves messages until StorageCommandQuit. */
void storage_app_serve(Storage* app);
/* Test programs: stops a serving loop (also one that was shut down) and frees the record. The
 * serving thread must then be joined by the caller. */
void storage_app_quit(Storage* app);
void storage_app_free(Storage* app);

void storage_process_message(Storage* app, StorageMessage* message);

const char* storage_data_status_text(StorageData* storage);
void storage_set_storage_file_data(const File* file, void* file_data, StorageData* storage);
void* storage_get_storage_file_data(const File* file, StorageData* storage);
void storage_set_read_only(StorageData* storage, bool read_only);
bool storage_is_read_only(StorageData* storage);
StorageType storage_get_type_by_path(const char* path);

/* The RTC's seconds (0 until the hardware layer's clock is wired in). */
uint32_t storage_now(void);

/* ---- Back end ---- */

extern const FS_Api fs_api;

/* Binds the volume to its logical unit of the card (0: "/bkp", 1: "/ext"). */
void storage_ext_init(StorageData* storage, uint8_t unit);
/* Test programs: closes and frees an open object of the back end without its handle. */
void storage_ext_release(void* file_data);
/* Test programs: frees what storage_ext_init made. */
void storage_ext_deinit(StorageData* storage);
/* 0 on success, 1 when the card does not start. */
int storage_ext_init_bsp(void);
FS_Error storage_ext_mount(StorageData* storage);
FS_Error storage_ext_unmount(StorageData* storage);
/* Repartitions the whole card and makes exFAT on both volumes (volumes: the ST_MAX volumes). */
FS_Error storage_ext_mk_partititons(StorageData* volumes);
FS_Error storage_ext_parse_error(int32_t result);
/* The start-up of both volumes (mount, check, first-start formatting). */
void storage_ext_start(Storage* app);

/* Handlers the back end's start-up uses. */
FS_Error storage_process_common_fs_info(Storage* app, const char* fs_path, uint64_t* total_space, uint64_t* free_space,
                                        bool* is_read_only);

/* ---- POSIX layer ---- */
void storage_posix_api_init(Storage* storage);
/* Test programs: ends the layer; every descriptor must be closed. */
void storage_posix_api_deinit(void);

#ifdef __cplusplus
}
#endif
