/* The Matter service: the device as an on/off switch in a Matter network. The Matter stack runs
 * on the co-processor; this service starts it (hardware version, certification declaration),
 * keeps the switch state both sides change, sets the switch's start-up behaviour, opens the
 * commissioning window and hands back the pairing codes, resets the Matter data, tracks the
 * fabrics the device is commissioned to and publishes switch and commissioning events.
 *
 * Callers open the record "matter". Requests run one at a time in the service thread; a caller
 * waits for its turn and its answer, each bounded by the frames' own timeouts. Until the service
 * has started the co-processor (link up, Initialization sent) every request answers from the
 * kept values and sends nothing. A NULL service halts. */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <time.h>
#include <vuxo/core/pubsub.h>
#include <vuxo/core/string.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_MATTER "matter"

/* How long a commissioning window stays open (seconds). */
#define MATTER_COMMISSIONING_WINDOW_S 900u

typedef enum {
    MatterSwitchStartupModeOff = 0,
    MatterSwitchStartupModeOn = 1,
    MatterSwitchStartupModeToggle = 2,
    MatterSwitchStartupModeLast = 3,
} MatterSwitchStartupModeValues;
typedef uint8_t MatterSwitchStartupMode;

typedef enum {
    MatterCommissioningStatusNeverStarted = 0,
    MatterCommissioningStatusStarted = 1,
    MatterCommissioningStatusComplete = 2,
    MatterCommissioningStatusFailed = 3,
    MatterCommissioningStatusNotSet = 4, /* no status has come from the co-processor */
} MatterCommissioningStatusValues;
typedef uint8_t MatterCommissioningStatus;

typedef enum {
    MatterEventTypeSwitchState = 0,
    MatterEventTypeCommissioning = 1,
} MatterEventTypeValues;
typedef uint8_t MatterEventType;

/* The published message, in the service thread. */
typedef struct {
    MatterEventType type;
    union {
        bool value;                       /* SwitchState */
        MatterCommissioningStatus status; /* Commissioning */
    };
} MatterEvent;

typedef struct {
    size_t count;
    MatterCommissioningStatus last_status; /* NotSet until the co-processor reported one */
    time_t last_status_at;                 /* real-time clock milliseconds of its arrival, 0: never */
} MatterCommissionedFabrics;

typedef struct MatterSrv MatterSrv;

/* The service's entry (thread "MatterSrv"). */
int32_t matter_srv(void* p);

VuxoPubSub* matter_get_pubsub(MatterSrv* matter);
/* The last known state; always succeeds. */
bool matter_get_switch_state(MatterSrv* matter, bool* state);
/* Keeps the state and tells the co-processor; true when sent. */
bool matter_set_switch_state(MatterSrv* matter, bool state);
/* True when sent. */
bool matter_set_switch_startup_mode(MatterSrv* matter, MatterSwitchStartupMode mode);
/* Erases the co-processor's Matter data (fabrics, codes); true when sent. */
bool matter_factory_reset(MatterSrv* matter);
/* Opens a commissioning window: fills both codes and returns the window's length in seconds, or
 * leaves both empty and returns 0 when the co-processor gave no codes in time. The codes let
 * anyone near commission the device: show them, never log them. */
size_t matter_enable_commissioning(MatterSrv* matter, VuxoString* qr_code, VuxoString* manual_code);
MatterCommissionedFabrics matter_commissioned_fabrics(MatterSrv* matter);

/* The certification declaration named in "/ext/apps_data/matter/cd_selection.txt" at start ("" when
 * none); a new one takes effect when both chips restart. */
const char* matter_get_wanted_cd_selection(MatterSrv* matter);
bool matter_set_wanted_cd_selection(MatterSrv* matter, const char* selection);
/* The name whose declaration was sent at start, or NULL. */
const char* matter_get_de_facto_cd_selection(MatterSrv* matter);

/* Names for texts and logs ("started", ...; NULL for NeverStarted and values of 4 or more). */
const char* matter_commissioning_status_name(MatterCommissioningStatus status);

#ifdef __cplusplus
}
#endif
