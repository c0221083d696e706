/* The updater service ("UpdaterSvc", record "updater"): it looks for updates in the update
 * server's directory, and downloads, verifies, unpacks, prepares and applies update bundles, on
 * request or by itself inside a time window. Every step runs in the service thread, one at a
 * time, inside a session that one client holds; progress is published in the update state.
 *
 * Bundles are installed only with a signed manifest (update_config.h) unless developer mode is
 * on; downloads are checked for length and status, so a cut-off body is never installed.
 * Misuse (NULL arguments, steps outside a session) halts. */
#pragma once

#include <vuxo/core/state.h>
#include <vuxo/core/string.h>

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_UPDATER "updater"

#define UPDATER_DEFAULT_BUNDLE_PATH "/ext/update/bundle.tar"
#define UPDATER_DEFAULT_STAGING_PATH "/ext/update/staging"
#define UPDATER_DEFAULT_MANIFEST_PATH "/ext/update/staging/update.json"
#define UPDATER_DIRECTORY_PATH "/ext/update/directory.json"
#define UPDATER_SESSION_FILE_PATH "/ext/.update_session.json"
#define UPDATER_AUTOUPDATE_PERIOD_MS 300000U
#define UPDATER_BATTERY_MIN_PERCENT 40U

typedef enum {
    UpdaterStatusOk = 0,
    UpdaterStatusBatteryLow = 1,
    UpdaterStatusBusy = 2,
    UpdaterStatusDownloadFailure = 3,
    UpdaterStatusDownloadAbort = 4,
    UpdaterStatusShaMismatch = 5,
    UpdaterStatusUnpackCreateStagingDirectoryFailure = 6,
    UpdaterStatusUnpackArchiveOpenFailure = 7,
    UpdaterStatusUnpackArchiveUnpackFailure = 8,
    UpdaterStatusInstallationPrepareManifestNotFound = 9,
    UpdaterStatusInstallationPrepareManifestInvalid = 10,
    UpdaterStatusInstallationPrepareSessionConfigSetupFailure = 11,
    UpdaterStatusInstallationPreparePointerSetupFailure = 12,
    UpdaterStatusUnknownFailure = 13,
} UpdaterStatus;

typedef enum {
    UpdaterUpdateEventSessionStart = 0,
    UpdaterUpdateEventSessionStop = 1,
    UpdaterUpdateEventActionBegin = 2,
    UpdaterUpdateEventActionDone = 3,
    UpdaterUpdateEventDetailChange = 4,
    UpdaterUpdateEventActionProgress = 5,
    UpdaterUpdateEventNone = 6,
} UpdaterUpdateEvent;

typedef enum {
    UpdaterUpdateActionDownload = 0,
    UpdaterUpdateActionShaVerification = 1,
    UpdaterUpdateActionUnpack = 2,
    UpdaterUpdateActionInstallationPrepare = 3,
    UpdaterUpdateActionInstallationApply = 4,
    UpdaterUpdateActionNone = 5,
} UpdaterUpdateAction;

#define UPDATER_DETAIL_SIZE 128

typedef struct {
    struct {
        size_t total_size;
        size_t received_size;
        uint32_t speed_bytes_per_sec;
    } as_download;
    uint8_t event;  /* UpdaterUpdateEvent */
    uint8_t action; /* UpdaterUpdateAction */
    uint8_t status; /* UpdaterStatus: Busy while a step runs, then its result */
    char detail[UPDATER_DETAIL_SIZE];
} UpdaterUpdateState;

typedef enum {
    UpdaterCheckResultAvailable = 0,
    UpdaterCheckResultNotAvailable = 1,
    UpdaterCheckResultFailure = 2,
    UpdaterCheckResultNone = 3,
} UpdaterCheckResult;

typedef enum {
    UpdaterCheckEventStart = 0,
    UpdaterCheckEventStop = 1,
    UpdaterCheckEventNone = 2,
} UpdaterCheckEvent;

typedef struct {
    uint8_t result; /* UpdaterCheckResult */
    uint8_t event;  /* UpdaterCheckEvent */
} UpdaterCheckState;

/* The last update found; each field may be NULL when not wanted. */
typedef struct {
    VuxoString* url;
    VuxoString* id;
    VuxoString* version;
    VuxoString* sha256;
    VuxoString* changelog;
} UpdaterCheckerInfo;

#define UPDATER_CHECK_URL_SIZE 513
#define UPDATER_CHANNEL_ID_SIZE 33

/* "/data/settings.json" of the service, version 1. */
typedef struct {
    char check_url[UPDATER_CHECK_URL_SIZE]; /* https only */
    char check_channel_id[UPDATER_CHANNEL_ID_SIZE];
    int32_t check_startup_interval; /* ms, 60000-1200000 */
    int32_t check_interval;         /* ms, 3600000-72000000 */
    bool autoupdate_enabled;
    int32_t autoupdate_interval_start; /* minute of the day, 0-1439 */
    int32_t autoupdate_interval_end;   /* minute of the day, 0-1439 */
} UpdaterSettingsV1;
typedef UpdaterSettingsV1 UpdaterSettings;

typedef struct Updater Updater;

/* The service's entry; never returns. */
int32_t updater_srv(void* context);

/* BatteryLow below 40 % charge (unless developer mode is on and USB power is present), Busy while
 * another client holds the session; else the session is the caller's. */
UpdaterStatus updater_session_start(Updater* updater);
void updater_session_stop(Updater* updater);
/* The session rule above without taking the session: Ok when one could start now. */
UpdaterStatus updater_get_allowance_status(Updater* updater);

/* The steps, inside a session. NULL paths take the defaults above. With do_wait false the call
 * returns Ok at once and the result shows in the update state. */
UpdaterStatus updater_download(Updater* updater, const char* url, const char* path, bool do_wait);
/* Stops a running download; one that has already ended makes an installation from a URL stop
 * before its next step. A second request while one is pending is dropped. */
void updater_abort_download(Updater* updater);
UpdaterStatus updater_verify_bundle_sha(Updater* updater, const char* tar_path, const char* sha, bool do_wait);
UpdaterStatus updater_unpack(Updater* updater, const char* tar_path, const char* staging_path,
                             VuxoString* manifest_path, bool do_wait);
UpdaterStatus updater_installation_prepare(Updater* updater, const char* manifest_path, bool do_wait);
/* Sets the boot mode to Update and restarts the device (through the storage shutdown). The reply
 * to a non-waiting caller goes out first: the restart waits 100 ms. */
UpdaterStatus updater_installation_apply(Updater* updater, bool do_wait);

/* Download, verify (when sha256 is given), unpack, prepare and apply in the thread
 * "UpdateInstall"; the caller has started the session, which the thread ends on failure. */
void updater_install_from_url(Updater* updater, const char* url, const char* sha256);

/* Busy while a check runs; else Ok, and the result arrives in the check state. */
UpdaterStatus updater_check_for_update(Updater* updater);
void updater_get_check_info(Updater* updater, UpdaterCheckerInfo* info);
VuxoState* updater_get_update_state(Updater* updater);
VuxoState* updater_get_check_state(Updater* updater);

/* Automatic updates are paused while more pauses than resumes were counted (a resume without a
 * pause is ignored). */
void updater_pause_autoupdates(Updater* updater);
void updater_resume_autoupdates(Updater* updater);

/* The firmware's version text; the commit hash when it is empty or begins with 'r'. */
const char* updater_get_active_version(void);

void updater_get_settings(Updater* updater, UpdaterSettings* settings);
/* True when saved (and taken). */
bool updater_set_settings(Updater* updater, const UpdaterSettings* settings);

const char* updater_get_status_string(UpdaterStatus status);

/* The autoupdate window: start and end are minutes of the day; an end before the start wraps
 * midnight; start equal to end allows nothing. */
bool updater_autoupdate_window_allows(uint32_t minute_of_day, uint32_t start, uint32_t end);

#ifdef __cplusplus
}
#endif
