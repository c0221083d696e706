/* The MQTT client's stand-in for the timer's tests: answers the calls the timer makes, logs them at
 * Debug under "TimerStandIn" and keeps a journal that tests read. The firmware links the client. */
#pragma once

#include <services/mqtt/mqtt.h>

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Creates the "mqtt" record unless it exists (before the timer starts). */
void mqtt_stand_in_init(void);

/* Journal: publications kept in order (the oldest dropped past 64). */
uint32_t mqtt_stand_in_publish_count(const char* topic); /* NULL: every topic */
/* The payload of the i-th kept publication on `topic` (0 = oldest), NULL past the end; valid
 * until the next clear. */
const char* mqtt_stand_in_get_publish(const char* topic, uint32_t index);
void mqtt_stand_in_clear(void);
/* Delivers a message to the subscriptions of `topic`, as the MQTT thread would; returns the
 * number of callbacks called. */
uint32_t mqtt_stand_in_deliver(const char* topic, const void* data, size_t size);
bool mqtt_stand_in_is_subscribed(const char* topic, MqttQos qos);

#ifdef __cplusplus
}
#endif
