// The updater service's record, its messages and the modules around its steps: the update
// checker and directory parser, the session file and the settings file.
#pragma once

#include <services/updater/updater.h>

#include <toolbox/fetch_loader.h>
#include <toolbox/pipe.h>
#include <toolbox/update_manifest.h>

#include <services/power/power.h>
#include <services/storage/storage.h>
#include <vuxo/core/api_lock.h>
#include <vuxo/core/event_loop.h>
#include <vuxo/core/message_queue.h>
#include <vuxo/core/mutex.h>
#include <vuxo/core/semaphore.h>
#include <vuxo/core/state.h>
#include <vuxo/core/thread.h>

#include <atomic>

#define UPDATER_SETTINGS_PATH "/data/settings.json"
#define UPDATER_SETTINGS_VERSION 1
#define UPDATER_QUEUE_SIZE 8
#define UPDATER_APPLY_DELAY_MS 100
// A caller that does not wait for apply is answering a peer: its reply needs this long to leave.
#define UPDATER_APPLY_REPLY_GRACE_MS 1000
// The co-processor's shell gets this long to report its radio stack version.
#define UPDATER_NWP_VERSION_TIMEOUT_MS 3000

typedef enum {
    MessageTypeSessionStart = 0,
    MessageTypeSessionStop = 1,
    MessageTypeDownload = 2,
    MessageTypeVerifyBundleSha = 3,
    MessageTypeUnpack = 4,
    MessageTypeInstallationPrepare = 5,
    MessageTypeInstallationApply = 6,
    MessageTypeCheckForUpdate = 7,
    MessageTypeGetSettings = 8,
    MessageTypeSetSettings = 9,
    MessageTypeCount = 10,
} MessageType;

typedef struct {
    union {
        struct {
            char* url;
            char* path;
        } download;
        struct {
            char* tar_path;
            char* sha;
        } verify;
        struct {
            char* tar_path;
            char* staging_path;
            VuxoString* manifest_path;
        } unpack;
        struct {
            char* manifest_path;
        } prepare;
        struct {
            bool do_wait;
        } apply;
        struct {
            UpdaterSettings* settings;
        } settings;
    } arguments;
    VuxoApiLock api_lock;         // NULL for a call that does not wait
    UpdaterStatus* result_status; // NULL likewise
    MessageType type;
} UpdaterMessage;

typedef struct {
    bool is_abort_request;
    UpdaterStatus status;
} UpdaterDownloadEntry;

// ---- Update checker ----
typedef struct {
    VuxoString* url;
    VuxoString* id;
    VuxoString* version;
    VuxoString* sha256;
    VuxoString* changelog;
} UpdateMetadata;

typedef void (*UpdateCheckerDoneCallback)(bool success, UpdaterCheckerInfo* info, void* context);
typedef struct UpdateChecker UpdateChecker;

UpdateChecker* update_checker_alloc(void);
void update_checker_free(UpdateChecker* checker);
void update_checker_set_done_callback(UpdateChecker* checker, UpdateCheckerDoneCallback callback, void* context);
bool update_checker_run(UpdateChecker* checker, const char* url, const char* channel_id);
bool update_checker_is_running(UpdateChecker* checker);
// The directory file for the channel and this hardware target: the last matching version.
bool update_parser_metadata_parse(const char* file_path, const char* channel_id, UpdateMetadata* metadata);
bool update_parser_metadata_parse_text(const char* json, size_t size, const char* channel_id, uint8_t target,
                                       UpdateMetadata* metadata);
void update_metadata_init(UpdateMetadata* metadata);
void update_metadata_clear(UpdateMetadata* metadata);

// ---- Session file ----
typedef struct {
    bool do_update_u5_firmware;
    bool do_update_917_firmware;
    bool do_update_917_radio_stack;
    bool do_update_resources;
} UpdaterSessionConfig;

void updater_session_config_compose(const UpdateManifest* manifest, UpdaterSessionConfig* config);
bool updater_session_config_save(const UpdaterSessionConfig* config);
bool updater_session_config_delete(void);
bool updater_rps_read_version(File* file, uint8_t* build, uint8_t* security, uint8_t* minor, uint8_t* major,
                              uint8_t* patch, uint8_t* customer_id, uint8_t* rom_id, uint8_t* chip_id);
// The radio stack flag: false only when the co-processor reported exactly the image's version.
bool updater_radio_stack_differs(const char* reported, const char* image_path);
// The co-processor's radio stack version text from its shell ("" when it does not answer in time).
void updater_nwp_version_query(VuxoString* out);

// ---- Settings ----
void updater_settings_defaults(UpdaterSettings* settings);
bool updater_settings_load(UpdaterSettings* settings);
bool updater_settings_save(const UpdaterSettings* settings);

// ---- The service ----
struct Updater {
    Storage* storage;
    Power* power;
    VuxoEventLoop* event_loop;
    VuxoMessageQueue* queue;
    UpdaterSettings settings;
    VuxoSemaphore* update_lock;
    VuxoState* update_state;
    FetchLoader* download_loader;
    VuxoMessageQueue* download_queue;
    UpdateChecker* update_checker;
    VuxoState* check_state;
    VuxoEventLoopTimer* check_timer;
    uint32_t check_retry_interval; // the interval the check timer last had
    VuxoMutex* check_info_mutex;
    VuxoString* check_version;
    VuxoString* check_url;
    VuxoString* check_id;
    VuxoString* check_sha256;
    VuxoString* check_changelog;
    // The last automatic installation that failed: not tried again until a check finds another.
    VuxoString* failed_url;
    VuxoString* failed_sha256;
    VuxoString* install_url;
    VuxoString* install_sha256;
    bool install_is_autoupdate;
    VuxoEventLoopTimer* autoupdate_timer;
    std::atomic<uint32_t> autoupdate_pauses;
    std::atomic<bool> check_succeeded;
    // An abort asked for since the last download began: kept even when the download queue's one
    // slot was taken by the download's own result, so the installation still stops.
    std::atomic<bool> abort_requested;
};

// Runs the automatic update's check now, in the service thread (the shell's "updater autoupdate").
extern "C" void updater_autoupdate_now(Updater* updater);
extern "C" void updater_cli_command(PipeSide* pipe, VuxoString* args, void* context);

// Minutes of the day of the local time, from the time service (-1 without one).
int32_t updater_local_minute_of_day(void);
