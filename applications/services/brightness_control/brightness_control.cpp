// Brightness control: the level in use (the light sensor's or the owner's), the per-module
// overrides, and the three outputs set from their tables.
#include "brightness_control_i.h"

#include <services/light/light_sensor.h>

#include <stdlib.h>
#include <string.h>
#include <vuxo/core/base.h>
#include <vuxo/core/check.h>
#include <vuxo/core/log.h>
#include <vuxo/core/record.h>

// Turns one level from 0 to 10 into drive values for three outputs through a table for each. The
// public setters and the light sensor's callback only queue messages; the event loop takes them
// out one at a time and calls the handler for their type. A handler changes the fields, looks the
// outputs up again and, where the mode or the level is concerned, publishes the state. Since only
// the service thread touches those fields once the loop runs, they need no lock.
const uint8_t brightness_conv_front_table[BRIGHTNESS_CONTROL_LEVELS] = {25, 25, 28, 31, 37, 43, 52, 61, 73, 85, 100};
const uint8_t brightness_conv_back_table[BRIGHTNESS_CONTROL_LEVELS] = {4, 5, 7, 9, 13, 17, 23, 30, 40, 53, 71};
// Levels 9 and 10 share the value 90, so the last step changes only the two displays.
const uint8_t brightness_conv_status_table[BRIGHTNESS_CONTROL_LEVELS] = {5, 10, 20, 30, 40, 50, 60, 70, 80, 90, 90};

namespace {

constexpr const char* kTag = "BrightCtrl";
constexpr InternalBrightness kMaxLevel = BRIGHTNESS_CONTROL_LEVELS - 1;

// Both sizes are fixed at build time: a field added to either struct stops the build here.
static_assert(sizeof(BrightnessControlState) == 3, "the state value is 3 bytes");
static_assert(sizeof(BrightnessControlMessage) == 4, "a message is 4 bytes");

// ---- Settings ----

constexpr const char* kModeNames[] = {"auto", "manual"};
const BrightnessControlBrightnessMode kDefaultMode = BrightnessControlBrightnessModeAuto;

// A stored value outside the range is refused, not clamped: 101 in the file gives the default of
// 50, while 101 passed to the setter becomes 100.
bool valid_brightness(const SettingProviderSetting*, int value) {
    return value >= 0 && value <= 100;
}

// The names stand in the order of the mode's enum values, so "auto" is 0 and "manual" is 1.
// Reordering them would change what existing files mean.
const SettingProviderEnumInterface kMode{kModeNames, VUXO_COUNT_OF(kModeNames), 1, &kDefaultMode};
const SettingProviderIntInterface kBrightness{valid_brightness, 50};
const SettingProviderSetting kMembers[] = {
    {"mode", &kMode, nullptr, offsetof(BrightnessSettingsV1, mode), SettingProviderSettingTypeEnum},
    {"brightness", &kBrightness, nullptr, offsetof(BrightnessSettingsV1, brightness), SettingProviderSettingTypeInt},
};
const SettingProviderStructInterface kRoot{nullptr, kMembers, VUXO_COUNT_OF(kMembers)};
const SettingProviderSetting kRootSetting{nullptr, &kRoot, nullptr, 0, SettingProviderSettingTypeStruct};

// The defaults are put back after a failed load, so nothing a broken file left in the record is
// used. The clamp also brings the int down to the one byte kept in the service.
void load_settings(BrightnessControl* c) {
    BrightnessSettingsV1 s = {kDefaultMode, kBrightness.default_value};
    if(!setting_provider_load(c->setting_provider, &kRootSetting, &s)) s = {kDefaultMode, kBrightness.default_value};
    c->is_auto = s.mode == BrightnessControlBrightnessModeAuto;
    c->manual_brightness = brightness_control_clamp_user(s.brightness);
}

// A failed save is only logged. The new mode and setting stay in use and are lost at the next
// start unless a later save succeeds.
void save_settings(BrightnessControl* c) {
    const BrightnessSettingsV1 s = {
        c->is_auto ? BrightnessControlBrightnessModeAuto : BrightnessControlBrightnessModeManual,
        c->manual_brightness,
    };
    if(!setting_provider_save(c->setting_provider, &kRootSetting, &s)) VUXO_LOG_E(kTag, "Failed to save settings");
}

// ---- Applying ----

InternalBrightness effective_level(const BrightnessControl* c) {
    const uint8_t level =
        c->is_auto ? c->last_light_sensor_level : brightness_control_user_to_internal(c->manual_brightness);
    // A table index: a level from outside the scale takes its end.
    return level < kMaxLevel ? level : kMaxLevel;
}

// An override is stored as a level, already clamped by the setter, so it is a valid table index
// just like the level it replaces.
InternalBrightness module_level(const BrightnessControl* c, BrightnessControlModule module, InternalBrightness level) {
    return c->is_overridden[module] ? c->brightness_override[module] : level;
}

// Sets all three outputs even when one has changed. With the light at level 2 and the front
// overridden at 10, they get 100, 7 and 20. The status lights come last, and the tests count their
// calls to know that an apply has ended.
void apply_brightness(BrightnessControl* c) {
    const InternalBrightness level = effective_level(c);
    VUXO_LOG_D(kTag, "Set brightness %hhu", level);
    front_display_set_brightness(
        c->front_display, {brightness_conv_front_table[module_level(c, BrightnessControlModuleFrontDisplay, level)]});
    back_display_set_contrast(c->back_display,
                              {brightness_conv_back_table[module_level(c, BrightnessControlModuleBackDisplay, level)]});
    status_lights_set_brightness(
        c->status_lights, brightness_conv_status_table[module_level(c, BrightnessControlModuleStatusLights, level)]);
}

// Overrides do not show in the state. A manual setting of 45 is reported as level 40 in use and 45
// as the setting; the highest level gives 100, so the product fits its byte.
void update_state(BrightnessControl* c) {
    const BrightnessControlState s = {
        c->is_auto ? BrightnessControlBrightnessModeAuto : BrightnessControlBrightnessModeManual,
        static_cast<UserBrightness>(effective_level(c) * 10),
        c->manual_brightness,
    };
    vuxo_state_set(c->state, &s);
}

// ---- Handlers ----

void on_set_manual(BrightnessControl* c, const BrightnessControlMessage* m) {
    // The value was clamped before it was queued. The outputs change before the file is written,
    // so storage does not delay the light, and subscribers hear of the change last.
    c->is_auto = false;
    c->manual_brightness = m->data.user_brightness;
    apply_brightness(c);
    save_settings(c);
    update_state(c);
}

void on_set_auto(BrightnessControl* c, const BrightnessControlMessage*) {
    // The manual setting is left alone and saved along with the mode, so it is still there when
    // the owner goes back to manual.
    c->is_auto = true;
    apply_brightness(c);
    save_settings(c);
    update_state(c);
}

void on_light_sensor(BrightnessControl* c, const BrightnessControlMessage* m) {
    VUXO_LOG_I(kTag, "Light sensor brightness: %hhu", m->data.light_sensor_level);
    // Noted in manual mode too, so that a later switch to automatic starts from the current light.
    // Nothing is saved, as the file holds no light level.
    c->last_light_sensor_level = m->data.light_sensor_level;
    if(!c->is_auto) return;
    apply_brightness(c);
    update_state(c);
}

// Neither saved nor published: the override lives in memory and leaves the mode, the level in use
// and the setting as they were.
void on_set_override(BrightnessControl* c, const BrightnessControlMessage* m) {
    const auto& o = m->data.override_;
    c->is_overridden[o.module] = o.enabled;
    c->brightness_override[o.module] = o.value;
    apply_brightness(c);
}

using MessageHandler = void (*)(BrightnessControl*, const BrightnessControlMessage*);
// Indexed by message type, so the handlers must keep the order of the enum values.
constexpr MessageHandler message_handlers[MessageTypeMax] = {
    on_set_manual,
    on_set_auto,
    on_light_sensor,
    on_set_override,
};

void queue_ready(void* object, void* context) {
    auto* c = static_cast<BrightnessControl*>(context);
    BrightnessControlMessage m;
    // Empties the queue without waiting, so several messages may be handled in one call. The type
    // is checked before it is used as an index.
    while(vuxo_message_queue_get(static_cast<VuxoMessageQueue*>(object), &m, 0) == VuxoStatusOk) {
        if(m.type >= MessageTypeMax) vuxo_crash("Invalid MessageType value");
        message_handlers[m.type](c, &m);
    }
}

// The light sensor's thread: only queues, and gives up soon when the queue stays full.
void light_sensor_event(const void* message, void* context) {
    const auto* event = static_cast<const LightSensorEvent*>(message);
    if(event->type != LightSensorEventTypeLightLevelChanged) return;
    auto* c = static_cast<BrightnessControl*>(context);
    BrightnessControlMessage m;
    memset(&m, 0, sizeof m);
    m.type = MessageTypeLightSensor;
    m.data.light_sensor_level = event->light_level;
    if(vuxo_message_queue_put(c->message_queue, &m, BRIGHTNESS_CONTROL_LIGHT_EVENT_WAIT_MS) != VuxoStatusOk) {
        VUXO_LOG_W(kTag, "Light level %hhu dropped: queue full", event->light_level);
    }
}

// Waits without limit for room in a queue of 4. The service thread is the one that empties it, so
// a handler must not call the public setters: with a full queue it would wait for itself.
void put(BrightnessControl* c, const BrightnessControlMessage* m) {
    vuxo_check(c);
    vuxo_check(vuxo_message_queue_put(c->message_queue, m, VuxoWaitForever) == VuxoStatusOk);
}

BrightnessControlMessage message(MessageType type) {
    BrightnessControlMessage m;
    memset(&m, 0, sizeof m);
    m.type = type;
    return m;
}

} // namespace

extern "C" {

// Clamps before narrowing to one byte; a plain cast would turn 300 into 44.
UserBrightness brightness_control_clamp_user(int32_t value) {
    return static_cast<UserBrightness>(value < 0 ? 0 : value > 100 ? 100 : value);
}

// Rounds down: 45 gives 4 and 9 gives 0. The result stays within 0 to 10 only for a clamped value.
InternalBrightness brightness_control_user_to_internal(UserBrightness value) {
    return static_cast<InternalBrightness>(value / 10);
}

BrightnessControl* brightness_control_alloc(void) {
    // Zeroed memory means that no module starts overridden.
    auto* c = static_cast<BrightnessControl*>(calloc(1, sizeof(BrightnessControl)));
    c->event_loop = vuxo_event_loop_alloc();
    c->message_queue = vuxo_message_queue_alloc(BRIGHTNESS_CONTROL_QUEUE_SIZE, sizeof(BrightnessControlMessage));
    vuxo_event_loop_subscribe_message_queue(c->event_loop, c->message_queue, VuxoEventLoopEventIn, queue_ready, c);
    c->front_display = static_cast<FrontDisplaySrv*>(vuxo_record_open(RECORD_FRONT_DISPLAY));
    c->back_display = static_cast<BackDisplaySrv*>(vuxo_record_open(RECORD_BACK_DISPLAY));
    c->status_lights = static_cast<StatusLights*>(vuxo_record_open(RECORD_STATUS_LIGHTS));
    c->light_sensor_events = static_cast<VuxoPubSub*>(vuxo_record_open(RECORD_LIGHT_SENSOR_EVENTS));
    // Subscribed before the level is read: a change in between is queued, never missed.
    c->light_sensor_subscription = vuxo_pubsub_subscribe(c->light_sensor_events, light_sensor_event, c);
    c->last_light_sensor_level = light_sensor_get_light_level();
    c->setting_provider =
        setting_provider_alloc(BRIGHTNESS_CONTROL_SETTINGS_PATH, BRIGHTNESS_CONTROL_SETTINGS_VERSION, nullptr, 0);
    // Comes after the light level is read and before the state and the outputs are set, since both
    // depend on the mode, the setting and that level.
    load_settings(c);
    c->state = vuxo_state_alloc(sizeof(BrightnessControlState));
    const BrightnessControlState zero = {};
    vuxo_state_set(c->state, &zero);
    update_state(c);
    apply_brightness(c);
    return c;
}

// The light sensor is cut off first, so that no event reaches a freed queue. The queue leaves the
// loop before it is freed, and the loop goes last. The loop must no longer be running.
void brightness_control_free(BrightnessControl* c) {
    vuxo_check(c);
    vuxo_pubsub_unsubscribe(c->light_sensor_events, c->light_sensor_subscription);
    vuxo_event_loop_unsubscribe(c->event_loop, c->message_queue);
    vuxo_message_queue_free(c->message_queue);
    vuxo_state_free(c->state);
    setting_provider_free(c->setting_provider);
    vuxo_record_close(RECORD_LIGHT_SENSOR_EVENTS);
    vuxo_record_close(RECORD_STATUS_LIGHTS);
    vuxo_record_close(RECORD_BACK_DISPLAY);
    vuxo_record_close(RECORD_FRONT_DISPLAY);
    vuxo_event_loop_free(c->event_loop);
    free(c);
}

int32_t brightness_control_srv(void* p) {
    (void)p;
    BrightnessControl* c = brightness_control_alloc();
    // Created only after the alloc, so whoever opens the record finds the settings loaded and the
    // outputs already set.
    vuxo_record_create(RECORD_BRIGHTNESS_CONTROL, c);
    vuxo_event_loop_run(c->event_loop);
    return 0;
}

void brightness_control_set_manual_brightness(BrightnessControl* control, int32_t value) {
    auto m = message(MessageTypeSetManualBrightness);
    m.data.user_brightness = brightness_control_clamp_user(value);
    put(control, &m);
}

void brightness_control_set_auto_brightness(BrightnessControl* control) {
    auto m = message(MessageTypeSetAutoBrightness);
    put(control, &m);
}

void brightness_control_set_brightness_override(BrightnessControl* control, BrightnessControlModule module,
                                                int32_t value) {
    // Checked in the caller's thread, because the handler uses the module as an array index
    // without another test.
    vuxo_check(module < BrightnessControlModuleMax);
    auto m = message(MessageTypeSetOverride);
    // Clamped first and then divided: 150 becomes 100 and level 10, -5 becomes 0 and level 0.
    m.data.override_ = {true, module, brightness_control_user_to_internal(brightness_control_clamp_user(value))};
    put(control, &m);
}

void brightness_control_reset_brightness_override(BrightnessControl* control, BrightnessControlModule module) {
    vuxo_check(module < BrightnessControlModuleMax);
    auto m = message(MessageTypeSetOverride);
    // The value 0 is not used as a level, since a module that is not overridden follows the common
    // one.
    m.data.override_ = {false, module, 0};
    put(control, &m);
}

VuxoState* brightness_control_get_state(BrightnessControl* control) {
    vuxo_check(control);
    return control->state;
}

} // extern "C"
