// The update checker: the directory file downloaded from the update server, and the parser that
// picks this device's bundle in it.
#include "updater_i.h"

#include <cjson/cJSON.h>
#include <services/storage/storage.h>
#include <vuxo/core/check.h>
#include <vuxo/core/kernel.h>
#include <vuxo/core/log.h>
#include <vuxo/core/record.h>
#include <vuxo/core/thread.h>
#include <vuxo_hal/vuxo_hal_version.h>

#include <initializer_list>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {
constexpr uint32_t kStackSize = 2048;
constexpr size_t kDirectoryMax = 256 * 1024; // a directory larger than this is refused, not read
} // namespace

struct UpdateChecker {
    VuxoThread* thread;
    VuxoSemaphore* run_lock;
    VuxoString* url;
    VuxoString* channel_id;
    UpdateMetadata update_metadata;
    bool was_check_successful;
    VuxoSemaphore* loader_done;
    FetchLoaderDoneStatus loader_status;
    UpdateCheckerDoneCallback done_callback;
    void* done_callback_context;
};

namespace {

const char* string_of(const cJSON* object, const char* key) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, key);
    return cJSON_IsString(item) ? item->valuestring : nullptr;
}

void loader_done(FetchLoaderDoneStatus status, void* context) {
    auto* c = static_cast<UpdateChecker*>(context);
    c->loader_status = status;
    vuxo_semaphore_release(c->loader_done);
}

int32_t checker_thread(void* context) {
    auto* c = static_cast<UpdateChecker*>(context);
    c->was_check_successful = false;
    const char* url = vuxo_string_get_cstr(c->url);
    VUXO_LOG_D("UpdateChecker", "Downloading directory file from %s to %s...", url, UPDATER_DIRECTORY_PATH);
    FetchLoader* loader = fetch_loader_alloc();
    fetch_loader_set_done_callback(loader, loader_done, c);
    c->loader_status = FetchLoaderDoneStatusFailure;
    if(fetch_loader_run(loader, url, UPDATER_DIRECTORY_PATH)) {
        vuxo_check(vuxo_semaphore_acquire(c->loader_done, VuxoWaitForever) == VuxoStatusOk);
    }
    while(fetch_loader_is_running(loader)) vuxo_delay_ms(10);
    fetch_loader_free(loader);
    if(c->loader_status != FetchLoaderDoneStatusSuccess) {
        VUXO_LOG_E("UpdateChecker", "Failed to download directory file from %s to %s", url, UPDATER_DIRECTORY_PATH);
        return 0;
    }
    VUXO_LOG_D("UpdateChecker", "Parsing directory file %s...", UPDATER_DIRECTORY_PATH);
    if(!update_parser_metadata_parse(UPDATER_DIRECTORY_PATH, vuxo_string_get_cstr(c->channel_id),
                                     &c->update_metadata)) {
        VUXO_LOG_E("UpdateChecker", "Failed to parse directory file %s", UPDATER_DIRECTORY_PATH);
        return 0;
    }
    c->was_check_successful = true;
    return 0;
}

void checker_state_changed(VuxoThread* thread, VuxoThreadState state, void* context) {
    if(state != VuxoThreadStateStopped) return;
    auto* c = static_cast<UpdateChecker*>(context);
    vuxo_thread_free(thread);
    c->thread = nullptr;
    UpdaterCheckerInfo info{c->update_metadata.url, c->update_metadata.id, c->update_metadata.version,
                            c->update_metadata.sha256, c->update_metadata.changelog};
    if(c->done_callback) c->done_callback(c->was_check_successful, &info, c->done_callback_context);
    vuxo_semaphore_release(c->run_lock);
    VUXO_LOG_D("UpdateChecker", "Finished checking for update");
}

} // namespace

void update_metadata_init(UpdateMetadata* m) {
    m->url = vuxo_string_alloc();
    m->id = vuxo_string_alloc();
    m->version = vuxo_string_alloc();
    m->sha256 = vuxo_string_alloc();
    m->changelog = vuxo_string_alloc();
}

void update_metadata_clear(UpdateMetadata* m) {
    for(VuxoString* s : {m->url, m->id, m->version, m->sha256, m->changelog}) vuxo_string_free(s);
}

UpdateChecker* update_checker_alloc(void) {
    auto* c = new UpdateChecker{};
    c->run_lock = vuxo_semaphore_alloc(1, 1);
    c->loader_done = vuxo_semaphore_alloc(1, 0);
    c->url = vuxo_string_alloc();
    c->channel_id = vuxo_string_alloc();
    update_metadata_init(&c->update_metadata);
    return c;
}

void update_checker_free(UpdateChecker* c) {
    vuxo_check(c && !update_checker_is_running(c));
    update_metadata_clear(&c->update_metadata);
    vuxo_string_free(c->url);
    vuxo_string_free(c->channel_id);
    vuxo_semaphore_free(c->run_lock);
    vuxo_semaphore_free(c->loader_done);
    delete c;
}

void update_checker_set_done_callback(UpdateChecker* c, UpdateCheckerDoneCallback callback, void* context) {
    vuxo_check(c && !update_checker_is_running(c));
    c->done_callback = callback;
    c->done_callback_context = context;
}

bool update_checker_is_running(UpdateChecker* c) {
    return vuxo_semaphore_get_count(c->run_lock) == 0;
}

bool update_checker_run(UpdateChecker* c, const char* url, const char* channel_id) {
    vuxo_check(c && url && channel_id);
    VUXO_LOG_D("UpdateChecker", "Beginning checking for update...");
    if(vuxo_semaphore_acquire(c->run_lock, 0) != VuxoStatusOk) {
        VUXO_LOG_D("UpdateChecker", "Active update check is running, aborting");
        return false;
    }
    vuxo_string_set_str(c->url, url);
    vuxo_string_set_str(c->channel_id, channel_id);
    c->thread = vuxo_thread_alloc_ex("UpdateChecker", kStackSize, checker_thread, c);
    vuxo_thread_set_appid(c->thread, "updater");
    vuxo_thread_set_state_callback(c->thread, checker_state_changed);
    vuxo_thread_set_state_context(c->thread, c);
    vuxo_thread_start(c->thread);
    return true;
}

bool update_parser_metadata_parse_text(const char* json, size_t size, const char* channel_id, uint8_t target,
                                       UpdateMetadata* metadata) {
    cJSON* root = cJSON_ParseWithLength(json, size);
    const cJSON* channels = root ? cJSON_GetObjectItemCaseSensitive(root, "channels") : nullptr;
    const cJSON* channel = nullptr;
    if(cJSON_IsObject(root) && cJSON_IsArray(channels)) {
        const cJSON* each;
        cJSON_ArrayForEach(each, channels) {
            const char* id = string_of(each, "id");
            if(cJSON_IsObject(each) && id && strcmp(id, channel_id) == 0) {
                channel = each;
                break;
            }
        }
    }
    const cJSON* versions = channel ? cJSON_GetObjectItemCaseSensitive(channel, "versions") : nullptr;
    bool found = false;
    if(channel) VUXO_LOG_D("UpdateParser", "Found update channel: %s", channel_id);
    if(cJSON_IsArray(versions)) {
        char target_text[8];
        snprintf(target_text, sizeof(target_text), "f%u", static_cast<unsigned>(target));
        const cJSON* version;
        cJSON_ArrayForEach(version, versions) {
            const char* text = string_of(version, "version");
            const char* changelog = string_of(version, "changelog");
            const cJSON* files = cJSON_GetObjectItemCaseSensitive(version, "files");
            if(!cJSON_IsObject(version) || !text || !changelog || !cJSON_IsArray(files)) continue;
            const cJSON* file;
            cJSON_ArrayForEach(file, files) {
                const char* file_target = string_of(file, "target");
                const char* url = string_of(file, "url");
                const char* type = string_of(file, "type");
                const char* sha = string_of(file, "sha256");
                if(!cJSON_IsObject(file) || !file_target || strcmp(file_target, target_text) != 0 || !url || !type ||
                   strcmp(type, "update_tgz") != 0 || !sha) {
                    continue;
                }
                // A later version with a file for this target replaces an earlier one.
                vuxo_string_set_str(metadata->id, channel_id);
                vuxo_string_set_str(metadata->version, text);
                vuxo_string_set_str(metadata->url, url);
                vuxo_string_set_str(metadata->sha256, sha);
                vuxo_string_set_str(metadata->changelog, changelog);
                VUXO_LOG_D("UpdateParser", "Found update ID: %s", channel_id);
                VUXO_LOG_D("UpdateParser", "Found update version: %s", text);
                VUXO_LOG_D("UpdateParser", "Found update URL: %s", url);
                VUXO_LOG_D("UpdateParser", "Found update SHA256: %s", sha);
                found = true;
                break;
            }
        }
    }
    cJSON_Delete(root);
    return found;
}

bool update_parser_metadata_parse(const char* file_path, const char* channel_id, UpdateMetadata* metadata) {
    vuxo_check(file_path && channel_id && metadata);
    Storage* storage = static_cast<Storage*>(vuxo_record_open(RECORD_STORAGE));
    File* file = storage_file_alloc(storage);
    bool found = false;
    if(!storage_file_open(file, file_path, FSAM_READ, FSOM_OPEN_EXISTING)) {
        VUXO_LOG_E("UpdateParser", "Failed to open file: %s", file_path);
    } else {
        const uint64_t size = storage_file_size(file);
        if(size > 0 && size <= kDirectoryMax) {
            auto* text = static_cast<char*>(malloc(static_cast<size_t>(size)));
            if(storage_file_read(file, text, static_cast<uint32_t>(size)) == size) {
                found = update_parser_metadata_parse_text(text, static_cast<size_t>(size), channel_id,
                                                          vuxo_hal_version_get_hw_target(), metadata);
            }
            free(text);
        }
    }
    storage_file_close(file);
    storage_file_free(file);
    vuxo_record_close(RECORD_STORAGE);
    return found;
}
