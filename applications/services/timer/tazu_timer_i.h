/* The timer service object and its messages (service thread only, and tests). */
#pragma once

#include <services/desktop/desktop.h>
#include <services/mqtt/mqtt.h>
#include <services/tazu/tazu_app.h>
#include <services/timer/tazu_timer.h>

#include <vuxo/core/api_lock.h>
#include <vuxo/core/event_loop.h>
#include <vuxo/core/message_queue.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TAZU_TIMER_POLL_MS 33U
#define TAZU_TIMER_DEBOUNCE_MS 250U
#define TAZU_TIMER_QUEUE_SIZE 4U
/* A snapshot stamped further ahead than this is taken as stamped now. */
#define TAZU_TIMER_FUTURE_TOLERANCE_MS 300000LL
/* How long the service waits for the timer application to start before it drops a show. */
#define TAZU_TIMER_APP_START_WAIT_MS 5000U

#define TAZU_TIMER_TOPIC_SNAPSHOT "tazu/snapshot"
#define TAZU_TIMER_TOPIC_PROFILE_TAZU "tazu/profiles/tazu"
#define TAZU_TIMER_TOPIC_PROFILE_CUSTOM "tazu/profiles/custom"

typedef enum : uint8_t {
    TazuTimerApiMessageTypeStart = 0,
    TazuTimerApiMessageTypeStop = 1,
    TazuTimerApiMessageTypeAddTime = 2,
    TazuTimerApiMessageTypeToggle = 3,
    TazuTimerApiMessageTypeSkip = 4,
    TazuTimerApiMessageTypeFinalize = 5,
    TazuTimerApiMessageTypeGetRunInfo = 6,
    TazuTimerApiMessageTypeGetSnapshot = 7,
    TazuTimerApiMessageTypeSetSnapshot = 8,
    TazuTimerApiMessageTypeGetProfile = 9,
    TazuTimerApiMessageTypeSetProfile = 10,
    TazuTimerApiMessageTypeLoadProfile = 11,
    TazuTimerApiMessageTypeGetPreset = 12,
    TazuTimerApiMessageTypeSetPreset = 13,
    TazuTimerApiMessageTypeMax = 14,
} TazuTimerApiMessageType;

typedef struct {
    TazuTimerApiMessageType type;
    union {
        int32_t time_minutes;
        TazuTimerRunInfo* run_info;
        TazuTimerSnapshot* snapshot_out;
        TazuTimerSnapshot snapshot;
        TazuTimerProfileId profile_id;
        struct {
            TazuTimerProfileId profile_id;
            TazuTimerProfile* out;
        } get_profile;
        struct {
            TazuTimerProfileId profile_id;
            TazuTimerProfile profile;
        } set_profile;
        struct {
            TazuTimerProfileId profile_id;
            TazuTimerPreset* out;
        } get_preset;
        struct {
            TazuTimerProfileId profile_id;
            TazuTimerPreset preset;
        } set_preset;
    } data;
    VuxoApiLock lock;
} TazuTimerApiMessage;

/* What the MQTT callbacks hand over: the newest message of each topic by its timestamp (an older
 * copy arriving later does not replace it), taken by the timer thread.
 * The callbacks never wait on the timer's queue, so a burst cannot lock the MQTT thread against a
 * timer thread that is publishing. */
typedef struct {
    bool has_snapshot;
    bool has_profile[TazuTimerProfileIdMax];
    TazuTimerSnapshot snapshot;
    TazuTimerProfile profile[TazuTimerProfileIdMax];
} TazuTimerInbox;

struct TazuTimer {
    VuxoEventLoop* event_loop;
    VuxoEventLoopTimer* poll_timer;
    VuxoEventLoopTimer* snapshot_timer;
    VuxoEventLoopTimer* profile_timer;
    VuxoMessageQueue* api_queue;
    VuxoPubSub* event_pubsub;
    Mqtt* mqtt;
    TazuTimerSnapshot last_known_snapshot;
    TazuTimerSettings settings[TazuTimerProfileIdMax];
    TazuTimerState state;
    TazuAppConfig app_config;
    TazuTimerConfig timer_config;
    int64_t prev_tick_timestamp_ms;
    uint32_t current_interval_index;
    uint32_t time_elapsed_s;
    uint32_t time_remaining_s;
    char card_id[TAZU_TIMER_CARD_ID_SIZE];
    uint32_t snapshot_update_count;
    uint32_t profile_update_count[TazuTimerProfileIdMax];
    bool is_timer_running;
    bool is_demo_mode_enabled;
    TazuTimerInbox inbox;
    uint32_t poll_count; /* polls run so far: lets tests see that a clock change was counted */
};

/* Builds the service (start-up steps up to the record); the caller runs its loop. */
TazuTimer* tazu_timer_alloc(void);

#ifdef __cplusplus
}
#endif
