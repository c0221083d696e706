// FAT32 and exFAT file-system layer on a block device of 512-byte sectors.
//
// Pure code: no kernel objects, no locks. The caller serialises every call on the volumes of one
// device (the storage thread, or the boot path before the scheduler runs). Memory comes from
// malloc/free.
//
// Paths are UTF-8, relative to the volume root; '/' separates components and repeated separators
// count as one. Lookups ignore letter case and names keep the case they were created with.
// A volume stays bound to one partition of one device; open files and directories belong to the
// volume they were opened on and turn invalid (FatResultInvalidObject) once that volume is
// unmounted, remounted, formatted or its device repartitioned.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define FAT_SECTOR_SIZE 512u
// Longest name component in UTF-16 code units, and the bytes it may take in UTF-8.
#define FAT_NAME_MAX 255u
#define FAT_NAME_UTF8_MAX 765u
// A volume label: 11 UTF-16 code units, at most 33 bytes of UTF-8 plus the terminator.
#define FAT_LABEL_SIZE 34u

typedef enum {
    FatResultOk = 0,
    FatResultDiskError,        // the device failed a transfer
    FatResultInternal,         // a structure on the volume is inconsistent
    FatResultNotReady,         // the device is not ready (no card)
    FatResultNoFile,           // the last component does not exist
    FatResultNoPath,           // a folder on the way does not exist
    FatResultInvalidName,      // path or name refused by the naming rules
    FatResultDenied,           // read-only entry, folder not empty, no room, wrong access
    FatResultExist,            // the name is taken
    FatResultInvalidObject,    // closed or stale file or directory object
    FatResultWriteProtected,   // the device refuses writes
    FatResultNotMounted,       // the volume is not mounted
    FatResultNoFilesystem,     // no partition or no FAT/exFAT volume there
    FatResultMkfsAborted,      // the requested volume cannot be made on this partition
    FatResultLocked,           // the entry is open in a conflicting way
    FatResultNoMemory,         // an allocation failed (host builds only)
    FatResultInvalidParameter, // bad argument (NULL, bad mode, bad partition table)
    FatResultInvalidDrive,     // a drive prefix names no drive
    FatResultCount
} FatResult;

const char* fat_result_text(FatResult result);

// ---- Block device ---------------------------------------------------------------------------

typedef enum {
    FatDiskOk = 0,
    FatDiskError = 1,
    FatDiskNotReady = 2,
    FatDiskWriteProtected = 3,
} FatDiskStatus;

// Sectors are 512 bytes; buffers may have any alignment. Callbacks marked optional may be NULL.
typedef struct {
    void* context;
    FatDiskStatus (*status)(void* context); // optional: NULL means always ready
    FatDiskStatus (*read)(void* context, void* buffer, uint32_t sector, uint32_t count);
    FatDiskStatus (*write)(void* context, const void* buffer, uint32_t sector, uint32_t count);
    FatDiskStatus (*sync)(void* context); // optional
    FatDiskStatus (*sector_count)(void* context, uint32_t* count);
    FatDiskStatus (*erase_block_size)(void* context, uint32_t* sectors); // optional: 1
} FatBlockDevice;

// ---- Time stamps ----------------------------------------------------------------------------

typedef struct {
    uint16_t year; // 1980-2107
    uint8_t month; // 1-12
    uint8_t day;   // 1-31
    uint8_t hour;
    uint8_t minute;
    uint8_t second;
} FatDateTime;

// Gives the current local date and time for new and changed entries. Without a clock (or with
// NULL) entries are stamped 2024-01-01 00:00:00.
typedef void (*FatClockCallback)(void* context, FatDateTime* now);
void fat_set_clock(FatClockCallback callback, void* context);

// ---- Volumes --------------------------------------------------------------------------------

typedef enum {
    FatTypeNone = 0,
    FatTypeFat12 = 1,
    FatTypeFat16 = 2,
    FatTypeFat32 = 3,
    FatTypeExfat = 4,
} FatType;

typedef struct FatVolume FatVolume;

// Binds a volume object to `partition` of `device` (copied): 1-4 is that entry of the MBR,
// 0 the whole device when it holds a volume without a partition table, else the first partition.
FatVolume* fat_volume_alloc(const FatBlockDevice* device, uint8_t partition);
// Objects still open on the volume become invalid.
void fat_volume_free(FatVolume* volume);

// Mounts now. Mounting again remounts (open objects turn invalid). After a format or repartition
// a mounted volume is read again at its next use.
FatResult fat_mount(FatVolume* volume);
FatResult fat_unmount(FatVolume* volume);
bool fat_is_mounted(const FatVolume* volume);

typedef struct {
    FatType type;
    uint32_t cluster_count; // data clusters (cluster numbers 2 .. cluster_count + 1)
    uint32_t free_clusters;
    uint32_t sectors_per_cluster;
    uint32_t sector_size;    // always 512
    uint32_t volume_sectors; // sectors of the partition
    uint32_t serial;
} FatVolumeInfo;

// Counts the free clusters (mounting first if needed).
FatResult fat_getfree(FatVolume* volume, FatVolumeInfo* info);

// Label as UTF-8 ("" when there is none) into label[size] (FAT_LABEL_SIZE is always enough).
FatResult fat_getlabel(FatVolume* volume, char* label, size_t size);
// Sets or (with "") removes the label. FAT labels are stored upper-case in the 8-bit OEM set
// (ASCII only here); exFAT labels keep their case (11 UTF-16 units at most).
FatResult fat_setlabel(FatVolume* volume, const char* label);

// ---- Formatting and partitioning ------------------------------------------------------------

typedef enum {
    FatFormatAny = 0, // by size: see fat_format_for_size
    FatFormatFat32 = 1,
    FatFormatExfat = 2,
} FatFormat;

typedef struct {
    FatFormat format;
    uint32_t cluster_size; // bytes, a power of two; 0 = the default for the size
    const char* label;     // NULL or "" = no label
} FatMkfsOptions;

// The size rule of FatFormatAny: exFAT for volumes of 32 GiB and more and for volumes too small
// for FAT32 (fewer than 65525 clusters of 512 bytes), FAT32 otherwise.
FatType fat_format_for_size(uint32_t sectors);

// Makes a new empty volume in the volume's partition (options may be NULL). The data area is
// aligned to the device's erase block. Sets the partition's MBR type (0x0C FAT32, 0x07 exFAT).
FatResult fat_mkfs(FatVolume* volume, const FatMkfsOptions* options);

// Writes a new MBR with up to four primary partitions of sizes[i] sectors (0 ends the list),
// each starting on a 1 MiB / erase-block boundary after the previous one; the last is clipped to
// the device. Every volume object bound to the device is invalidated.
FatResult fat_fdisk(const FatBlockDevice* device, const uint32_t sizes[4]);

// ---- Entries --------------------------------------------------------------------------------

enum {
    FatAttrReadOnly = 0x01,
    FatAttrHidden = 0x02,
    FatAttrSystem = 0x04,
    FatAttrDirectory = 0x10,
    FatAttrArchive = 0x20,
};

typedef struct {
    uint64_t size;
    uint8_t attributes; // FatAttr* bits
    FatDateTime modified;
} FatEntryInfo;

// Size and attributes of a file or folder; the root answers as a folder. info may be NULL.
FatResult fat_stat(FatVolume* volume, const char* path, FatEntryInfo* info);
// Removes a file or an empty folder that is not open.
FatResult fat_unlink(FatVolume* volume, const char* path);
// Makes one folder; its parent must exist.
FatResult fat_mkdir(FatVolume* volume, const char* path);
// Moves or renames a file or folder inside the volume; the new name must be free (a change of
// letter case only is allowed). A folder cannot move into itself.
FatResult fat_rename(FatVolume* volume, const char* from, const char* to);

// The key under which two paths name the same entry: components checked by the naming rules,
// repeated and trailing separators dropped, letters up-cased. "/" for the root. Needs no volume.
FatResult fat_path_canonical(const char* path, char* out, size_t out_size);

// Splits a drive prefix "N:" (one digit) from a path: returns N and sets *rest past it, or -1
// with *rest = path when there is no prefix.
int fat_path_drive(const char* path, const char** rest);

// ---- Files ----------------------------------------------------------------------------------

enum {
    FatModeRead = 0x01,
    FatModeWrite = 0x02,
    FatModeOpenExisting = 0x00, // fail when missing
    FatModeCreateNew = 0x04,    // create; fail when it exists
    FatModeCreateAlways = 0x08, // create, or cut an existing file to zero
    FatModeOpenAlways = 0x10,   // open, or create when missing
    FatModeAppend = 0x20,       // as OpenAlways, then position at the end
};

typedef struct FatFile FatFile;

FatFile* fat_file_alloc(void);
void fat_file_free(FatFile* file); // closes it first when open

// Many readers or one writer per file. Creating or cutting needs FatModeWrite.
FatResult fat_open(FatFile* file, FatVolume* volume, const char* path, uint8_t mode);
FatResult fat_close(FatFile* file);
FatResult fat_read(FatFile* file, void* buffer, uint32_t count, uint32_t* done);
// A full volume or the FAT32 size limit (4 GiB - 1) gives a short count with FatResultOk.
FatResult fat_write(FatFile* file, const void* buffer, uint32_t count, uint32_t* done);
// Read mode clips the position to the size; write mode extends the file, and the new bytes read
// as zero.
FatResult fat_seek(FatFile* file, uint64_t position);
uint64_t fat_tell(const FatFile* file);
uint64_t fat_size(const FatFile* file);
// Cuts the file at the current position (write mode only).
FatResult fat_truncate(FatFile* file);
// Makes data and entry durable.
FatResult fat_sync(FatFile* file);

// ---- Directories ----------------------------------------------------------------------------

typedef struct FatDir FatDir;

FatDir* fat_dir_alloc(void);
void fat_dir_free(FatDir* dir); // closes it first when open

FatResult fat_opendir(FatDir* dir, FatVolume* volume, const char* path);
FatResult fat_closedir(FatDir* dir);
// Next entry, skipping dot, label and system entries. The name goes into name[name_size]
// (name_size >= 2); a name that does not fit comes back as "?", so only the end of the folder
// gives an empty name. Entries removed while reading are neither skipped nor repeated.
FatResult fat_readdir(FatDir* dir, FatEntryInfo* info, char* name, size_t name_size);
FatResult fat_rewinddir(FatDir* dir);

#ifdef __cplusplus
}
#endif
