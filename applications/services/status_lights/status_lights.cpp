// The status lights service: requests become 12-byte commands on the intercom's StatusLights
// channel, sent from this thread only and never waiting on the link without limit.
#include "status_lights_i.h"

#include <stdlib.h>
#include <string.h>
#include <vuxo/core/check.h>
#include <vuxo/core/log.h>
#include <vuxo/core/record.h>
#include <vuxo/core/state.h>

namespace {

constexpr const char* kTag = "StatusLights";
constexpr uint32_t kEventLink = 1u << 0;
constexpr StatusLightsBrightness kMaxBrightness = 100;

static_assert(sizeof(StatusLightsCommand) == STATUS_LIGHTS_COMMAND_SIZE, "a command is 12 bytes on the wire");
static_assert(sizeof(float) == 4, "the brightness is an IEEE 754 single");
static_assert(sizeof(Color) == 4, "a colour is b, g, r, a");

IntercomStatus link_status(StatusLights* lights) {
    uint8_t status;
    vuxo_state_get(intercom_get_state(lights->intercom), &status);
    return static_cast<IntercomStatus>(status);
}

// Sync, framing and timeout: the link is over until the device restarts.
bool is_failure(IntercomStatus status) {
    return status == IntercomStatusErrorSync || status == IntercomStatusErrorFraming ||
        status == IntercomStatusErrorTimeout;
}

void drop(StatusLights* lights, const char* why) {
    lights->dropped++;
    VUXO_LOG_D(kTag, "Command dropped (%s), %lu so far", why, static_cast<unsigned long>(lights->dropped));
}

// An error state of the link is final: what waits is dropped, and so is everything after.
void link_failed(StatusLights* lights) {
    if(lights->link_failed) return;
    lights->link_failed = true;
    VUXO_LOG_W(kTag, "Link to the co-processor failed: commands are dropped");
    if(lights->pending.has_brightness) drop(lights, "link failed");
    if(lights->pending.has_preset) drop(lights, "link failed");
    lights->pending = {};
}

bool transmit(StatusLights* lights, const StatusLightsCommand& command) {
    const size_t sent =
        intercom_tx(lights->intercom_ch, command.bytes, sizeof command.bytes, STATUS_LIGHTS_TX_TIMEOUT_MS);
    if(sent == sizeof command.bytes) return true;
    // The link did not take it in time: it is failing, and the device must go on without lights.
    VUXO_LOG_E(kTag, "Failed to send data");
    drop(lights, "not taken in time");
    return false;
}

// Sends now, keeps it for the link-up, or drops it once the link has failed.
void deliver(StatusLights* lights, const StatusLightsCommand& command, bool* pending_flag,
             StatusLightsCommand* pending_slot) {
    if(!lights->link_failed && is_failure(link_status(lights))) link_failed(lights);
    if(lights->link_failed) {
        drop(lights, "link failed");
    } else if(!lights->intercom_ch) {
        *pending_slot = command;
        *pending_flag = true;
    } else {
        transmit(lights, command);
    }
}

void on_link_event(uint32_t events, void* context) {
    auto* lights = static_cast<StatusLights*>(context);
    if(!(events & kEventLink)) return;
    const IntercomStatus status = link_status(lights);
    if(is_failure(status)) {
        link_failed(lights);
        return;
    }
    if(status != IntercomStatusOk || lights->intercom_ch || lights->link_failed) return;
    // The link is up: the channel opens at once (it announces itself, no answer is awaited).
    lights->intercom_ch = intercom_channel_open(lights->intercom, IntercomChannelIdStatusLights, nullptr, nullptr);
    const StatusLightsPending pending = lights->pending;
    lights->pending = {};
    if(pending.has_brightness) transmit(lights, pending.brightness);
    if(pending.has_preset) transmit(lights, pending.preset);
}

// Runs in the thread that changed the link's state, under the state's lock: only signals.
void link_changed(const void* item, void* context) {
    (void)item;
    vuxo_event_loop_set_custom_event(static_cast<StatusLights*>(context)->event_loop, kEventLink);
}

// ---- Handlers ----

void on_set_brightness(StatusLights* lights, StatusLightsMessage* m) {
    lights->brightness = m->data.brightness < kMaxBrightness ? m->data.brightness : kMaxBrightness;
    deliver(lights, status_lights_command_set_brightness(m->data.brightness), &lights->pending.has_brightness,
            &lights->pending.brightness);
}

void on_get_brightness(StatusLights* lights, StatusLightsMessage* m) {
    *m->data.brightness_out = lights->brightness;
}

void on_run_preset(StatusLights* lights, StatusLightsMessage* m) {
    deliver(lights, status_lights_command_run_preset(m->data.run_preset.preset, m->data.run_preset.color),
            &lights->pending.has_preset, &lights->pending.preset);
}

using MessageHandler = void (*)(StatusLights*, StatusLightsMessage*);
constexpr MessageHandler message_handlers[StatusLightsMessageTypeMax] = {
    on_set_brightness,
    on_get_brightness,
    on_run_preset,
};

void queue_ready(void* object, void* context) {
    auto* lights = static_cast<StatusLights*>(context);
    StatusLightsMessage m;
    while(vuxo_message_queue_get(static_cast<VuxoMessageQueue*>(object), &m, 0) == VuxoStatusOk) {
        if(m.type >= StatusLightsMessageTypeMax) vuxo_crash("Invalid StatusLightsMessageType value");
        message_handlers[m.type](lights, &m);
        if(m.api_lock) api_lock_unlock(m.api_lock);
    }
}

} // namespace

extern "C" {

StatusLightsCommand status_lights_command_run_preset(StatusLightsPreset preset, Color color) {
    StatusLightsCommand c = {};
    c.bytes[0] = preset;
    c.bytes[1] = color.b;
    c.bytes[2] = color.g;
    c.bytes[3] = color.r;
    c.bytes[4] = color.a;
    c.bytes[8] = StatusLightsCommandIdRunPreset;
    return c;
}

StatusLightsCommand status_lights_command_set_brightness(StatusLightsBrightness brightness) {
    StatusLightsCommand c = {};
    // The wire's range is 0.0-1.0.
    const float value = static_cast<float>(brightness < kMaxBrightness ? brightness : kMaxBrightness) / 100.0f;
    uint32_t bits;
    memcpy(&bits, &value, sizeof bits);
    for(int i = 0; i < 4; i++) c.bytes[i] = static_cast<uint8_t>(bits >> (8 * i));
    c.bytes[8] = StatusLightsCommandIdSetBrightness;
    return c;
}

StatusLights* status_lights_alloc(void) {
    auto* lights = static_cast<StatusLights*>(calloc(1, sizeof(StatusLights)));
    lights->event_loop = vuxo_event_loop_alloc();
    lights->message_queue = vuxo_message_queue_alloc(STATUS_LIGHTS_QUEUE_SIZE, sizeof(StatusLightsMessage));
    lights->brightness = STATUS_LIGHTS_START_BRIGHTNESS;
    vuxo_event_loop_subscribe_message_queue(lights->event_loop, lights->message_queue, VuxoEventLoopEventIn,
                                            queue_ready, lights);
    vuxo_event_loop_set_custom_event_callback(lights->event_loop, on_link_event, lights);
    lights->intercom = static_cast<Intercom*>(vuxo_record_open(INTERCOM_RECORD));
    vuxo_state_subscribe(intercom_get_state(lights->intercom), link_changed, lights);
    // The link may be up (or failed) already: its state is read once the loop runs.
    vuxo_event_loop_set_custom_event(lights->event_loop, kEventLink);
    vuxo_record_create(RECORD_STATUS_LIGHTS, lights);
    return lights;
}

int32_t status_lights_srv(void* p) {
    (void)p;
    StatusLights* lights = status_lights_alloc();
    vuxo_event_loop_run(lights->event_loop);
    return 0;
}

void status_lights_put(StatusLights* lights, const StatusLightsMessage* message) {
    vuxo_check(lights);
    vuxo_check(vuxo_message_queue_put(lights->message_queue, message, VuxoWaitForever) == VuxoStatusOk);
}

void status_lights_run_preset(StatusLights* lights, StatusLightsPreset preset, Color color) {
    vuxo_check(preset < StatusLightsPresetMax);
    StatusLightsMessage m;
    memset(&m, 0, sizeof m);
    m.type = StatusLightsMessageTypeSetRunPreset;
    m.data.run_preset.preset = preset;
    m.data.run_preset.color = color;
    status_lights_put(lights, &m);
}

void status_lights_set_brightness(StatusLights* lights, StatusLightsBrightness brightness) {
    StatusLightsMessage m;
    memset(&m, 0, sizeof m);
    m.type = StatusLightsMessageTypeSetBrightness;
    m.data.brightness = brightness;
    status_lights_put(lights, &m);
}

} // extern "C"
