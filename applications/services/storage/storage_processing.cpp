// The storage service's command handlers: aliases, volume checks, open-file lists and locks.
#include "storage_i.h"

#include <vuxo/core/check.h>
#include <vuxo/core/log.h>
#include <vuxo/core/thread.h>

#include <fat/fat.h>

#include <stdlib.h>
#include <string.h>

namespace {

// Carries out storage requests one at a time: storage_process_message picks a handler by command
// number, and the handler leaves its answer in the return data, the handle's error_id or the
// caller's own buffers. A path request is aliased and checked against its volume before the back
// end's operation table gets the rewritten path; opens and removals also compare a lock key. A
// handle request finds its volume by searching the open-file lists, which open_common fills and
// close_any empties. The handlers share path_aliased, path_storage, the id counter and the lists
// without taking a lock, so two messages must not be processed at once.
constexpr const char* kAppsData = "/ext/apps_data";

// ---- Paths ----

const char* appid_of(VuxoThreadId thread_id) {
    // A thread without an application id works in the "system" folders.
    const char* appid = vuxo_thread_get_appid(thread_id);
    return appid ? appid : "system";
}

StorageData* volume_of(Storage* app, StorageType type) {
    // ST_MAX, the answer for a path that names no volume, becomes NULL here instead of an index
    // past the array.
    return type < ST_MAX ? &app->storage[type] : nullptr;
}

// The volume a path names, the same test as the service's volume check.
FS_Error check_volume(Storage* app, const char* aliased, StorageType* type) {
    *type = storage_get_type_by_path(aliased);
    // The type is written even on failure and may then be ST_MAX, so callers index the volume
    // array only after FSE_OK.
    if(*type == ST_MAX) return FSE_INVALID_NAME;
    if(app->storage[*type].status != StorageStatusOK) return FSE_NOT_READY;
    return FSE_OK;
}

// The back end's path of an aliased path: the volume's drive, then the rest of the path.
void backend_path(StorageData* volume, const char* aliased, VuxoString* out) {
    vuxo_string_set_str(out, volume->fs_api->storage.prefix(volume));
    // The volume name takes four characters, as in "/ext", so "/ext/a/b" adds "/a/b" to the drive
    // prefix. The path must have passed the volume test, which ensures those four characters are
    // there.
    vuxo_string_cat_str(out, aliased + 4);
}

// The key of a path inside its volume under which locks compare: normalised by the FAT layer's
// own naming rules and case-folded, so every spelling of one file gives one key.
bool path_key(const char* aliased, VuxoString* key) {
    const char* inside = aliased + 4;
    // Leaves room for the canonical form to be longer than the input: "/ext/abc" has the inner
    // part "/abc", 4 characters, and gets 16 bytes.
    const size_t size = strlen(inside) * 2 + 8;
    char* buffer = static_cast<char*>(malloc(size));
    const bool ok = fat_path_canonical(inside, buffer, size) == FatResultOk;
    // On failure the key keeps its old content, so callers must look at the result before using
    // it.
    if(ok) vuxo_string_set_str(key, buffer);
    free(buffer);
    return ok;
}

FS_Error mkdir_aliased(Storage* app, const char* aliased);

// Rewrites `path` into `out` with the aliases of the thread; with create_folders a "/data" path
// gets its application folder.
void process_alias(Storage* app, const char* path, VuxoThreadId thread_id, bool create_folders, VuxoString* out) {
    const char* appid = appid_of(thread_id);
    if(strncmp(path, STORAGE_APP_DATA_PATH_PREFIX, 5) == 0) {
        // For a thread with the id "clock", "/data/a.txt" becomes "/ext/apps_data/clock/a.txt".
        vuxo_string_printf(out, "%s/%s%s", kAppsData, appid, path + 5);
        if(create_folders) {
            // The folder check uses strings of its own because out is often the service's
            // path_aliased and already holds the result.
            VuxoString* folder = vuxo_string_alloc_printf("%s/%s", kAppsData, appid);
            StorageType type;
            bool present = false;
            if(check_volume(app, kAppsData, &type) == FSE_OK) {
                StorageData* volume = &app->storage[type];
                VuxoString* backend = vuxo_string_alloc();
                backend_path(volume, vuxo_string_get_cstr(folder), backend);
                // Only the presence matters, so no FileInfo is asked for.
                present = volume->fs_api->common.stat(volume, vuxo_string_get_cstr(backend), nullptr) == FSE_OK;
                vuxo_string_free(backend);
            }
            if(!present) {
                // The parent goes first because the application folder lies inside it. Both
                // results are dropped: the alias is complete either way, and an unready or
                // read-only volume is refused inside mkdir_aliased.
                mkdir_aliased(app, kAppsData);
                mkdir_aliased(app, vuxo_string_get_cstr(folder));
            }
            vuxo_string_free(folder);
        }
    } else if(strncmp(path, STORAGE_APP_ASSETS_PATH_PREFIX, 7) == 0) {
        vuxo_string_printf(out, "/ext/apps_assets/%s%s", appid, path + 7);
    } else {
        // Any other path is taken over unchanged, whether or not it names a volume.
        vuxo_string_set_str(out, path);
    }
}

// ---- Open-file lists ----

// The entry of the list that a request for `key` with `access` conflicts with: any entry of the
// same file unless both are readers. `own` tells whether such an entry belongs to `thread_id`.
StorageFile* find_conflict(StorageData* volume, const VuxoString* key, FS_AccessMode access, VuxoThreadId thread_id,
                           bool* own) {
    StorageFile* found = nullptr;
    *own = false;
    // The walk does not stop at the first conflict, because a later entry of the same file may be
    // the one that belongs to the calling thread.
    for(StorageFile* entry = volume->files.head; entry; entry = entry->next) {
        if(!vuxo_string_equal(entry->key, key)) continue;
        // Two readers may share a file. Directory opens and removals pass access 0, which does not
        // count as a reader, so they conflict with any entry of the same key.
        if(access == FSAM_READ && entry->access_mode == FSAM_READ) continue;
        if(!found) found = entry;
        // A null thread id leaves own false, for callers that don't care who holds the file.
        if(thread_id && entry->owner == thread_id) *own = true;
    }
    return found;
}

StorageFile* add_entry(Storage* app, StorageData* volume, File* file, const char* aliased, VuxoString* key,
                       FS_AccessMode access, VuxoThreadId owner) {
    // Takes over the key, which remove_entry frees later; the aliased path goes into a new string,
    // since the caller's one is scratch space. The caller must not free the key after this call.
    StorageFile* entry = static_cast<StorageFile*>(malloc(sizeof(StorageFile)));
    // Ids are never reused while the service runs (0 marks a handle that never had one).
    if(++app->last_file_id == 0) app->last_file_id = 1;
    entry->id = app->last_file_id;
    entry->file = file;
    // Stays null until the back end's open has an object to store.
    entry->file_data = nullptr;
    entry->path = vuxo_string_alloc_set_str(aliased);
    entry->key = key;
    entry->access_mode = access;
    entry->owner = owner;
    entry->next = volume->files.head;
    volume->files.head = entry;
    // The handle and the entry now carry the same id, which is how later commands find their way
    // back to this entry.
    file->file_id = entry->id;
    return entry;
}

void remove_entry(StorageData* volume, StorageFile* entry) {
    // Walks the links rather than the entries, so the head needs no special case. The entry must
    // be in this volume's list, since the loop has no other end.
    StorageFile** link = &volume->files.head;
    while(*link != entry) link = &(*link)->next;
    *link = entry->next;
    vuxo_string_free(entry->path);
    vuxo_string_free(entry->key);
    free(entry);
}

// The volume whose list holds the handle (the later volume wins), or NULL.
StorageData* volume_of_handle(Storage* app, File* file, StorageFile** found) {
    StorageData* result = nullptr;
    *found = nullptr;
    for(StorageData& volume : app->storage) {
        for(StorageFile* entry = volume.files.head; entry; entry = entry->next) {
            // Both the id and the address must match, so a new handle that happens to sit at an
            // old handle's address is not taken for the old one.
            if(entry->id == file->file_id && entry->file == file) {
                result = &volume;
                *found = entry;
            }
        }
    }
    return result;
}

// Looks up the volume for a handle command. An unknown or already closed handle gets its error
// here, and the callers then answer 0 or false without reaching the back end.
StorageData* handle_volume(Storage* app, File* file) {
    StorageFile* entry;
    StorageData* volume = volume_of_handle(app, file, &entry);
    if(!volume) file->error_id = FSE_INVALID_PARAMETER;
    return volume;
}

// There is one time stamp per volume, not per file, and common_timestamp hands it out.
void touch(StorageData* volume) {
    volume->timestamp = storage_now();
}

// Only reading an existing file leaves a volume unchanged.
bool changes_volume(FS_AccessMode access, FS_OpenMode open_mode) {
    // Either half is enough: a read-only access with a creating mode still changes the volume, and
    // so does a writing access to an existing file.
    return (access & FSAM_WRITE) || (open_mode & ~FSOM_OPEN_EXISTING) != 0;
}

// ---- Handlers ----

using Handler = void (*)(Storage* app, SAData* data, SAReturn* ret);

// Opens files and directories alike: alias, volume check, lock key, conflict, write permission,
// list entry, back end. Each refusal before the entry is made leaves its reason in file->error_id
// and the lists untouched.
bool open_common(Storage* app, File* file, const char* path, FS_AccessMode access, FS_OpenMode open_mode,
                 VuxoThreadId thread_id, bool directory, bool* held_by_caller) {
    *held_by_caller = false;
    // A handle whose open entry lives would lose it: open handles are closed before reuse.
    StorageFile* existing;
    vuxo_check(volume_of_handle(app, file, &existing) == nullptr);
    // May create the application folder of a "/data" path even when the open itself is refused
    // further down.
    process_alias(app, path, thread_id, true, app->path_aliased);
    const char* aliased = vuxo_string_get_cstr(app->path_aliased);
    StorageType type;
    FS_Error error = check_volume(app, aliased, &type);
    if(error != FSE_OK) {
        file->error_id = error;
        return false;
    }
    StorageData* volume = &app->storage[type];
    // This function owns the key until add_entry takes it, so each early return in between has to
    // free it.
    VuxoString* key = vuxo_string_alloc();
    if(!path_key(aliased, key)) {
        vuxo_string_free(key);
        file->error_id = FSE_INVALID_NAME;
        return false;
    }
    // Tested before the read-only rule, so a file that is both locked and on a read-only volume
    // reports FSE_ALREADY_OPEN.
    if(find_conflict(volume, key, access, thread_id, held_by_caller)) {
        vuxo_string_free(key);
        file->error_id = FSE_ALREADY_OPEN;
        return false;
    }
    if(!directory && changes_volume(access, open_mode)) {
        // The read-only volume refuses every mode that creates, cuts or writes.
        if(volume->read_only) {
            vuxo_string_free(key);
            file->error_id = FSE_DENIED;
            return false;
        }
        // Stamped before the back end runs, so an open that then fails still moves the time stamp.
        touch(volume);
    }
    // The entry has to exist before the back end opens, because the back end's open object is kept
    // in its file_data.
    add_entry(app, volume, file, aliased, key, access, thread_id);
    backend_path(volume, aliased, app->path_storage);
    const char* backend = vuxo_string_get_cstr(app->path_storage);
    if(directory) return volume->fs_api->dir.open(volume, file, backend);
    return volume->fs_api->file.open(volume, file, backend, access, open_mode);
}

void file_open(Storage* app, SAData* data, SAReturn* ret) {
    SADataFOpen* a = &data->fopen;
    ret->bool_value =
        open_common(app, a->file, a->path, a->access_mode, a->open_mode, a->thread_id, false, &a->held_by_caller);
}

void dir_open(Storage* app, SAData* data, SAReturn* ret) {
    SADataDOpen* a = &data->dopen;
    // Access 0 makes a directory open exclusive: a second open of the same directory conflicts
    // even from the same thread.
    ret->bool_value = open_common(app, a->file, a->path, 0, FSOM_OPEN_EXISTING, a->thread_id, true, &a->held_by_caller);
}

// Serves both close commands; the handle's type decides which back-end close runs, not the command
// number.
void close_any(Storage* app, SAData* data, SAReturn* ret) {
    File* file = data->file.file;
    StorageFile* entry;
    StorageData* volume = volume_of_handle(app, file, &entry);
    ret->bool_value = false;
    if(!volume) {
        file->error_id = FSE_INVALID_PARAMETER;
        return;
    }
    StorageEvent event;
    if(file->type == FileTypeOpenDir) {
        // The back end closes while the entry is still in the list, since the entry holds its open
        // object.
        ret->bool_value = volume->fs_api->dir.close(volume, file);
        event.type = StorageEventTypeDirClose;
    } else if(file->type == FileTypeOpenFile) {
        ret->bool_value = volume->fs_api->file.close(volume, file);
        event.type = StorageEventTypeFileClose;
    } else {
        // A handle with an entry but neither open type is refused, and its entry stays in the
        // list.
        file->error_id = FSE_INVALID_PARAMETER;
        return;
    }
    // The entry goes even if the back end reported a failed close, so the lock on the path ends
    // here. Subscribers are told afterwards and find the path already released.
    remove_entry(volume, entry);
    vuxo_pubsub_publish(app->pubsub, &event);
    file->type = FileTypeClosed;
}

// The bytes go straight into the caller's buffer, which has to stay valid until the message has
// been answered.
void file_read(Storage* app, SAData* data, SAReturn* ret) {
    SADataFRead* a = &data->fread;
    StorageData* volume = handle_volume(app, a->file);
    ret->uint16_value = volume ? volume->fs_api->file.read(volume, a->file, a->buff, a->bytes_to_read) : 0;
}

// Handle commands that change the volume: refused on the read-only one.
StorageData* writable_handle_volume(Storage* app, File* file) {
    StorageData* volume = handle_volume(app, file);
    if(!volume) return nullptr;
    // Checked on each command and not only at open, because backup_read_only can switch the flag
    // while files are open for writing.
    if(volume->read_only) {
        file->error_id = FSE_DENIED;
        return nullptr;
    }
    // Stamped before the operation, so a write, truncate or sync that the back end fails still
    // counts as a change.
    touch(volume);
    return volume;
}

void file_write(Storage* app, SAData* data, SAReturn* ret) {
    SADataFWrite* a = &data->fwrite;
    StorageData* volume = writable_handle_volume(app, a->file);
    ret->uint16_value = volume ? volume->fs_api->file.write(volume, a->file, a->buff, a->bytes_to_write) : 0;
}

void file_seek(Storage* app, SAData* data, SAReturn* ret) {
    SADataFSeek* a = &data->fseek;
    StorageData* volume = handle_volume(app, a->file);
    ret->bool_value = volume ? volume->fs_api->file.seek(volume, a->file, a->offset, a->from_start) : false;
}

void file_tell(Storage* app, SAData* data, SAReturn* ret) {
    StorageData* volume = handle_volume(app, data->file.file);
    ret->uint64_value = volume ? volume->fs_api->file.tell(volume, data->file.file) : 0;
}

void file_truncate(Storage* app, SAData* data, SAReturn* ret) {
    StorageData* volume = writable_handle_volume(app, data->file.file);
    ret->bool_value = volume ? volume->fs_api->file.truncate(volume, data->file.file) : false;
}

void file_size(Storage* app, SAData* data, SAReturn* ret) {
    StorageData* volume = handle_volume(app, data->file.file);
    ret->uint64_value = volume ? volume->fs_api->file.size(volume, data->file.file) : 0;
}

// Separate from the handler so that common_shutdown can sync a handle without building a message.
bool sync_handle(Storage* app, File* file) {
    StorageData* volume = writable_handle_volume(app, file);
    return volume ? volume->fs_api->file.sync(volume, file) : false;
}

void file_sync(Storage* app, SAData* data, SAReturn* ret) {
    ret->bool_value = sync_handle(app, data->file.file);
}

void file_eof(Storage* app, SAData* data, SAReturn* ret) {
    StorageData* volume = handle_volume(app, data->file.file);
    ret->bool_value = volume ? volume->fs_api->file.eof(volume, data->file.file) : false;
}

void dir_read(Storage* app, SAData* data, SAReturn* ret) {
    SADataDRead* a = &data->dread;
    StorageData* volume = handle_volume(app, a->file);
    ret->bool_value = volume ? volume->fs_api->dir.read(volume, a->file, a->fileinfo, a->name, a->name_length) : false;
}

void dir_rewind(Storage* app, SAData* data, SAReturn* ret) {
    StorageData* volume = handle_volume(app, data->file.file);
    ret->bool_value = volume ? volume->fs_api->dir.rewind(volume, data->file.file) : false;
}

// Aliases the path (without folders) into path_aliased and runs the volume check.
FS_Error path_volume(Storage* app, const char* path, VuxoThreadId thread_id, bool create_folders,
                     StorageData** volume) {
    // Leaves two results behind in shared strings: the aliased path in path_aliased and, only on
    // success, the back end's path in path_storage. Both last until the next path request
    // overwrites them.
    process_alias(app, path, thread_id, create_folders, app->path_aliased);
    StorageType type;
    FS_Error error = check_volume(app, vuxo_string_get_cstr(app->path_aliased), &type);
    *volume = error == FSE_OK ? &app->storage[type] : nullptr;
    if(*volume) backend_path(*volume, vuxo_string_get_cstr(app->path_aliased), app->path_storage);
    return error;
}

// The path only selects the volume; whether the file itself exists is not tested.
void common_timestamp(Storage* app, SAData* data, SAReturn* ret) {
    SADataCTimestamp* a = &data->ctimestamp;
    StorageData* volume;
    ret->error_value = path_volume(app, a->path, a->thread_id, false, &volume);
    if(volume && a->timestamp) *a->timestamp = volume->timestamp;
}

void common_stat(Storage* app, SAData* data, SAReturn* ret) {
    SADataCStat* a = &data->cstat;
    StorageData* volume;
    ret->error_value = path_volume(app, a->path, a->thread_id, false, &volume);
    // A null volume means that the error is already in the answer, so the back end's result
    // replaces it only on success.
    if(volume) {
        ret->error_value = volume->fs_api->common.stat(volume, vuxo_string_get_cstr(app->path_storage), a->fileinfo);
    }
}

void common_remove(Storage* app, SAData* data, SAReturn* ret) {
    SADataPath* a = &data->path;
    StorageData* volume;
    ret->error_value = path_volume(app, a->path, a->thread_id, false, &volume);
    if(!volume) return;
    VuxoString* key = vuxo_string_alloc();
    // Needed only to satisfy find_conflict: a removal is refused for any open entry, whoever owns
    // it, hence the null thread id.
    bool own;
    if(!path_key(vuxo_string_get_cstr(app->path_aliased), key)) {
        ret->error_value = FSE_INVALID_NAME;
    } else if(find_conflict(volume, key, 0, nullptr, &own)) {
        ret->error_value = FSE_ALREADY_OPEN;
    } else if(volume->read_only) {
        ret->error_value = FSE_DENIED;
    } else {
        touch(volume);
        // Reached only when no open handle has the same key, so a file or directory in use is not
        // removed under its owner.
        ret->error_value = volume->fs_api->common.remove(volume, vuxo_string_get_cstr(app->path_storage));
    }
    vuxo_string_free(key);
}

// mkdir of an aliased path with scratch strings of its own (the alias step calls it while the
// service's scratch strings are in use).
FS_Error mkdir_aliased(Storage* app, const char* aliased) {
    StorageType type;
    FS_Error error = check_volume(app, aliased, &type);
    // The volume is checked again here because process_alias calls this even when its own check of
    // the volume failed.
    if(error != FSE_OK) return error;
    StorageData* volume = &app->storage[type];
    if(volume->read_only) return FSE_DENIED;
    touch(volume);
    VuxoString* backend = vuxo_string_alloc();
    backend_path(volume, aliased, backend);
    error = volume->fs_api->common.mkdir(volume, vuxo_string_get_cstr(backend));
    vuxo_string_free(backend);
    return error;
}

void common_mkdir(Storage* app, SAData* data, SAReturn* ret) {
    SADataPath* a = &data->path;
    // With folders requested, creating "/data/logs" for a new application first makes the
    // application folder and then "logs" inside it.
    process_alias(app, a->path, a->thread_id, true, app->path_aliased);
    ret->error_value = mkdir_aliased(app, vuxo_string_get_cstr(app->path_aliased));
}

// Aliases the path and leaves the rest to the function that the back end's start-up also uses.
void common_fs_info(Storage* app, SAData* data, SAReturn* ret) {
    SADataCFSInfo* a = &data->cfsinfo;
    process_alias(app, a->fs_path, a->thread_id, false, app->path_aliased);
    ret->error_value = storage_process_common_fs_info(app, vuxo_string_get_cstr(app->path_aliased), a->total_space,
                                                      a->free_space, a->is_read_only);
}

void sd_format(Storage* app, SAData* data, SAReturn* ret) {
    SADataPath* a = &data->path;
    process_alias(app, a->path, a->thread_id, false, app->path_aliased);
    // A volume that failed to mount can still be formatted: only the path is checked.
    StorageData* volume = volume_of(app, storage_get_type_by_path(vuxo_string_get_cstr(app->path_aliased)));
    if(!volume) {
        ret->error_value = FSE_INVALID_NAME;
    } else if(volume->read_only) {
        ret->error_value = FSE_DENIED;
    } else {
        ret->error_value = volume->fs_api->storage.format(volume);
        // Stamped whatever the result, since a format that failed part way may already have
        // changed the volume.
        touch(volume);
    }
}

void sd_make_partitions(Storage* app, SAData* data, SAReturn* ret) {
    SADataPath* a = &data->path;
    // Repartitioning hits both volumes at once, so it accepts only the root and not the path of a
    // single volume. For the same reason one read-only volume is enough to refuse it.
    if(strcmp(a->path, "/") != 0) {
        ret->error_value = FSE_INVALID_NAME;
    } else if(app->storage[ST_BKP].read_only || app->storage[ST_EXT].read_only) {
        ret->error_value = FSE_DENIED;
    } else {
        ret->error_value = storage_ext_mk_partititons(app->storage);
        touch(&app->storage[ST_BKP]);
        touch(&app->storage[ST_EXT]);
    }
}

// Mount, unmount: only on a mounted, writable volume.
void sd_mount_common(Storage* app, SAData* data, SAReturn* ret, bool mount) {
    SADataPath* a = &data->path;
    StorageData* volume;
    ret->error_value = path_volume(app, a->path, a->thread_id, false, &volume);
    if(!volume) return;
    if(volume->read_only) {
        ret->error_value = FSE_DENIED;
        return;
    }
    // Shared by both commands, which differ only in this call. The time stamp moves even if the
    // call fails.
    ret->error_value = mount ? volume->fs_api->storage.mount(volume) : volume->fs_api->storage.unmount(volume);
    touch(volume);
}

void sd_unmount(Storage* app, SAData* data, SAReturn* ret) {
    sd_mount_common(app, data, ret, false);
}

void sd_mount(Storage* app, SAData* data, SAReturn* ret) {
    sd_mount_common(app, data, ret, true);
}

void sd_info(Storage* app, SAData* data, SAReturn* ret) {
    SAInfo* a = &data->sdinfo;
    StorageData* volume;
    ret->error_value = path_volume(app, a->path, a->thread_id, false, &volume);
    if(!volume) return;
    ret->error_value = volume->fs_api->storage.info(volume, a->info);
    touch(volume);
}

void sd_status(Storage* app, SAData* data, SAReturn* ret) {
    SADataPath* a = &data->path;
    StorageData* volume;
    // The volume check is the whole answer: FSE_OK, FSE_NOT_READY, or FSE_INVALID_NAME for a path
    // outside the volumes.
    ret->error_value = path_volume(app, a->path, a->thread_id, false, &volume);
}

void common_resolve_path(Storage* app, SAData* data, SAReturn* ret) {
    (void)ret;
    SADataCResolvePath* a = &data->cresolvepath;
    // Input and output are the same string, so the text is copied first; otherwise process_alias
    // would read the path while overwriting it.
    VuxoString* original = vuxo_string_alloc_set(a->path);
    process_alias(app, vuxo_string_get_cstr(original), a->thread_id, true, a->path);
    vuxo_string_free(original);
}

// The key of an aliased path for equivalence: "" for the root so that a '/' can follow.
bool equivalence_key(Storage* app, const char* path, VuxoThreadId thread_id, VuxoString* key, StorageType* type) {
    VuxoString* trimmed = vuxo_string_alloc_set_str(path);
    // Trailing slashes go before aliasing, so "/ext/a//" and "/ext/a" are treated alike. A lone
    // "/" shrinks to an empty string, which names no volume and fails the check.
    while(vuxo_string_size(trimmed) > 0 && vuxo_string_get_char(trimmed, vuxo_string_size(trimmed) - 1) == '/') {
        vuxo_string_left(trimmed, vuxo_string_size(trimmed) - 1);
    }
    VuxoString* aliased = vuxo_string_alloc();
    process_alias(app, vuxo_string_get_cstr(trimmed), thread_id, false, aliased);
    bool ok = check_volume(app, vuxo_string_get_cstr(aliased), type) == FSE_OK &&
        path_key(vuxo_string_get_cstr(aliased), key);
    // The volume's root has the key "/". Emptied, it becomes "/" again once the caller adds its
    // slash, instead of "//".
    if(ok && vuxo_string_equal_str(key, "/")) vuxo_string_left(key, 0);
    vuxo_string_free(aliased);
    vuxo_string_free(trimmed);
    return ok;
}

// Compares two paths by their lock keys, so aliases and differences in case don't matter. Invalid
// paths, an unready volume or two different volumes give false.
void common_equivalent_path(Storage* app, SAData* data, SAReturn* ret) {
    SADataCEquivPath* a = &data->cequivpath;
    VuxoString* key1 = vuxo_string_alloc();
    VuxoString* key2 = vuxo_string_alloc();
    StorageType type1;
    StorageType type2;
    ret->bool_value = false;
    if(equivalence_key(app, a->path1, a->thread_id, key1, &type1) &&
       equivalence_key(app, a->path2, a->thread_id, key2, &type2) && type1 == type2) {
        if(a->check_subdir) {
            // With check_subdir the answer is true when path2 is path1 or lies below it. Keys "/a"
            // and "/a/b" become "/a/" and "/a/b/", and the second is cut to 3 characters, "/a/": a
            // match. Key "/ab" becomes "/ab/" and is cut to "/ab", which differs from "/a/";
            // without the slashes it would have matched.
            vuxo_string_push_back(key1, '/');
            vuxo_string_push_back(key2, '/');
            vuxo_string_left(key2, vuxo_string_size(key1));
        }
        StorageData* volume = &app->storage[type1];
        ret->bool_value =
            volume->fs_api->common.equivalent_path(vuxo_string_get_cstr(key1), vuxo_string_get_cstr(key2));
    }
    vuxo_string_free(key1);
    vuxo_string_free(key2);
}

void backup_read_only(Storage* app, SAData* data, SAReturn* ret) {
    // Affects the backup volume alone. Open handles stay open, but their later writes, truncates
    // and syncs are refused while the flag is set.
    storage_set_read_only(&app->storage[ST_BKP], data->readonly.readonly);
    ret->bool_value = true;
}

void common_shutdown(Storage* app, SAData* data, SAReturn* ret) {
    (void)data;
    (void)ret;
    for(StorageData& volume : app->storage) {
        // sync_handle would refuse each handle on a read-only volume with FSE_DENIED, so the
        // volume is passed over.
        if(volume.read_only) continue;
        for(StorageFile* entry = volume.files.head; entry; entry = entry->next) {
            // Only handles that could have written need a sync. They are synced, not closed, so
            // the entries stay in the lists.
            if(entry->access_mode & FSAM_WRITE) sync_handle(app, entry->file);
        }
    }
    // Cleared last, after the syncs, so the gate still shows the service as serving while data is
    // being written out.
    vuxo_event_flag_clear(app->gate, STORAGE_GATE_SERVING);
    VUXO_LOG_I(STORAGE_TAG_PROCESSING, "Storage shutdown done");
}

// Indexed by StorageCommand, so the order here must follow the enum's values exactly. A new
// command needs its handler at the same position; a missing one at the end would leave a null
// pointer that still passes the range check. close_any appears twice, for files and for
// directories.
constexpr Handler kHandlers[StorageCommandCount] = {
    file_open,
    close_any,
    file_read,
    file_write,
    file_seek,
    file_tell,
    file_truncate,
    file_size,
    file_sync,
    file_eof,
    dir_open,
    close_any,
    dir_read,
    dir_rewind,
    common_timestamp,
    common_stat,
    common_remove,
    common_mkdir,
    common_fs_info,
    sd_format,
    sd_make_partitions,
    sd_unmount,
    sd_info,
    sd_status,
    common_resolve_path,
    sd_mount,
    common_equivalent_path,
    backup_read_only,
    common_shutdown,
};

} // namespace

extern "C" {

StorageType storage_get_type_by_path(const char* path) {
    const size_t length = strlen(path);
    // The name must end after four characters: "/ext" and "/ext/a" pass, while "/extra" is refused
    // because its fifth character is not a slash.
    if(length >= 5 && path[4] != '/') return ST_MAX;
    // Shorter strings are turned away before memcmp reads four bytes.
    if(length < 4) return ST_MAX;
    if(memcmp(path, STORAGE_EXT_PATH_PREFIX, 4) == 0) return ST_EXT;
    if(memcmp(path, STORAGE_INT_PATH_PREFIX, 4) == 0) return ST_BKP;
    return ST_MAX;
}

// Expects a path that is already aliased, since no alias step runs here.
FS_Error storage_process_common_fs_info(Storage* app, const char* fs_path, uint64_t* total_space, uint64_t* free_space,
                                        bool* is_read_only) {
    StorageType type;
    FS_Error error = check_volume(app, fs_path, &type);
    if(error != FSE_OK) return error;
    StorageData* volume = &app->storage[type];
    // Optional output, filled in before the back end is asked, so it is set even if fs_info then
    // fails. A failed volume check leaves it untouched.
    if(is_read_only) *is_read_only = volume->read_only;
    // Unlike the other path operations, this one gets the path with its volume name, not the form
    // made by backend_path.
    return volume->fs_api->common.fs_info(volume, fs_path, total_space, free_space);
}

void storage_process_message(Storage* app, StorageMessage* message) {
    // Guards the table index. StorageCommandQuit is 0xFF and lies outside the table, so it must be
    // dealt with before a message gets here.
    vuxo_check(message->command < StorageCommandCount);
    kHandlers[message->command](app, message->data, message->return_data);
}

} // extern "C"
