/* The MQTT client: the calls other services make on the "mqtt" record. Until the client is built
 * a stand-in answers them (stand_in/), with the names and calls the client will have. */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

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

typedef void (*MqttSubscriptionCallback)(const MqttMessage* message, void* context);

MqttSubscription* mqtt_subscribe(Mqtt* mqtt, MqttQos qos, const char* topic, MqttSubscriptionCallback callback,
                                 void* context);
bool mqtt_publish(Mqtt* mqtt, MqttQos qos, const char* topic, const void* data, size_t data_size);
/* Callback context only; the payload is not terminated. */
const void* mqtt_message_get_data(const MqttMessage* message, size_t* size);

#ifdef __cplusplus
}
#endif
