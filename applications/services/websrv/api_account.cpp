// The account module under /api/account: link by PIN, unlink, the account and connection status,
// and the broker profile. The link request parks its connection until the MQTT thread hands the
// PIN over by a wake-up addressed to the connection's id, or until its time-out.
#include "web_srv_i.h"

#include <services/mqtt/mqtt.h>

#include <toolbox/secret.h>

#include <vuxo/core/log.h>
#include <vuxo/core/record.h>
#include <vuxo/core/string.h>

#include <stdlib.h>
#include <string.h>

// Answers account requests, most of them at once from a short-lived reference to the MQTT record.
// Linking is the exception: post_link stores a context in the connection, subscribes to MQTT
// events, starts a timer and returns without a reply. Either link_on_wakeup or link_on_timeout
// answers later and drains the connection, and link_on_close then releases what the request held.
// The event callback touches no connection, only the manager and the connection id.
#define TAG "HttpApiAccount"

namespace {

constexpr uint32_t kPinWaitMs = 3000;
constexpr size_t kQueryValueSize = 64; // 63 characters

struct ApiAccountCtx {
    HttpHandlersList handlers;
};

// What travels from the MQTT thread to the waiting connection.
struct PinWakeup {
    char code[5]; // at most 4 characters
    uint32_t expires_at;
};

// One per waiting link request; the MQTT thread reads only the fields set before it subscribed.
struct MqttLinkContext {
    // mgr and conn_id are what the event callback reads, so they have to be set before the
    // subscription exists. The record behind mqtt stays open as long as this context lives.
    NkMgr* mgr;
    unsigned long conn_id;
    Mqtt* mqtt;
    VuxoPubSubSubscription* mqtt_event_sub;
    NkTimer* timeout_timer;
};

class MqttRef {
public:
    MqttRef() : mqtt_(static_cast<Mqtt*>(vuxo_record_open(RECORD_MQTT))) {}
    ~MqttRef() { vuxo_record_close(RECORD_MQTT); }
    // A copy would close the record a second time in its destructor, so copying is ruled out.
    MqttRef(const MqttRef&) = delete;
    MqttRef& operator=(const MqttRef&) = delete;
    Mqtt* get() const { return mqtt_; }

private:
    Mqtt* mqtt_;
};

// ---- link ----

void link_stop_timer(MqttLinkContext* ctx) {
    // Clearing the pointer makes a second call harmless: the reply paths stop the timer, and
    // link_on_close calls this again.
    if(ctx->timeout_timer) nk_timer_free(ctx->mgr, ctx->timeout_timer);
    ctx->timeout_timer = nullptr;
}

void link_on_mqtt_event(const void* message, void* context) {
    const auto* event = static_cast<const MqttEvent*>(message);
    if(event->type != MqttEventTypeLinkPinReceived || !event->link_pin_received.pin) return;
    const auto* ctx = static_cast<const MqttLinkContext*>(context);
    // Zero-filled so that the code stays terminated, as strncpy copies at most 4 characters:
    // "1234" fits exactly, followed by the zero in the fifth byte.
    PinWakeup w{};
    strncpy(w.code, event->link_pin_received.pin, sizeof(w.code) - 1);
    w.expires_at = static_cast<uint32_t>(event->link_pin_received.expires_at);
    if(!nk_wakeup(ctx->mgr, ctx->conn_id, &w, sizeof(w))) VUXO_LOG_E(TAG, "Link PIN lost: wake-up queue full");
    // The PIN is wiped from this stack copy whether or not the wake-up could be queued.
    secret_wipe(&w, sizeof(w));
}

void link_on_wakeup(NkConn* c, const void* data, size_t length) {
    auto* ctx = static_cast<MqttLinkContext*>(http_conn_context(c)->context);
    // A draining connection already has its answer, so a PIN that arrives after the time-out is
    // dropped here. The length test keeps data of another size from being read as a PinWakeup.
    if(!ctx || length != sizeof(PinWakeup) || c->is_draining) return;
    PinWakeup w;
    memcpy(&w, data, sizeof(w));
    w.code[sizeof(w.code) - 1] = '\0';
    // A timer left running could fire in the drain window and append a second reply.
    link_stop_timer(ctx);
    // The code goes through %m, which quotes and escapes it, so the format has no quotes around
    // it.
    nk_http_reply(c, 200, HTTP_JSON_HEADERS, "{\"%s\":%m,\"%s\":%lu}\n", "code", w.code, "expires_at",
                  static_cast<unsigned long>(w.expires_at));
    secret_wipe(&w, sizeof(w));
    nk_conn_drain(c);
}

void link_on_timeout(void* arg) {
    auto* c = static_cast<NkConn*>(arg);
    auto* ctx = static_cast<MqttLinkContext*>(http_conn_context(c)->context);
    // Clears the stored timer before the reply, so that link_on_close does not free it again.
    link_stop_timer(ctx);
    http_reply_error(c, 500, "PIN request timeout");
    nk_conn_drain(c);
}

void link_on_close(NkConn* c) {
    ConnectionContext* cc = http_conn_context(c);
    // The context has to be read before the memset below clears the connection's fields.
    auto* ctx = static_cast<MqttLinkContext*>(cc->context);
    if(!ctx) return;
    link_stop_timer(ctx);
    // After this no event callback runs any more (the pubsub serialises them with it).
    vuxo_pubsub_unsubscribe(mqtt_get_pubsub(ctx->mqtt), ctx->mqtt_event_sub);
    vuxo_record_close(RECORD_MQTT);
    // Removes the callbacks and the context pointer from the connection before the context is
    // freed, so nothing there still points at it.
    memset(cc, 0, sizeof(*cc));
    free(ctx);
}

bool post_link(NkStr path, NkConn* c, NkHttpMessage*, void*) {
    if(path.len != 0) return false;
    auto* mqtt = static_cast<Mqtt*>(vuxo_record_open(RECORD_MQTT));
    const MqttStatus status = mqtt_get_status(mqtt);
    // Only a connected but unlinked session can ask for a PIN. On this early return no close
    // handler is set yet, so the record is closed by hand.
    if(status != MqttStatusConnectedNotLinked) {
        vuxo_record_close(RECORD_MQTT);
        http_reply_error(c, 400, status == MqttStatusConnectedLinked ? "Already linked" : "Not connected");
        return true;
    }
    auto* ctx = static_cast<MqttLinkContext*>(calloc(1, sizeof(MqttLinkContext)));
    ctx->mgr = c->mgr;
    ctx->conn_id = c->id;
    ctx->mqtt = mqtt;
    ConnectionContext* cc = http_conn_context(c);
    // The close handler is in place before the subscription and the timer exist, so a connection
    // that ends early still cleans up.
    cc->on_close = link_on_close;
    cc->on_wakeup = link_on_wakeup;
    cc->context = ctx;
    // Subscribing comes before the PIN request: an answer that came in between would otherwise be
    // missed.
    ctx->mqtt_event_sub = vuxo_pubsub_subscribe(mqtt_get_pubsub(mqtt), link_on_mqtt_event, ctx);
    ctx->timeout_timer = nk_timer_add(c->mgr, kPinWaitMs, NK_TIMER_ONCE, link_on_timeout, c);
    // The status may have changed since the check: then the answer is at once, not a time-out.
    if(!mqtt_request_link_pin(mqtt)) {
        // Only the timer is stopped here; the subscription, the record and the context are left to
        // link_on_close, which runs once the connection has drained.
        link_stop_timer(ctx);
        http_reply_error(c, 400, "Not connected");
        nk_conn_drain(c);
    }
    return true;
}

// ---- unlink, info, status ----

bool delete_account(NkStr path, NkConn* c, NkHttpMessage*, void*) {
    if(path.len != 0) return false;
    {
        // The inner block closes the record before the reply is written; the handlers below do the
        // same.
        MqttRef mqtt;
        mqtt_unlink(mqtt.get());
    }
    http_reply_ok(c);
    return true;
}

bool get_info(NkStr path, NkConn* c, NkHttpMessage*, void*) {
    if(path.len != 0) return false;
    MqttSessionInfo info{};
    // The three strings are allocated before the call that fills them and freed below on both
    // paths, whether the session is valid or not.
    info.session_id = vuxo_string_alloc();
    info.user_id = vuxo_string_alloc();
    info.email = vuxo_string_alloc();
    {
        MqttRef mqtt;
        mqtt_get_session_info(mqtt.get(), &info);
    }
    if(!info.is_valid) {
        nk_http_reply(c, 200, HTTP_JSON_HEADERS, "{\"%s\":%s}\n", "linked", "false");
    } else {
        // Texts from the cloud are escaped: a quote in them must not break the reply.
        nk_http_reply(c, 200, HTTP_JSON_HEADERS, "{\"%s\":%s,\"%s\":%m,\"%s\":%m,\"%s\":%m}\n", "linked", "true", "id",
                      vuxo_string_get_cstr(info.session_id), "email", vuxo_string_get_cstr(info.email), "user_id",
                      vuxo_string_get_cstr(info.user_id));
    }
    vuxo_string_free(info.session_id);
    vuxo_string_free(info.user_id);
    vuxo_string_free(info.email);
    return true;
}

bool get_status(NkStr path, NkConn* c, NkHttpMessage*, void*) {
    if(path.len != 0) return false;
    MqttStatus status;
    {
        MqttRef mqtt;
        status = mqtt_get_status(mqtt.get());
    }
    // Linked and unlinked sessions both come out as "connected"; only the info request tells them
    // apart.
    const char* name = status == MqttStatusError ? "error"
        : status == MqttStatusNotConnected       ? "disconnected"
                                                 : "connected";
    nk_http_reply(c, 200, HTTP_JSON_HEADERS, "{\"status\":\"%s\"}\n", name);
    return true;
}

// ---- profile ----

// Profile names by id.
constexpr const char* kProfileNames[MqttProfileIdCount] = {"dev", "prod", "local", "custom"};
// The order in which a prefix is matched.
constexpr MqttProfileId kProfileMatchOrder[] = {MqttProfileIdProduction, MqttProfileIdDevelopment, MqttProfileIdLocal,
                                                MqttProfileIdCustom};

// Both plain and TLS broker addresses are accepted. Only the scheme is checked, not the host
// behind it.
bool custom_url_is_acceptable(const char* url) {
    return strncmp(url, "mqtt://", 7) == 0 || strncmp(url, "mqtts://", 8) == 0;
}

void get_profile(NkConn* c) {
    VuxoString* url = vuxo_string_alloc();
    MqttProfileId id;
    {
        MqttRef mqtt;
        id = mqtt_get_profile(mqtt.get(), url);
    }
    if(id == MqttProfileIdCustom) {
        nk_http_reply(c, 200, HTTP_JSON_HEADERS, "{\"profile\":\"%s\",\"custom_url\":%m}\n", kProfileNames[id],
                      vuxo_string_get_cstr(url));
    } else {
        nk_http_reply(c, 200, HTTP_JSON_HEADERS, "{\"profile\":\"%s\"}\n", kProfileNames[id]);
    }
    vuxo_string_free(url);
}

void post_profile(NkConn* c, const NkHttpMessage* hm) {
    char name[kQueryValueSize];
    char url[kQueryValueSize];
    const int name_len = nk_http_get_var(hm->query, "profile", name, sizeof(name));
    int found = -1;
    // An empty value is absent: a zero-length prefix would pick the first row.
    for(size_t i = 0; name_len > 0 && found < 0 && i < sizeof(kProfileMatchOrder) / sizeof(kProfileMatchOrder[0]);
        i++) {
        // The given name may be shortened but not lengthened: "p" and "prod" find "prod", while
        // "production" finds nothing. The four names start with different letters, so at present
        // the match order does not change the result.
        if(strncmp(name, kProfileNames[kProfileMatchOrder[i]], size_t(name_len)) == 0) found = kProfileMatchOrder[i];
    }
    const bool custom = found == MqttProfileIdCustom;
    // url is filled only for the custom profile, so it must not be read for the others. A missing,
    // empty or unsuitable address refuses the request before the profile is changed.
    const bool url_ok =
        !custom || (nk_http_get_var(hm->query, "custom_url", url, sizeof(url)) > 0 && custom_url_is_acceptable(url));
    if(found < 0 || !url_ok) {
        http_reply_error(c, 400, "Bad Request");
        return;
    }
    // The built-in profiles pass a null address.
    VuxoString* custom_url = custom ? vuxo_string_alloc_set_str(url) : nullptr;
    {
        MqttRef mqtt;
        mqtt_set_profile(mqtt.get(), MqttProfileId(found), custom_url);
    }
    if(custom_url) vuxo_string_free(custom_url);
    VUXO_LOG_I(TAG, "Broker profile %s", kProfileNames[found]);
    http_reply_ok(c);
}

bool profile(NkStr path, NkConn* c, NkHttpMessage* hm, void*) {
    if(path.len != 0) return false;
    if(nk_str_eq(hm->method, "GET")) {
        get_profile(c);
    } else if(nk_str_eq(hm->method, "POST")) {
        post_profile(c, hm);
    } else {
        http_reply_error(c, 405, "Method Not Allowed");
    }
    return true;
}

// The profile entry takes all methods because profile() tells GET from POST itself and answers 405
// to the rest.
const HttpHandler kHandlersAccount[] = {
    {.uri = "", .method = "DELETE", .type = HttpHandlerCustom, .custom = {nullptr, nullptr, delete_account, nullptr}},
    {.uri = "link", .method = "POST", .type = HttpHandlerCustom, .custom = {nullptr, nullptr, post_link, nullptr}},
    {.uri = "info", .method = "GET", .type = HttpHandlerCustom, .custom = {nullptr, nullptr, get_info, nullptr}},
    {.uri = "status", .method = "GET", .type = HttpHandlerCustom, .custom = {nullptr, nullptr, get_status, nullptr}},
    {.uri = "profile", .method = "*", .type = HttpHandlerCustom, .custom = {nullptr, nullptr, profile, nullptr}},
};

} // namespace

void* api_account_ctx_alloc(void) {
    return api_module_alloc<ApiAccountCtx>(kHandlersAccount);
}

void api_account_ctx_free(void* context) {
    api_module_free<ApiAccountCtx>(context);
}

// The context is cast without a check, so it has to be the one from api_account_ctx_alloc.
bool api_account_callback(NkStr path, NkConn* c, NkHttpMessage* hm, void* context) {
    return http_handle_request(path, &static_cast<ApiAccountCtx*>(context)->handlers, c, hm);
}
