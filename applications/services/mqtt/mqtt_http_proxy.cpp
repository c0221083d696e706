// The MQTT HTTP proxy (service "MqttHttpProxySrv"): a raw HTTP request from the cloud on
// "http-request" is replayed against the device's own web server over the stack's loopback, and
// the raw response goes back on the topic the request named, with its Correlation Data. The web
// server knows the proxy's connections as in-process callers by how they connect.
#include "mqtt_http_proxy_i.h"

#include <services/mqtt/mqtt.h>
#include <services/network/network.h>

#include <netkit/netkit.h>

#include <vuxo/core/kernel.h>
#include <vuxo/core/log.h>
#include <vuxo/core/record.h>
#include <vuxo/core/string.h>

#include <atomic>
#include <new>
#include <stdlib.h>
#include <string.h>

#define TAG "MqttHttpProxy"

namespace {

constexpr int kPollMs = 1000;
constexpr uint32_t kTimeoutTicks = 4999;
constexpr char kLocalUrl[] = "http://127.0.0.1:80";

struct MqttHttpProxySrv {
    Mqtt* mqtt;
    NkMgr* mgr;
    unsigned long api_connection_id;
    std::atomic<uint32_t> in_flight;
};

struct MqttHttpProxyRequest {
    MqttHttpProxySrv* srv;
    VuxoString* response_topic; // below the session's "up/v1/"; empty: no answer wanted
    void* correlation_data;     // bytes (may hold NULs)
    size_t correlation_size;
    char* data; // the raw request; NULL when refused on arrival
    size_t data_size;
    uint32_t start_tick;
    bool answered;
};

bool response_required(const MqttHttpProxyRequest* r) {
    return vuxo_string_size(r->response_topic) > 0 && r->correlation_size > 0;
}

void request_free(MqttHttpProxyRequest* r) {
    r->srv->in_flight.fetch_sub(1);
    vuxo_string_free(r->response_topic);
    free(r->correlation_data);
    free(r->data);
    free(r);
}

void publish_response(MqttHttpProxyRequest* r, const void* data, size_t size) {
    if(r->answered || !response_required(r)) return;
    r->answered = true;
    MqttProperty prop{};
    prop.type = MqttPropertyTypeCorrelationData;
    prop.value.string = static_cast<const char*>(r->correlation_data);
    prop.value.string_size = r->correlation_size;
    if(!mqtt_publish_ex(r->srv->mqtt, MqttQosAtLeastOnce, vuxo_string_get_cstr(r->response_topic), data, size, &prop,
                        1))
        VUXO_LOG_E(TAG, "Response not published");
}

void publish_error(MqttHttpProxyRequest* r) {
    static constexpr char kError[] = MQTT_HTTP_PROXY_ERROR_RESPONSE;
    static_assert(sizeof(kError) - 1 == 37, "the error response is 37 bytes");
    publish_response(r, kError, sizeof(kError) - 1);
}

void local_event(NkConn* c, int ev, void* ev_data, void* context) {
    auto* r = static_cast<MqttHttpProxyRequest*>(context);
    switch(ev) {
    case NkEvConnect: nk_send(c, r->data, r->data_size); break;
    case NkEvPoll:
        if(!c->is_draining && vuxo_get_tick() - r->start_tick > kTimeoutTicks) {
            VUXO_LOG_E(TAG, "HTTP timeout");
            r->answered = true; // nothing is published after a time-out
            nk_conn_drain(c);
        }
        break;
    case NkEvHttpMsg: {
        const auto* hm = static_cast<const NkHttpMessage*>(ev_data);
        // Bodies may carry secrets (tokens, passphrases, files): the log shows their size only.
        VUXO_LOG_T(TAG, "HTTP resp: %d, %lu bytes", hm->status, static_cast<unsigned long>(hm->body.len));
        publish_response(r, hm->message.buf, hm->message.len);
        nk_conn_drain(c);
        break;
    }
    case NkEvError:
        // A response above the cap, or a broken one: the cloud still hears back.
        VUXO_LOG_E(TAG, "HTTP error: %s", static_cast<const char*>(ev_data));
        publish_error(r);
        break;
    case NkEvClose:
        VUXO_LOG_T(TAG, "HTTP connection closed");
        publish_error(r); // closed before any answer
        request_free(r);
        break;
    default: break;
    }
}

void process(MqttHttpProxySrv* srv, MqttHttpProxyRequest* r) {
    if(!r->data || !mqtt_http_proxy_request_is_valid(r->data, r->data_size)) {
        VUXO_LOG_E(TAG, "Bad request");
        publish_error(r);
        request_free(r);
        return;
    }
    if(!nk_http_connect(srv->mgr, kLocalUrl, local_event, r)) {
        VUXO_LOG_E(TAG, "Failed to process request");
        publish_error(r);
        request_free(r);
    }
}

void api_event(NkConn*, int ev, void* ev_data, void* context) {
    if(ev != NkEvWakeup) return;
    const auto* data = static_cast<const NkStr*>(ev_data);
    if(data->len != sizeof(MqttHttpProxyRequest*)) return;
    MqttHttpProxyRequest* r;
    memcpy(&r, data->buf, sizeof(r));
    process(static_cast<MqttHttpProxySrv*>(context), r);
}

// MQTT thread: copy and hand over, never wait.
void on_http_request(const MqttMessage* message, void* context) {
    auto* srv = static_cast<MqttHttpProxySrv*>(context);
    size_t size = 0;
    const void* payload = mqtt_message_get_data(message, &size);
    auto* r = static_cast<MqttHttpProxyRequest*>(calloc(1, sizeof(MqttHttpProxyRequest)));
    r->srv = srv;
    r->start_tick = vuxo_get_tick();
    r->response_topic = vuxo_string_alloc();
    mqtt_message_get_string_property(message, MqttPropertyTypeResponseTopic, r->response_topic);
    const void* cd = nullptr;
    if(mqtt_message_get_binary_property(message, MqttPropertyTypeCorrelationData, &cd, &r->correlation_size) &&
       r->correlation_size) {
        r->correlation_data = malloc(r->correlation_size);
        memcpy(r->correlation_data, cd, r->correlation_size);
    } else {
        r->correlation_size = 0;
    }
    // Every request held is a heap copy: their number and size are capped, and one refused
    // here still gets its error answer.
    const bool room = srv->in_flight.fetch_add(1) < MQTT_HTTP_PROXY_MAX_IN_FLIGHT;
    if(!room) VUXO_LOG_E(TAG, "Too many requests at once");
    if(room && size > 0 && size <= MQTT_HTTP_PROXY_MAX_REQUEST) {
        r->data = static_cast<char*>(malloc(size));
        memcpy(r->data, payload, size);
        r->data_size = size;
    }
    if(!nk_wakeup(srv->mgr, srv->api_connection_id, &r, sizeof(r))) {
        VUXO_LOG_E(TAG, "Request dropped: the proxy's queue is full");
        request_free(r);
    }
}

} // namespace

extern "C" int32_t mqtt_http_proxy_srv(void* p) {
    (void)p;
    auto* srv = new(calloc(1, sizeof(MqttHttpProxySrv))) MqttHttpProxySrv();
    srv->mqtt = static_cast<Mqtt*>(vuxo_record_open(RECORD_MQTT));
    vuxo_record_open(RECORD_NETWORK);
    network_init_current_thread();
    srv->mgr = nk_mgr_alloc();
    NkLimits* limits = nk_mgr_limits(srv->mgr);
    limits->max_response = MQTT_HTTP_PROXY_MAX_RESPONSE;
    if(!nk_wakeup_init(srv->mgr)) VUXO_LOG_E(TAG, "no wake-up channel");
    srv->api_connection_id = nk_pseudo_conn(srv->mgr, api_event, srv)->id;
    mqtt_subscribe(srv->mqtt, MqttQosExactlyOnce, "http-request", on_http_request, srv);
    for(;;) nk_mgr_poll(srv->mgr, kPollMs);
}
