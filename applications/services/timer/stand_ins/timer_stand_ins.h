/* Stand-ins for the services the timer calls that are not built yet: the MQTT client ("mqtt"),
 * the desktop ("desktop") and the timer application ("tazu_app"), with the names and calls their
 * own services will have. Each logs what it is asked at Debug under "TimerStandIn" and keeps a
 * journal that tests read. The issue that builds a real service removes its part here. */
#pragma once

#include "../tazu_timer.h"

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Creates the stand-in records that do not exist yet ("mqtt", "desktop"). Idempotent. */
void timer_stand_ins_init(void);

/* ---- MQTT client ---- */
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

/* ---- Desktop ---- */
#define RECORD_DESKTOP "desktop"

typedef struct Desktop Desktop;

/* Accepts every request; a request for "tazu" starts the stand-in timer application (creates
 * "tazu_app") unless it runs. */
bool desktop_replace_current_app(Desktop* desktop, const char* name, const char* args);
uint32_t desktop_stand_in_request_count(void);

/* ---- Timer application ---- */
#define RECORD_TAZU_APP "tazu_app"

typedef struct TazuApp TazuApp;

/* Asynchronous, as the timer service needs them: the service thread never waits on the
 * application, which itself makes blocking timer calls. */
void tazu_set_config(TazuApp* app, const TazuAppConfig* config);
void tazu_show_timer(TazuApp* app);
/* Ends the stand-in application: its record goes away. */
void tazu_request_exit(TazuApp* app);

typedef struct {
    uint32_t set_config_count;
    uint32_t show_timer_count;
    uint32_t request_exit_count;
    TazuAppConfig last_config;
} TazuAppStandInJournal;

void tazu_app_stand_in_get_journal(TazuAppStandInJournal* journal);
/* Starts (creates "tazu_app") or ends the stand-in application. */
void tazu_app_stand_in_set_running(bool running);
bool tazu_app_stand_in_is_running(void);
/* Zeroes the counters of the application and the desktop. */
void timer_stand_ins_reset_journal(void);

#ifdef __cplusplus
}
#endif
