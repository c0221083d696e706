// The storage back end: both volumes on the card through our FAT layer. Runs only in the storage
// service thread.
#include <services/storage/storage_card.h>
#include "storage_i.h"

#include <vuxo/core/check.h>
#include <vuxo/core/log.h>

#include <fat/fat.h>
#include <vuxo_hal/vuxo_hal_rtc.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#define TAG "StorageExt"
// Start failures are logged under the service's name, later ones under the back end's.
#define TAG_START "Storage"

namespace {

// Size of the first partition: 0x80000 is 524288 sectors, which is 256 MiB at 512 bytes a sector.
constexpr uint32_t kBackupSectors = 0x80000;
// One byte less than 513 MiB. The 256 MiB partition made here passes with room to spare, while a
// first partition of 1 GiB is turned down at start.
constexpr uint64_t kBackupMaxBytes = 0x200FFFFF;
// Ten characters, within the eleven that a FAT or exFAT label can hold.
constexpr const char* kLabel = "Zembrik SD";

} // namespace

// One per volume, allocated by storage_ext_init and freed by storage_ext_deinit. The FAT volume is
// null when the card binding gave no device, so the calls test it before use.
struct SDData {
    FatVolume* fs;
    // Covers the whole card and not just this unit's partition, which is picked when the FAT
    // volume is allocated.
    const FatBlockDevice* device;
    // A drive path such as "1:/" and its terminator fill all four bytes.
    char path[4];
    uint8_t unit;
    // Raised by every mount, unmount, format and repartition: open objects of an older epoch are
    // stale, whatever the layer below still answers for them.
    uint32_t epoch;
    // Holds one full-length name during a directory read. All handles of the volume share it,
    // which works because a single thread runs the back end.
    char name[FAT_NAME_UTF8_MAX + 1];
};

namespace {

// The back end's open object of a handle.
struct OpenObject {
    // A handle is open either as a file or as a directory: one of the two pointers is set and the
    // other is null, which tells the freeing code what to release.
    FatFile* file;
    FatDir* dir;
    // The volume's epoch at the time of opening.
    uint32_t epoch;
};

// Stops the program for a volume that storage_ext_init has not set up, so callers can use the
// result without a test.
SDData* sd(StorageData* storage) {
    vuxo_check(storage && storage->data);
    return storage->data;
}

// A back-end path "N:/rest" of this volume gives the path inside the volume.
bool volume_path(StorageData* storage, const char* path, const char** rest) {
    // For unit 1, "1:/a.txt" matches and "0:/a.txt" does not.
    int drive = fat_path_drive(path, rest);
    return drive == sd(storage)->unit;
}

void set_error(File* file, FatResult result) {
    // The raw result is kept beside the mapped one because the mapping loses detail: a missing
    // file and a missing path both become FSE_NOT_EXIST.
    file->internal_error_id = result;
    file->error_id = storage_ext_parse_error(result);
}

OpenObject* object_of(StorageData* storage, File* file) {
    // Null once the object has been closed; the handle must still have its entry in the volume's
    // list.
    return static_cast<OpenObject*>(storage_get_storage_file_data(file, storage));
}

// The object when it belongs to the volume as it is now, else NULL with the handle's error set.
OpenObject* live_object(StorageData* storage, File* file) {
    OpenObject* o = object_of(storage, file);
    // An object opened at epoch 3 no longer matches after a remount has raised the volume to 4.
    // The caller then sees FSE_INVALID_PARAMETER, and the FAT layer is not asked.
    if(!o || o->epoch != sd(storage)->epoch) {
        set_error(file, FatResultInvalidObject);
        return nullptr;
    }
    return o;
}

const StorageCard* card() {
    return storage_card_get();
}

void invalidate(StorageData* storage) {
    // Frees nothing: a stale object stays allocated until its handle is closed or the service is
    // freed.
    sd(storage)->epoch++;
}

// Translates bit by bit, so FSAM_READ_WRITE with FSOM_CREATE_ALWAYS gives Read, Write and
// CreateAlways together. FSOM_OPEN_EXISTING has no line because it asks for no extra flag.
uint8_t fat_mode(FS_AccessMode access_mode, FS_OpenMode open_mode) {
    uint8_t mode = 0;
    if(access_mode & FSAM_READ) mode |= FatModeRead;
    if(access_mode & FSAM_WRITE) mode |= FatModeWrite;
    if(open_mode & FSOM_OPEN_ALWAYS) mode |= FatModeOpenAlways;
    if(open_mode & FSOM_OPEN_APPEND) mode |= FatModeAppend;
    if(open_mode & FSOM_CREATE_NEW) mode |= FatModeCreateNew;
    if(open_mode & FSOM_CREATE_ALWAYS) mode |= FatModeCreateAlways;
    return mode;
}

// ---- Files ----

bool storage_ext_file_open(StorageData* storage, File* file, const char* path, FS_AccessMode access_mode,
                           FS_OpenMode open_mode) {
    OpenObject* o = static_cast<OpenObject*>(malloc(sizeof(OpenObject)));
    o->file = fat_file_alloc();
    o->dir = nullptr;
    o->epoch = sd(storage)->epoch;
    // Attached before the open is tried, so after a failure too the handle owns an object that a
    // close has to free.
    storage_set_storage_file_data(file, o, storage);
    const char* rest;
    // Stands when the path names another drive than this volume's.
    FatResult r = FatResultInvalidDrive;
    if(!sd(storage)->fs) {
        r = FatResultNotReady;
    } else if(volume_path(storage, path, &rest)) {
        r = fat_open(o->file, sd(storage)->fs, rest, fat_mode(access_mode, open_mode));
    }
    set_error(file, r);
    return file->error_id == FSE_OK;
}

void free_object(StorageData* storage, File* file, OpenObject* o) {
    if(o->file) fat_file_free(o->file);
    if(o->dir) fat_dir_free(o->dir);
    free(o);
    // Detaching makes a later call on the handle find null and report an invalid object instead of
    // reaching freed memory.
    storage_set_storage_file_data(file, nullptr, storage);
}

// Closes the handle's object (a stale one only frees it) and detaches it from the handle.
bool close_object(StorageData* storage, File* file, FatResult (*close)(OpenObject*)) {
    OpenObject* o = object_of(storage, file);
    if(!o) {
        set_error(file, FatResultInvalidObject);
        return false;
    }
    // The FAT layer does not get to close a stale object, so nothing of an old file can end up on
    // a volume formatted since. The caller gets false, yet the handle is detached as after a
    // normal close.
    FatResult r = o->epoch == sd(storage)->epoch ? close(o) : FatResultInvalidObject;
    free_object(storage, file, o);
    set_error(file, r);
    return file->error_id == FSE_OK;
}

bool storage_ext_file_close(StorageData* storage, File* file) {
    // The lambda captures nothing, so it converts to the plain function pointer that close_object
    // takes.
    return close_object(storage, file, [](OpenObject* o) { return fat_close(o->file); });
}

uint16_t storage_ext_file_read(StorageData* storage, File* file, void* buff, uint16_t bytes_to_read) {
    OpenObject* o = live_object(storage, file);
    if(!o) return 0;
    uint32_t done = 0;
    set_error(file, fat_read(o->file, buff, bytes_to_read, &done));
    // The count is returned even when the read ended in an error. The cast loses nothing, because
    // no more than the 16-bit request can have been read.
    return static_cast<uint16_t>(done);
}

uint16_t storage_ext_file_write(StorageData* storage, File* file, const void* buff, uint16_t bytes_to_write) {
    OpenObject* o = live_object(storage, file);
    // Zero stands for a stale handle as well as for nothing written; the handle's error tells them
    // apart.
    if(!o) return 0;
    uint32_t done = 0;
    set_error(file, fat_write(o->file, buff, bytes_to_write, &done));
    return static_cast<uint16_t>(done);
}

bool storage_ext_file_seek(StorageData* storage, File* file, uint32_t offset, bool from_start) {
    OpenObject* o = live_object(storage, file);
    if(!o) return false;
    // The offset is unsigned, so a relative seek only goes forward: from position 100, an offset
    // of 20 leads to 120.
    uint64_t position = from_start ? offset : fat_tell(o->file) + offset;
    set_error(file, fat_seek(o->file, position));
    return file->error_id == FSE_OK;
}

uint64_t storage_ext_file_tell(StorageData* storage, File* file) {
    OpenObject* o = live_object(storage, file);
    if(!o) return 0;
    // Clears the error of an earlier call. Position 0 is a valid answer, so only the error shows
    // whether the handle was usable.
    set_error(file, FatResultOk);
    return fat_tell(o->file);
}

// An operation on an open file whose only result is the mapped FAT code.
bool file_result(StorageData* storage, File* file, FatResult (*operation)(FatFile*)) {
    OpenObject* o = live_object(storage, file);
    if(!o) return false;
    set_error(file, operation(o->file));
    return file->error_id == FSE_OK;
}

bool storage_ext_file_truncate(StorageData* storage, File* file) {
    return file_result(storage, file, fat_truncate);
}

uint64_t storage_ext_file_size(StorageData* storage, File* file) {
    OpenObject* o = live_object(storage, file);
    // An empty file also has size 0; here the handle's error is set as well.
    if(!o) return 0;
    set_error(file, FatResultOk);
    return fat_size(o->file);
}

bool storage_ext_file_sync(StorageData* storage, File* file) {
    return file_result(storage, file, fat_sync);
}

bool storage_ext_file_eof(StorageData* storage, File* file) {
    OpenObject* o = live_object(storage, file);
    // True rather than false, so that a loop reading until the end stops when the volume changes
    // under it.
    if(!o) return true;
    set_error(file, FatResultOk);
    return fat_tell(o->file) == fat_size(o->file);
}

// ---- Directories ----

bool storage_ext_dir_open(StorageData* storage, File* file, const char* path) {
    OpenObject* o = static_cast<OpenObject*>(malloc(sizeof(OpenObject)));
    o->file = nullptr;
    o->dir = fat_dir_alloc();
    o->epoch = sd(storage)->epoch;
    // As with files, the object is attached first and has to be freed by a close even if the open
    // fails.
    storage_set_storage_file_data(file, o, storage);
    const char* rest;
    FatResult r = FatResultInvalidDrive;
    if(!sd(storage)->fs) {
        r = FatResultNotReady;
    } else if(volume_path(storage, path, &rest)) {
        r = fat_opendir(o->dir, sd(storage)->fs, rest);
    }
    set_error(file, r);
    return file->error_id == FSE_OK;
}

bool storage_ext_dir_close(StorageData* storage, File* file) {
    return close_object(storage, file, [](OpenObject* o) { return fat_closedir(o->dir); });
}

bool storage_ext_dir_read(StorageData* storage, File* file, FileInfo* fileinfo, char* name, uint16_t name_length) {
    OpenObject* o = live_object(storage, file);
    if(!o) return false;
    FatEntryInfo info = {};
    char* entry = sd(storage)->name;
    entry[0] = '\0';
    // Read into the volume's own buffer, so a short or absent caller buffer affects neither the
    // read nor the test for the end below.
    set_error(file, fat_readdir(o->dir, &info, entry, sizeof(sd(storage)->name)));
    if(fileinfo) {
        // The info starts zeroed, so at the end of the directory or after an early failure the
        // caller gets size 0 and no flags instead of old values.
        fileinfo->size = info.size;
        fileinfo->flags = (info.attributes & FatAttrDirectory) ? FSF_DIRECTORY : 0;
    }
    // Cuts the name and always terminates it: with a name_length of 8, "readme.txt" arrives as
    // "readme.".
    if(name && name_length) snprintf(name, name_length, "%s", entry);
    // An empty name after a successful read marks the end. Only the mapped error changes;
    // internal_error_id keeps FatResultOk, so the end can be told from a real failure.
    if(file->error_id == FSE_OK && entry[0] == '\0') file->error_id = FSE_NOT_EXIST;
    return file->error_id == FSE_OK;
}

bool storage_ext_dir_rewind(StorageData* storage, File* file) {
    OpenObject* o = live_object(storage, file);
    if(!o) return false;
    set_error(file, fat_rewinddir(o->dir));
    return file->error_id == FSE_OK;
}

// ---- Paths ----

FatResult with_path(StorageData* storage, const char* path, const char** rest) {
    // The shared entry check of the path calls. The rest of the path may be used only when the
    // result is FatResultOk.
    if(!sd(storage)->fs) return FatResultNotReady;
    if(!volume_path(storage, path, rest)) return FatResultInvalidDrive;
    return FatResultOk;
}

FS_Error storage_ext_common_stat(StorageData* storage, const char* path, FileInfo* fileinfo) {
    const char* rest;
    FatResult r = with_path(storage, path, &rest);
    FatEntryInfo info = {};
    if(r == FatResultOk) r = fat_stat(sd(storage)->fs, rest, &info);
    // The caller's structure is left as it was on failure. A null fileinfo turns the call into a
    // plain test for existence.
    if(r == FatResultOk && fileinfo) {
        fileinfo->size = info.size;
        fileinfo->flags = (info.attributes & FatAttrDirectory) ? FSF_DIRECTORY : 0;
    }
    return storage_ext_parse_error(r);
}

FS_Error storage_ext_common_remove(StorageData* storage, const char* path) {
    const char* rest;
    FatResult r = with_path(storage, path, &rest);
    if(r == FatResultOk) r = fat_unlink(sd(storage)->fs, rest);
    return storage_ext_parse_error(r);
}

FS_Error storage_ext_common_mkdir(StorageData* storage, const char* path) {
    const char* rest;
    FatResult r = with_path(storage, path, &rest);
    if(r == FatResultOk) r = fat_mkdir(sd(storage)->fs, rest);
    return storage_ext_parse_error(r);
}

FS_Error storage_ext_common_fs_info(StorageData* storage, const char* fs_path, uint64_t* total_space,
                                    uint64_t* free_space) {
    (void)fs_path; // always the volume's own drive
    if(!sd(storage)->fs) return FSE_NOT_READY;
    FatVolumeInfo info = {};
    FatResult r = fat_getfree(sd(storage)->fs, &info);
    if(r == FatResultOk) {
        // Widened before multiplying, as sizes pass 32 bits: 1000000 clusters of 64 sectors at 512
        // bytes are 32768000000 bytes.
        const uint64_t cluster = uint64_t(info.sectors_per_cluster) * FAT_SECTOR_SIZE;
        if(total_space) *total_space = uint64_t(info.cluster_count) * cluster;
        if(free_space) *free_space = uint64_t(info.free_clusters) * cluster;
    }
    return storage_ext_parse_error(r);
}

bool storage_ext_common_equivalent_path(const char* path1, const char* path2) {
    // FAT names ignore case, so "1:/Log.txt" and "1:/LOG.TXT" are the same file. Nothing is
    // normalised: "1:/a" and "1:/a/" count as different.
    return strcasecmp(path1, path2) == 0;
}

// ---- Volumes ----

FS_Error storage_ext_format(StorageData* storage) {
    if(!sd(storage)->fs) return FSE_NOT_READY;
    // Raised before the card is written, so open handles are stale even when the format fails
    // halfway.
    invalidate(storage);
    // The status moves along with the steps, so an early return leaves the stage that failed: not
    // accessible if the file system cannot be made, no filesystem if the label fails, not mounted
    // if the last mount fails.
    storage->status = StorageStatusNotAccessible;
    FatMkfsOptions options = {FatFormatAny, 0, nullptr};
    FatResult r = fat_mkfs(sd(storage)->fs, &options);
    if(r != FatResultOk) return storage_ext_parse_error(r);
    storage->status = StorageStatusNoFS;
    // The layer sets a label only on a registered volume: register it first.
    r = fat_mount(sd(storage)->fs);
    if(r == FatResultOk) r = fat_setlabel(sd(storage)->fs, kLabel);
    if(r != FatResultOk) return storage_ext_parse_error(r);
    storage->status = StorageStatusNotMounted;
    r = fat_mount(sd(storage)->fs);
    if(r != FatResultOk) return storage_ext_parse_error(r);
    storage->status = StorageStatusOK;
    return FSE_OK;
}

FS_Error storage_ext_info(StorageData* storage, SDInfo* info) {
    // Whatever cannot be read below stays zero, including the label's terminator.
    memset(info, 0, sizeof(SDInfo));
    FatResult r = sd(storage)->fs ? fat_getlabel(sd(storage)->fs, info->label, sizeof(info->label)) : FatResultNotReady;
    if(r == FatResultOk) {
        FatVolumeInfo v = {};
        r = fat_getfree(sd(storage)->fs, &v);
        if(r == FatResultOk) {
            // The type number is passed on only within the known range; anything else is reported
            // as unknown.
            info->fs_type = (v.type >= FatTypeFat12 && v.type <= FatTypeExfat) ? uint8_t(v.type) : uint8_t(FST_UNKNOWN);
            const uint64_t total_sectors = uint64_t(v.cluster_count) * v.sectors_per_cluster;
            const uint64_t free_sectors = uint64_t(v.free_clusters) * v.sectors_per_cluster;
            // 1024 sectors of 512 bytes are 512 KB. Dividing first rounds down: 1000000 sectors
            // give 976 steps, or 499712 KB instead of 500000.
            info->kb_total = uint32_t((total_sectors / 1024) * 512);
            info->kb_free = uint32_t((free_sectors / 1024) * 512);
            info->cluster_size = uint16_t(v.sectors_per_cluster);
            info->sector_size = FAT_SECTOR_SIZE;
        }
    }
    StorageCardId id = {};
    // Asked for even when the file system could not be read, so an unformatted card can still be
    // identified. A failure here does not change the returned error.
    if(card()->info(card()->context, &id)) {
        info->manufacturer_id = id.manufacturer_id;
        memcpy(info->oem_id, id.oem_id, sizeof(info->oem_id));
        memcpy(info->product_name, id.product_name, sizeof(info->product_name));
        info->product_revision_major = id.product_revision_major;
        info->product_revision_minor = id.product_revision_minor;
        info->product_serial_number = id.product_serial_number;
        info->manufacturing_month = id.manufacturing_month;
        info->manufacturing_year = id.manufacturing_year;
    }
    return storage_ext_parse_error(r);
}

// The string lies in the volume's data and is valid until storage_ext_deinit.
const char* storage_ext_prefix(StorageData* storage) {
    return sd(storage)->path;
}

} // namespace

extern "C" {

// Filled by position, so the order within each group has to follow the members of FS_Api.
const FS_Api fs_api = {
    {storage_ext_file_open, storage_ext_file_close, storage_ext_file_read, storage_ext_file_write,
     storage_ext_file_seek, storage_ext_file_tell, storage_ext_file_truncate, storage_ext_file_size,
     storage_ext_file_sync, storage_ext_file_eof},
    {storage_ext_dir_open, storage_ext_dir_close, storage_ext_dir_read, storage_ext_dir_rewind},
    {storage_ext_common_stat, storage_ext_common_remove, storage_ext_common_mkdir, storage_ext_common_fs_info,
     storage_ext_common_equivalent_path},
    {storage_ext_mount, storage_ext_unmount, storage_ext_format, storage_ext_info, storage_ext_prefix},
};

// Several FAT results share one storage error: mounting a partition without a file system gives
// FSE_NOT_EXIST, just as a missing file does. Disk errors and other unlisted results end as
// FSE_INTERNAL.
FS_Error storage_ext_parse_error(int32_t result) {
    switch(result) {
    case FatResultOk: return FSE_OK;
    case FatResultNotReady: return FSE_NOT_READY;
    case FatResultNoFile:
    case FatResultNoPath:
    case FatResultNoFilesystem: return FSE_NOT_EXIST;
    case FatResultInvalidName: return FSE_INVALID_NAME;
    case FatResultDenied: return FSE_DENIED;
    case FatResultExist: return FSE_EXIST;
    case FatResultInvalidObject:
    case FatResultInvalidParameter: return FSE_INVALID_PARAMETER;
    default: return FSE_INTERNAL;
    }
}

void storage_ext_init(StorageData* storage, uint8_t unit) {
    SDData* data = static_cast<SDData*>(malloc(sizeof(SDData)));
    data->unit = unit;
    // Comes before the volume is allocated because it supplies both the drive path and the device.
    // Without a device the FAT volume stays null, and calls that need it answer FSE_NOT_READY.
    data->device = card()->device(card()->context, unit, data->path);
    // A partition of the card per unit: "/bkp" on the first, "/ext" on the second.
    data->fs = data->device ? fat_volume_alloc(data->device, uint8_t(unit + 1)) : nullptr;
    storage->data = data;
    storage->fs_api = &fs_api;
    storage->status = StorageStatusNotReady;
    storage->read_only = false;
}

// Frees the object without its handle, for storage_app_free, where the handle may no longer exist.
// It neither calls fat_close nor detaches the object; the caller frees the list entry itself.
void storage_ext_release(void* file_data) {
    OpenObject* o = static_cast<OpenObject*>(file_data);
    if(o->file) fat_file_free(o->file);
    if(o->dir) fat_dir_free(o->dir);
    free(o);
}

void storage_ext_deinit(StorageData* storage) {
    // Null when the volume was never initialised or has been torn down already, so a second call
    // does nothing.
    if(!storage->data) return;
    if(storage->data->fs) fat_volume_free(storage->data->fs);
    free(storage->data);
    storage->data = nullptr;
}

int storage_ext_init_bsp(void) {
    // Turns the binding's true into 0 and its false into 1, the code that the start logs.
    return card()->init(card()->context) ? 0 : 1;
}

// The result of starting the card again is not looked at: if the card still does not answer, the
// mount below reports it.
FS_Error storage_ext_mount(StorageData* storage) {
    // One failed transfer leaves the card not alive: start it again rather than give up for good.
    if(!card()->alive(card()->context)) storage_ext_init_bsp();
    if(!sd(storage)->fs) return FSE_NOT_READY;
    // Also raised when the mount then fails, so no handle opened earlier works on after an
    // attempted remount.
    invalidate(storage);
    FS_Error error = storage_ext_parse_error(fat_mount(sd(storage)->fs));
    if(error == FSE_OK) storage->status = StorageStatusOK;
    return error;
}

FS_Error storage_ext_unmount(StorageData* storage) {
    if(!sd(storage)->fs) return FSE_NOT_READY;
    // Handles become stale before the volume goes, and their memory stays until they are closed.
    invalidate(storage);
    FS_Error error = storage_ext_parse_error(fat_unmount(sd(storage)->fs));
    if(error == FSE_OK) storage->status = StorageStatusNotReady;
    return error;
}

// Erases both volumes and leaves them unmounted: it makes the partitions and their file systems,
// and the caller has to mount them afterwards.
FS_Error storage_ext_mk_partititons(StorageData* volumes) {
    SDData* bkp = sd(&volumes[ST_BKP]);
    SDData* ext = sd(&volumes[ST_EXT]);
    // The second volume's device needs no test: its FAT volume exists only if there was a device.
    // Both units lie on one card, so the first device serves for the whole job.
    if(!bkp->device || !bkp->fs || !ext->fs) return FSE_NOT_READY;
    uint32_t total = 0;
    FatDiskStatus status = bkp->device->sector_count(bkp->device->context, &total);
    if(status != FatDiskOk) {
        VUXO_LOG_E(TAG, "disk_ioctl failed: %d", int(status));
        return FSE_INTERNAL;
    }
    // The second partition's size would wrap on a card no larger than the first.
    if(total <= kBackupSectors) {
        VUXO_LOG_E(TAG, "Card too small for the partitions: %lu sectors", (unsigned long)total);
        return FSE_INTERNAL;
    }
    // Past the checks and before the first write, so a refused request leaves open handles
    // working.
    invalidate(&volumes[ST_BKP]);
    invalidate(&volumes[ST_EXT]);
    // The second partition takes the rest of the card: of 62333952 sectors, 524288 go to the
    // backup and 61809664 to the second. The zeros leave the other two table entries empty.
    const uint32_t sizes[4] = {kBackupSectors, total - kBackupSectors, 0, 0};
    FatResult r = fat_fdisk(bkp->device, sizes);
    if(r != FatResultOk) {
        VUXO_LOG_E(TAG, "f_fdisk failed: %d", int(r));
        return storage_ext_parse_error(r);
    }
    FatMkfsOptions options = {FatFormatExfat, 0, nullptr};
    // The steps are not undone: if one of them fails, the new partition table stays and one or
    // both partitions have no file system.
    r = fat_mkfs(bkp->fs, &options);
    if(r != FatResultOk) {
        VUXO_LOG_E(TAG, "f_mkfs \"0:/\" failed: %d", int(r));
        return storage_ext_parse_error(r);
    }
    r = fat_mkfs(ext->fs, &options);
    if(r != FatResultOk) {
        VUXO_LOG_E(TAG, "f_mkfs \"1:/\" failed: %d", int(r));
        return storage_ext_parse_error(r);
    }
    return FSE_OK;
}

// Entries are stamped with the RTC's time (UTC: the card is read by computers in any zone).
void storage_ext_fat_clock(void*, FatDateTime* now) {
    DateTimeMs t;
    vuxo_hal_rtc_get_datetime(&t);
    now->year = t.dt.date.year;
    now->month = t.dt.date.month;
    now->day = t.dt.date.dayofmonth;
    now->hour = t.dt.time.hour;
    now->minute = t.dt.time.minute;
    now->second = t.dt.time.second;
}

// Runs in the service thread before the record exists. A failure is logged and ends the start
// early, but the service goes on, so a later request can still mount or format.
void storage_ext_start(Storage* app) {
    StorageData* bkp = &app->storage[ST_BKP];
    StorageData* ext = &app->storage[ST_EXT];
    // Done for both volumes before anything can fail, because later calls stop the program on a
    // volume without back-end data.
    for(uint8_t i = 0; i < ST_MAX; i++) storage_ext_init(&app->storage[i], i);
    // Set before the first mount, so no entry can be written without the RTC's time.
    fat_set_clock(storage_ext_fat_clock, nullptr);

    int bsp = storage_ext_init_bsp();
    if(bsp != 0) {
        VUXO_LOG_E(TAG_START, "Storage bsp init failed: %d", bsp);
        return;
    }
    // Never formats: a card that does not mount may hold files a repair brings back. Blank cards
    // are partitioned and formatted by the provisioning; the supervisor formats or repartitions.
    FS_Error error = storage_ext_mount(bkp);
    if(error != FSE_OK) {
        VUXO_LOG_E(TAG_START, "Backup mount failed: %s", storage_data_status_text(bkp));
        return;
    }
    uint64_t total = 0;
    uint64_t free_space = 0;
    bool read_only = false;
    // Called directly and not through the client API: the loop that serves requests is not running
    // yet, so a client call would never be answered.
    error = storage_process_common_fs_info(app, STORAGE_INT_PATH_PREFIX, &total, &free_space, &read_only);
    if(error != FSE_OK) {
        VUXO_LOG_E(TAG_START, "Backup check failed: %s", storage_data_status_text(bkp));
        // A volume that cannot be measured is not kept. The second volume is not tried after this
        // either, because the partition layout is in doubt.
        storage_ext_unmount(bkp);
        return;
    }
    if(total > kBackupMaxBytes) {
        VUXO_LOG_E(TAG_START, "Backup partition is too big, probably old partition table, size: %lluMiB",
                   (unsigned long long)(total >> 20));
        storage_ext_unmount(bkp);
        return;
    }
    // Set only here, once the mount and the size check have passed; storage_ext_init leaves the
    // volume writable.
    storage_set_read_only(bkp, true);
    error = storage_ext_mount(ext);
    if(error != FSE_OK) {
        // Only logged: the backup volume stays mounted and usable without the second one.
        VUXO_LOG_E(TAG_START, "External mount failed: %s", storage_data_status_text(ext));
    }
}

const char* sd_api_get_fs_type_text(SDFsType fs_type) {
    switch(fs_type) {
    case FST_FAT12: return "FAT12";
    case FST_FAT16: return "FAT16";
    case FST_FAT32: return "FAT32";
    case FST_EXFAT: return "EXFAT";
    // Covers FST_UNKNOWN and any number outside the enum.
    default: return "UNKNOWN";
    }
}

} // extern "C"
