// The MQTT service: its thread and poll loop, the API messages, the broker connection and its
// reconnect schedule, the topic scheme and the subscriptions.
#include "mqtt_i.h"

#include <services/network/network.h>
#include <services/storage/storage.h>
#include <toolbox/hex.h>

#include <vuxo/core/check.h>
#include <vuxo/core/kernel.h>
#include <vuxo/core/log.h>
#include <vuxo/core/record.h>
#include <vuxo/core/state.h>
#include <vuxo_hal/vuxo_hal_version.h>

#include <stdlib.h>
#include <string.h>

// Runs one broker connection from a single thread, which owns the status, timers, settings and
// subscription list, so none of these has a lock. Public calls pack their arguments into a
// message, wake that thread and, except for the asynchronous publish, wait until it has handled
// the message. Network events arrive in the same poll loop: TCP connect loads the certificates,
// MQTT open sets the status and sends the subscriptions, and close decides whether to reconnect at
// once, later or not at all. Wi-Fi changes enter through the message path too and start or stop
// the whole cycle.
#define TAG MQTT_TAG

namespace {

constexpr int kPollMs = 1000;
// 262144 bytes; a larger bundle is refused by mqtt_read_file, and the connection attempt fails
// with it.
constexpr size_t kCaBundleMax = 256 * 1024;

// ---- Status and events ----

bool scope_is_valid(const Mqtt* m, MqttScope scope) {
    // The error and not-connected states match neither scope, so nothing is published or
    // subscribed in them.
    return (scope == MqttScopeDevice && m->status == MqttStatusConnectedNotLinked) ||
        (scope == MqttScopeSession && m->status == MqttStatusConnectedLinked);
}

void make_topic_path(const Mqtt* m, MqttScope scope, const char* direction, const char* topic, VuxoString* out) {
    const bool device = scope == MqttScopeDevice;
    // With scope Session, session id "abc", direction "up" and topic "state" this gives
    // "sessions/abc/up/v1/state". Device scope puts the serial number in the second level instead.
    vuxo_string_printf(out, "%s/%s/%s/%s/%s", device ? "devices" : "sessions",
                       device ? vuxo_string_get_cstr(m->device_serial) : m->saved_state.session_id, direction, "v1",
                       topic);
}

const char* server_url(const Mqtt* m) {
    if(m->settings.profile == MqttProfileIdCustom) return m->settings.custom_url;
    return mqtt_profile_table[m->settings.profile].url;
}

bool profile_is_tls(const Mqtt* m) {
    if(m->settings.profile == MqttProfileIdCustom) return strncmp(m->settings.custom_url, "mqtts://", 8) == 0;
    return mqtt_profile_table[m->settings.profile].is_tls;
}

// ---- Subscriptions ----

void activate(Mqtt* m, MqttSubscription* s) {
    // Out of scope is not an error: the entry stays in the list, and on_open tries it again on the
    // next connection.
    if(!scope_is_valid(m, s->scope)) return;
    VuxoString* path = vuxo_string_alloc();
    make_topic_path(m, s->scope, "down", vuxo_string_get_cstr(s->topic), path);
    VUXO_LOG_D(TAG, "Subscribing to %s", vuxo_string_get_cstr(path));
    nk_mqtt_subscribe(m->client, vuxo_string_get_cstr(path), s->qos);
    vuxo_string_free(path);
}

// Takes the entry out of the doubly linked list and frees it. The broker is not told here; the API
// handler reconnects for that. The handle is invalid afterwards.
void unsubscribe_internal(Mqtt* m, MqttSubscription* s) {
    if(s->prev) s->prev->next = s->next;
    if(s->next) s->next->prev = s->prev;
    if(m->subscriptions_head == s) m->subscriptions_head = s->next;
    if(m->subscriptions_tail == s) m->subscriptions_tail = s->prev;
    vuxo_string_free(s->topic);
    free(s);
}

// The part of a topic matched by "#" in pattern, or the whole topic.
NkStr short_topic(NkStr topic, const char* pattern, const char* error) {
    // A topic that does not fit the pattern is logged and given back whole, so callers get a
    // usable string in either case.
    if(!nk_glob_str(pattern, topic)) {
        VUXO_LOG_E(TAG, "%s", error);
        return topic;
    }
    // Four levels in front of the short topic in both patterns.
    size_t slashes = 0, at = 0;
    // For "sessions/abc/down/v1/link/otp" the loop stops just behind the fourth slash and leaves
    // "link/otp". The result points into the topic's own buffer and is not terminated.
    while(at < topic.len && slashes < 4) {
        if(topic.buf[at++] == '/') slashes++;
    }
    return {topic.buf + at, topic.len - at};
}

// ---- Connection ----

void connection_open(Mqtt* m);

void ping_deadline_fired(void* arg) {
    auto* m = static_cast<Mqtt*>(arg);
    // The pointer is cleared before the connection is closed, because on_close runs stop_ping,
    // which would otherwise free this timer a second time.
    nk_timer_free(m->mgr, m->ping_deadline);
    m->ping_deadline = nullptr;
    VUXO_LOG_W(TAG, "No PONG: closing the connection");
    mqtt_connection_close(m, false);
}

void ping_fired(void* arg) {
    auto* m = static_cast<Mqtt*>(arg);
    VUXO_LOG_D(TAG, "-> PING");
    nk_mqtt_ping(m->client);
    // A deadline already running is kept: a later ping must not push back the moment at which an
    // unanswered one closes the connection.
    if(!m->ping_deadline)
        m->ping_deadline = nk_timer_add(m->mgr, MQTT_PING_DEADLINE_MS, NK_TIMER_ONCE, ping_deadline_fired, m);
}

void stop_ping(Mqtt* m) {
    if(m->ping_timer) nk_timer_free(m->mgr, m->ping_timer);
    if(m->ping_deadline) nk_timer_free(m->mgr, m->ping_deadline);
    m->ping_timer = nullptr;
    m->ping_deadline = nullptr;
    // Lets the next on_open start a new ping timer; left true, later connections would run without
    // pings.
    m->is_ping_enabled = false;
}

void stop_reconnect_timer(Mqtt* m) {
    if(m->reconnect_timer) nk_timer_free(m->mgr, m->reconnect_timer);
    m->reconnect_timer = nullptr;
}

void reconnect_fired(void* arg) {
    auto* m = static_cast<Mqtt*>(arg);
    // The timer has fired but its object still exists, so it is freed here and the pointer
    // cleared.
    stop_reconnect_timer(m);
    if(m->is_wifi_up) connection_open(m);
}

// Schedules one attempt and doubles the delay for the one after. Starting from d, the waits are d,
// 2d, 4d and so on up to the maximum, until on_open sets the delay back.
void arm_reconnect_timer(Mqtt* m) {
    stop_reconnect_timer(m);
    VUXO_LOG_I(TAG, "Reconnecting in %lu ms", static_cast<unsigned long>(m->reconnect_delay_ms));
    m->reconnect_timer = nk_timer_add(m->mgr, m->reconnect_delay_ms, NK_TIMER_ONCE, reconnect_fired, m);
    m->reconnect_delay_ms *= 2;
    if(m->reconnect_delay_ms > MQTT_RECONNECT_DELAY_MAX_MS) m->reconnect_delay_ms = MQTT_RECONNECT_DELAY_MAX_MS;
}

} // namespace

// Reads a whole file into a new buffer with a NUL behind it; the caller frees it. Returns null
// when the file cannot be opened, is longer than max_size or is read short. An empty file gives an
// empty string, not null. Use size only when the result is not null.
char* mqtt_read_file(const char* path, size_t max_size, const char* open_error, const char* read_error, size_t* size) {
    auto* storage = static_cast<Storage*>(vuxo_record_open(RECORD_STORAGE));
    File* file = storage_file_alloc(storage);
    char* text = nullptr;
    if(!storage_file_open(file, path, FSAM_READ, FSOM_OPEN_EXISTING)) {
        VUXO_LOG_E(TAG, "%s: %s", open_error, storage_file_get_error_desc(file));
    } else {
        const uint64_t length = storage_file_size(file);
        // Checked before the allocation, so an oversized file costs no memory; text is still null
        // then, and freeing it below does nothing.
        bool ok = length <= max_size;
        if(ok) {
            text = static_cast<char*>(malloc(size_t(length) + 1));
            ok = storage_file_read(file, text, uint32_t(length)) == length;
            text[ok ? length : 0] = '\0';
            if(size) *size = size_t(length);
        }
        if(!ok) {
            VUXO_LOG_E(TAG, "%s", read_error);
            free(text);
            text = nullptr;
        }
        storage_file_close(file);
    }
    storage_file_free(file);
    vuxo_record_close(RECORD_STORAGE);
    return text;
}

namespace {

void free_ca_bundle(Mqtt* m) {
    free(m->ca_bundle);
    // Clearing the pointer makes repeated calls harmless: the bundle is released before a load,
    // after the handshake and on close.
    m->ca_bundle = nullptr;
}

// The CA bundle, read for every profile (also without TLS), held until the handshake ends.
bool load_ca_bundle(Mqtt* m) {
    free_ca_bundle(m);
    m->ca_bundle =
        mqtt_read_file(MQTT_CA_BUNDLE_PATH, kCaBundleMax, "CA bundle file error", "CA bundle file read error", nullptr);
    return m->ca_bundle != nullptr;
}

// Prepares the connection before MQTT starts. As the bundle is loaded first whatever the profile,
// a missing bundle file also fails a connection without TLS.
void on_tcp_connect(Mqtt* m, NkConn* c) {
    bool ok = load_ca_bundle(m);
    if(ok && profile_is_tls(m)) {
        const NkStr host = nk_url_host(server_url(m));
        // The host is a length-counted slice of the URL, so it is copied to get the terminated
        // string that the TLS setup takes.
        VuxoString* h = vuxo_string_alloc_printf("%.*s", static_cast<int>(host.len), host.buf);
        ok = mqtt_tls_init(m, c, vuxo_string_get_cstr(h), m->ca_bundle, m->settings.profile == MqttProfileIdCustom);
        vuxo_string_free(h);
    }
    if(!ok) {
        mqtt_connection_close(m, false);
        mqtt_set_status(m, MqttStatusError);
    }
}

void on_open(Mqtt* m, uint8_t reason) {
    // A refused connect leaves the status, the reconnect delay and the subscriptions untouched, so
    // repeated refusals keep lengthening the wait.
    if(reason != 0) {
        VUXO_LOG_E(TAG, "MQTT Connect error, code 0x%02X", reason);
        return;
    }
    VUXO_LOG_I(TAG, "MQTT Connected");
    // Must come before the subscription loop: activate checks each scope against this status and
    // would skip every entry while it still says not connected.
    mqtt_set_status(m, mqtt_state_is_valid(&m->saved_state) ? MqttStatusConnectedLinked : MqttStatusConnectedNotLinked);
    // Reset only once the broker has accepted the connection; a TCP connect alone does not shorten
    // the wait.
    m->reconnect_delay_ms = MQTT_RECONNECT_DELAY_FIRST_MS;
    for(MqttSubscription* s = m->subscriptions_head; s; s = s->next) activate(m, s);
    if(!m->is_ping_enabled) {
        m->ping_timer = nk_timer_add(m->mgr, MQTT_PING_PERIOD_MS, NK_TIMER_REPEAT, ping_fired, m);
        m->is_ping_enabled = true;
    }
}

void on_command(Mqtt* m, const NkMqttPacket* p) {
    switch(p->cmd) {
    case NkMqttSuback: {
        // The reason codes of a SUBACK come last in the packet, one for each filter. activate
        // sends one filter at a time, so the last byte is the answer.
        const uint8_t code = uint8_t(p->payload.buf[p->payload.len - 1]);
        // Codes 0 to 2 are the granted QoS; the failure codes start at 0x80.
        if(code > 2) {
            VUXO_LOG_E(TAG, "Subscribe error 0x%02X: the broker refused a subscription, the link is closed", code);
            mqtt_connection_close(m, false);
        }
        break;
    }
    case NkMqttPingresp:
        VUXO_LOG_D(TAG, "<- PONG");
        // The answer cancels the deadline, and the next ping arms a new one.
        if(m->ping_deadline) nk_timer_free(m->mgr, m->ping_deadline);
        m->ping_deadline = nullptr;
        break;
    case NkMqttPingreq: VUXO_LOG_D(TAG, "PING request received"); break;
    default: VUXO_LOG_T(TAG, "MQTT CMD: %u", static_cast<unsigned>(p->cmd)); break;
    }
}

// Delivers a message to each subscription whose short topic equals the received one, in list
// order. The first two levels are not compared, so scope plays no part in the match.
void on_message(Mqtt* m, const NkMqttPacket* p) {
    const NkStr topic = short_topic(p->topic, "*/*/down/v1/#", "Malformed topic path");
    // Wraps a pointer to the packet without copying it, which is why callbacks must copy what they
    // want to keep.
    const MqttMessage message{p};
    // A callback may unsubscribe itself; the next one is taken first.
    for(MqttSubscription *s = m->subscriptions_head, *next; s; s = next) {
        next = s->next;
        if(nk_str_eq(topic, vuxo_string_get_cstr(s->topic))) s->callback(&message, s->callback_context);
    }
    // The payloads of these two topics are kept out of the log. The 8 below is the length of
    // "(hidden)".
    const bool secret = nk_str_eq(topic, "link/token") || nk_str_eq(topic, "link/otp");
    VUXO_LOG_T(TAG, "MQTT MSG QOS%u %.*s :\r\n%.*s", static_cast<unsigned>(p->qos), static_cast<int>(p->topic.len),
               p->topic.buf, secret ? 8 : static_cast<int>(p->payload.len), secret ? "(hidden)" : p->payload.buf);
}

// The one place where a lost or closed connection is followed up. Timers and certificates of the
// old connection go first, so that a new one starts without them.
void on_close(Mqtt* m) {
    VUXO_LOG_W(TAG, "MQTT Connection closed");
    mqtt_set_status(m, MqttStatusNotConnected);
    stop_ping(m);
    free_ca_bundle(m);
    // handle_wifi_state clears this flag before closing, so losing Wi-Fi ends here without a
    // retry.
    if(!m->is_wifi_up) return;
    // Set by mqtt_connection_close for wanted restarts. connection_open clears it, so a connection
    // that drops by itself takes the delayed path.
    if(m->should_reconnect_now) {
        connection_open(m);
    } else {
        arm_reconnect_timer(m);
    }
}

void connection_event(NkConn* c, int ev, void* ev_data, void* context) {
    auto* m = static_cast<Mqtt*>(context);
    switch(ev) {
    case NkEvConnect: on_tcp_connect(m, c); break;
    case NkEvTlsHs:
        VUXO_LOG_D(TAG, "TLS handshake done");
        mqtt_tls_handshake_done(c);
        // The bundle can take up to 256 KiB, so it is released as soon as the handshake no longer
        // needs it.
        free_ca_bundle(m);
        break;
    // Only logged; the status and the retry are left to the close event.
    case NkEvError: VUXO_LOG_E(TAG, "%s", static_cast<const char*>(ev_data)); break;
    case NkEvMqttOpen: on_open(m, *static_cast<uint8_t*>(ev_data)); break;
    case NkEvMqttCmd: on_command(m, static_cast<const NkMqttPacket*>(ev_data)); break;
    case NkEvMqttMsg: on_message(m, static_cast<const NkMqttPacket*>(ev_data)); break;
    case NkEvClose: on_close(m); break;
    default: break;
    }
}

// Starts one attempt with the current settings and session. A pending retry is cancelled first, so
// that it cannot fire on top of this attempt.
void connection_open(Mqtt* m) {
    stop_reconnect_timer(m);
    m->should_reconnect_now = false;
    // One connection at a time: if the client still has one, nothing is started.
    if(nk_mqtt_conn(m->client)) return;
    const bool linked = mqtt_state_is_valid(&m->saved_state);
    // Remembered for this connection, because the profile in the settings can change while it is
    // still open.
    m->is_connection_tls = profile_is_tls(m);
    VuxoString* user = vuxo_string_alloc_printf("ZadiDiz device %s", vuxo_string_get_cstr(m->device_serial));
    NkMqttConnectOpts o{};
    o.client_id = m->saved_state.client_id;
    o.user = vuxo_string_get_cstr(user);
    // The token goes only to a linked session over TLS: never in the clear, never when unlinked.
    o.pass = linked && m->is_connection_tls ? m->saved_state.token : nullptr;
    // Zero turns off MQTT's own keep-alive; the ping timer and its deadline watch the link
    // instead.
    o.keepalive = 0;
    // The broker starts with an empty session each time, so on_open has to send the subscriptions
    // again and removed ones do not linger.
    o.clean_start = true;
    const char* url = server_url(m);
    VUXO_LOG_D(TAG, "Connecting to %s ...", url);
    if(!nk_mqtt_connect(m->client, url, &o)) {
        VUXO_LOG_E(TAG, "Cannot connect to %s", url);
        mqtt_set_status(m, MqttStatusError);
    }
    vuxo_string_free(user);
}

// ---- API messages ----

void handle_wifi_state(Mqtt* m, WifiState state) {
    if(state != WifiStateConnected) {
        // A path that is gone keeps a connection that nothing notices: close it, and retry
        // nothing until Wi-Fi is back.
        m->is_wifi_up = false;
        stop_reconnect_timer(m);
        mqtt_connection_close(m, false);
        return;
    }
    const bool was_up = m->is_wifi_up;
    m->is_wifi_up = true;
    // Only the change from down to up acts. A repeated "connected" report leaves a working
    // connection alone.
    if(!was_up) {
        if(nk_mqtt_conn(m->client)) {
            mqtt_connection_close(m, true); // a new address: the old connection is stale
        } else {
            connection_open(m);
        }
    }
}

// Runs one API message in the MQTT thread. The pointers in a blocking message lead to the waiting
// caller's variables, so results must be written before api_event opens the lock.
void handle(Mqtt* m, MqttApiMessage* msg) {
    switch(msg->type) {
    case MqttApiMessageTypeGetStatus: *msg->data.status = m->status; break;
    case MqttApiMessageTypeUnlink: mqtt_account_unlink(m); break;
    case MqttApiMessageTypeRequestPin: *msg->data.is_success = mqtt_account_request_pin(m); break;
    case MqttApiMessageTypeGetSessionInfo: {
        MqttSessionInfo* info = msg->data.session_info;
        // Each string is optional and is skipped when null; validity is reported in either case.
        if(info->session_id) vuxo_string_set_str(info->session_id, m->saved_state.session_id);
        if(info->user_id) vuxo_string_set_str(info->user_id, m->saved_state.user_id);
        if(info->email) vuxo_string_set_str(info->email, m->saved_state.email);
        info->is_valid = mqtt_state_is_valid(&m->saved_state);
        break;
    }
    case MqttApiMessageTypeGetProfile:
        *msg->data.get_profile.profile_id_out = m->settings.profile;
        // For the other profiles the caller's string is left as it was.
        if(msg->data.get_profile.custom_url_out && m->settings.profile == MqttProfileIdCustom)
            vuxo_string_set_str(msg->data.get_profile.custom_url_out, m->settings.custom_url);
        break;
    case MqttApiMessageTypeSetProfile: {
        const MqttProfileId id = msg->data.set_profile.profile_id;
        const VuxoString* url = msg->data.set_profile.custom_url;
        if(id == MqttProfileIdCustom) {
            // The strict comparison leaves one byte for the terminator that strcpy adds below.
            vuxo_check(url && vuxo_string_size(url) < MQTT_CUSTOM_URL_SIZE);
            if(!mqtt_custom_url_is_valid(vuxo_string_get_cstr(url))) {
                VUXO_LOG_E(TAG, "Custom URL refused: mqtt:// or mqtts:// only");
                // Leaves before anything is stored: the old profile, its URL and the connection
                // stay. The caller gets no result, only the log line.
                break;
            }
            strcpy(m->settings.custom_url, vuxo_string_get_cstr(url));
        }
        m->settings.profile = id;
        mqtt_settings_save(&m->settings);
        // Closes with an immediate reconnect, and connection_open then reads the new profile.
        // Without a connection this does nothing, and the next attempt picks the profile up.
        mqtt_connection_close(m, true);
        break;
    }
    case MqttApiMessageTypePublish: {
        const auto& p = msg->data.publish;
        const bool ok =
            mqtt_publish_internal(m, MqttScopeSession, p.qos, p.topic, p.data, p.data_size, p.props, p.props_count);
        // Null for an asynchronous publish, where nobody waits for the result.
        if(p.is_success) *p.is_success = ok;
        // No lock marks the asynchronous publish, whose single allocation starts at the topic. It
        // is freed here whether or not the publish worked; a blocking caller keeps its own
        // buffers.
        if(!msg->lock) free(const_cast<char*>(p.topic)); // a copy, with the data behind it
        break;
    }
    case MqttApiMessageTypeSubscribe: {
        const auto& s = msg->data.subscribe;
        *s.subscription = mqtt_subscribe_internal(m, MqttScopeSession, s.qos, s.topic, s.callback, s.callback_context);
        break;
    }
    case MqttApiMessageTypeUnsubscribe:
        unsubscribe_internal(m, msg->data.unsubscribe);
        // No UNSUBSCRIBE is sent. The reconnect starts a clean session, in which the remaining
        // list entries are subscribed again.
        mqtt_connection_close(m, true);
        break;
    case MqttApiMessageTypeWifiState: handle_wifi_state(m, msg->data.wifi_state); break;
    default: vuxo_crash("Unknown MqttApiMessageType");
    }
}

void api_event(NkConn*, int ev, void* ev_data, void* context) {
    if(ev != NkEvWakeup) return;
    const auto* data = static_cast<const NkStr*>(ev_data);
    vuxo_check(data->len == sizeof(MqttApiMessage));
    MqttApiMessage msg;
    // Copied out of the wake-up buffer into a proper object, so the handler does not depend on
    // that buffer's alignment or lifetime.
    memcpy(&msg, data->buf, sizeof(msg));
    vuxo_check(msg.type < MqttApiMessageTypeCount);
    handle(static_cast<Mqtt*>(context), &msg);
    // Must be the last step: once the lock opens, the caller may return, and the variables the
    // message points to are gone.
    if(msg.lock) api_lock_unlock(msg.lock);
}

Mqtt* g_mqtt;

// Posts a message to the MQTT thread; a full wake-up queue is waited out (the thread empties it
// at every pass).
bool post(Mqtt* m, const MqttApiMessage* msg, bool wait_for_room) {
    while(!nk_wakeup(m->mgr, m->api_connection_id, msg, sizeof(*msg))) {
        // Without waiting, a full queue is reported to the caller, who still owns whatever the
        // message points to.
        if(!wait_for_room) return false;
        vuxo_delay_ms(5);
    }
    return true;
}

// Sends the message and sleeps until the MQTT thread has handled it. That wait is what allows
// messages to point at the caller's stack.
void send_blocking(Mqtt* m, MqttApiMessage* msg) {
    vuxo_check(m);
    // From the MQTT thread (a subscription callback) the wait would never end.
    vuxo_check(vuxo_thread_get_current_id() != m->thread_id);
    msg->lock = api_lock_alloc_locked();
    VuxoApiLock lock = msg->lock;
    post(m, msg, true);
    api_lock_wait_unlock_and_free(lock);
}

MqttApiMessage make(MqttApiMessageType type) {
    MqttApiMessage msg;
    // Zeroing leaves the lock null, which marks a message nobody waits for; send_blocking fills it
    // in.
    memset(&msg, 0, sizeof(msg));
    msg.type = type;
    return msg;
}

void wifi_state_changed(const void* item, void* context) {
    auto* m = static_cast<Mqtt*>(context);
    MqttApiMessage msg = make(MqttApiMessageTypeWifiState);
    msg.data.wifi_state = static_cast<const WifiInfo*>(item)->state;
    // Does not wait for room: mqtt_srv also calls this from the MQTT thread before its loop runs,
    // when nothing would empty the queue.
    if(!post(m, &msg, false)) VUXO_LOG_E(TAG, "Wi-Fi state change lost: the MQTT queue is full");
}

// Builds the service object and must run in the MQTT thread, whose id it records. calloc gives the
// start state: no timers, an empty subscription list and Wi-Fi down.
Mqtt* mqtt_alloc() {
    auto* m = static_cast<Mqtt*>(calloc(1, sizeof(Mqtt)));
    m->event_pubsub = vuxo_pubsub_alloc();
    m->device_serial = vuxo_string_alloc();
    hex_bytes_to_string(vuxo_hal_version_uid(), vuxo_hal_version_uid_size(), m->device_serial);
    m->reconnect_delay_ms = MQTT_RECONNECT_DELAY_FIRST_MS;
    m->status = MqttStatusNotConnected;
    m->thread_id = vuxo_thread_get_current_id();
    mqtt_settings_load(&m->settings);
    mqtt_state_load(&m->saved_state);
    if(!mqtt_state_is_valid(&m->saved_state)) {
        VUXO_LOG_W(TAG, "Saved state invalid, resetting");
        // Happens before the first connection, which takes its client id from this state.
        mqtt_state_reset(&m->saved_state);
    }
    vuxo_record_open(RECORD_NETWORK);
    network_init_current_thread();
    m->mgr = nk_mgr_alloc();
    if(!nk_wakeup_init(m->mgr)) VUXO_LOG_E(TAG, "no wake-up channel");
    NkMqttLimits limits{};
    // 65536 bytes.
    limits.max_packet = 64 * 1024;
    m->client = nk_mqtt_alloc(m->mgr, &limits, connection_event, m);
    NkConn* api = nk_pseudo_conn(m->mgr, api_event, m);
    // The id is kept rather than the pointer, as posting from other threads addresses the
    // connection by id.
    m->api_connection_id = api->id;
    // The status is still not connected, so these entries are only listed; on_open sends them.
    mqtt_account_add_subscriptions(m);
    return m;
}

} // namespace

extern "C" {

void mqtt_set_status(Mqtt* m, MqttStatus status) {
    // Setting the same status again publishes no event, so subscribers see real changes only.
    if(m->status == status) return;
    // Stored before the event goes out. Subscribers run in this thread and would halt if they made
    // a blocking call such as mqtt_get_status.
    m->status = status;
    MqttEvent e{};
    e.type = MqttEventTypeStatusChanged;
    e.status_changed.status = status;
    mqtt_publish_event(m, &e);
}

void mqtt_publish_event(Mqtt* m, MqttEvent* event) {
    vuxo_pubsub_publish(m->event_pubsub, event);
}

void mqtt_connection_close(Mqtt* m, bool reconnect_now) {
    // Without a connection the request is dropped, including the wish to reconnect; a retry
    // already scheduled goes on as planned.
    if(!nk_mqtt_conn(m->client)) return;
    // Set before the disconnect, so on_close finds it however soon it runs.
    m->should_reconnect_now = reconnect_now;
    nk_mqtt_disconnect(m->client);
}

// Appends to the tail, so callbacks run in the order of subscription. Duplicates are not merged:
// two entries for one topic are both called. The topic is copied, but the context must outlive the
// subscription.
MqttSubscription* mqtt_subscribe_internal(Mqtt* m, MqttScope scope, MqttQos qos, const char* topic,
                                          MqttSubscriptionCallback callback, void* context) {
    auto* s = static_cast<MqttSubscription*>(calloc(1, sizeof(MqttSubscription)));
    s->topic = vuxo_string_alloc_set_str(topic);
    s->scope = scope;
    s->qos = qos;
    s->callback = callback;
    s->callback_context = context;
    s->prev = m->subscriptions_tail;
    if(m->subscriptions_tail) {
        m->subscriptions_tail->next = s;
    } else {
        m->subscriptions_head = s;
    }
    m->subscriptions_tail = s;
    activate(m, s);
    return s;
}

bool mqtt_publish_internal(Mqtt* m, MqttScope scope, MqttQos qos, const char* topic, const void* data, size_t size,
                           const MqttProperty* props, size_t props_count) {
    // The path depends on the state: without this check a Session topic could be built with no
    // valid session id.
    if(!scope_is_valid(m, scope)) {
        VUXO_LOG_E(TAG, "Unable to publish: scope: %d, status: %d", static_cast<int>(scope),
                   static_cast<int>(m->status));
        return false;
    }
    NkMqttProp* records = props_count ? static_cast<NkMqttProp*>(calloc(props_count, sizeof(NkMqttProp))) : nullptr;
    // Indexed by MqttPropertyType, so the order must follow that enum.
    static constexpr uint8_t kIds[MqttPropertyTypeCount] = {NK_MQTT_PROP_MESSAGE_EXPIRY, NK_MQTT_PROP_RESPONSE_TOPIC,
                                                            NK_MQTT_PROP_CORRELATION_DATA};
    for(size_t i = 0; i < props_count; i++) {
        vuxo_check(props[i].type < MqttPropertyTypeCount);
        records[i].id = kIds[props[i].type];
        if(props[i].type == MqttPropertyTypeExpiryInterval) {
            // The property is unsigned on the wire: a negative value wraps, so -1 becomes
            // 4294967295.
            records[i].num = static_cast<uint32_t>(props[i].value.integer);
        } else {
            const char* s = props[i].value.string;
            vuxo_check(s);
            // With size 0 the text ends at its first NUL, so binary data that may contain one
            // needs an explicit size.
            records[i].str = {s, props[i].value.string_size ? props[i].value.string_size : strlen(s)};
        }
    }
    VuxoString* path = vuxo_string_alloc();
    make_topic_path(m, scope, "up", topic, path);
    NkMqttPublishOpts o{};
    o.topic = nk_str(vuxo_string_get_cstr(path));
    o.payload = {static_cast<const char*>(data), size};
    o.qos = qos;
    o.props = records;
    o.props_count = props_count;
    const bool ok = nk_mqtt_publish(m->client, &o);
    vuxo_string_free(path);
    free(records);
    return ok;
}

int32_t mqtt_srv(void* p) {
    (void)p;
    Mqtt* m = mqtt_alloc();
    g_mqtt = m;
    auto* wifi = static_cast<Wifi*>(vuxo_record_open(RECORD_WIFI));
    VuxoState* state = wifi_get_state(wifi);
    // Subscribing before reading the current value closes the gap between the two. A change in
    // between may be seen twice, which handle_wifi_state tolerates.
    vuxo_state_subscribe(state, wifi_state_changed, m);
    WifiInfo info;
    vuxo_state_get(state, &info);
    wifi_state_changed(&info, m);
    // Created last, so clients that open the record find a finished object. Their calls wait until
    // the loop below starts.
    vuxo_record_create(RECORD_MQTT, m);
    for(;;) nk_mgr_poll(m->mgr, kPollMs);
}

MqttStatus mqtt_get_status(Mqtt* mqtt) {
    MqttStatus status = MqttStatusError;
    MqttApiMessage msg = make(MqttApiMessageTypeGetStatus);
    msg.data.status = &status;
    send_blocking(mqtt, &msg);
    return status;
}

VuxoPubSub* mqtt_get_pubsub(Mqtt* mqtt) {
    vuxo_check(mqtt);
    // Read directly without a message: the pointer is set once in mqtt_alloc, before the record
    // exists. It may therefore be called from the MQTT thread.
    return mqtt->event_pubsub;
}

bool mqtt_request_link_pin(Mqtt* mqtt) {
    bool ok = false;
    MqttApiMessage msg = make(MqttApiMessageTypeRequestPin);
    msg.data.is_success = &ok;
    send_blocking(mqtt, &msg);
    return ok;
}

void mqtt_unlink(Mqtt* mqtt) {
    MqttApiMessage msg = make(MqttApiMessageTypeUnlink);
    send_blocking(mqtt, &msg);
}

void mqtt_get_session_info(Mqtt* mqtt, MqttSessionInfo* info) {
    // Checked in the caller's thread, so a bad argument halts there and not later in the MQTT
    // thread.
    vuxo_check(info);
    MqttApiMessage msg = make(MqttApiMessageTypeGetSessionInfo);
    msg.data.session_info = info;
    send_blocking(mqtt, &msg);
}

MqttProfileId mqtt_get_profile(Mqtt* mqtt, VuxoString* custom_url) {
    MqttProfileId id = MqttProfileIdDevelopment;
    MqttApiMessage msg = make(MqttApiMessageTypeGetProfile);
    msg.data.get_profile.profile_id_out = &id;
    msg.data.get_profile.custom_url_out = custom_url;
    send_blocking(mqtt, &msg);
    // For the Custom profile the URL has been copied into custom_url by now, as the call waited
    // for the handler.
    return id;
}

void mqtt_set_profile(Mqtt* mqtt, MqttProfileId profile_id, const VuxoString* custom_url) {
    vuxo_check(profile_id < MqttProfileIdCount);
    MqttApiMessage msg = make(MqttApiMessageTypeSetProfile);
    msg.data.set_profile.profile_id = profile_id;
    msg.data.set_profile.custom_url = custom_url;
    send_blocking(mqtt, &msg);
}

bool mqtt_publish_ex(Mqtt* mqtt, MqttQos qos, const char* topic, const void* data, size_t data_size,
                     const MqttProperty* props, size_t props_count) {
    vuxo_check(topic && data && data_size > 0 && qos <= MqttQosExactlyOnce);
    vuxo_check(props_count == 0 || props);
    bool ok = false;
    MqttApiMessage msg = make(MqttApiMessageTypePublish);
    // Filled by position, so the order must match the message's publish struct. The pointers stay
    // valid because the call waits.
    msg.data.publish = {topic, data, data_size, props, props_count, qos, &ok};
    send_blocking(mqtt, &msg);
    return ok;
}

bool mqtt_publish(Mqtt* mqtt, MqttQos qos, const char* topic, const void* data, size_t data_size) {
    return mqtt_publish_ex(mqtt, qos, topic, data, data_size, nullptr, 0);
}

bool mqtt_publish_async(Mqtt* mqtt, MqttQos qos, const char* topic, const void* data, size_t data_size) {
    vuxo_check(mqtt && topic && data && data_size > 0 && qos <= MqttQosExactlyOnce);
    const size_t topic_size = strlen(topic) + 1;
    // One block holds the topic, its NUL and the data. For "state" with 10 bytes of data it is 6 +
    // 10 = 16 bytes, with the data at offset 6.
    auto* copy = static_cast<char*>(malloc(topic_size + data_size));
    memcpy(copy, topic, topic_size);
    memcpy(copy + topic_size, data, data_size);
    MqttApiMessage msg = make(MqttApiMessageTypePublish);
    msg.data.publish = {copy, copy + topic_size, data_size, nullptr, 0, qos, nullptr};
    // Once posted, the block belongs to the MQTT thread, which frees it in handle. If the post
    // fails, it is still ours and is freed below.
    if(post(mqtt, &msg, false)) return true;
    VUXO_LOG_E(TAG, "Publication dropped: the MQTT queue is full");
    free(copy);
    return false;
}

MqttSubscription* mqtt_subscribe(Mqtt* mqtt, MqttQos qos, const char* topic, MqttSubscriptionCallback callback,
                                 void* context) {
    vuxo_check(topic && callback && qos <= MqttQosExactlyOnce);
    // Set by the handler before the call returns. Being offline does not make it null, since the
    // entry is listed and sent later.
    MqttSubscription* s = nullptr;
    MqttApiMessage msg = make(MqttApiMessageTypeSubscribe);
    msg.data.subscribe = {topic, callback, context, qos, &s};
    send_blocking(mqtt, &msg);
    return s;
}

const void* mqtt_message_get_data(const MqttMessage* message, size_t* size) {
    vuxo_check(message);
    // The payload carries no terminator, so a caller that leaves size out must know the length
    // some other way.
    if(size) *size = message->packet->payload.len;
    return message->packet->payload.buf;
}

bool mqtt_message_get_integer_property(const MqttMessage* message, MqttPropertyType type, int32_t* value) {
    vuxo_check(message && value && type == MqttPropertyTypeExpiryInterval);
    NkMqttProp prop;
    // An absent property gives false and leaves value untouched.
    if(!nk_mqtt_prop_find(message->packet->props, NK_MQTT_PROP_MESSAGE_EXPIRY, &prop)) return false;
    *value = static_cast<int32_t>(prop.num);
    return true;
}

// Hands out a pointer into the packet, valid during the callback. A property that is present but
// empty gives true with size 0, unlike the string getter.
bool mqtt_message_get_binary_property(const MqttMessage* message, MqttPropertyType type, const void** data,
                                      size_t* size) {
    vuxo_check(message && data && size);
    vuxo_check(type == MqttPropertyTypeResponseTopic || type == MqttPropertyTypeCorrelationData);
    NkMqttProp prop;
    const uint8_t id =
        type == MqttPropertyTypeResponseTopic ? NK_MQTT_PROP_RESPONSE_TOPIC : NK_MQTT_PROP_CORRELATION_DATA;
    if(!nk_mqtt_prop_find(message->packet->props, id, &prop)) return false;
    *data = prop.str.buf;
    *size = prop.str.len;
    return true;
}

bool mqtt_message_get_string_property(const MqttMessage* message, MqttPropertyType type, VuxoString* value) {
    vuxo_check(value);
    const void* data;
    size_t size;
    if(!mqtt_message_get_binary_property(message, type, &data, &size) || size == 0) return false;
    NkStr text{static_cast<const char*>(data), size};
    // Text is copied with a "%.*s" format, which would stop at a NUL and silently shorten the
    // value.
    if(memchr(text.buf, '\0', text.len)) return false;
    // "sessions/abc/up/v1/reply/1" becomes "reply/1", which can be passed straight to
    // mqtt_publish. A topic of another form is logged and returned whole, still with true.
    if(type == MqttPropertyTypeResponseTopic)
        text = short_topic(text, "sessions/*/up/v1/#", "Malformed response topic");
    vuxo_string_printf(value, "%.*s", static_cast<int>(text.len), text.buf);
    return true;
}

} // extern "C"
