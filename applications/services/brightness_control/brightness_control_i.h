/* Inside brightness control: the tables, the messages, the settings and the service. */
#pragma once

#include <services/back_display/back_display.h>
#include <services/brightness_control/brightness_control.h>
#include <services/front_display/front_display.h>
#include <services/status_lights/status_lights.h>

#include <setting_provider/setting_provider.h>
#include <stdbool.h>
#include <vuxo/core/event_loop.h>
#include <vuxo/core/message_queue.h>
#include <vuxo/core/pubsub.h>

#ifdef __cplusplus
extern "C" {
#endif

#define BRIGHTNESS_CONTROL_LEVELS 11u
#define BRIGHTNESS_CONTROL_QUEUE_SIZE 4u
/* The light sensor's thread waits this long for room, then drops the event: the next change
 * brings the level again. */
#define BRIGHTNESS_CONTROL_LIGHT_EVENT_WAIT_MS 10u
#define BRIGHTNESS_CONTROL_SETTINGS_PATH "/data/config.json"
#define BRIGHTNESS_CONTROL_SETTINGS_VERSION 1

/* Output values by internal level 0-10. */
extern const uint8_t brightness_conv_front_table[BRIGHTNESS_CONTROL_LEVELS];
extern const uint8_t brightness_conv_back_table[BRIGHTNESS_CONTROL_LEVELS];
extern const uint8_t brightness_conv_status_table[BRIGHTNESS_CONTROL_LEVELS];

/* Scale conversions. */
UserBrightness brightness_control_clamp_user(int32_t value);
InternalBrightness brightness_control_user_to_internal(UserBrightness value);

typedef enum {
    MessageTypeSetManualBrightness = 0,
    MessageTypeSetAutoBrightness = 1,
    MessageTypeLightSensor = 2,
    MessageTypeSetOverride = 3,
    MessageTypeMax = 4,
} MessageTypeValues;
typedef uint8_t MessageType;

typedef struct {
    MessageType type;
    union {
        UserBrightness user_brightness;
        uint8_t light_sensor_level;
        struct {
            bool enabled;
            BrightnessControlModule module;
            InternalBrightness value;
        } override_;
    } data;
} BrightnessControlMessage;

/* The settings file's record (version 1). */
typedef struct {
    BrightnessControlBrightnessMode mode;
    int brightness;
} BrightnessSettingsV1;

struct BrightnessControl {
    VuxoEventLoop* event_loop;
    VuxoMessageQueue* message_queue;
    FrontDisplaySrv* front_display;
    BackDisplaySrv* back_display;
    StatusLights* status_lights;
    VuxoPubSub* light_sensor_events;
    VuxoPubSubSubscription* light_sensor_subscription;
    VuxoState* state; /* BrightnessControlState */
    SettingProvider* setting_provider;
    bool is_auto;
    UserBrightness manual_brightness;
    uint8_t last_light_sensor_level;
    bool is_overridden[BrightnessControlModuleMax];
    InternalBrightness brightness_override[BrightnessControlModuleMax];
};

/* Opens the outputs' records and the light sensor's hub, loads the settings and applies them
 * once; runs in the thread that then runs the loop. Publishes nothing. */
BrightnessControl* brightness_control_alloc(void);
void brightness_control_free(BrightnessControl* control);

#ifdef __cplusplus
}
#endif
