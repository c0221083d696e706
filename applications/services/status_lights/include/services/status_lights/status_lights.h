/* The status lights: the network co-processor drives them; this service turns requests into
 * 12-byte commands on the intercom's StatusLights channel. The service thread alone sends; every
 * call below only queues (waiting for room) and returns.
 *
 * The link is never waited on without limit: commands made before the link is up are kept (the
 * last brightness and the last preset) and sent once it is; once the link has failed for good
 * they are dropped with a log line, and a command the link does not take in time is dropped too. */
#pragma once

#include <stdint.h>
#include <toolbox/colors.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_STATUS_LIGHTS "status_lights"

/* Carried out by the co-processor; this side only names them. */
typedef enum {
    StatusLightsPresetOff = 0,
    StatusLightsPresetStaticColor = 1,
    StatusLightsPresetFade = 2,
    StatusLightsPresetRainbowGradient = 3,
    StatusLightsPresetBlink = 4,
    StatusLightsPresetMax = 5,
} StatusLightsPresetValues;
typedef uint8_t StatusLightsPreset;

/* Percent, 0-100. */
typedef uint8_t StatusLightsBrightness;

typedef struct StatusLights StatusLights;

/* The service's entry (services table row "StatusLightsSrv"). */
int32_t status_lights_srv(void* p);

/* A preset above StatusLightsPresetBlink is a caller error and halts. */
void status_lights_run_preset(StatusLights* lights, StatusLightsPreset preset, Color color);
/* Values above 100 are sent as 100. */
void status_lights_set_brightness(StatusLights* lights, StatusLightsBrightness brightness);

#ifdef __cplusplus
}
#endif
