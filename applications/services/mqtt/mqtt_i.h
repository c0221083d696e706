// The MQTT service's internals: its instance, the API messages, the settings and saved state.
#pragma once

#include <services/mqtt/mqtt.h>
#include <services/wifi/wifi.h>

#include <netkit/netkit.h>
#include <netkit/nk_mqtt.h>

#include <vuxo/core/api_lock.h>
#include <vuxo/core/pubsub.h>
#include <vuxo/core/string.h>
#include <vuxo/core/thread.h>

#include <stdbool.h>
#include <stdint.h>

#define MQTT_TAG "Mqtt"
#define MQTT_SETTINGS_PATH "/data/settings.json"
#define MQTT_STATE_PATH "/data/state.json"
#define MQTT_SETTINGS_VERSION 1
#define MQTT_STATE_VERSION 1
#define MQTT_CA_BUNDLE_PATH "/ext/apps_assets/ca/cacert.pem"

#define MQTT_CUSTOM_URL_SIZE 513 /* 512 characters */
#define MQTT_STATE_TEXT_SIZE 65  /* 64 */
#define MQTT_TOKEN_SIZE 513      /* 512 */

#define MQTT_RECONNECT_DELAY_FIRST_MS 2000u
#define MQTT_RECONNECT_DELAY_MAX_MS 60000u
#define MQTT_PING_PERIOD_MS 600000u
/* A PINGRESP later than this means the path is gone (keep-alive 0: nothing else would notice). */
#define MQTT_PING_DEADLINE_MS 30000u
/* A link token is taken only this long after a PIN request went out (or until the PIN expires). */
#define MQTT_LINK_WINDOW_MS 600000u

typedef struct {
    MqttProfileId profile;
    char custom_url[MQTT_CUSTOM_URL_SIZE];
} MqttSettingsV1;

typedef struct {
    char client_id[MQTT_STATE_TEXT_SIZE];
    char session_id[MQTT_STATE_TEXT_SIZE];
    char user_id[MQTT_STATE_TEXT_SIZE];
    char email[MQTT_STATE_TEXT_SIZE];
    char token[MQTT_TOKEN_SIZE]; /* sealed in the file, never logged */
} MqttSavedStateV1;

typedef struct {
    const char* url;
    bool is_tls;
} MqttProfile;

typedef enum : uint8_t {
    MqttApiMessageTypeGetStatus = 0,
    MqttApiMessageTypeUnlink = 1,
    MqttApiMessageTypeRequestPin = 2,
    MqttApiMessageTypeGetSessionInfo = 3,
    MqttApiMessageTypeGetProfile = 4,
    MqttApiMessageTypeSetProfile = 5,
    MqttApiMessageTypePublish = 6,
    MqttApiMessageTypeSubscribe = 7,
    MqttApiMessageTypeUnsubscribe = 8,
    MqttApiMessageTypeWifiState = 9,
    MqttApiMessageTypeCount = 10,
} MqttApiMessageType;

/* Passed by value through netkit's wake-up. A Publish without a lock owns `topic` and `data` (one
 * heap block at topic, freed by the handler). */
typedef struct {
    MqttApiMessageType type;
    union {
        MqttStatus* status;
        bool* is_success;
        MqttSessionInfo* session_info;
        struct {
            MqttProfileId* profile_id_out;
            VuxoString* custom_url_out;
        } get_profile;
        struct {
            MqttProfileId profile_id;
            const VuxoString* custom_url;
        } set_profile;
        struct {
            const char* topic;
            const void* data;
            size_t data_size;
            const MqttProperty* props;
            size_t props_count;
            MqttQos qos;
            bool* is_success;
        } publish;
        struct {
            const char* topic;
            MqttSubscriptionCallback callback;
            void* callback_context;
            MqttQos qos;
            MqttSubscription** subscription;
        } subscribe;
        MqttSubscription* unsubscribe;
        WifiState wifi_state;
    } data;
    VuxoApiLock lock;
} MqttApiMessage;

static_assert(sizeof(void*) != 4 || sizeof(MqttApiMessage) == 36, "the API message is 36 bytes on the device");

struct MqttSubscription {
    MqttSubscription* prev;
    MqttSubscription* next;
    VuxoString* topic; /* below "down/v1/" */
    MqttScope scope;
    MqttQos qos;
    MqttSubscriptionCallback callback;
    void* callback_context;
};

struct MqttMessage {
    const NkMqttPacket* packet;
};

struct Mqtt {
    NkMgr* mgr;
    NkMqtt* client;
    NkTimer* reconnect_timer;
    NkTimer* ping_timer;
    NkTimer* ping_deadline;
    VuxoPubSub* event_pubsub;
    VuxoString* device_serial;
    char* ca_bundle;
    MqttSubscription* subscriptions_head;
    MqttSubscription* subscriptions_tail;
    unsigned long api_connection_id;
    VuxoThreadId thread_id;
    uint32_t reconnect_delay_ms;
    MqttSettingsV1 settings;
    MqttSavedStateV1 saved_state;
    MqttStatus status;
    bool is_wifi_up, is_ping_enabled, should_reconnect_now, is_connection_tls;
    uint32_t link_window_until; /* tick; 0: no PIN request pending */
};

#ifdef __cplusplus
extern "C" {
#endif

extern const MqttProfile mqtt_profile_table[MqttProfileIdCount];

void mqtt_settings_load(MqttSettingsV1* settings);
bool mqtt_settings_save(const MqttSettingsV1* settings);
bool mqtt_custom_url_is_valid(const char* url);
void mqtt_state_load(MqttSavedStateV1* state);
bool mqtt_state_save(const MqttSavedStateV1* state);
bool mqtt_state_is_valid(const MqttSavedStateV1* state);
/* All empty, a new client id from the hardware generator, saved. */
void mqtt_state_reset(MqttSavedStateV1* state);

/* The TLS set-up of a connection to a TLS profile, on its TCP connect: false (after logging) when
 * it cannot be made; the connection is then closed. */
bool mqtt_tls_init(Mqtt* mqtt, NkConn* c, const char* host, const char* ca, bool identity_from_files);
/* The TLS handshake is done: what only the handshake needed is freed. */
void mqtt_tls_handshake_done(NkConn* c);
/* A whole file of at most max_size bytes as a NUL-terminated heap block (its length in *size when
 * given), or NULL after logging "<open_error>: <the storage's reason>" or read_error. */
char* mqtt_read_file(const char* path, size_t max_size, const char* open_error, const char* read_error, size_t* size);

/* The account's handlers (link topics and the Unlink / RequestPin messages). */
void mqtt_account_add_subscriptions(Mqtt* mqtt);
void mqtt_account_unlink(Mqtt* mqtt);
bool mqtt_account_request_pin(Mqtt* mqtt);

/* MQTT thread only. */
MqttSubscription* mqtt_subscribe_internal(Mqtt* mqtt, MqttScope scope, MqttQos qos, const char* topic,
                                          MqttSubscriptionCallback callback, void* context);
bool mqtt_publish_internal(Mqtt* mqtt, MqttScope scope, MqttQos qos, const char* topic, const void* data, size_t size,
                           const MqttProperty* props, size_t props_count);
void mqtt_connection_close(Mqtt* mqtt, bool reconnect_now);
void mqtt_set_status(Mqtt* mqtt, MqttStatus status);
void mqtt_publish_event(Mqtt* mqtt, MqttEvent* event);

#ifdef __cplusplus
}
#endif
