/* The SNTP service object, its messages and the pieces of a synchronisation (service thread,
 * worker thread and tests). */
#pragma once

#include <services/sntp/sntp.h>

#include <vuxo/core/event_flag.h>
#include <vuxo/core/event_loop.h>
#include <vuxo/core/message_queue.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SNTP_SETTINGS_PATH "/data/settings.json"
#define SNTP_SETTINGS_VERSION 1
#define SNTP_QUEUE_SIZE 4U
#define SNTP_UPDATE_STACK_SIZE 2048U
/* The worker gives up on a synchronisation after this long, whatever it waits for. */
#define SNTP_UPDATE_TIMEOUT_MS 30000U
#define SNTP_POLL_MS 1000
/* Custom events of the service's loop: the worker's outcome. */
#define SNTP_EVENT_UPDATE_SUCCESS (1U << 0)
#define SNTP_EVENT_UPDATE_FAILURE (1U << 1)

typedef enum : uint8_t {
    SntpStateBoot = 0,
    SntpStateInSync = 1,
    SntpStateRetry = 2,
} SntpState;

typedef enum : uint8_t {
    SntpMessageTypeGetSettings = 0,
    SntpMessageTypeSetSettings = 1,
    SntpMessageTypeGetLocalTime = 2,
    SntpMessageTypeMax = 3,
} SntpMessageType;

/* One request: the caller waits on its flag until the service has stored the result. */
typedef struct {
    SntpMessageType type;
    VuxoEventFlag* flag;
    void* result;
    const void* data;
} SntpMessage;

typedef enum : uint8_t {
    SntpUpdateStatusNone = 0,
    SntpUpdateStatusOk = 1,
    SntpUpdateStatusError = 2,
    SntpUpdateStatusTimeout = 3,
} SntpUpdateStatus;

struct Sntp {
    VuxoEventLoop* event_loop;
    VuxoEventLoopTimer* timer;
    VuxoMessageQueue* message_queue;
    SntpSettings settings;
    SntpState state;
    bool is_time_update_ongoing;
    /* What one second of the intervals is on the loop's timer: 1000, tests shrink it. */
    uint32_t ms_per_second;
};

/* Builds the service (start-up steps up to the record) with seconds of `ms_per_second`
 * milliseconds; the caller runs its loop. */
Sntp* sntp_alloc(uint32_t ms_per_second);

/* The wait before the next synchronisation in the given state, in seconds (Boot: the boot delay,
 * InSync: the background interval, Retry: the retry interval). */
uint32_t sntp_next_sync_s(const SntpSettings* settings, SntpState state);

/* Settings file: defaults, load (defaults for what is missing or out of range, the file
 * repaired), save (false for values out of range or a failed write). */
void sntp_settings_defaults(SntpSettings* settings);
void sntp_settings_load(SntpSettings* settings);
bool sntp_settings_save(const SntpSettings* settings);
bool sntp_settings_is_server_address_valid(const char* address);

/* The local time at a UTC date and time in a zone. */
LocalTime sntp_local_time_at(const TzZone* zone, const DateTime* utc);

/* An adjustment of the clock from `old_ms` to `new_ms` as the log line gives it. */
typedef struct {
    char sign; /* '-' when the new time is earlier, else '+' */
    unsigned long long seconds;
    unsigned long long millis;
} SntpAdjustment;
SntpAdjustment sntp_adjustment(uint64_t old_ms, uint64_t new_ms);
/* Sets the clock to `utc_ms` and logs the exact time and the adjustment; false (the clock as it
 * was) for a time the clock cannot hold. */
bool sntp_adjust_clock(uint64_t utc_ms);

/* The worker ("SntpTimeUpdate"): one synchronisation, its outcome posted to the service's loop. */
void sntp_time_update_start(Sntp* sntp);

#ifdef __cplusplus
}
#endif
