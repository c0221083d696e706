/* The MQTT client (service "MqttSrv", record "mqtt"): one MQTT 5 connection to the cloud broker
 * while Wi-Fi is connected, the account link's state, and publish/subscribe on the device's
 * topics.
 *
 * Topics are "<root>/<id>/<down|up>/v1/<short topic>": Device scope is "devices/<serial>" and is
 * usable only while connected and not linked; Session scope is "sessions/<session id>", only
 * while linked. Callers name the short topic; subscriptions are in Session scope, survive
 * reconnects and are sent again on every connection where their scope is usable.
 *
 * Every call but the message getters and mqtt_publish_async blocks until the MQTT thread has run
 * it, and may not be made from the MQTT thread (a subscription callback): that halts at once,
 * rather than waiting for ever on itself. Subscription callbacks run in the MQTT thread: they
 * copy what they need and hand it to their own thread without waiting. */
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

#define RECORD_MQTT "mqtt"

typedef struct Mqtt Mqtt;
typedef struct MqttMessage MqttMessage;
typedef struct MqttSubscription MqttSubscription;

typedef enum : uint8_t {
    MqttQosAtMostOnce = 0,
    MqttQosAtLeastOnce = 1,
    MqttQosExactlyOnce = 2,
} MqttQos;

typedef enum : uint8_t {
    MqttStatusError = 0,
    MqttStatusNotConnected = 1,
    MqttStatusConnectedNotLinked = 2,
    MqttStatusConnectedLinked = 3,
} MqttStatus;

typedef enum : uint8_t {
    MqttScopeDevice = 0,
    MqttScopeSession = 1,
} MqttScope;

typedef enum : uint8_t {
    MqttProfileIdDevelopment = 0,
    MqttProfileIdProduction = 1,
    MqttProfileIdLocal = 2,
    MqttProfileIdCustom = 3,
    MqttProfileIdCount = 4,
} MqttProfileId;

typedef enum : uint8_t {
    MqttEventTypeStatusChanged = 0,
    MqttEventTypeLinkPinReceived = 1,
    MqttEventTypeLinkDone = 2,
    MqttEventTypeUnlinked = 3,
} MqttEventType;

/* Published on mqtt_get_pubsub from the MQTT thread (subscribers must not block). */
typedef struct {
    MqttEventType type;
    union {
        struct {
            MqttStatus status;
        } status_changed;
        struct {
            const char* pin; /* valid during the callback only */
            time_t expires_at;
        } link_pin_received;
    };
} MqttEvent;

typedef enum : uint8_t {
    MqttPropertyTypeExpiryInterval = 0,  /* integer */
    MqttPropertyTypeResponseTopic = 1,   /* text */
    MqttPropertyTypeCorrelationData = 2, /* bytes: string with string_size */
    MqttPropertyTypeCount = 3,
} MqttPropertyType;

typedef struct {
    MqttPropertyType type;
    union {
        int32_t integer;
        struct {
            const char* string;
            size_t string_size; /* 0: strlen(string) */
        };
    } value;
} MqttProperty;

typedef struct {
    VuxoString* session_id; /* each optional (NULL) */
    VuxoString* user_id;
    VuxoString* email;
    bool is_valid;
} MqttSessionInfo;

typedef void (*MqttSubscriptionCallback)(const MqttMessage* message, void* context);

/* The service's entry (thread "MqttSrv"). */
int32_t mqtt_srv(void* p);

MqttStatus mqtt_get_status(Mqtt* mqtt);
VuxoPubSub* mqtt_get_pubsub(Mqtt* mqtt);

/* Account link: asks the cloud for a PIN (true when the request went out; the PIN comes as an
 * event), unlinks, and reads the saved session. */
bool mqtt_request_link_pin(Mqtt* mqtt);
void mqtt_unlink(Mqtt* mqtt);
void mqtt_get_session_info(Mqtt* mqtt, MqttSessionInfo* info);

/* The broker profile; custom_url (optional) receives the URL of the Custom profile. Setting one
 * stores it and reconnects; a profile id out of range halts. */
MqttProfileId mqtt_get_profile(Mqtt* mqtt, VuxoString* custom_url);
void mqtt_set_profile(Mqtt* mqtt, MqttProfileId profile_id, const VuxoString* custom_url);

/* Session scope. True when the message was handed to the connection (false when not linked or
 * refused); halts on NULL topic or data, size 0 or QoS above 2. */
bool mqtt_publish(Mqtt* mqtt, MqttQos qos, const char* topic, const void* data, size_t data_size);
bool mqtt_publish_ex(Mqtt* mqtt, MqttQos qos, const char* topic, const void* data, size_t data_size,
                     const MqttProperty* props, size_t props_count);
/* The same without waiting, for callers that ignore the result: topic and data are copied; false
 * only when the MQTT thread's queue is full (nothing sent). */
bool mqtt_publish_async(Mqtt* mqtt, MqttQos qos, const char* topic, const void* data, size_t data_size);

/* Session scope; the callback runs in the MQTT thread. */
MqttSubscription* mqtt_subscribe(Mqtt* mqtt, MqttQos qos, const char* topic, MqttSubscriptionCallback callback,
                                 void* context);

/* Callback context only. The payload is not terminated. */
const void* mqtt_message_get_data(const MqttMessage* message, size_t* size);
/* Integer properties only (else halts). */
bool mqtt_message_get_integer_property(const MqttMessage* message, MqttPropertyType type, int32_t* value);
/* Text and byte properties only (else halts); false when absent or empty. The Response Topic is
 * given as the short topic below the session's "up/v1/". Correlation Data holding a NUL is
 * refused here: read it with mqtt_message_get_binary_property. */
bool mqtt_message_get_string_property(const MqttMessage* message, MqttPropertyType type, VuxoString* value);
/* Text and byte properties as bytes (pointing into the message); false when absent. */
bool mqtt_message_get_binary_property(const MqttMessage* message, MqttPropertyType type, const void** data,
                                      size_t* size);

#ifdef __cplusplus
}
#endif
