// Stand-in for the MQTT client in the timer's tests (see the header). Its state is guarded by the kernel's critical
// section; heap work happens outside it.
#include "mqtt_stand_in.h"

#include <stdlib.h>
#include <string.h>
#include <vuxo/core/kernel.h>
#include <vuxo/core/check.h>
#include <vuxo/core/log.h>
#include <vuxo/core/record.h>

// Plays the MQTT client without a broker. Publications are copied into a ring and subscriptions
// into a fixed table, both at file scope, so the Mqtt pointer that callers pass is checked for
// null but never read. mqtt_stand_in_init has to run before the record is opened. After that the
// code under test subscribes and publishes, while a test reads the ring or calls
// mqtt_stand_in_deliver, which runs the matching callbacks on the test's own thread. The account
// calls answer as a device that isn't connected.
struct Mqtt {
    int unused;
};
// Borrows the bytes given to mqtt_stand_in_deliver and lives on its stack, so a callback must copy
// what it wants to keep.
struct MqttMessage {
    const void* data;
    size_t size;
};
struct MqttSubscription {
    char topic[48];
    MqttQos qos;
    MqttSubscriptionCallback callback;
    void* context;
};

namespace {

constexpr const char* kTag = "TimerStandIn";
constexpr size_t kPublishKept = 64;
constexpr size_t kSubscriptionsMax = 8;

// The payload is a heap copy owned by the slot, with a terminator added; it is null while the slot
// is unused.
struct Publication {
    char topic[48];
    char* payload;
};

Mqtt mqtt_object;
VuxoPubSub* event_pubsub;

Publication publications[kPublishKept];
// The total runs on past the ring's size. After 70 publications 64 are kept, and entry 0 is at (70
// - 64 + 0) % 64 = 6, the oldest one left.
uint32_t publish_total; // kept entries are publications[(publish_total - kept + i) % kPublishKept]
MqttSubscription subscriptions[kSubscriptionsMax];
size_t subscription_count;

// strncpy writes no terminator when the source fills the space, hence the last line. Up to 47
// characters are kept.
void copy_topic(char (&out)[48], const char* topic) {
    strncpy(out, topic, sizeof(out) - 1);
    out[sizeof(out) - 1] = '\0';
}

uint32_t kept_count() {
    return publish_total < kPublishKept ? publish_total : static_cast<uint32_t>(kPublishKept);
}

// Expects i below kept_count() and the critical section held, since a publication in between would
// shift the positions.
const Publication& kept(uint32_t i) {
    return publications[(publish_total - kept_count() + i) % kPublishKept];
}

} // namespace

void mqtt_stand_in_init(void) {
    // Called once, from the timer thread, before anyone opens the record.
    if(!event_pubsub) event_pubsub = vuxo_pubsub_alloc();
    // The pubsub comes first: whoever opens the record may ask for it at once.
    if(!vuxo_record_exists(RECORD_MQTT)) vuxo_record_create(RECORD_MQTT, &mqtt_object);
}

MqttSubscription* mqtt_subscribe(Mqtt* mqtt, MqttQos qos, const char* topic, MqttSubscriptionCallback callback,
                                 void* context) {
    vuxo_check(mqtt && topic && callback && qos <= MqttQosExactlyOnce);
    VUXO_LOG_D(kTag, "mqtt_subscribe %s qos %d", topic, static_cast<int>(qos));
    vuxo::CriticalSection critical;
    // Entries are never given back, so the ninth subscription stops here. They don't move either,
    // which keeps the returned pointer good.
    vuxo_check(subscription_count < kSubscriptionsMax);
    MqttSubscription* s = &subscriptions[subscription_count++];
    copy_topic(s->topic, topic);
    s->qos = qos;
    s->callback = callback;
    s->context = context;
    return s;
}

bool mqtt_publish(Mqtt* mqtt, MqttQos qos, const char* topic, const void* data, size_t data_size) {
    vuxo_check(mqtt && topic && data && data_size > 0 && qos <= MqttQosExactlyOnce);
    VUXO_LOG_D(kTag, "mqtt_publish %s qos %d: %.*s", topic, static_cast<int>(qos), static_cast<int>(data_size),
               static_cast<const char*>(data));
    // One byte more than the data, so that tests can read the payload as a C string.
    char* copy = static_cast<char*>(malloc(data_size + 1));
    memcpy(copy, data, data_size);
    copy[data_size] = '\0';
    char* dropped;
    {
        vuxo::CriticalSection critical;
        Publication& slot = publications[publish_total % kPublishKept];
        // Null until the ring has gone round once; the 65th publication takes out the payload of
        // the first. It is freed after the critical section ends.
        dropped = slot.payload;
        copy_topic(slot.topic, topic);
        slot.payload = copy;
        publish_total++;
    }
    free(dropped);
    // Unlinked, as a device without an account: nothing was handed to a connection.
    return false;
}

bool mqtt_publish_async(Mqtt* mqtt, MqttQos qos, const char* topic, const void* data, size_t data_size) {
    mqtt_publish(mqtt, qos, topic, data, data_size);
    return true; // queued, as the client's would be
}

const void* mqtt_message_get_data(const MqttMessage* message, size_t* size) {
    vuxo_check(message);
    if(size) *size = message->size;
    return message->data;
}

uint32_t mqtt_stand_in_publish_count(const char* topic) {
    vuxo::CriticalSection critical;
    // Without a topic the count includes publications already dropped; with one it covers only
    // those still kept. After 70 on one topic, NULL gives 70 and the topic gives 64.
    if(!topic) return publish_total;
    uint32_t n = 0;
    for(uint32_t i = 0; i < kept_count(); i++) {
        if(strcmp(kept(i).topic, topic) == 0) n++;
    }
    return n;
}

const char* mqtt_stand_in_get_publish(const char* topic, uint32_t index) {
    vuxo::CriticalSection critical;
    for(uint32_t i = 0; i < kept_count(); i++) {
        if(topic && strcmp(kept(i).topic, topic) != 0) continue;
        // The index counts down on matches only: with topics a, b, a and index 1 for "a", the
        // first match lowers it to 0 and the third entry is returned. The ring still owns the
        // payload, and a publication that takes over the slot frees it.
        if(index-- == 0) return kept(i).payload;
    }
    return nullptr;
}

void mqtt_stand_in_clear(void) {
    Publication old[kPublishKept];
    {
        vuxo::CriticalSection critical;
        memcpy(old, publications, sizeof(old));
        // Zeroed slots keep a later mqtt_publish from freeing these payloads again. Subscriptions
        // stay as they are.
        memset(publications, 0, sizeof(publications));
        publish_total = 0;
    }
    for(auto& p : old) free(p.payload);
}

uint32_t mqtt_stand_in_deliver(const char* topic, const void* data, size_t size) {
    // Copies let the callbacks run outside the critical section, where they may publish or
    // subscribe themselves. A subscription made by a callback isn't served by this delivery.
    MqttSubscription matching[kSubscriptionsMax];
    size_t n = 0;
    {
        vuxo::CriticalSection critical;
        for(size_t i = 0; i < subscription_count; i++) {
            if(strcmp(subscriptions[i].topic, topic) == 0) matching[n++] = subscriptions[i];
        }
    }
    const MqttMessage message{data, size};
    for(size_t i = 0; i < n; i++) matching[i].callback(&message, matching[i].context);
    return static_cast<uint32_t>(n);
}

bool mqtt_stand_in_is_subscribed(const char* topic, MqttQos qos) {
    vuxo::CriticalSection critical;
    for(size_t i = 0; i < subscription_count; i++) {
        if(strcmp(subscriptions[i].topic, topic) == 0 && subscriptions[i].qos == qos) return true;
    }
    return false;
}

// The account calls of the web server's routes: a device that never reaches a broker.
MqttStatus mqtt_get_status(Mqtt* mqtt) {
    vuxo_check(mqtt);
    return MqttStatusNotConnected;
}

VuxoPubSub* mqtt_get_pubsub(Mqtt* mqtt) {
    vuxo_check(mqtt);
    return event_pubsub;
}

bool mqtt_request_link_pin(Mqtt* mqtt) {
    vuxo_check(mqtt);
    return false;
}

void mqtt_unlink(Mqtt* mqtt) {
    vuxo_check(mqtt);
    VUXO_LOG_D(kTag, "mqtt_unlink");
}

void mqtt_get_session_info(Mqtt* mqtt, MqttSessionInfo* info) {
    vuxo_check(mqtt && info);
    // The other fields stay unwritten, so callers have to look at is_valid first.
    info->is_valid = false;
}

MqttProfileId mqtt_get_profile(Mqtt* mqtt, VuxoString* custom_url) {
    vuxo_check(mqtt);
    (void)custom_url;
    return MqttProfileIdDevelopment;
}

void mqtt_set_profile(Mqtt* mqtt, MqttProfileId profile_id, const VuxoString* custom_url) {
    vuxo_check(mqtt && profile_id < MqttProfileIdCount);
    (void)custom_url;
}
