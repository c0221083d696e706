/* The timer service: the focus timer (Infinite, Simple or Interval; Idle, Work and Rest), its two
 * stored profiles and the snapshot of the running timer. Clients reach it only through the calls
 * below, which post messages to the service thread "TazuTimer". */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <vuxo/core/pubsub.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_TAZU_TIMER "tazu_timer"

#define TAZU_TIMER_THEME_NAME_SIZE 65
#define TAZU_TIMER_TITLE_SIZE 129
#define TAZU_TIMER_CARD_ID_SIZE 37
#define TAZU_TIMER_CARD_ID_LENGTH 36

/* Limits shared by validation and by AddTime. */
#define TAZU_TIMER_SIMPLE_MAX_MS 86400000U
#define TAZU_TIMER_INTERVAL_MIN_MS 300000U
#define TAZU_TIMER_INTERVAL_MAX_MS 28800000U
#define TAZU_TIMER_CYCLES_MIN 2U
#define TAZU_TIMER_CYCLES_MAX 35U
#define TAZU_TIMER_INTERVAL_INDEX_MAX 68U

typedef enum : uint8_t {
    TazuTimerStateIdle = 0,
    TazuTimerStateWork = 1,
    TazuTimerStateRest = 2,
    TazuTimerStateMax = 3,
} TazuTimerState;

typedef enum : uint8_t {
    TazuTimerModeInfinite = 0,
    TazuTimerModeSimple = 1,
    TazuTimerModeInterval = 2,
    TazuTimerModeMax = 3, /* in a stored profile: mode not set */
} TazuTimerMode;

typedef enum : uint8_t {
    TazuTimerProfileIdTazu = 0,
    TazuTimerProfileIdCustom = 1,
    TazuTimerProfileIdMax = 2,
} TazuTimerProfileId;

typedef enum : uint8_t {
    TazuTimerEventTypeTick = 0,
    TazuTimerEventTypeModeChanged = 1,
    TazuTimerEventTypeStateChanged = 2,
    TazuTimerEventTypeIntervalEnded = 3,
    TazuTimerEventTypePaused = 4,
    TazuTimerEventTypeProfileChanged = 5,
    TazuTimerEventTypeSnapshotCreated = 6,
    TazuTimerEventTypeMax = 7,
} TazuTimerEventType;

typedef enum : uint8_t {
    TazuTimerSnapshotTypeNotStarted = 0,
    TazuTimerSnapshotTypeInfinite = 1,
    TazuTimerSnapshotTypeSimple = 2,
    TazuTimerSnapshotTypeInterval = 3,
    TazuTimerSnapshotTypeMax = 4,
} TazuTimerSnapshotType;

typedef enum : uint8_t {
    TazuTimerSetProfileResultRejectedInvalid = 0,
    TazuTimerSetProfileResultRejectedOutdated = 1,
    TazuTimerSetProfileResultRejectedOwn = 2,
    TazuTimerSetProfileResultAccepted = 3,
    TazuTimerSetProfileResultMax = 4,
} TazuTimerSetProfileResult;

typedef struct {
    uint32_t total_time_ms;
} TazuTimerSimpleConfig;

typedef struct {
    uint32_t work_time_ms;
    uint32_t rest_time_ms;
    uint32_t cycles_count;
    bool is_autostart_enabled;
} TazuTimerIntervalConfig;

typedef struct {
    TazuTimerMode mode;
    union {
        TazuTimerSimpleConfig simple;
        TazuTimerIntervalConfig interval;
    };
} TazuTimerConfig;

typedef struct {
    char theme_name[TAZU_TIMER_THEME_NAME_SIZE];
    bool is_smart_home_enabled;
    bool is_show_work_only_enabled;
} TazuAppConfig;

typedef struct {
    int32_t sort_order;
    char title[TAZU_TIMER_TITLE_SIZE];
    char card_id[TAZU_TIMER_CARD_ID_SIZE];
} TazuTimerMetadata;

typedef struct {
    TazuAppConfig app_config;
    TazuTimerConfig timer_config;
    TazuTimerMetadata metadata;
    int64_t timestamp_ms;
} TazuTimerProfile;

typedef struct {
    TazuTimerProfile profile;
    bool is_demo_mode_enabled; /* never leaves the device */
} TazuTimerSettings;
typedef TazuTimerSettings TazuTimerSettingsV1;

typedef struct {
    TazuAppConfig app_config;
    TazuTimerConfig timer_config;
    bool is_demo_mode_enabled;
} TazuTimerPreset;

typedef struct {
    char card_id[TAZU_TIMER_CARD_ID_SIZE];
    bool is_paused;
} TazuTimerSnapshotCommon;

typedef struct {
    TazuTimerSnapshotCommon common;
} TazuTimerSnapshotInfinite;

typedef struct {
    TazuTimerSnapshotCommon common;
    uint32_t time_left_ms;
} TazuTimerSnapshotSimple;

typedef struct {
    uint32_t index;
    uint32_t time_total_ms;
    uint32_t time_left_ms;
} TazuTimerIntervalState;

typedef struct {
    TazuTimerSnapshotCommon common;
    TazuTimerIntervalState state;
    TazuTimerIntervalConfig config;
} TazuTimerSnapshotInterval;

typedef struct {
    TazuTimerSnapshotType type;
    union {
        TazuTimerSnapshotCommon common;
        TazuTimerSnapshotInfinite infinite;
        TazuTimerSnapshotSimple simple;
        TazuTimerSnapshotInterval interval;
    };
    TazuAppConfig app_config;
    int64_t timestamp_ms;
} TazuTimerSnapshot;

typedef struct {
    TazuTimerEventType type;
    union {
        struct {
            uint32_t time_elapsed_s;
            uint32_t time_remaining_s;
        } tick;
        struct {
            TazuTimerMode mode;
        } mode_changed;
        struct {
            TazuTimerState state;
        } state_changed;
        struct {
            bool is_forced;
        } interval_ended;
        struct {
            bool is_paused;
        } paused;
        struct {
            TazuTimerProfileId profile_id;
            TazuTimerProfile profile;
        } profile_changed;
        struct {
            TazuTimerSnapshot snapshot;
        } snapshot_created;
    };
} TazuTimerEvent;

typedef struct {
    TazuTimerState state;
    TazuTimerConfig config;
    uint32_t current_interval_idx;
} TazuTimerRunInfo;

typedef struct TazuTimer TazuTimer;

/* The service entry (services table). */
int32_t tazu_timer_srv(void* p);

/* Asynchronous requests. */
void tazu_timer_start(TazuTimer* timer);
void tazu_timer_stop(TazuTimer* timer);
void tazu_timer_add_time(TazuTimer* timer, int32_t time_minutes);
void tazu_timer_toggle(TazuTimer* timer);
void tazu_timer_skip(TazuTimer* timer);
void tazu_timer_finalize(TazuTimer* timer);
void tazu_timer_set_snapshot(TazuTimer* timer, const TazuTimerSnapshot* snapshot);
void tazu_timer_set_profile(TazuTimer* timer, TazuTimerProfileId profile_id, const TazuTimerProfile* profile);
void tazu_timer_load_profile(TazuTimer* timer, TazuTimerProfileId profile_id);
void tazu_timer_set_preset(TazuTimer* timer, TazuTimerProfileId profile_id, const TazuTimerPreset* preset);

/* Blocking requests (never from the service thread itself). */
void tazu_timer_get_run_info(TazuTimer* timer, TazuTimerRunInfo* info);
void tazu_timer_get_snapshot(TazuTimer* timer, TazuTimerSnapshot* snapshot);
void tazu_timer_get_profile(TazuTimer* timer, TazuTimerProfileId profile_id, TazuTimerProfile* profile);
void tazu_timer_get_preset(TazuTimer* timer, TazuTimerProfileId profile_id, TazuTimerPreset* preset);

/* Timer events (TazuTimerEvent); callbacks run in the service thread. */
VuxoPubSub* tazu_timer_get_pubsub(TazuTimer* timer);

/* Name tables; an index out of range halts. */
const char* tazu_timer_get_state_name(TazuTimerState state);
const char* tazu_timer_get_mode_name(TazuTimerMode mode);
const char* const* tazu_timer_get_mode_names(void); /* the three user-interface names */
const char* tazu_timer_get_profile_name(TazuTimerProfileId profile_id);

/* JSON forms (any thread). Serialized texts are allocated on the system heap: free() them. The
 * deserializers take a length: MQTT payloads carry no terminator. */
char* tazu_timer_profile_serialize(const TazuTimerProfile* profile);
bool tazu_timer_profile_deserialize(TazuTimerProfile* profile, const char* text, size_t length);
char* tazu_timer_snapshot_serialize(const TazuTimerSnapshot* snapshot);
bool tazu_timer_snapshot_deserialize(TazuTimerSnapshot* snapshot, const char* text, size_t length);
/* The compact timer-settings object alone (as held in the settings files). */
char* tazu_timer_config_serialize(const TazuTimerConfig* config);
bool tazu_timer_config_deserialize(TazuTimerConfig* config, const char* text, size_t length);

bool tazu_timer_card_id_is_valid(const char* card_id);
bool tazu_timer_profile_is_valid(const TazuTimerProfile* profile);
bool tazu_timer_snapshot_is_valid(const TazuTimerSnapshot* snapshot);

/* The built-in profile of an id (used when a stored one is missing or unusable). */
void tazu_timer_settings_get_default(TazuTimerSettings* settings, TazuTimerProfileId profile_id);
/* The settings files "/data/settings_tazu.json" and "/data/settings_custom.json" (the calling
 * thread's data folder). */
void tazu_timer_settings_load(TazuTimerSettings* settings, TazuTimerProfileId profile_id);
void tazu_timer_settings_save(const TazuTimerSettings* settings, TazuTimerProfileId profile_id);

#ifdef __cplusplus
}
#endif
