/* Inside the status lights service: the command on the wire, the messages and the service. */
#pragma once

#include <services/intercom/intercom.h>
#include <services/status_lights/status_lights.h>

#include <stdbool.h>
#include <vuxo/core/api_lock.h>
#include <vuxo/core/event_loop.h>
#include <vuxo/core/message_queue.h>

#ifdef __cplusplus
extern "C" {
#endif

#define STATUS_LIGHTS_QUEUE_SIZE 8u
#define STATUS_LIGHTS_START_BRIGHTNESS 50u
/* Longer than the link's own limit for one frame: a link that is slow but alive never loses a
 * command, a dead one holds the service this long at most. */
#define STATUS_LIGHTS_TX_TIMEOUT_MS 2000u

typedef enum {
    StatusLightsCommandIdRunPreset = 0,
    StatusLightsCommandIdSetBrightness = 1,
} StatusLightsCommandId;

/* Exactly 12 bytes on intercom channel 3, little-endian:
 * RunPreset: [0] preset, [1..4] colour b, g, r, a, [5..7] 0, [8] id, [9..11] 0;
 * SetBrightness: [0..3] an IEEE 754 single 0.0-1.0, [4..7] 0, [8] id, [9..11] 0. */
#define STATUS_LIGHTS_COMMAND_SIZE 12u
typedef struct {
    uint8_t bytes[STATUS_LIGHTS_COMMAND_SIZE];
} StatusLightsCommand;

StatusLightsCommand status_lights_command_run_preset(StatusLightsPreset preset, Color color);
StatusLightsCommand status_lights_command_set_brightness(StatusLightsBrightness brightness);

typedef enum {
    StatusLightsMessageTypeSetBrightness = 0,
    StatusLightsMessageTypeGetBrightness = 1,
    StatusLightsMessageTypeSetRunPreset = 2,
    StatusLightsMessageTypeMax = 3,
} StatusLightsMessageType;

typedef struct {
    VuxoApiLock api_lock; /* NULL: nobody waits */
    StatusLightsMessageType type;
    union {
        StatusLightsBrightness brightness;
        StatusLightsBrightness* brightness_out;
        struct {
            StatusLightsPreset preset;
            Color color;
        } run_preset;
    } data;
} StatusLightsMessage;

/* What waits for the link: the last of each kind (the co-processor keeps only the last too). */
typedef struct {
    bool has_brightness;
    bool has_preset;
    StatusLightsCommand brightness;
    StatusLightsCommand preset;
} StatusLightsPending;

struct StatusLights {
    VuxoEventLoop* event_loop;
    VuxoMessageQueue* message_queue;
    Intercom* intercom;
    IntercomChannel* intercom_ch; /* NULL until the link is up */
    bool link_failed;             /* the link's error states are final */
    StatusLightsBrightness brightness;
    StatusLightsPending pending;
    uint32_t dropped; /* commands lost to a failed link */
};

/* Builds the service on the record "intercom" and publishes the record "status_lights"; the
 * channel opens from the loop once the link is up. */
StatusLights* status_lights_alloc(void);
/* Queues a message, waiting for room without limit. */
void status_lights_put(StatusLights* lights, const StatusLightsMessage* message);

#ifdef __cplusplus
}
#endif
