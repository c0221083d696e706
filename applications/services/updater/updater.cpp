// The updater service: the message queue and its one dispatch, the steps of an installation, the
// installation thread, the update checks and the automatic updates.
#include "updater_i.h"

#include <toolbox/crc32_calc.h>
#include <toolbox/fetch_file_save.h>
#include <toolbox/path.h>
#include <toolbox/sha256_calc.h>
#include <toolbox/tar_archive.h>
#include <toolbox/update_config.h>
#include <initializer_list>
#include <version.h>

#include <services/sntp/sntp.h>
#include <vuxo/core/check.h>
#include <vuxo/core/kernel.h>
#include <vuxo/core/log.h>
#include <vuxo/core/record.h>
#include <vuxo_hal/vuxo_hal_nvm.h>

#include <stdlib.h>
#include <string.h>

#define TAG "Updater"

#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(UpdaterUpdateState) == 144, "the update state is 144 bytes on the device");
static_assert(sizeof(UpdaterMessage) == 24, "a message is 24 bytes on the device");
#endif
static_assert(sizeof(UpdaterCheckState) == 2, "the check state is 2 bytes");

namespace {

constexpr uint32_t kCheckEventDone = 1u << 0;
constexpr uint32_t kAutoupdateNow = 1u << 1;
constexpr uint32_t kInstallStackSize = 2048;

char* dup(const char* s) {
    return s ? strdup(s) : nullptr;
}

// ---- State publication ----

void publish(Updater* u, UpdaterUpdateEvent event, UpdaterUpdateAction action, UpdaterStatus status) {
    auto* s = static_cast<UpdaterUpdateState*>(vuxo_state_acquire(u->update_state));
    s->event = event;
    if(action != UpdaterUpdateActionNone) s->action = action;
    s->status = status;
    vuxo_state_release(u->update_state);
}

void on_loader_status(const FetchLoaderStatus* status, void* context) {
    auto* u = static_cast<Updater*>(context);
    auto* s = static_cast<UpdaterUpdateState*>(vuxo_state_acquire(u->update_state));
    s->event = UpdaterUpdateEventActionProgress;
    s->as_download.total_size = status->total_download_size;
    s->as_download.received_size = status->received_download_size;
    s->as_download.speed_bytes_per_sec = status->speed_bytes_per_sec;
    vuxo_state_release(u->update_state);
}

void on_loader_state(const VuxoString* text, void* context) {
    auto* u = static_cast<Updater*>(context);
    auto* s = static_cast<UpdaterUpdateState*>(vuxo_state_acquire(u->update_state));
    s->event = UpdaterUpdateEventDetailChange;
    strncpy(s->detail, vuxo_string_get_cstr(text), sizeof(s->detail) - 1);
    s->detail[sizeof(s->detail) - 1] = '\0';
    vuxo_state_release(u->update_state);
}

void on_loader_done(FetchLoaderDoneStatus status, void* context) {
    auto* u = static_cast<Updater*>(context);
    UpdaterDownloadEntry entry{false, UpdaterStatusUnknownFailure};
    switch(status) {
    case FetchLoaderDoneStatusSuccess: entry.status = UpdaterStatusOk; break;
    case FetchLoaderDoneStatusFailure: entry.status = UpdaterStatusDownloadFailure; break;
    case FetchLoaderDoneStatusAbort: entry.status = UpdaterStatusDownloadAbort; break;
    default: break;
    }
    // The one slot may hold an abort request that came too late: the result replaces it.
    while(vuxo_message_queue_put(u->download_queue, &entry, 0) != VuxoStatusOk) {
        UpdaterDownloadEntry stale;
        vuxo_message_queue_get(u->download_queue, &stale, 0);
    }
}

// ---- Steps ----

UpdaterStatus do_download(Updater* u, UpdaterMessage* m) {
    const char* url = m->arguments.download.url;
    const char* path = m->arguments.download.path ? m->arguments.download.path : UPDATER_DEFAULT_BUNDLE_PATH;
    VUXO_LOG_D(TAG, "Downloading update bundle from %s into %s", url, path);
    u->download_loader = fetch_loader_alloc();
    fetch_loader_set_status_callback(u->download_loader, on_loader_status, u);
    fetch_loader_set_state_callback(u->download_loader, on_loader_state, u);
    fetch_loader_set_done_callback(u->download_loader, on_loader_done, u);
    UpdaterStatus status = UpdaterStatusUnknownFailure;
    if(fetch_loader_run(u->download_loader, url, path)) {
        for(;;) {
            UpdaterDownloadEntry entry;
            vuxo_check(vuxo_message_queue_get(u->download_queue, &entry, VuxoWaitForever) == VuxoStatusOk);
            if(entry.is_abort_request) {
                fetch_loader_forced_done(u->download_loader);
                continue;
            }
            status = entry.status;
            break;
        }
    }
    if(status == UpdaterStatusDownloadFailure) {
        VUXO_LOG_E(TAG, "Failed to download update bundle from %s into %s", url, path);
    } else if(status == UpdaterStatusDownloadAbort) {
        VUXO_LOG_D(TAG, "Update bundle download aborted");
    } else if(status != UpdaterStatusOk) {
        VUXO_LOG_D(TAG, "Update bundle download caused unknown failure");
    } else {
        VUXO_LOG_D(TAG, "Update bundle downloaded successfully");
    }
    // The done callback came from the loader thread's end: the loader is idle.
    while(fetch_loader_is_running(u->download_loader)) vuxo_delay_ms(10);
    fetch_loader_free(u->download_loader);
    u->download_loader = nullptr;
    free(m->arguments.download.url);
    free(m->arguments.download.path);
    return status;
}

UpdaterStatus do_verify(Updater* u, UpdaterMessage* m) {
    const char* tar = m->arguments.verify.tar_path ? m->arguments.verify.tar_path : UPDATER_DEFAULT_BUNDLE_PATH;
    VUXO_LOG_D(TAG, "Verifying SHA256 checksum of %s", tar);
    File* file = storage_file_alloc(u->storage);
    VuxoString* digest = vuxo_string_alloc();
    FS_Error error = FSE_OK;
    const bool read = sha256_string_calc_file(file, tar, digest, &error);
    storage_file_free(file);
    UpdaterStatus status = UpdaterStatusOk;
    if(!read || error != FSE_OK || !vuxo_string_equal_str(digest, m->arguments.verify.sha)) {
        VUXO_LOG_E(TAG, "SHA256 checksum verification failed for %s", tar);
        status = UpdaterStatusShaMismatch;
    } else {
        VUXO_LOG_D(TAG, "SHA256 checksum verified successfully");
    }
    vuxo_string_free(digest);
    free(m->arguments.verify.tar_path);
    free(m->arguments.verify.sha);
    return status;
}

UpdaterStatus do_unpack(Updater* u, UpdaterMessage* m) {
    const char* tar = m->arguments.unpack.tar_path ? m->arguments.unpack.tar_path : UPDATER_DEFAULT_BUNDLE_PATH;
    const char* staging =
        m->arguments.unpack.staging_path ? m->arguments.unpack.staging_path : UPDATER_DEFAULT_STAGING_PATH;
    VUXO_LOG_D(TAG, "Unpacking update bundle from %s into %s", tar, staging);
    UpdaterStatus status = UpdaterStatusOk;
    if(storage_dir_exists(u->storage, staging)) {
        VUXO_LOG_D(TAG, "Cleaning up staging directory recursively...");
        storage_simply_remove_recursive(u->storage, staging);
    }
    VUXO_LOG_D(TAG, "Creating staging directory...");
    VuxoString* dir = vuxo_string_alloc_set_str(staging);
    if(path_recursive_create_dir(u->storage, dir) != FSE_OK) {
        VUXO_LOG_E(TAG, "Failed to create staging directory %s", staging);
        status = UpdaterStatusUnpackCreateStagingDirectoryFailure;
    }
    vuxo_string_free(dir);
    if(status == UpdaterStatusOk) {
        TarArchive* archive = tar_archive_alloc(u->storage);
        if(!tar_archive_open(archive, tar, TarOpenModeReadAuto)) {
            VUXO_LOG_E(TAG, "Failed to open %s as .tar archive", tar);
            status = UpdaterStatusUnpackArchiveOpenFailure;
        } else if(!tar_archive_unpack_to(archive, staging, nullptr)) {
            VUXO_LOG_E(TAG, "Failed to unpack %s contents into %s", tar, staging);
            status = UpdaterStatusUnpackArchiveUnpackFailure;
        }
        tar_archive_free(archive);
    }
    if(status == UpdaterStatusOk) {
        if(m->arguments.unpack.manifest_path) path_concat(staging, "update.json", m->arguments.unpack.manifest_path);
        VUXO_LOG_D(TAG, "Update bundle unpacked successfully");
    }
    free(m->arguments.unpack.tar_path);
    free(m->arguments.unpack.staging_path);
    return status;
}

UpdaterStatus do_prepare(Updater* u, UpdaterMessage* m) {
    const char* manifest =
        m->arguments.prepare.manifest_path ? m->arguments.prepare.manifest_path : UPDATER_DEFAULT_MANIFEST_PATH;
    VUXO_LOG_D(TAG, "Preparing update bundle for installation using manifest %s", manifest);
    VUXO_LOG_D(TAG, "Checking for manifest...");
    UpdaterStatus status = UpdaterStatusOk;
    if(!storage_file_exists(u->storage, manifest)) {
        VUXO_LOG_E(TAG, "Manifest file not found: %s", manifest);
        status = UpdaterStatusInstallationPrepareManifestNotFound;
    } else {
        VUXO_LOG_D(TAG, "Loading manifest configuration...");
        // Signature and image digests are checked here, before anything is handed over.
        UpdateConfig* config = update_config_alloc();
        const UpdateConfigValidation validation = update_config_load(config, manifest);
        if(validation != UpdateConfigValidationOK) {
            VUXO_LOG_E(TAG, "Failed to load updater configuration: %s",
                       update_config_validation_get_error_str(validation));
            status = UpdaterStatusInstallationPrepareManifestInvalid;
        } else {
            VUXO_LOG_D(TAG, "Setting up session config...");
            UpdaterSessionConfig session;
            updater_session_config_compose(update_config_get_manifest(config), &session);
            if(!updater_session_config_save(&session)) {
                VUXO_LOG_E(TAG, "Failed to set up session config");
                status = UpdaterStatusInstallationPrepareSessionConfigSetupFailure;
            } else {
                VUXO_LOG_D(TAG, "Setting up pointer file...");
                if(!update_config_write_pointer_file(u->storage, manifest)) {
                    VUXO_LOG_E(TAG, "Failed to set up pointer file");
                    updater_session_config_delete();
                    status = UpdaterStatusInstallationPreparePointerSetupFailure;
                } else {
                    VUXO_LOG_D(TAG, "Update bundle prepared for installation successfully");
                }
            }
        }
        update_config_free(config);
    }
    free(m->arguments.prepare.manifest_path);
    return status;
}

UpdaterStatus do_apply(Updater* u, UpdaterMessage* m) {
    vuxo_hal_nvm_set_boot_mode(VuxoHalNvmBootModeUpdate);
    VUXO_LOG_D(TAG, "Boot mode set to \"update\", device will reboot...");
    // A caller that did not wait is sending its reply now; it must leave before the restart.
    vuxo_delay_ms(m->arguments.apply.do_wait ? UPDATER_APPLY_DELAY_MS : UPDATER_APPLY_REPLY_GRACE_MS);
    // Through the power service: the card is shut down cleanly, so the pointer and session files
    // are on it when the boot-to-update path looks.
    power_reboot(u->power, PowerRebootNormalU5);
    vuxo_crash("Reboot failed");
}

void start_check(Updater* u);

UpdaterStatus do_check(Updater* u, UpdaterMessage*) {
    if(update_checker_is_running(u->update_checker)) return UpdaterStatusBusy;
    start_check(u);
    return UpdaterStatusOk;
}

UpdaterStatus do_get_settings(Updater* u, UpdaterMessage* m) {
    *m->arguments.settings.settings = u->settings;
    return UpdaterStatusOk;
}

UpdaterStatus do_set_settings(Updater* u, UpdaterMessage* m) {
    const UpdaterSettings* s = m->arguments.settings.settings;
    if(!updater_settings_save(s)) return UpdaterStatusUnknownFailure;
    u->settings = *s;
    u->check_retry_interval = static_cast<uint32_t>(u->settings.check_startup_interval);
    vuxo_event_loop_timer_start(u->check_timer, u->check_retry_interval);
    if(u->settings.autoupdate_enabled) {
        vuxo_event_loop_timer_start(u->autoupdate_timer, UPDATER_AUTOUPDATE_PERIOD_MS);
    } else {
        vuxo_event_loop_timer_stop(u->autoupdate_timer);
    }
    return UpdaterStatusOk;
}

UpdaterStatus do_session_start(Updater* u, UpdaterMessage*) {
    publish(u, UpdaterUpdateEventSessionStart, UpdaterUpdateActionNone, UpdaterStatusOk);
    return UpdaterStatusOk;
}

UpdaterStatus do_session_stop(Updater* u, UpdaterMessage*) {
    // Given back here, not by the caller: whoever sees SessionStop can start the next session.
    vuxo_semaphore_release(u->update_lock);
    publish(u, UpdaterUpdateEventSessionStop, UpdaterUpdateActionNone, UpdaterStatusOk);
    return UpdaterStatusOk;
}

struct MessageHandler {
    UpdaterStatus (*callback)(Updater* u, UpdaterMessage* m);
    UpdaterUpdateAction action;
};

constexpr MessageHandler message_handlers[MessageTypeCount] = {
    {do_session_start, UpdaterUpdateActionNone},      {do_session_stop, UpdaterUpdateActionNone},
    {do_download, UpdaterUpdateActionDownload},       {do_verify, UpdaterUpdateActionShaVerification},
    {do_unpack, UpdaterUpdateActionUnpack},           {do_prepare, UpdaterUpdateActionInstallationPrepare},
    {do_apply, UpdaterUpdateActionInstallationApply}, {do_check, UpdaterUpdateActionNone},
    {do_get_settings, UpdaterUpdateActionNone},       {do_set_settings, UpdaterUpdateActionNone},
};

void queue_ready(void* object, void* context) {
    auto* u = static_cast<Updater*>(context);
    UpdaterMessage m;
    while(vuxo_message_queue_get(static_cast<VuxoMessageQueue*>(object), &m, 0) == VuxoStatusOk) {
        vuxo_check(m.type < MessageTypeCount);
        const MessageHandler& h = message_handlers[m.type];
        if(h.action != UpdaterUpdateActionNone) publish(u, UpdaterUpdateEventActionBegin, h.action, UpdaterStatusBusy);
        const UpdaterStatus status = h.callback(u, &m);
        // Published before the caller is released: what it reads next is this step's result.
        if(h.action != UpdaterUpdateActionNone) publish(u, UpdaterUpdateEventActionDone, h.action, status);
        if(m.result_status) *m.result_status = status;
        if(m.api_lock) api_lock_unlock(m.api_lock);
    }
}

// ---- Calls ----

UpdaterStatus post(Updater* u, UpdaterMessage* m, bool do_wait) {
    vuxo_check(u);
    UpdaterStatus status = UpdaterStatusOk;
    if(do_wait) {
        m->api_lock = api_lock_alloc_locked();
        m->result_status = &status;
    }
    VuxoApiLock lock = m->api_lock;
    vuxo_check(vuxo_message_queue_put(u->queue, m, VuxoWaitForever) == VuxoStatusOk);
    if(do_wait) api_lock_wait_unlock_and_free(lock);
    return status;
}

UpdaterMessage message(MessageType type) {
    UpdaterMessage m;
    memset(&m, 0, sizeof(m));
    m.type = type;
    return m;
}

void check_session(Updater* u) {
    // Steps belong to the session's holder.
    vuxo_check(vuxo_semaphore_get_count(u->update_lock) == 0);
}

// ---- Update checks ----

void on_check_done(bool success, UpdaterCheckerInfo* info, void* context) {
    auto* u = static_cast<Updater*>(context);
    UpdaterCheckState state{UpdaterCheckResultFailure, UpdaterCheckEventStop};
    if(success) {
        const bool differs = strcmp(vuxo_string_get_cstr(info->version), updater_get_active_version()) != 0;
        if(differs) {
            vuxo_check(vuxo_mutex_acquire(u->check_info_mutex, VuxoWaitForever) == VuxoStatusOk);
            // Another bundle than the one that failed: automatic updates may try it.
            if(!vuxo_string_equal(u->failed_url, info->url) || !vuxo_string_equal(u->failed_sha256, info->sha256)) {
                vuxo_string_reset(u->failed_url);
                vuxo_string_reset(u->failed_sha256);
            }
            vuxo_string_set(u->check_version, info->version);
            vuxo_string_set(u->check_url, info->url);
            vuxo_string_set(u->check_id, info->id);
            vuxo_string_set(u->check_sha256, info->sha256);
            vuxo_string_set(u->check_changelog, info->changelog);
            vuxo_mutex_release(u->check_info_mutex);
            state.result = UpdaterCheckResultAvailable;
        } else {
            state.result = UpdaterCheckResultNotAvailable;
        }
    }
    vuxo_state_set(u->check_state, &state);
    u->check_succeeded = success;
    vuxo_event_loop_set_custom_event(u->event_loop, kCheckEventDone);
}

void start_check(Updater* u) {
    if(!update_checker_run(u->update_checker, u->settings.check_url, u->settings.check_channel_id)) return;
    auto* s = static_cast<UpdaterCheckState*>(vuxo_state_acquire(u->check_state));
    s->event = UpdaterCheckEventStart;
    vuxo_state_release(u->check_state);
}

void check_timer_fired(void* context) {
    auto* u = static_cast<Updater*>(context);
    UpdaterMessage m = message(MessageTypeCheckForUpdate);
    vuxo_check(vuxo_message_queue_put(u->queue, &m, VuxoWaitForever) == VuxoStatusOk);
}

void autoupdate_fired(void* context);

void custom_event(uint32_t events, void* context) {
    auto* u = static_cast<Updater*>(context);
    if(events & kAutoupdateNow) autoupdate_fired(u);
    if(!(events & kCheckEventDone)) return;
    if(u->check_succeeded) u->check_retry_interval = static_cast<uint32_t>(u->settings.check_interval);
    vuxo_event_loop_timer_start(u->check_timer, u->check_retry_interval);
}

// ---- Installation from a URL ----

bool abort_pending(Updater* u) {
    UpdaterDownloadEntry entry;
    if(vuxo_message_queue_get(u->download_queue, &entry, 0) == VuxoStatusOk && entry.is_abort_request) return true;
    return u->abort_requested.exchange(false);
}

int32_t install_thread(void* context) {
    auto* u = static_cast<Updater*>(context);
    UpdaterStatus status = updater_download(u, vuxo_string_get_cstr(u->install_url), UPDATER_DEFAULT_BUNDLE_PATH, true);
    // An abort that came once the download had ended still ends the installation.
    const auto aborted = [&] {
        if(status != UpdaterStatusOk || !abort_pending(u)) return false;
        VUXO_LOG_I(TAG, "Installation aborted");
        status = UpdaterStatusDownloadAbort;
        publish(u, UpdaterUpdateEventActionDone, UpdaterUpdateActionDownload, status);
        return true;
    };
    if(!aborted() && status == UpdaterStatusOk && !vuxo_string_empty(u->install_sha256)) {
        status = updater_verify_bundle_sha(u, nullptr, vuxo_string_get_cstr(u->install_sha256), true);
    }
    if(!aborted() && status == UpdaterStatusOk) status = updater_unpack(u, nullptr, nullptr, nullptr, true);
    if(!aborted() && status == UpdaterStatusOk) status = updater_installation_prepare(u, nullptr, true);
    if(!aborted() && status == UpdaterStatusOk) {
        if(u->install_is_autoupdate && u->autoupdate_pauses > 0) {
            VUXO_LOG_I(TAG, "Autoupdate: installation aborted, paused by user");
        } else {
            updater_installation_apply(u, true);
        }
    }
    if(status != UpdaterStatusOk && u->install_is_autoupdate) {
        vuxo_check(vuxo_mutex_acquire(u->check_info_mutex, VuxoWaitForever) == VuxoStatusOk);
        vuxo_string_set(u->failed_url, u->install_url);
        vuxo_string_set(u->failed_sha256, u->install_sha256);
        vuxo_mutex_release(u->check_info_mutex);
    }
    updater_session_stop(u);
    return 0;
}

void install_state_changed(VuxoThread* thread, VuxoThreadState state, void*) {
    if(state == VuxoThreadStateStopped) vuxo_thread_free(thread);
}

void start_install(Updater* u, const char* url, const char* sha256, bool is_autoupdate) {
    vuxo_string_set_str(u->install_url, url);
    vuxo_string_set_str(u->install_sha256, sha256 ? sha256 : "");
    u->install_is_autoupdate = is_autoupdate;
    VuxoThread* thread = vuxo_thread_alloc_ex("UpdateInstall", kInstallStackSize, install_thread, u);
    vuxo_thread_set_appid(thread, "updater");
    vuxo_thread_set_state_callback(thread, install_state_changed);
    vuxo_thread_start(thread);
}

// ---- Automatic updates ----

void autoupdate_fired(void* context) {
    auto* u = static_cast<Updater*>(context);
    VUXO_LOG_D(TAG, "Autoupdate: starting check...");
    if(u->autoupdate_pauses > 0) {
        VUXO_LOG_D(TAG, "Autoupdate: skipped, on pause");
        return;
    }
    if(vuxo_hal_nvm_is_flag_set(VuxoHalNvmFlagDebug)) {
        VUXO_LOG_D(TAG, "Autoupdate: skipped, debug is enabled");
        return;
    }
    const int32_t minute = updater_local_minute_of_day();
    if(minute < 0 ||
       !updater_autoupdate_window_allows(static_cast<uint32_t>(minute),
                                         static_cast<uint32_t>(u->settings.autoupdate_interval_start),
                                         static_cast<uint32_t>(u->settings.autoupdate_interval_end))) {
        VUXO_LOG_D(TAG, "Autoupdate: skipped, outside time window (%02d:%02d)", static_cast<int>(minute / 60),
                   static_cast<int>(minute % 60));
        return;
    }
    UpdaterCheckState check;
    vuxo_state_get(u->check_state, &check);
    if(check.result != UpdaterCheckResultAvailable) {
        VUXO_LOG_D(TAG, "Autoupdate: skipped, no update available");
        return;
    }
    if(check.event != UpdaterCheckEventStop) {
        VUXO_LOG_D(TAG, "Autoupdate: skipped, check for update is running");
        return;
    }
    vuxo_check(vuxo_mutex_acquire(u->check_info_mutex, VuxoWaitForever) == VuxoStatusOk);
    const bool failed_before =
        vuxo_string_equal(u->failed_url, u->check_url) && vuxo_string_equal(u->failed_sha256, u->check_sha256);
    VuxoString* url = vuxo_string_alloc_set(u->check_url);
    VuxoString* sha = vuxo_string_alloc_set(u->check_sha256);
    vuxo_mutex_release(u->check_info_mutex);
    if(failed_before) {
        VUXO_LOG_I(TAG, "Autoupdate: skipped, this update failed before");
    } else {
        const UpdaterStatus status = updater_session_start(u);
        if(status != UpdaterStatusOk) {
            VUXO_LOG_W(TAG, "Autoupdate: failed to start (%s)", updater_get_status_string(status));
        } else {
            start_install(u, vuxo_string_get_cstr(url), vuxo_string_get_cstr(sha), true);
            VUXO_LOG_I(TAG, "Autoupdate: installation started");
        }
    }
    vuxo_string_free(url);
    vuxo_string_free(sha);
}

constexpr const char* kStatusTexts[] = {
    "Success",
    "Battery level too low",
    "Operation already in progress",
    "Failed to download update bundle",
    "Download aborted",
    "SHA256 checksum verification failed",
    "Failed to create staging directory",
    "Failed to open tar file",
    "Failed to unpack tar file",
    "Manifest not found",
    "Failed to validate manifest",
    "Failed to save session config",
    "Failed to write pointer file",
    "Unknown error",
};

Updater* updater_alloc() {
    auto* u = new Updater{};
    u->storage = static_cast<Storage*>(vuxo_record_open(RECORD_STORAGE));
    u->power = static_cast<Power*>(vuxo_record_open(RECORD_POWER));
    u->event_loop = vuxo_event_loop_alloc();
    u->queue = vuxo_message_queue_alloc(UPDATER_QUEUE_SIZE, sizeof(UpdaterMessage));
    if(!updater_settings_load(&u->settings)) updater_settings_defaults(&u->settings);
    u->update_lock = vuxo_semaphore_alloc(1, 1);
    u->update_state = vuxo_state_alloc(sizeof(UpdaterUpdateState));
    UpdaterUpdateState initial{};
    initial.event = UpdaterUpdateEventNone;
    initial.action = UpdaterUpdateActionNone;
    vuxo_state_set(u->update_state, &initial);
    u->download_queue = vuxo_message_queue_alloc(1, sizeof(UpdaterDownloadEntry));
    u->update_checker = update_checker_alloc();
    update_checker_set_done_callback(u->update_checker, on_check_done, u);
    u->check_state = vuxo_state_alloc(sizeof(UpdaterCheckState));
    const UpdaterCheckState check{UpdaterCheckResultNone, UpdaterCheckEventNone};
    vuxo_state_set(u->check_state, &check);
    u->check_timer = vuxo_event_loop_timer_alloc(u->event_loop, check_timer_fired, VuxoEventLoopTimerTypeOnce, u);
    u->check_info_mutex = vuxo_mutex_alloc(VuxoMutexTypeNormal);
    for(VuxoString** s : {&u->check_version, &u->check_url, &u->check_id, &u->check_sha256, &u->check_changelog,
                          &u->failed_url, &u->failed_sha256, &u->install_url, &u->install_sha256}) {
        *s = vuxo_string_alloc();
    }
    u->autoupdate_timer =
        vuxo_event_loop_timer_alloc(u->event_loop, autoupdate_fired, VuxoEventLoopTimerTypePeriodic, u);
    vuxo_event_loop_subscribe_message_queue(u->event_loop, u->queue, VuxoEventLoopEventIn, queue_ready, u);
    vuxo_event_loop_set_custom_event_callback(u->event_loop, custom_event, u);
    u->check_retry_interval = static_cast<uint32_t>(u->settings.check_startup_interval);
    vuxo_event_loop_timer_start(u->check_timer, u->check_retry_interval);
    if(u->settings.autoupdate_enabled) vuxo_event_loop_timer_start(u->autoupdate_timer, UPDATER_AUTOUPDATE_PERIOD_MS);
    return u;
}

} // namespace

extern "C" {

void updater_autoupdate_now(Updater* u) {
    vuxo_check(u);
    vuxo_event_loop_set_custom_event(u->event_loop, kAutoupdateNow);
}

int32_t updater_srv(void*) {
    Updater* u = updater_alloc();
    vuxo_record_create(RECORD_UPDATER, u);
    vuxo_event_loop_run(u->event_loop);
    return 0;
}

bool updater_autoupdate_window_allows(uint32_t minute, uint32_t start, uint32_t end) {
    if(end < start) return !(end <= minute && minute < start);
    return minute >= start && minute < end;
}

UpdaterStatus updater_get_allowance_status(Updater* u) {
    vuxo_check(u);
    PowerInfo info;
    power_get_info(u->power, &info);
    const bool developer_on_usb = vuxo_hal_nvm_is_flag_set(VuxoHalNvmFlagDebug) && power_is_usb_connected(u->power);
    if(info.charge < UPDATER_BATTERY_MIN_PERCENT && !developer_on_usb) return UpdaterStatusBatteryLow;
    if(vuxo_semaphore_get_count(u->update_lock) == 0) return UpdaterStatusBusy;
    return UpdaterStatusOk;
}

UpdaterStatus updater_session_start(Updater* u) {
    vuxo_check(u);
    PowerInfo info;
    power_get_info(u->power, &info);
    const bool developer_on_usb = vuxo_hal_nvm_is_flag_set(VuxoHalNvmFlagDebug) && power_is_usb_connected(u->power);
    if(info.charge < UPDATER_BATTERY_MIN_PERCENT && !developer_on_usb) return UpdaterStatusBatteryLow;
    if(vuxo_semaphore_acquire(u->update_lock, 0) != VuxoStatusOk) return UpdaterStatusBusy;
    UpdaterMessage m = message(MessageTypeSessionStart);
    post(u, &m, false);
    return UpdaterStatusOk;
}

void updater_session_stop(Updater* u) {
    vuxo_check(u);
    vuxo_check(vuxo_semaphore_get_count(u->update_lock) == 0);
    UpdaterMessage m = message(MessageTypeSessionStop);
    post(u, &m, true);
}

UpdaterStatus updater_download(Updater* u, const char* url, const char* path, bool do_wait) {
    vuxo_check(u && url);
    check_session(u);
    UpdaterDownloadEntry stale;
    while(vuxo_message_queue_get(u->download_queue, &stale, 0) == VuxoStatusOk) {}
    u->abort_requested = false;
    UpdaterMessage m = message(MessageTypeDownload);
    m.arguments.download.url = dup(url);
    m.arguments.download.path = dup(path);
    return post(u, &m, do_wait);
}

void updater_abort_download(Updater* u) {
    vuxo_check(u);
    u->abort_requested = true;
    const UpdaterDownloadEntry entry{true, UpdaterStatusOk};
    vuxo_message_queue_put(u->download_queue, &entry, 0); // a second request finds the slot taken
}

UpdaterStatus updater_verify_bundle_sha(Updater* u, const char* tar_path, const char* sha, bool do_wait) {
    vuxo_check(u && sha);
    check_session(u);
    UpdaterMessage m = message(MessageTypeVerifyBundleSha);
    m.arguments.verify.tar_path = dup(tar_path);
    m.arguments.verify.sha = dup(sha);
    return post(u, &m, do_wait);
}

UpdaterStatus updater_unpack(Updater* u, const char* tar_path, const char* staging_path, VuxoString* manifest_path,
                             bool do_wait) {
    vuxo_check(u);
    check_session(u);
    UpdaterMessage m = message(MessageTypeUnpack);
    m.arguments.unpack.tar_path = dup(tar_path);
    m.arguments.unpack.staging_path = dup(staging_path);
    m.arguments.unpack.manifest_path = manifest_path;
    return post(u, &m, do_wait);
}

UpdaterStatus updater_installation_prepare(Updater* u, const char* manifest_path, bool do_wait) {
    vuxo_check(u);
    check_session(u);
    UpdaterMessage m = message(MessageTypeInstallationPrepare);
    m.arguments.prepare.manifest_path = dup(manifest_path);
    return post(u, &m, do_wait);
}

UpdaterStatus updater_installation_apply(Updater* u, bool do_wait) {
    vuxo_check(u);
    check_session(u);
    UpdaterMessage m = message(MessageTypeInstallationApply);
    m.arguments.apply.do_wait = do_wait;
    return post(u, &m, do_wait);
}

void updater_install_from_url(Updater* u, const char* url, const char* sha256) {
    vuxo_check(u && url);
    check_session(u);
    start_install(u, url, sha256, false);
}

UpdaterStatus updater_check_for_update(Updater* u) {
    UpdaterMessage m = message(MessageTypeCheckForUpdate);
    return post(u, &m, true);
}

void updater_get_check_info(Updater* u, UpdaterCheckerInfo* info) {
    vuxo_check(u && info);
    vuxo_check(vuxo_mutex_acquire(u->check_info_mutex, VuxoWaitForever) == VuxoStatusOk);
    if(info->url) vuxo_string_set(info->url, u->check_url);
    if(info->id) vuxo_string_set(info->id, u->check_id);
    if(info->version) vuxo_string_set(info->version, u->check_version);
    if(info->sha256) vuxo_string_set(info->sha256, u->check_sha256);
    if(info->changelog) vuxo_string_set(info->changelog, u->check_changelog);
    vuxo_mutex_release(u->check_info_mutex);
}

VuxoState* updater_get_update_state(Updater* u) {
    vuxo_check(u);
    return u->update_state;
}

VuxoState* updater_get_check_state(Updater* u) {
    vuxo_check(u);
    return u->check_state;
}

void updater_pause_autoupdates(Updater* u) {
    vuxo_check(u);
    u->autoupdate_pauses++;
}

void updater_resume_autoupdates(Updater* u) {
    vuxo_check(u);
    uint32_t n = u->autoupdate_pauses.load();
    while(n > 0 && !u->autoupdate_pauses.compare_exchange_weak(n, n - 1)) {}
    if(n == 0) VUXO_LOG_W("UpdaterSvc", "Autoupdates resumed without a pause");
}

const char* updater_get_active_version(void) {
    const char* v = version_get_version(nullptr);
    if(!v || !*v || v[0] == 'r') return version_get_githash(nullptr);
    return v;
}

void updater_get_settings(Updater* u, UpdaterSettings* settings) {
    vuxo_check(u && settings);
    UpdaterMessage m = message(MessageTypeGetSettings);
    m.arguments.settings.settings = settings;
    post(u, &m, true);
}

bool updater_set_settings(Updater* u, const UpdaterSettings* settings) {
    vuxo_check(u && settings);
    UpdaterSettings copy = *settings;
    UpdaterMessage m = message(MessageTypeSetSettings);
    m.arguments.settings.settings = &copy;
    return post(u, &m, true) == UpdaterStatusOk;
}

const char* updater_get_status_string(UpdaterStatus status) {
    if(static_cast<unsigned>(status) > UpdaterStatusUnknownFailure) return "Unknown error code";
    return kStatusTexts[status];
}

} // extern "C"

int32_t updater_local_minute_of_day(void) {
    if(!vuxo_record_exists(RECORD_SNTP)) return -1;
    auto* sntp = static_cast<Sntp*>(vuxo_record_open(RECORD_SNTP));
    const LocalTime now = sntp_get_local_time(sntp);
    vuxo_record_close(RECORD_SNTP);
    return now.dt.time.hour * 60 + now.dt.time.minute;
}
