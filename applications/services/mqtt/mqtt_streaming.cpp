// The screen streaming service ("MqttStreamingSrv"): on a "stream-request" from the cloud the
// front display's frame goes out on "displays/front" every 500 ms until the request expires, an
// empty request stops it or the broker connection is lost. A new request extends the deadline.
#include <services/gui/gui.h>
#include <services/mqtt/mqtt.h>

#include <vuxo/core/event_loop.h>
#include <vuxo/core/log.h>
#include <vuxo/core/message_queue.h>
#include <vuxo/core/record.h>

#include <atomic>
#include <new>
#include <stdlib.h>
#include <string.h>

#define TAG "MqttStreaming"

namespace {

constexpr uint32_t kFramePeriodMs = 500;
constexpr int32_t kDefaultExpirySeconds = 60;
// The deadline in milliseconds must fit the timer's 32 bits.
constexpr uint32_t kMaxExpirySeconds = 0xFFFFFFFFu / 1000u;
constexpr uint32_t kQueueLength = 4;

typedef enum : uint8_t {
    MqttStreamingApiMessageTypeStart = 0,
    MqttStreamingApiMessageTypeStop = 1,
} MqttStreamingApiMessageType;

struct MqttStreamingApiMessage {
    MqttStreamingApiMessageType type;
    uint32_t expiry_interval; // seconds
};
static_assert(sizeof(MqttStreamingApiMessage) == 8, "queue messages are 8 bytes");

struct MqttStreamingSrv {
    VuxoEventLoop* event_loop;
    VuxoEventLoopTimer* frame_timer;
    VuxoEventLoopTimer* timeout_timer;
    VuxoMessageQueue* api_queue;
    Mqtt* mqtt;
    Gui* gui;
    uint8_t* frame_buf;
    std::atomic<bool> is_linked; // frames go out only then; otherwise each would log a refusal
};

// From the MQTT thread, which must never wait on this one (it may sit in a publication): when
// the queue is full the oldest requests give way, the latest one is what counts.
void post(MqttStreamingSrv* s, const MqttStreamingApiMessage& msg) {
    if(vuxo_message_queue_put(s->api_queue, &msg, 0) == VuxoStatusOk) return;
    vuxo_message_queue_reset(s->api_queue);
    if(vuxo_message_queue_put(s->api_queue, &msg, 0) != VuxoStatusOk) VUXO_LOG_E(TAG, "Stream request lost");
}

void on_stream_request(const MqttMessage* message, void* context) {
    auto* s = static_cast<MqttStreamingSrv*>(context);
    size_t size = 0;
    mqtt_message_get_data(message, &size);
    int32_t expiry = kDefaultExpirySeconds;
    if(!mqtt_message_get_integer_property(message, MqttPropertyTypeExpiryInterval, &expiry))
        expiry = kDefaultExpirySeconds;
    MqttStreamingApiMessage msg{};
    msg.type = size > 0 ? MqttStreamingApiMessageTypeStart : MqttStreamingApiMessageTypeStop;
    const uint32_t seconds = static_cast<uint32_t>(expiry);
    msg.expiry_interval = seconds > kMaxExpirySeconds ? kMaxExpirySeconds : seconds;
    post(s, msg);
}

void on_mqtt_event(const void* message, void* context) {
    const auto* e = static_cast<const MqttEvent*>(message);
    if(e->type != MqttEventTypeStatusChanged) return;
    auto* s = static_cast<MqttStreamingSrv*>(context);
    s->is_linked = e->status_changed.status == MqttStatusConnectedLinked;
    if(e->status_changed.status == MqttStatusNotConnected) {
        VUXO_LOG_E(TAG, "Connection lost");
        post(s, MqttStreamingApiMessage{MqttStreamingApiMessageTypeStop, 0});
    }
}

void send_frame(void* context) {
    auto* s = static_cast<MqttStreamingSrv*>(context);
    gui_lock(s->gui);
    memcpy(s->frame_buf, gui_display_get_frame_buffer(s->gui, GuiDisplayIdFront), GUI_FRONT_FRAME_SIZE);
    gui_unlock(s->gui);
    // Not linked: the frame is dropped. The publication copies it and never waits for the MQTT
    // thread, which may be handing this thread a request at the same time.
    if(s->is_linked)
        mqtt_publish_async(s->mqtt, MqttQosAtMostOnce, "displays/front", s->frame_buf, GUI_FRONT_FRAME_SIZE);
}

void on_timeout(void* context) {
    auto* s = static_cast<MqttStreamingSrv*>(context);
    VUXO_LOG_I(TAG, "Stop (timeout)");
    vuxo_event_loop_timer_stop(s->frame_timer);
}

void on_queue(void* object, void* context) {
    auto* s = static_cast<MqttStreamingSrv*>(context);
    MqttStreamingApiMessage msg;
    while(vuxo_message_queue_get(static_cast<VuxoMessageQueue*>(object), &msg, 0) == VuxoStatusOk) {
        if(msg.type == MqttStreamingApiMessageTypeStart) {
            if(!vuxo_event_loop_timer_is_running(s->frame_timer)) {
                VUXO_LOG_I(TAG, "Start");
                vuxo_event_loop_timer_start(s->frame_timer, kFramePeriodMs);
                vuxo_event_loop_pend_callback(s->event_loop, send_frame, s);
            }
            vuxo_event_loop_timer_start(s->timeout_timer, msg.expiry_interval * 1000u);
        } else {
            VUXO_LOG_I(TAG, "Stop");
            vuxo_event_loop_timer_stop(s->frame_timer);
            vuxo_event_loop_timer_stop(s->timeout_timer);
        }
    }
}

} // namespace

extern "C" int32_t mqtt_streaming_srv(void* p) {
    (void)p;
    auto* s = new(calloc(1, sizeof(MqttStreamingSrv))) MqttStreamingSrv();
    s->event_loop = vuxo_event_loop_alloc();
    s->frame_timer = vuxo_event_loop_timer_alloc(s->event_loop, send_frame, VuxoEventLoopTimerTypePeriodic, s);
    s->timeout_timer = vuxo_event_loop_timer_alloc(s->event_loop, on_timeout, VuxoEventLoopTimerTypeOnce, s);
    s->api_queue = vuxo_message_queue_alloc(kQueueLength, sizeof(MqttStreamingApiMessage));
    s->mqtt = static_cast<Mqtt*>(vuxo_record_open(RECORD_MQTT));
    s->gui = static_cast<Gui*>(vuxo_record_open(RECORD_GUI));
    s->frame_buf = static_cast<uint8_t*>(malloc(GUI_FRONT_FRAME_SIZE));
    vuxo_event_loop_subscribe_message_queue(s->event_loop, s->api_queue, VuxoEventLoopEventIn, on_queue, s);
    vuxo_pubsub_subscribe(mqtt_get_pubsub(s->mqtt), on_mqtt_event, s);
    s->is_linked = mqtt_get_status(s->mqtt) == MqttStatusConnectedLinked;
    mqtt_subscribe(s->mqtt, MqttQosAtLeastOnce, "stream-request", on_stream_request, s);
    vuxo_event_loop_run(s->event_loop);
    return 0;
}
