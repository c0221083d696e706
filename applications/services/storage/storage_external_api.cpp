// The storage client API: one blocking message per operation, and the composite operations.
#include "storage_i.h"

#include <vuxo/core/check.h>
#include <vuxo/core/event_flag.h>
#include <vuxo/core/log.h>
#include <vuxo/core/thread.h>
#include <vuxo_hal/vuxo_hal_memory.h>

#include <toolbox/dir_walk.h>
#include <toolbox/stream.h>

#include <stdlib.h>
#include <string.h>

// Turns calls on files, directories and volumes into messages for the storage queue and hands the
// answers back to the calling thread. A public call checks its pointers, fills the SAData member
// that belongs to its command, and passes it to send, which returns once the request has been
// answered. Results come back through SAReturn, through pointers in the request, or in the File
// handle, whose type and error_id outlive the call. Opens go through open_with_wait, which repeats
// them while another thread holds the path. Copy, rename, recursive removal and the whole-file
// helpers are built from these calls, so they are sequences of messages and not single atomic
// steps.
#define TAG STORAGE_TAG_API

namespace {

// The largest size that fits the uint16_t length of a read or write message; longer transfers are
// split into pieces of this size.
constexpr uint32_t kChunk = 65535;
constexpr uint32_t kCloseEvent = 1;
// One byte more than the 256 that storage_simply_remove_recursive passes on as the name length, so
// the last byte lies outside what the request offers.
constexpr uint16_t kNameBuffer = 257;

// Trace lines show addresses as offsets into SRAM (the heap region).
void* sram_offset(const void* p) {
    // With a region that starts at 0x20000000, a handle at 0x20001234 is logged as 0x1234.
    return reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(p) - vuxo_hal_memory_get_region(0).start);
}

// Only changes the type so that an id can be printed with %p beside a handle offset. No region
// start is subtracted, because an id is not an address.
void* sram_offset_id(uint32_t id) {
    return reinterpret_cast<void*>(static_cast<uintptr_t>(id));
}

// Puts the request on the queue and sleeps on a lock that was created locked, until the other side
// releases it. The message carries bare pointers to data and ret, which callers keep on their own
// stacks; that works only because this function does not return before the answer is there.
// Returning early, for example with a timeout, would leave the queue pointing into a dead stack
// frame.
void send(Storage* storage, StorageCommand command, SAData* data, SAReturn* ret) {
    vuxo_check(storage);
    StorageMessage message = {api_lock_alloc_locked(), command, data, ret};
    vuxo_check(vuxo_message_queue_put(storage->message_queue, &message, VuxoWaitForever) == VuxoStatusOk);
    api_lock_wait_unlock_and_free(message.lock);
}

// Only sets a flag and leaves the retry to the waiting thread. The event is not matched against a
// path, so a close of some unrelated file also wakes the waiter, which then simply asks again.
void close_event(const void* message, void* context) {
    const StorageEvent* event = static_cast<const StorageEvent*>(message);
    if(event->type == StorageEventTypeFileClose || event->type == StorageEventTypeDirClose) {
        vuxo_event_flag_set(static_cast<VuxoEventFlag*>(context), kCloseEvent);
    }
}

// Sends an open and, while the path is held by another thread, sends it again after each close.
template <typename Args>
bool open_with_wait(File* file, StorageCommand command, SAData* data, Args* args, uint8_t type) {
    VuxoEventFlag* closed = vuxo_event_flag_alloc();
    // Subscribing comes before the first attempt. If it came after a refusal, a close that
    // happened in between would go unseen and the wait below might never end.
    VuxoPubSubSubscription* subscription = vuxo_pubsub_subscribe(file->storage->pubsub, close_event, closed);
    SAReturn ret = {};
    for(;;) {
        // The type and held_by_caller are set again for each attempt, so a retry starts out like
        // the first one whatever the last answer left in them.
        file->type = type;
        args->held_by_caller = false;
        send(file->storage, command, data, &ret);
        // The calling thread's own handle would never be closed while it waits.
        if(ret.bool_value || file->error_id != FSE_ALREADY_OPEN || args->held_by_caller) break;
        vuxo_event_flag_wait(closed, kCloseEvent, VuxoFlagWaitAny, VuxoWaitForever);
    }
    // The subscription has to go before the flag, because close_event receives the flag as its
    // context and could otherwise set one that has been freed.
    vuxo_pubsub_unsubscribe(file->storage->pubsub, subscription);
    vuxo_event_flag_free(closed);
    return ret.bool_value;
}

FS_Error send_path(Storage* storage, StorageCommand command, const char* path) {
    vuxo_check(storage && path);
    SAData data;
    // The thread id is taken here, while the caller is still the running thread, and travels with
    // the path.
    data.path = {path, vuxo_thread_get_current_id()};
    SAReturn ret = {};
    send(storage, command, &data, &ret);
    return ret.error_value;
}

// A handle command; the caller reads the member of the result that the command fills.
void send_file(File* file, StorageCommand command, SAReturn* ret) {
    // This check covers the short handle calls such as close, tell and sync, which pass their file
    // on unchecked. It has to stand before file->storage is read.
    vuxo_check(file);
    SAData data;
    data.file = {file};
    send(file->storage, command, &data, ret);
}

bool send_file_bool(File* file, StorageCommand command) {
    SAReturn ret = {};
    send_file(file, command, &ret);
    return ret.bool_value;
}

// With check_subdir set, callers use it to ask whether path2 is path1 or lies inside it, so the
// order of the paths matters: the old path goes first.
bool equivalent(Storage* storage, const char* path1, const char* path2, bool check_subdir) {
    vuxo_check(storage && path1 && path2);
    SAData data;
    data.cequivpath = {path1, path2, check_subdir, vuxo_thread_get_current_id()};
    SAReturn ret = {};
    send(storage, StorageCommandCommonEquivalentPath, &data, &ret);
    return ret.bool_value;
}

FS_Error copy_file(Storage* storage, const char* old_path, const char* new_path) {
    Stream* source = file_stream_alloc(storage);
    Stream* target = file_stream_alloc(storage);
    // Starts as true so that a failed open is reported with its own error below and not as a short
    // copy.
    bool whole = true;
    // The target is opened only after the source, so a missing source does not leave an empty
    // target behind. FSOM_CREATE_NEW refuses a name that is taken; a caller that wants to replace
    // a file removes it first, as storage_common_rename does.
    if(file_stream_open(source, old_path, FSAM_READ, FSOM_OPEN_EXISTING) &&
       file_stream_open(target, new_path, FSAM_WRITE, FSOM_CREATE_NEW)) {
        whole = stream_copy_full(source, target) == stream_size(source);
    }
    // The errors live in the streams and must be fetched before these are freed. An error of the
    // source wins over one of the target.
    FS_Error error = file_stream_get_error(source);
    if(error == FSE_OK) error = file_stream_get_error(target);
    // A full card cuts a write short without an error: a partial copy is no copy.
    if(error == FSE_OK && !whole) error = FSE_INTERNAL;
    stream_free(source);
    stream_free(target);
    return error;
}

// Creates the new root, then recreates each entry of the walk under it. An existing new_path ends
// the call at the first mkdir, so a copy does not merge into a directory that is already there.
// The caller must already have ruled out a target inside old_path.
FS_Error copy_recursive(Storage* storage, const char* old_path, const char* new_path) {
    FS_Error error = storage_common_mkdir(storage, new_path);
    if(error != FSE_OK) return error;
    DirWalk* walk = dir_walk_alloc(storage);
    VuxoString* path = vuxo_string_alloc();
    VuxoString* target = vuxo_string_alloc();
    const size_t prefix = strlen(old_path);
    FileInfo info;
    if(!dir_walk_open(walk, old_path)) {
        error = dir_walk_get_error(walk);
    } else {
        for(;;) {
            DirWalkResult result = dir_walk_read(walk, path, &info);
            if(result == DirWalkLast) break;
            if(result == DirWalkError) {
                error = dir_walk_get_error(walk);
                break;
            }
            // Swaps the leading old_path for new_path. With old_path "/ext/a" the prefix is 6, so
            // "/ext/a/b/c.txt" leaves "/b/c.txt", and new_path "/ext/z" gives "/ext/z/b/c.txt".
            vuxo_string_printf(target, "%s%s", new_path, vuxo_string_get_cstr(path) + prefix);
            // A directory is only created here, and its contents follow as later entries of the
            // same walk. This needs the walk to report a directory before what is in it, or the
            // copies would have no parent to go into.
            error = file_info_is_dir(&info)
                ? storage_common_mkdir(storage, vuxo_string_get_cstr(target))
                : storage_common_copy(storage, vuxo_string_get_cstr(path), vuxo_string_get_cstr(target));
            // The first failure must reach the caller: storage_common_rename deletes the source as
            // soon as the copy reports FSE_OK.
            if(error != FSE_OK) break;
        }
    }
    dir_walk_close(walk);
    dir_walk_free(walk);
    vuxo_string_free(path);
    vuxo_string_free(target);
    return error;
}

} // namespace

extern "C" {

// ---- Handles ----

File* storage_file_alloc(Storage* storage) {
    vuxo_check(storage);
    File* file = static_cast<File*>(malloc(sizeof(File)));
    // The memory from malloc is not cleared, so the fields are set by hand. FileTypeClosed matters
    // most, as it lets a handle that was never opened be freed without sending a close.
    file->file_id = 0;
    file->type = FileTypeClosed;
    file->error_id = FSE_OK;
    file->internal_error_id = 0;
    file->storage = storage;
    VUXO_LOG_T(TAG, "File/Dir %p alloc", sram_offset(file));
    return file;
}

// Closes whatever the handle still has open, picking the command by its type. The result of that
// close is dropped, so a caller that must know whether its data arrived closes the file itself
// first, as storage_simply_write_entire_file does.
void storage_file_free(File* file) {
    vuxo_check(file);
    if(file->type == FileTypeOpenDir) {
        storage_dir_close(file);
    } else if(file->type == FileTypeOpenFile) {
        storage_file_close(file);
    }
    VUXO_LOG_T(TAG, "File/Dir %p free", sram_offset(file));
    free(file);
}

bool storage_file_open(File* file, const char* path, FS_AccessMode access_mode, FS_OpenMode open_mode) {
    vuxo_check(file && path);
    SAData data;
    data.fopen = {file, path, access_mode, open_mode, vuxo_thread_get_current_id(), false};
    bool ok = open_with_wait(file, StorageCommandFileOpen, &data, &data.fopen, FileTypeOpenFile);
    VUXO_LOG_T(TAG, "File %p - %p open (%s)", sram_offset(file), sram_offset_id(file->file_id),
               storage_file_get_error_desc(file));
    return ok;
}

bool storage_file_close(File* file) {
    bool ok = send_file_bool(file, StorageCommandFileClose);
    VUXO_LOG_T(TAG, "File %p - %p closed", sram_offset(file), sram_offset_id(file->file_id));
    return ok;
}

// Returns the bytes read, which may be fewer than asked for at the end of the file or after an
// error; storage_file_get_error tells the two apart. A request for zero bytes sends no message and
// leaves the handle's error as it was.
uint32_t storage_file_read(File* file, void* buff, uint32_t bytes_to_read) {
    vuxo_check(file && (buff || bytes_to_read == 0));
    uint32_t total = 0;
    while(total < bytes_to_read) {
        // A request for 100000 bytes is sent as 65535 and then 34465. If the file holds only
        // 70000, the second answer is 4465, which is less than the chunk, so the loop ends with
        // 70000.
        const uint32_t chunk = bytes_to_read - total < kChunk ? bytes_to_read - total : kChunk;
        SAData data;
        data.fread = {file, static_cast<uint8_t*>(buff) + total, static_cast<uint16_t>(chunk)};
        SAReturn ret = {};
        send(file->storage, StorageCommandFileRead, &data, &ret);
        total += ret.uint16_value;
        if(file->error_id != FSE_OK || ret.uint16_value < chunk) break;
    }
    return total;
}

uint32_t storage_file_write(File* file, const void* buff, uint32_t bytes_to_write) {
    vuxo_check(file && (buff || bytes_to_write == 0));
    uint32_t total = 0;
    while(total < bytes_to_write) {
        const uint32_t chunk = bytes_to_write - total < kChunk ? bytes_to_write - total : kChunk;
        SAData data;
        data.fwrite = {file, static_cast<const uint8_t*>(buff) + total, static_cast<uint16_t>(chunk)};
        SAReturn ret = {};
        send(file->storage, StorageCommandFileWrite, &data, &ret);
        total += ret.uint16_value;
        // A short answer ends the loop even when no error is set. On a full card the count may
        // stop growing, and the loop would otherwise repeat the same request without end.
        if(file->error_id != FSE_OK || ret.uint16_value < chunk) break;
    }
    return total;
}

bool storage_file_seek(File* file, uint32_t offset, bool from_start) {
    vuxo_check(file);
    SAData data;
    data.fseek = {file, offset, from_start};
    SAReturn ret = {};
    send(file->storage, StorageCommandFileSeek, &data, &ret);
    return ret.bool_value;
}

uint64_t storage_file_tell(File* file) {
    SAReturn ret = {};
    send_file(file, StorageCommandFileTell, &ret);
    return ret.uint64_value;
}

bool storage_file_truncate(File* file) {
    return send_file_bool(file, StorageCommandFileTruncate);
}

uint64_t storage_file_size(File* file) {
    SAReturn ret = {};
    send_file(file, StorageCommandFileSize, &ret);
    return ret.uint64_value;
}

bool storage_file_sync(File* file) {
    return send_file_bool(file, StorageCommandFileSync);
}

bool storage_file_eof(File* file) {
    return send_file_bool(file, StorageCommandFileEof);
}

bool storage_file_is_open(File* file) {
    vuxo_check(file);
    // Answers from the handle without sending a message. It is true for an open directory too;
    // storage_file_is_dir tells the two apart.
    return file->type != FileTypeClosed;
}

bool storage_file_is_dir(File* file) {
    vuxo_check(file);
    return file->type == FileTypeOpenDir;
}

FS_Error storage_file_get_error(File* file) {
    vuxo_check(file);
    // The value belongs to the handle and a later command on it can replace it, so read it right
    // after the call it concerns.
    return file->error_id;
}

const char* storage_file_get_error_desc(File* file) {
    vuxo_check(file);
    return filesystem_api_error_get_desc(file->error_id);
}

// ---- Directories ----

bool storage_dir_open(File* file, const char* path) {
    vuxo_check(file && path);
    SAData data;
    data.dopen = {file, path, vuxo_thread_get_current_id(), false};
    // The same waiting open as for files; the type passed here is what later makes
    // storage_file_free send a directory close.
    bool ok = open_with_wait(file, StorageCommandDirOpen, &data, &data.dopen, FileTypeOpenDir);
    VUXO_LOG_T(TAG, "Dir %p - %p open (%s)", sram_offset(file), sram_offset_id(file->file_id),
               storage_file_get_error_desc(file));
    return ok;
}

bool storage_dir_close(File* file) {
    bool ok = send_file_bool(file, StorageCommandDirClose);
    VUXO_LOG_T(TAG, "Dir %p - %p closed", sram_offset(file), sram_offset_id(file->file_id));
    return ok;
}

bool storage_dir_read(File* file, FileInfo* fileinfo, char* name, uint16_t name_length) {
    vuxo_check(file);
    SAData data;
    data.dread = {file, fileinfo, name, name_length};
    SAReturn ret = {};
    send(file->storage, StorageCommandDirRead, &data, &ret);
    return ret.bool_value;
}

bool storage_dir_rewind(File* file) {
    return send_file_bool(file, StorageCommandDirRewind);
}

// ---- Paths ----

FS_Error storage_common_timestamp(Storage* storage, const char* path, uint32_t* timestamp) {
    vuxo_check(storage && path);
    SAData data;
    data.ctimestamp = {path, timestamp, vuxo_thread_get_current_id()};
    SAReturn ret = {};
    send(storage, StorageCommandCommonTimestamp, &data, &ret);
    return ret.error_value;
}

// Here fileinfo may be null when only the result matters, as in storage_common_exists.
FS_Error storage_common_stat(Storage* storage, const char* path, FileInfo* fileinfo) {
    vuxo_check(storage && path);
    SAData data;
    data.cstat = {path, fileinfo, vuxo_thread_get_current_id()};
    SAReturn ret = {};
    send(storage, StorageCommandCommonStat, &data, &ret);
    return ret.error_value;
}

bool storage_common_exists(Storage* storage, const char* path) {
    // Every error counts as absent, not just FSE_NOT_EXIST, so false does not prove that the path
    // is free.
    return storage_common_stat(storage, path, nullptr) == FSE_OK;
}

bool storage_file_exists(Storage* storage, const char* path) {
    FileInfo info;
    // The order of the two tests matters: info is uninitialised and may be read only after stat
    // has succeeded.
    return storage_common_stat(storage, path, &info) == FSE_OK && !file_info_is_dir(&info);
}

bool storage_dir_exists(Storage* storage, const char* path) {
    FileInfo info;
    return storage_common_stat(storage, path, &info) == FSE_OK && file_info_is_dir(&info);
}

FS_Error storage_common_remove(Storage* storage, const char* path) {
    return send_path(storage, StorageCommandCommonRemove, path);
}

FS_Error storage_common_mkdir(Storage* storage, const char* path) {
    return send_path(storage, StorageCommandCommonMkDir, path);
}

FS_Error storage_common_fs_info(Storage* storage, const char* fs_path, uint64_t* total_space, uint64_t* free_space,
                                bool* is_read_only) {
    vuxo_check(storage && fs_path && is_read_only);
    SAData data;
    data.cfsinfo = {fs_path, total_space, free_space, is_read_only, vuxo_thread_get_current_id()};
    SAReturn ret = {};
    send(storage, StorageCommandCommonFSInfo, &data, &ret);
    return ret.error_value;
}

void storage_common_resolve_path_and_ensure_app_directory(Storage* storage, VuxoString* path) {
    vuxo_check(storage && path);
    SAData data;
    // The string object itself goes into the request, not its characters, so it is the only way
    // back for an answer; ret is not looked at.
    data.cresolvepath = {path, vuxo_thread_get_current_id()};
    SAReturn ret = {};
    send(storage, StorageCommandCommonResolvePath, &data, &ret);
}

bool storage_common_equivalent_path(Storage* storage, const char* path1, const char* path2) {
    return equivalent(storage, path1, path2, false);
}

// One stat decides between the two kinds of copy. The directory walk comes back here for each file
// it finds, but creates subdirectories itself, so the nesting does not grow with the depth of the
// tree.
FS_Error storage_common_copy(Storage* storage, const char* old_path, const char* new_path) {
    vuxo_check(storage && old_path && new_path);
    FileInfo info;
    FS_Error error = storage_common_stat(storage, old_path, &info);
    if(error != FSE_OK) return error;
    if(file_info_is_dir(&info)) {
        // A copy into its own tree would walk what it writes until the card is full.
        if(equivalent(storage, old_path, new_path, true)) return FSE_INVALID_NAME;
        return copy_recursive(storage, old_path, new_path);
    }
    return copy_file(storage, old_path, new_path);
}

// Works as a copy followed by removal of the source, so its time grows with the amount of data,
// and old and new exist side by side for a while.
FS_Error storage_common_rename(Storage* storage, const char* old_path, const char* new_path) {
    vuxo_check(storage && old_path && new_path);
    FileInfo info;
    if(storage_common_stat(storage, old_path, &info) != FSE_OK) return FSE_INVALID_NAME;
    if(file_info_is_dir(&info)) {
        if(storage_file_exists(storage, new_path)) return FSE_INVALID_NAME;
        // Refuses both a directory renamed to itself and one moved into its own tree, such as
        // "/ext/a" to "/ext/a/b", where removing the source would take the new copy with it.
        if(equivalent(storage, old_path, new_path, true)) return FSE_INVALID_NAME;
    } else if(equivalent(storage, old_path, new_path, false)) {
        return FSE_OK;
    }
    // Only a file source can find a file here, since the directory case has already been refused.
    // The removal result can be ignored: if the old target is still there, the copy fails on the
    // taken name and the source stays.
    if(storage_file_exists(storage, new_path)) storage_common_remove(storage, new_path);
    FS_Error error = storage_common_copy(storage, old_path, new_path);
    if(error != FSE_OK) return error;
    // FSE_INTERNAL at this point means that the copy is complete but some or all of the source is
    // still in place.
    return storage_simply_remove_recursive(storage, old_path) ? FSE_OK : FSE_INTERNAL;
}

void storage_common_shutdown(Storage* storage) {
    vuxo_check(storage);
    SAReturn ret = {};
    // This command has no arguments, hence the null data.
    send(storage, StorageCommandCommonShutdown, nullptr, &ret);
}

void storage_backup_set_readonly(Storage* storage, bool readonly) {
    vuxo_check(storage);
    SAData data;
    data.readonly = {readonly};
    SAReturn ret = {};
    send(storage, StorageCommandBackupReadOnly, &data, &ret);
}

// ---- Volumes ----

FS_Error storage_sd_format(Storage* storage, const char* path) {
    return send_path(storage, StorageCommandSDFormat, path);
}

FS_Error storage_sd_make_filesystem(Storage* storage, const char* path) {
    return send_path(storage, StorageCommandSDMakePartitions, path);
}

FS_Error storage_sd_info(Storage* storage, const char* path, SDInfo* info) {
    // Unlike storage_common_stat, this call insists on a place for the result.
    vuxo_check(storage && path && info);
    SAData data;
    data.sdinfo = {path, info, vuxo_thread_get_current_id()};
    SAReturn ret = {};
    send(storage, StorageCommandSDInfo, &data, &ret);
    return ret.error_value;
}

FS_Error storage_sd_status(Storage* storage, const char* path) {
    return send_path(storage, StorageCommandSDStatus, path);
}

FS_Error storage_sd_mount(Storage* storage, const char* path) {
    return send_path(storage, StorageCommandSDMount, path);
}

FS_Error storage_sd_unmount(Storage* storage, const char* path) {
    return send_path(storage, StorageCommandSDUnmount, path);
}

// ---- Composite helpers ----

bool storage_simply_remove(Storage* storage, const char* path) {
    const FS_Error error = storage_common_remove(storage, path);
    // What counts is that the path is gone afterwards, so one that never existed is a success and
    // the call can be repeated.
    return error == FSE_OK || error == FSE_NOT_EXIST;
}

// Empties a tree depth first without recursion, using one handle and one path string, cur, that
// grows on the way down and is cut on the way up. For "/ext/a" holding directory b and c.txt, it
// may enter "/ext/a/b", empty and remove it, return to "/ext/a", remove c.txt and then "/ext/a"
// itself. The handle is opened afresh at each step, so a directory is read from its start again
// after each return.
bool storage_simply_remove_recursive(Storage* storage, const char* path) {
    vuxo_check(storage && path);
    // This alone settles a plain file, an empty directory and a missing path, before anything is
    // allocated.
    if(storage_simply_remove(storage, path)) return true;
    File* dir = storage_file_alloc(storage);
    VuxoString* cur = vuxo_string_alloc_set_str(path);
    VuxoString* entry = vuxo_string_alloc();
    char* name = static_cast<char*>(malloc(kNameBuffer));
    FileInfo info;
    bool result = false;
    for(;;) {
        if(!storage_dir_open(dir, vuxo_string_get_cstr(cur))) break;
        bool descended = false;
        bool failed = false;
        while(storage_dir_read(dir, &info, name, kNameBuffer - 1)) {
            if(file_info_is_dir(&info)) {
                vuxo_string_push_back(cur, '/');
                vuxo_string_cat_str(cur, name);
                descended = true;
                break;
            }
            // Built in a separate string, because cur must keep naming the directory that is being
            // read.
            vuxo_string_printf(entry, "%s/%s", vuxo_string_get_cstr(cur), name);
            if(!storage_simply_remove(storage, vuxo_string_get_cstr(entry))) {
                failed = true;
                break;
            }
        }
        // Has to happen on all ways out of the inner loop: the same handle is opened again in the
        // next round, and the directory itself may be removed just below.
        storage_dir_close(dir);
        if(failed) break;
        if(descended) continue;
        // The inner loop also ends when a read fails. Entries that are left then make this removal
        // fail, and the function returns false.
        if(!storage_simply_remove(storage, vuxo_string_get_cstr(cur))) break;
        // Compared before cutting, so that the climb stops at the starting path and does not go on
        // into its parent. The texts match exactly because cur began as a copy of path and each
        // added part is cut off again whole.
        if(vuxo_string_equal_str(cur, path)) {
            result = true;
            break;
        }
        // In "/ext/a/b" the last slash is at index 6, and keeping 6 characters gives "/ext/a".
        vuxo_string_left(cur, vuxo_string_search_rchar(cur, '/', 0));
    }
    storage_file_free(dir);
    vuxo_string_free(cur);
    vuxo_string_free(entry);
    free(name);
    return result;
}

bool storage_simply_mkdir(Storage* storage, const char* path) {
    const FS_Error error = storage_common_mkdir(storage, path);
    // A directory that is already there is fine for this helper, whereas copy_recursive uses the
    // strict call so that an existing target stops it.
    return error == FSE_OK || error == FSE_EXIST;
}

size_t storage_simply_read_entire_file(Storage* storage, const char* path, void* buffer, size_t buf_sz) {
    vuxo_check(storage && path && buffer);
    // No room for even the terminator.
    if(buf_sz == 0) return 0;
    memset(buffer, 0, buf_sz);
    File* file = storage_file_alloc(storage);
    size_t count = 0;
    if(storage_file_open(file, path, FSAM_READ, FSOM_OPEN_EXISTING)) {
        // One byte is held back so that the zero fill above ends the text: a 16 byte buffer takes
        // at most 15 bytes of the file. A longer file is cut without notice, and a failed open
        // returns 0 just like an empty file.
        const size_t want = buf_sz - 1;
        count = storage_file_read(file, buffer, want > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(want));
    }
    storage_file_free(file);
    return count;
}

bool storage_simply_write_entire_file(Storage* storage, const char* path, const void* buffer, size_t length) {
    vuxo_check(storage && path && (buffer || length == 0));
    File* file = storage_file_alloc(storage);
    bool ok = false;
    if(storage_file_open(file, path, FSAM_WRITE, FSOM_CREATE_ALWAYS)) {
        // Whole or not at all: a short write (a full card) and a failed close are failures.
        const size_t written = storage_file_write(file, buffer, static_cast<uint32_t>(length));
        // Closed by hand because storage_file_free would drop the result.
        const bool closed = storage_file_close(file);
        // The comparison uses the full size_t, so a length that the 32-bit cast has shortened
        // cannot pass as completely written.
        ok = written == length && closed;
    }
    storage_file_free(file);
    return ok;
}

// Looks for a free name by adding 1, 2 and so on to filename, and returns it without directory or
// extension. If "shot.bmp" and "shot1.bmp" exist, the search stops at num 2 and the result is
// "shot2". Nothing is created, so the name is free only as of the last stat.
void storage_get_next_filename(Storage* storage, const char* dirname, const char* filename, const char* fileextension,
                               VuxoString* nextfilename, uint8_t max_len) {
    vuxo_check(storage && dirname && filename && fileextension && nextfilename);
    VuxoString* candidate = vuxo_string_alloc_printf("%s/%s%s", dirname, filename, fileextension);
    uint16_t num = 0;
    // The counter stops at its last value instead of wrapping round for ever.
    while(storage_common_stat(storage, vuxo_string_get_cstr(candidate), nullptr) == FSE_OK && num < UINT16_MAX) {
        num++;
        vuxo_string_printf(candidate, "%s/%s%d%s", dirname, filename, num, fileextension);
    }
    // With num still 0 the plain name was free, and it is returned without a number.
    if(num > 0 && strlen(filename) < max_len) {
        vuxo_string_printf(nextfilename, "%s%d", filename, num);
    } else {
        vuxo_string_printf(nextfilename, "%s", filename);
    }
    vuxo_string_free(candidate);
}

} // extern "C"
