// The account link over the device's topics: the PIN request, the PIN and the session
// credentials from the cloud, "gone" and the user's unlink.
#include "mqtt_i.h"

#include <toolbox/json.h>
#include <toolbox/secret.h>

#include <vuxo/core/kernel.h>
#include <vuxo/core/log.h>

#include <string.h>

#define TAG MQTT_TAG

namespace {

bool link_window_open(const Mqtt* m) {
    return m->link_window_until != 0 && static_cast<int32_t>(m->link_window_until - vuxo_get_tick()) > 0;
}

cJSON* parse(const MqttMessage* message) {
    size_t size = 0;
    const auto* data = static_cast<const char*>(mqtt_message_get_data(message, &size));
    return cJSON_ParseWithLength(data, size);
}

// A text member that fits its field (terminator included).
bool take_text(const cJSON* root, const char* name, char* out, size_t size) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(root, name);
    if(!cJSON_IsString(item) || !item->valuestring[0] || strlen(item->valuestring) >= size) return false;
    strcpy(out, item->valuestring);
    return true;
}

void forget_account(Mqtt* m, bool tell) {
    mqtt_state_reset(&m->saved_state);
    // A PIN asked for before the unlink no longer lets credentials in.
    m->link_window_until = 0;
    // What was waiting for the old session's broker stays with it.
    nk_mqtt_drop_pending(m->client);
    if(tell) {
        MqttEvent e{};
        e.type = MqttEventTypeUnlinked;
        mqtt_publish_event(m, &e);
    }
    mqtt_connection_close(m, true);
}

void on_otp(const MqttMessage* message, void* context) {
    auto* m = static_cast<Mqtt*>(context);
    if(!link_window_open(m)) {
        VUXO_LOG_W(TAG, "Link PIN without a request: ignored");
        return;
    }
    cJSON* root = parse(message);
    char pin[16];
    if(root && take_text(root, "code", pin, sizeof(pin))) {
        // The code itself is a pairing secret: never logged.
        VUXO_LOG_I(TAG, "Link PIN received");
        const cJSON* expires = cJSON_GetObjectItemCaseSensitive(root, "expires_at");
        MqttEvent e{};
        e.type = MqttEventTypeLinkPinReceived;
        e.link_pin_received.pin = pin;
        e.link_pin_received.expires_at = cJSON_IsNumber(expires) ? static_cast<time_t>(expires->valuedouble) : 0;
        mqtt_publish_event(m, &e);
        secret_wipe(pin, sizeof(pin));
    } else {
        VUXO_LOG_E(TAG, "Malformed link PIN message");
    }
    cJSON_Delete(root);
}

// Credentials are taken only while a PIN request of ours is pending.
void on_token(const MqttMessage* message, void* context) {
    auto* m = static_cast<Mqtt*>(context);
    if(!link_window_open(m)) {
        VUXO_LOG_W(TAG, "Link token without a PIN request: ignored");
        return;
    }
    cJSON* root = parse(message);
    MqttSavedStateV1 next = m->saved_state;
    const bool ok = root && take_text(root, "session_id", next.session_id, sizeof(next.session_id)) &&
        take_text(root, "token", next.token, sizeof(next.token)) &&
        take_text(root, "email", next.email, sizeof(next.email)) &&
        take_text(root, "user_id", next.user_id, sizeof(next.user_id));
    if(root) {
        // The token's text in the tree is wiped before the tree goes back to the heap.
        cJSON* token = cJSON_GetObjectItemCaseSensitive(root, "token");
        if(cJSON_IsString(token)) secret_wipe(token->valuestring, strlen(token->valuestring));
        cJSON_Delete(root);
    }
    if(!ok) {
        VUXO_LOG_E(TAG, "Malformed link token message");
        secret_wipe(&next, sizeof(next));
        return;
    }
    m->link_window_until = 0;
    m->saved_state = next;
    secret_wipe(&next, sizeof(next));
    mqtt_state_save(&m->saved_state);
    VUXO_LOG_I(TAG, "Link done!");
    MqttEvent e{};
    e.type = MqttEventTypeLinkDone;
    mqtt_publish_event(m, &e);
    mqtt_connection_close(m, true);
}

void on_gone(const MqttMessage*, void* context) {
    VUXO_LOG_I(TAG, "Received unlink message from cloud");
    forget_account(static_cast<Mqtt*>(context), true);
}

} // namespace

extern "C" {

void mqtt_account_add_subscriptions(Mqtt* m) {
    mqtt_subscribe_internal(m, MqttScopeDevice, MqttQosExactlyOnce, "link/otp", on_otp, m);
    mqtt_subscribe_internal(m, MqttScopeDevice, MqttQosExactlyOnce, "link/token", on_token, m);
    mqtt_subscribe_internal(m, MqttScopeSession, MqttQosAtLeastOnce, "gone", on_gone, m);
}

bool mqtt_account_request_pin(Mqtt* m) {
    if(m->status != MqttStatusConnectedNotLinked) return false;
    static constexpr char kEmpty[] = "{}";
    if(!mqtt_publish_internal(m, MqttScopeDevice, MqttQosExactlyOnce, "link/request", kEmpty, sizeof(kEmpty) - 1,
                              nullptr, 0))
        return false;
    m->link_window_until = vuxo_get_tick() + MQTT_LINK_WINDOW_MS;
    if(m->link_window_until == 0) m->link_window_until = 1;
    return true;
}

void mqtt_account_unlink(Mqtt* m) {
    VUXO_LOG_I(TAG, "Received unlink message from user");
    if(m->status == MqttStatusConnectedLinked) {
        static constexpr char kEmpty[] = "{}";
        if(!mqtt_publish_internal(m, MqttScopeSession, MqttQosAtMostOnce, "unlink", kEmpty, sizeof(kEmpty) - 1, nullptr,
                                  0))
            VUXO_LOG_W(TAG, "Failed to send unlink message to cloud");
    }
    // Whatever the state, the device forgets its account (an unlinked one takes a new client id).
    forget_account(m, true);
}

} // extern "C"
