// The storage service thread and its record.
#include "storage_i.h"

#include <vuxo/core/check.h>
#include <vuxo/core/event_flag.h>
#include <vuxo/core/log.h>
#include <vuxo/core/record.h>
#include <vuxo_hal/vuxo_hal_rtc.h>

#include <stdlib.h>
#include <string.h>

namespace {

// With eight messages waiting, storage_app_quit blocks until the loop has taken one.
constexpr uint32_t kQueueDepth = 8;
constexpr size_t kScratchReserve = 256;

// Indexed by the volume's status value, so the order has to follow the StorageStatus constants.
const char* const kStatusTexts[] = {"ok", "not ready", "not mounted", "no filesystem", "not accessible", "internal"};

} // namespace

extern "C" {

uint32_t storage_now(void) {
    return static_cast<uint32_t>(vuxo_hal_rtc_get_timestamp());
}

// malloc leaves the memory unset, so a field added to Storage needs its first value here.
Storage* storage_app_alloc(void) {
    Storage* app = static_cast<Storage*>(malloc(sizeof(Storage)));
    static_assert(sizeof(StorageMessage) == 4 * sizeof(void*), "one message is four words");
    app->message_queue = vuxo_message_queue_alloc(kQueueDepth, sizeof(StorageMessage));
    app->gate = vuxo_event_flag_alloc();
    // The gate starts open. Otherwise storage_app_serve would stop at its first wait, with
    // requests piling up in the queue.
    vuxo_event_flag_set(app->gate, STORAGE_GATE_SERVING);
    app->pubsub = vuxo_pubsub_alloc();
    app->path_aliased = vuxo_string_alloc();
    app->path_storage = vuxo_string_alloc();
    vuxo_string_reserve(app->path_aliased, kScratchReserve);
    vuxo_string_reserve(app->path_storage, kScratchReserve);
    app->last_file_id = 0;
    app->messages_served = 0;
    // No back end is attached yet. The null data pointer also lets storage_app_free run on an
    // instance whose volumes were never started.
    for(StorageData& volume : app->storage) {
        volume.fs_api = nullptr;
        volume.data = nullptr;
        volume.status = StorageStatusNotReady;
        volume.files.head = nullptr;
        volume.timestamp = storage_now();
        volume.read_only = false;
    }
    return app;
}

void storage_app_start_volumes(Storage* app) {
    storage_ext_start(app);
}

void storage_app_serve(Storage* app) {
    for(;;) {
        // NoClear leaves the flag set, so the loop passes freely until the flag is cleared
        // elsewhere. From then on messages stay in the queue until it is set again.
        vuxo_event_flag_wait(app->gate, STORAGE_GATE_SERVING, VuxoFlagWaitAny | VuxoFlagNoClear, VuxoWaitForever);
        StorageMessage message;
        vuxo_check(vuxo_message_queue_get(app->message_queue, &message, VuxoWaitForever) == VuxoStatusOk);
        // Leaves without counting the message. Requests queued behind it are not served.
        if(message.command == StorageCommandQuit) {
            api_lock_unlock(message.lock);
            return;
        }
        storage_process_message(app, &message);
        app->messages_served++;
        // Both scratch strings are shared by all requests, so they are emptied before the next one
        // can use them.
        vuxo_string_left(app->path_aliased, 0);
        vuxo_string_left(app->path_storage, 0);
        // Comes last: once released, the caller may free the lock and whatever the message points
        // to.
        api_lock_unlock(message.lock);
    }
}

// Returns once the loop has taken the message, after serving everything queued before it. Calling
// it from the service thread would wait on itself.
void storage_app_quit(Storage* app) {
    StorageMessage message = {api_lock_alloc_locked(), StorageCommandQuit, nullptr, nullptr};
    vuxo_check(vuxo_message_queue_put(app->message_queue, &message, VuxoWaitForever) == VuxoStatusOk);
    // A loop that was shut down waits at the gate: let it take the message.
    vuxo_event_flag_set(app->gate, STORAGE_GATE_SERVING);
    api_lock_wait_unlock_and_free(message.lock);
}

// Call only after the loop has ended, since the queue and the gate it waits on go away here.
void storage_app_free(Storage* app) {
    for(StorageData& volume : app->storage) {
        while(StorageFile* entry = volume.files.head) {
            // What the back end still holds for a handle that was never closed; the handle
            // itself may be gone.
            if(entry->file_data) storage_ext_release(entry->file_data);
            // The list moves on first, because next lies in the entry freed below.
            volume.files.head = entry->next;
            vuxo_string_free(entry->path);
            vuxo_string_free(entry->key);
            free(entry);
        }
        // After the entries: their open objects were made on the FAT volume that is freed here.
        storage_ext_deinit(&volume);
    }
    vuxo_message_queue_free(app->message_queue);
    vuxo_event_flag_free(app->gate);
    vuxo_pubsub_free(app->pubsub);
    vuxo_string_free(app->path_aliased);
    vuxo_string_free(app->path_storage);
    free(app);
}

int32_t storage_srv(void* p) {
    (void)p;
    Storage* app = storage_app_alloc();
    storage_app_start_volumes(app);
    storage_posix_api_init(app);
    // Comes after the volumes and the POSIX layer, because a client waiting for the record may
    // send a request right away.
    vuxo_record_create(RECORD_STORAGE, app);
    storage_app_serve(app);
    return 0;
}

VuxoPubSub* storage_get_pubsub(Storage* storage) {
    vuxo_check(storage);
    vuxo_check(storage->pubsub);
    return storage->pubsub;
}

const char* storage_data_status_text(StorageData* storage) {
    vuxo_check(storage);
    // Copied once, so the value checked against the table is the value used as index.
    const uint32_t status = storage->status;
    return status < VUXO_COUNT_OF(kStatusTexts) ? kStatusTexts[status] : "unknown";
}

// Matches the id as well as the address: a handle allocated where a freed one lay has the same
// address but must not pick up the old entry.
static StorageFile* storage_entry_of(const File* file, StorageData* storage) {
    for(StorageFile* entry = storage->files.head; entry; entry = entry->next) {
        if(entry->id == file->file_id && entry->file == file) return entry;
    }
    return nullptr;
}

void storage_set_storage_file_data(const File* file, void* file_data, StorageData* storage) {
    vuxo_check(file && storage);
    StorageFile* entry = storage_entry_of(file, storage);
    // The handle must already have an entry on this volume; a missing one stops the program rather
    // than losing the object.
    vuxo_check(entry);
    entry->file_data = file_data;
}

void* storage_get_storage_file_data(const File* file, StorageData* storage) {
    vuxo_check(file && storage);
    StorageFile* entry = storage_entry_of(file, storage);
    vuxo_check(entry);
    return entry->file_data;
}

void storage_set_read_only(StorageData* storage, bool read_only) {
    vuxo_check(storage);
    // Changes the flag alone. The back end's file calls do not look at it, so a write has to be
    // checked before it is passed to them.
    storage->read_only = read_only;
}

bool storage_is_read_only(StorageData* storage) {
    vuxo_check(storage);
    return storage->read_only;
}

const char* filesystem_api_error_get_desc(FS_Error error_id) {
    static const char* const texts[] = {"OK",
                                        "filesystem not ready",
                                        "file/dir already exist",
                                        "file/dir not exist",
                                        "invalid parameter",
                                        "access denied",
                                        "invalid name/path",
                                        "internal error",
                                        "function not implemented",
                                        "file is already open"};
    // The table ends at FSE_ALREADY_OPEN, 9; a code of 10 or more gives the fallback text.
    return error_id < VUXO_COUNT_OF(texts) ? texts[error_id] : "unknown error";
}

const char* storage_error_get_desc(FS_Error error_id) {
    return filesystem_api_error_get_desc(error_id);
}

bool file_info_is_dir(const FileInfo* file_info) {
    vuxo_check(file_info);
    return file_info->flags & FSF_DIRECTORY;
}

} // extern "C"
