// The Wi-Fi service: one request at a time to the co-processor's station over WifiControl, its
// responses and unasked link reports handled in the service thread, the connection state in a
// state value, and the stored network joined at start.
#include "wifi_i.h"

#include <services/network/network.h>

#include <stdlib.h>
#include <string.h>
#include <vuxo/core/check.h>
#include <vuxo/core/kernel.h>
#include <vuxo/core/log.h>
#include <vuxo/core/record.h>

// Callers fill the single api_message while holding api_semaphore, wake the event loop with a
// custom event and sleep on an event flag. The service thread checks the request against the
// current state, sends it and later matches the answer by its type; finish_request then wakes the
// caller and gives the semaphore back. The service's own requests take the same path with no one
// waiting, and an automatic join that fails starts a timer with a growing delay. waiter_mutex
// guards the caller's pointers, since a caller may give up before the answer comes. After
// wifi_alloc the state changes through wifi_state_transition.
static_assert(sizeof(WifiRequest) == WIFI_REQUEST_SIZE, "a request is 100 bytes on the wire");
static_assert(sizeof(WifiResponse) == WIFI_RESPONSE_SIZE, "a response is 1016 bytes on the wire");
static_assert(sizeof(WifiScanResult) == 36, "a scan record is 36 bytes");
// The 4 header bytes and 28 records of 36 bytes give 4 + 1008 = 1012.
static_assert(offsetof(WifiResponse, scan.count) == 1012, "the scan count follows 28 records");
// Both offsets count from the start of the response: 4 header bytes, then state, bssid and padding
// (1 + 6 + 1) put rssi at 12, and its 4 bytes put channel at 16.
static_assert(offsetof(WifiResponse, backend.rssi) == 12 && offsetof(WifiResponse, backend.channel) == 16,
              "backend info layout");
// With the type byte in front these 99 bytes make up the 100 of a request.
static_assert(sizeof(WifiCredentials) == 99, "credentials are 99 bytes");
static_assert(sizeof(WifiIpConfig) == 64, "an address plan is 64 bytes");
// The 99 bytes of credentials and one of padding put the address plan at 100, and its 64 bytes end
// the layout at 164.
static_assert(offsetof(WifiSettingsV1, ip_config) == 100 && sizeof(WifiSettingsV1) == 164, "stored network layout");

namespace {

constexpr const char* kTag = "WifiSrv";
constexpr uint32_t kEventRequest = 1u << 0;
constexpr uint32_t kFlagDone = 1u << 0;

// Indexed by the status value, so the order must follow the WifiStatus values.
constexpr const char* kStatusNames[] = {
    "Ok",
    "Error",
    "Timeout",
    "AlreadyConnected",
    "AlreadyDisconnected",
    "ScanNotPossible",
    "AccessPointNotFound",
    "AuthenticationFailed",
    "ConfigurationFailed",
};
// Indexed by the state value; wifi_state_transition uses it without a bounds check on the new
// state, having already refused values it does not list.
constexpr const char* kStateNames[] = {"Unknown",    "Disconnected",  "Connected",
                                       "Connecting", "Disconnecting", "Reconnecting"};

WifiState current_state(Wifi* wifi) {
    WifiInfo info;
    vuxo_state_get(wifi->state, &info);
    return info.state;
}

// Zeroing also resets the state field, so the caller sets the state afterwards. The signal
// strength gets its own cleared value instead of zero.
void clear_info(WifiInfo* info) {
    memset(info, 0, sizeof *info);
    info->rssi = WIFI_RSSI_CLEARED;
}

// ---- Finishing requests ----

// The waiting caller (if it has not given up) gets the status unless an earlier one was set.
void set_result(Wifi* wifi, WifiStatus status) {
    vuxo_mutex_acquire(wifi->waiter_mutex, VuxoWaitForever);
    WifiMessage& m = wifi->api_message;
    // WifiStatusMax stands for no status yet, and the first real one stays. After a failed address
    // setup the ConfigurationFailed written here outlives the Ok with which the following
    // Disconnect finishes.
    if(m.lock && m.result && *m.result == WifiStatusMax) *m.result = status;
    vuxo_mutex_release(wifi->waiter_mutex);
}

// Ends the request in progress, with or without a waiter, and is the counterpart of each
// successful acquire of api_semaphore: a path that takes the semaphore and never gets here blocks
// later requests.
void finish_request(Wifi* wifi, WifiStatus status) {
    vuxo_mutex_acquire(wifi->waiter_mutex, VuxoWaitForever);
    WifiMessage& m = wifi->api_message;
    if(m.lock) {
        if(m.result && *m.result == WifiStatusMax) *m.result = status;
        vuxo_event_flag_set(m.lock, kFlagDone);
        // Cleared under the mutex, so a caller whose wait runs out at this moment sees that the
        // message no longer holds its flag and leaves it alone.
        m.lock = nullptr;
    }
    m.result = nullptr;
    m.active = false;
    vuxo_mutex_release(wifi->waiter_mutex);
    // Last, after active is cleared: the next owner fills the same message as soon as it gets the
    // semaphore, and a later write here would spoil its request.
    vuxo_semaphore_release(wifi->api_semaphore);
}

// Decides from the state alone whether a request may go out. WifiStatusMax means admitted; another
// value is the refusal handed to the caller. A Scan while connected, for example, gives
// ScanNotPossible and nothing is sent.
WifiStatus admission(WifiRequestType type, WifiState state) {
    switch(type) {
    case WifiRequestTypeInit: return state == WifiStateUnknown ? WifiStatusMax : WifiStatusError;
    case WifiRequestTypeScan: return state == WifiStateDisconnected ? WifiStatusMax : WifiStatusScanNotPossible;
    case WifiRequestTypeConnect: return state == WifiStateDisconnected ? WifiStatusMax : WifiStatusAlreadyConnected;
    case WifiRequestTypeDisconnect:
        return state == WifiStateConnected || state == WifiStateConnecting || state == WifiStateReconnecting
            ? WifiStatusMax
            : WifiStatusAlreadyDisconnected;
    case WifiRequestTypeBackendInfo:
        return state == WifiStateConnected || state == WifiStateReconnecting ? WifiStatusMax : WifiStatusError;
    default: vuxo_crash("Invalid WifiRequestType");
    }
}

void log_failure(WifiRequestType type, WifiStatus status) {
    VUXO_LOG_E(kTag, "Request type: %d failed with status: %d", type, status);
}

// Runs in the service thread for a newly posted request, and again from handle_connect_ok when a
// Connect turns into a Disconnect. A refused request finishes here at once; an admitted one stays
// active until its response arrives.
void wifi_process_request(Wifi* wifi) {
    WifiMessage& m = wifi->api_message;
    vuxo_check(m.active);
    const WifiStatus refused = admission(m.request_type, current_state(wifi));
    if(refused != WifiStatusMax) {
        log_failure(m.request_type, refused);
        finish_request(wifi, refused);
        return;
    }
    if(m.request_type == WifiRequestTypeConnect) {
        wifi->request.credentials = m.connect.credentials;
        // The state takes the network name from these credentials now, so it is known while the
        // join is still under way.
        wifi_state_transition(wifi, WifiStateConnecting, &m.connect.credentials);
        VUXO_LOG_I(kTag, "Connecting to \"%.*s\"", WIFI_SSID_SIZE - 1, m.connect.credentials.ssid);
    } else if(m.request_type == WifiRequestTypeDisconnect) {
        wifi_state_transition(wifi, WifiStateDisconnecting, nullptr);
    }
    wifi->request.type = m.request_type;
    intercom_tx(wifi->intercom_ch_control, &wifi->request, sizeof wifi->request, VuxoWaitForever);
}

// A request of the service itself: dropped while another is in progress.
bool service_request(Wifi* wifi, WifiRequestType type, const WifiSettingsV1* stored) {
    // No waiting here: the semaphore is released by the service thread, which is also the one that
    // gets here once the loop runs, so a wait would block the thread that has to end it.
    if(vuxo_semaphore_acquire(wifi->api_semaphore, 0) != VuxoStatusOk) return false;
    // A caller that gave up may still look at the message under the mutex.
    vuxo_mutex_acquire(wifi->waiter_mutex, VuxoWaitForever);
    WifiMessage& m = wifi->api_message;
    // Leaves lock and result null, so finish_request has no one to wake and no status to store.
    memset(&m, 0, sizeof m);
    m.request_type = type;
    m.active = true;
    m.automatic = true;
    if(stored) {
        m.connect.credentials = stored->credentials;
        m.connect.ip_config = stored->ip_config;
    }
    vuxo_mutex_release(wifi->waiter_mutex);
    vuxo_event_loop_set_custom_event(wifi->event_loop, kEventRequest);
    return true;
}

// ---- The stored network ----

// Joins the stored network, if there is one. True when there is nothing to do or it started.
bool connect_stored(Wifi* wifi, bool log_empty) {
    WifiSettingsV1* stored = static_cast<WifiSettingsV1*>(malloc(sizeof(WifiSettingsV1)));
    wifi_settings_load(stored);
    bool started = true;
    if(stored->credentials.ssid[0] == '\0') {
        if(log_empty) VUXO_LOG_I(kTag, "No SSID specified");
    } else {
        // False here means that another request holds the semaphore; retry_stored then sets the
        // timer again.
        started = service_request(wifi, WifiRequestTypeConnect, stored);
    }
    // The credentials are wiped before the memory goes back to the heap.
    memset(stored, 0, sizeof *stored);
    free(stored);
    return started;
}

void load_stored_settings(void* context) {
    connect_stored(static_cast<Wifi*>(context), true);
}

// A stored network that could not be joined by the service is tried again later: a router that
// is off while the device starts, or a link that did not come back, must not leave it offline.
void schedule_retry(Wifi* wifi) {
    // A retry already pending keeps its time, and the interval is not doubled a second time for
    // it.
    if(vuxo_event_loop_timer_is_running(wifi->retry_timer)) return;
    vuxo_event_loop_timer_start(wifi->retry_timer, wifi->retry_interval_ms);
    VUXO_LOG_D(kTag, "Stored network tried again in %lu s", static_cast<unsigned long>(wifi->retry_interval_ms / 1000));
    // The delays run 10, 20, 40, 80, 160 and 320 s. At 320000 the comparison fails, so the
    // interval stays there until a join succeeds and resets it.
    if(wifi->retry_interval_ms < WIFI_RETRY_INTERVAL_MAX_MS) wifi->retry_interval_ms *= 2;
}

// The timer fires once per start, so each path that still wants a join must start it again. Being
// connected ends the chain, and so does an empty stored name, for which connect_stored returns
// true. In a state between, such as Connecting, the attempt is only put off.
void retry_stored(void* context) {
    auto* wifi = static_cast<Wifi*>(context);
    const WifiState state = current_state(wifi);
    if(state == WifiStateConnected || state == WifiStateUnknown) return;
    if(state != WifiStateDisconnected || !connect_stored(wifi, false)) schedule_retry(wifi);
}

// ---- Responses ----

void handle_failure(Wifi* wifi, const WifiResponse* r) {
    WifiMessage& m = wifi->api_message;
    log_failure(r->type, r->status);
    if(r->type == WifiRequestTypeConnect) {
        wifi_state_transition(wifi, WifiStateDisconnected, nullptr);
        // The owner's network stays stored when only the automatic join failed.
        if(m.automatic)
            schedule_retry(wifi);
        else
            wifi_settings_reset();
    } else if(r->type == WifiRequestTypeDisconnect) {
        wifi_state_transition(wifi, WifiStateDisconnected, nullptr);
        if(m.automatic) schedule_retry(wifi);
    }
    finish_request(wifi, r->status);
}

void log_connected(Wifi* wifi) {
    WifiInfo info;
    vuxo_state_get(wifi->state, &info);
    const uint8_t* a = info.ip_config.ip4.address.bytes;
    VUXO_LOG_I(kTag, "Connection success\r\n\tSSID:\t\t%.*s\r\n\tIPv4 address:\t%hhu.%hhu.%hhu.%hhu",
               WIFI_SSID_SIZE - 1, info.ssid, a[0], a[1], a[2], a[3]);
}

// The co-processor has joined the network, but the request is finished only once the interface has
// an address. With DHCP this holds the service thread for up to 30 s, and responses arriving
// meanwhile wait in the queue.
void handle_connect_ok(Wifi* wifi) {
    WifiMessage& m = wifi->api_message;
    if(wifi_net_up(wifi, &m.connect.ip_config)) {
        WifiIpConfig config;
        // Read back from the interface, because with DHCP the plan in the request does not hold
        // the address that was given.
        wifi_net_read_config(wifi, &config);
        wifi_state_transition(wifi, WifiStateConnected, &config);
        // The next loss of the network starts again with the shortest delay.
        wifi->retry_interval_ms = WIFI_RETRY_INTERVAL_MS;
        // Saved only after the address is in place, and only for a caller's Connect, since an
        // automatic one came from the stored settings.
        if(!m.automatic) {
            WifiSettingsV1 settings{};
            settings.credentials = m.connect.credentials;
            // The plan as requested is stored, not the address obtained, so a dynamic plan stays
            // dynamic at the next start.
            settings.ip_config = m.connect.ip_config;
            wifi_settings_save(&settings);
            memset(&settings, 0, sizeof settings);
        }
        log_connected(wifi);
        finish_request(wifi, WifiStatusOk);
        return;
    }
    // No address: leave the network again; the Disconnect's answer finishes the request.
    set_result(wifi, WifiStatusConfigurationFailed);
    // The message is reused without releasing the semaphore, so no other request can slip in
    // before the network is left. The automatic flag stays as well and decides at the Disconnect's
    // answer between a retry and erasing the stored network.
    m.request_type = WifiRequestTypeDisconnect;
    wifi_process_request(wifi);
}

// An answer counts only when a request is active and the types match. A mismatch is logged and
// leaves the request in progress untouched, still waiting for its own answer.
void handle_response(Wifi* wifi, const WifiResponse* r) {
    WifiMessage& m = wifi->api_message;
    if(!m.active || r->type != m.request_type) {
        // The co-processor answered something nobody asked: nothing to finish.
        VUXO_LOG_E(kTag, "Unexpected response of type %u (request in progress: %s %u)", r->type,
                   m.active ? "type" : "none", m.request_type);
        return;
    }
    if(r->status != WifiStatusOk) {
        handle_failure(wifi, r);
        return;
    }
    switch(r->type) {
    case WifiRequestTypeInit:
        // Before the state becomes Disconnected, because that state admits a Connect, whose answer
        // needs the interface.
        wifi_net_init(wifi, r->hw_address);
        wifi_state_transition(wifi, WifiStateDisconnected, nullptr);
        // Deferred to the event loop: a direct call would find api_semaphore still held by this
        // Init and drop the join.
        vuxo_event_loop_pend_callback(wifi->event_loop, load_stored_settings, wifi);
        finish_request(wifi, WifiStatusOk);
        break;
    case WifiRequestTypeScan: {
        // The peer's count is a byte, the response holds 28 records.
        uint8_t n = r->scan.count < WIFI_SCAN_RESULTS_MAX ? r->scan.count : WIFI_SCAN_RESULTS_MAX;
        // The copy goes into the caller's buffers, so it is done under the mutex. A caller that
        // gave up has cleared lock, and the buffer pointers left in the message are then not used.
        vuxo_mutex_acquire(wifi->waiter_mutex, VuxoWaitForever);
        if(m.lock && m.scan.results && m.scan.count) {
            // With a count of 40 from the peer and room for 10 at the caller, n is first cut to 28
            // and then to 10.
            if(n > m.scan.max_count) n = m.scan.max_count;
            memcpy(m.scan.results, r->scan.results, n * sizeof(WifiScanResult));
            *m.scan.count = n;
        }
        vuxo_mutex_release(wifi->waiter_mutex);
        finish_request(wifi, WifiStatusOk);
        break;
    }
    case WifiRequestTypeConnect: handle_connect_ok(wifi); break;
    case WifiRequestTypeDisconnect:
        // The address is dropped before the state says Disconnected, so a reader of that state
        // does not find the interface still up.
        wifi_net_down(wifi);
        wifi_state_transition(wifi, WifiStateDisconnected, nullptr);
        if(m.automatic)
            schedule_retry(wifi);
        else
            wifi_settings_reset();
        finish_request(wifi, WifiStatusOk);
        break;
    default: VUXO_LOG_E(kTag, "Response of unknown type %u", r->type); break;
    }
}

// Follows the link by the pair of current state and reported state. A pair not listed changes no
// state and only refreshes the signal data at the end.
void handle_link_report(Wifi* wifi, const WifiBackendInfo* report) {
    const WifiState state = current_state(wifi);
    if(state == WifiStateConnected && report->state == WifiBackendStateReconnecting) {
        WifiInfo info;
        vuxo_state_get(wifi->state, &info);
        VUXO_LOG_W(kTag, "Disconnected from \"%.*s\", trying to reconnect", WIFI_SSID_SIZE - 1, info.ssid);
        wifi_net_down(wifi);
        // This transition keeps the network name and the address configuration, which the branch
        // for a restored link uses to bring the interface up again.
        wifi_state_transition(wifi, WifiStateReconnecting, nullptr);
    } else if(state == WifiStateReconnecting && report->state == WifiBackendStateConnected) {
        WifiInfo info;
        vuxo_state_get(wifi->state, &info);
        VUXO_LOG_I(kTag, "Reconnected to \"%.*s\"", WIFI_SSID_SIZE - 1, info.ssid);
        WifiIpConfig plan = info.ip_config;
        // The saved configuration holds the address from the last DHCP lease; it is cleared so
        // that the plan asks for a new one. A static plan is used again as it is.
        if(plan.mgmt == WifiIpManagementDynamic) memset(&plan.ip4, 0, sizeof plan.ip4);
        if(wifi_net_up(wifi, &plan)) {
            WifiIpConfig config;
            wifi_net_read_config(wifi, &config);
            wifi_state_transition(wifi, WifiStateConnected, &config);
            wifi->retry_interval_ms = WIFI_RETRY_INTERVAL_MS;
            log_connected(wifi);
        } else if(!service_request(wifi, WifiRequestTypeDisconnect, nullptr)) {
            schedule_retry(wifi);
        }
    } else if(state == WifiStateReconnecting && report->state == WifiBackendStateDisconnected) {
        wifi_state_transition(wifi, WifiStateDisconnected, nullptr);
        schedule_retry(wifi);
    }
    // Edited in place between acquire and release, so the other fields keep what a transition
    // above may just have stored.
    WifiInfo* info = static_cast<WifiInfo*>(vuxo_state_acquire(wifi->state));
    memcpy(info->bssid, report->bssid, sizeof info->bssid);
    info->channel = report->channel;
    info->rssi = report->rssi;
    vuxo_state_release(wifi->state);
}

// In the intercom's receive thread: only queued, never waiting (every channel would stop).
void control_received(const void* data, size_t size, void* context) {
    auto* wifi = static_cast<Wifi*>(context);
    // The queue is allocated for items of exactly this size, so a shorter or longer frame cannot
    // be put in it.
    if(size != WIFI_RESPONSE_SIZE) {
        VUXO_LOG_E(kTag, "Response of %u bytes dropped (a response is %u)", static_cast<unsigned>(size),
                   WIFI_RESPONSE_SIZE);
        return;
    }
    if(vuxo_message_queue_put(wifi->response_queue, data, 0) != VuxoStatusOk) {
        VUXO_LOG_E(kTag, "Response queue full, response of type %u dropped", static_cast<const uint8_t*>(data)[0]);
    }
}

void responses_ready(void* object, void* context) {
    (void)object;
    auto* wifi = static_cast<Wifi*>(context);
    // Empties the queue in one go. Each response is copied into the same wifi->response, so a
    // handler must be done with it before the next get.
    while(vuxo_message_queue_get(wifi->response_queue, &wifi->response, 0) == VuxoStatusOk) {
        // Link reports come unasked and therefore bypass the check against the request in
        // progress.
        if(wifi->response.type == WifiRequestTypeBackendInfo)
            handle_link_report(wifi, &wifi->response.backend);
        else
            handle_response(wifi, &wifi->response);
    }
}

void custom_event(uint32_t events, void* context) {
    // Compared as a whole, so another bit set along with the request bit halts too; a new event
    // needs its own handling here first.
    if(events != kEventRequest) vuxo_crash("Invalid custom event");
    wifi_process_request(static_cast<Wifi*>(context));
}

// ---- Callers ----

WifiStatus blocking_request(Wifi* wifi, const WifiMessage& message) {
    WifiStatus result = WifiStatusMax;
    // One time budget covers both waits, for the turn and for the answer. If the turn takes 20 s
    // of the 75, then 55 s remain for the answer; a spent budget leaves 0 and not a wrapped
    // unsigned value.
    const uint32_t start = vuxo_get_tick();
    const uint32_t budget = vuxo_ms_to_ticks(WIFI_API_TIMEOUT_MS);
    if(vuxo_semaphore_acquire(wifi->api_semaphore, budget) != VuxoStatusOk) return WifiStatusTimeout;
    // Allocated only once the semaphore is held, so the early return above has nothing to free.
    VuxoEventFlag* lock = vuxo_event_flag_alloc();
    vuxo_mutex_acquire(wifi->waiter_mutex, VuxoWaitForever);
    // Overwrites the whole message, which is allowed only to the holder of the semaphore. The
    // pointers put in next are to this stack frame and this flag, valid until this function
    // returns.
    wifi->api_message = message;
    wifi->api_message.result = &result;
    wifi->api_message.lock = lock;
    wifi->api_message.active = true;
    vuxo_mutex_release(wifi->waiter_mutex);
    vuxo_event_loop_set_custom_event(wifi->event_loop, kEventRequest);
    const uint32_t spent = vuxo_get_tick() - start;
    const uint32_t flags = vuxo_event_flag_wait(lock, kFlagDone, VuxoFlagWaitAny, spent < budget ? budget - spent : 0);
    if(flags & VuxoFlagError) {
        // Given up: the service must not write into this stack frame or set the freed flag.
        vuxo_mutex_acquire(wifi->waiter_mutex, VuxoWaitForever);
        // The semaphore is not released here, since the request is still in progress; the service
        // does that when it finishes. If lock differs, the service has finished in the meantime
        // and the message may already belong to someone else.
        if(wifi->api_message.lock == lock) {
            wifi->api_message.lock = nullptr;
            wifi->api_message.result = nullptr;
            VUXO_LOG_E(kTag, "Request type: %d got no answer", message.request_type);
        }
        vuxo_mutex_release(wifi->waiter_mutex);
        // A status that arrived before the pointers were cleared is kept. When the address setup
        // failed and the Disconnect then got no answer, the caller still reads
        // ConfigurationFailed.
        if(result == WifiStatusMax) result = WifiStatusTimeout;
    }
    vuxo_event_flag_free(lock);
    return result;
}

// The name is cut to leave room for a terminator, which the zero fill supplies even when the
// source has none. Only name and security mode are copied, so the rest of the credentials stays
// out of the info that callers can read.
void info_from_credentials(WifiInfo* info, const WifiCredentials* c) {
    memset(info->ssid, 0, sizeof info->ssid);
    memcpy(info->ssid, c->ssid, strnlen(c->ssid, sizeof info->ssid - 1));
    info->security_mode = c->security_mode;
}

// Relies on vuxo_crash not returning: the cases have no break. One message per state makes the
// halt name the state it started from.
[[noreturn]] void invalid_transition(WifiState from) {
    switch(from) {
    case WifiStateUnknown: vuxo_crash("Invalid transition from WifiStateUnknown");
    case WifiStateDisconnected: vuxo_crash("Invalid transition from WifiStateDisconnected");
    case WifiStateConnecting: vuxo_crash("Invalid transition from WifiStateConnecting");
    case WifiStateConnected: vuxo_crash("Invalid transition from WifiStateConnected");
    case WifiStateDisconnecting: vuxo_crash("Invalid transition from WifiStateDisconnecting");
    case WifiStateReconnecting: vuxo_crash("Invalid transition from WifiStateReconnecting");
    default: vuxo_crash("Invalid WifiState value");
    }
}

} // namespace

extern "C" {

// Works on a copy of the info: checks the pair, applies its effect, then stores everything at
// once. The type behind data depends on the target: WifiCredentials for Connecting, WifiIpConfig
// for Connected, and it must not be null for these two. For the other targets it is not read.
void wifi_state_transition(Wifi* wifi, WifiState to, const void* data) {
    WifiInfo info;
    vuxo_state_get(wifi->state, &info);
    const WifiState from = info.state;
    if(from > WifiStateReconnecting) vuxo_crash("Invalid WifiState value");
    enum Effect { Keep, Clear, Credentials, Config, Invalid };
    Effect effect = Invalid;
    // Staying in the same state is not listed either, so Disconnected to Disconnected halts;
    // callers look at the state first. Connecting to Disconnected keeps the info, while leaving
    // Disconnecting or Reconnecting for it clears the name and address.
    switch(from) {
    case WifiStateUnknown: effect = to == WifiStateDisconnected ? Clear : Invalid; break;
    case WifiStateDisconnected: effect = to == WifiStateConnecting ? Credentials : Invalid; break;
    case WifiStateConnecting:
        effect = to == WifiStateConnected                                 ? Config
            : to == WifiStateDisconnected || to == WifiStateDisconnecting ? Keep
                                                                          : Invalid;
        break;
    case WifiStateConnected:
        effect = to == WifiStateDisconnecting || to == WifiStateReconnecting ? Keep : Invalid;
        break;
    case WifiStateDisconnecting: effect = to == WifiStateDisconnected ? Clear : Invalid; break;
    case WifiStateReconnecting:
        effect = to == WifiStateDisconnected ? Clear
            : to == WifiStateConnected       ? Config
            : to == WifiStateDisconnecting   ? Keep
                                             : Invalid;
        break;
    default: break;
    }
    switch(effect) {
    case Invalid: invalid_transition(from);
    case Clear: clear_info(&info); break;
    case Credentials: info_from_credentials(&info, static_cast<const WifiCredentials*>(data)); break;
    case Config: info.ip_config = *static_cast<const WifiIpConfig*>(data); break;
    case Keep: break;
    }
    // After the effect, because Clear zeroes the state field with the rest.
    info.state = to;
    VUXO_LOG_D(kTag, "State %s -> %s", kStateNames[from], kStateNames[to]);
    vuxo_state_set(wifi->state, &info);
}

// Builds the service before its loop runs. What is posted to the loop here is handled only after
// wifi_srv starts it, when all the fields are set.
Wifi* wifi_alloc(void) {
    auto* wifi = static_cast<Wifi*>(malloc(sizeof(Wifi)));
    memset(wifi, 0, sizeof *wifi);
    wifi->event_loop = vuxo_event_loop_alloc();
    wifi->response_queue = vuxo_message_queue_alloc(WIFI_RESPONSE_QUEUE_SIZE, WIFI_RESPONSE_SIZE);
    // Starts free, for the first request to take.
    wifi->api_semaphore = vuxo_semaphore_alloc(1, 1);
    // Starts empty, so wifi_net_up waits until DHCP reports an address.
    wifi->dhcp_semaphore = vuxo_semaphore_alloc(1, 0);
    wifi->waiter_mutex = vuxo_mutex_alloc(VuxoMutexTypeNormal);
    wifi->state = vuxo_state_alloc(sizeof(WifiInfo));
    WifiInfo info;
    memset(&info, 0, sizeof info);
    info.state = WifiStateUnknown;
    vuxo_state_set(wifi->state, &info);
    wifi->retry_timer = vuxo_event_loop_timer_alloc(wifi->event_loop, retry_stored, VuxoEventLoopTimerTypeOnce, wifi);
    wifi->retry_interval_ms = WIFI_RETRY_INTERVAL_MS;
    wifi->intercom = static_cast<Intercom*>(vuxo_record_open(INTERCOM_RECORD));
    vuxo_record_open(RECORD_NETWORK);
    vuxo_event_loop_set_custom_event_callback(wifi->event_loop, custom_event, wifi);
    vuxo_event_loop_subscribe_message_queue(wifi->event_loop, wifi->response_queue, VuxoEventLoopEventIn,
                                            responses_ready, wifi);
    // Opened after the queue exists, because control_received may put a response into it from the
    // receive thread.
    wifi->intercom_ch_control =
        intercom_channel_open(wifi->intercom, IntercomChannelIdWifiControl, control_received, wifi);
    // Takes the semaphore before the record is created, so a caller that opens the record early
    // waits behind Init.
    service_request(wifi, WifiRequestTypeInit, nullptr);
    vuxo_record_create(RECORD_WIFI, wifi);
    return wifi;
}

int32_t wifi_srv(void* p) {
    (void)p;
    Wifi* wifi = wifi_alloc();
    vuxo_event_loop_run(wifi->event_loop);
    return 0;
}

// Hands out the service's own state object and not a copy; the service goes on writing it.
VuxoState* wifi_get_state(Wifi* instance) {
    vuxo_check(instance);
    return instance->state;
}

WifiStatus wifi_get_info(Wifi* instance, WifiInfo* info) {
    vuxo_check(instance && info);
    vuxo_state_get(instance->state, info);
    return WifiStatusOk;
}

// The buffer must hold max_count records and stay valid until the return; after that the service
// no longer writes to it. The count is to be read only when the status is Ok.
WifiStatus wifi_scan(Wifi* instance, WifiScanResult* results, uint8_t* count, uint8_t max_count) {
    vuxo_check(instance && results && count && max_count > 0);
    WifiMessage m{};
    m.request_type = WifiRequestTypeScan;
    m.scan.results = results;
    m.scan.count = count;
    m.scan.max_count = max_count;
    return blocking_request(instance, m);
}

// Returns Ok only once the interface has an address, and by then the network has been passed to
// the settings for the next start. A failure answered by the co-processor erases the stored
// network instead.
WifiStatus wifi_connect(Wifi* instance, const WifiCredentials* credentials, const WifiIpConfig* ip_config) {
    vuxo_check(instance && credentials && ip_config);
    WifiMessage m{};
    m.request_type = WifiRequestTypeConnect;
    m.connect.credentials = *credentials;
    m.connect.ip_config = *ip_config;
    const WifiStatus status = blocking_request(instance, m);
    // The credentials are wiped from this stack copy once the request is over.
    memset(&m, 0, sizeof m);
    return status;
}

// A success also erases the stored network, so it is not joined at the next start. A call refused
// as AlreadyDisconnected ends before that and leaves it stored.
WifiStatus wifi_disconnect(Wifi* instance) {
    vuxo_check(instance);
    WifiMessage m{};
    m.request_type = WifiRequestTypeDisconnect;
    return blocking_request(instance, m);
}

// Values past the table, WifiStatusMax among them if it lies there, give a fixed text instead of a
// read outside the array.
const char* wifi_status_get_text(WifiStatus status) {
    return status < VUXO_COUNT_OF(kStatusNames) ? kStatusNames[status] : "Unknown";
}

const char* wifi_state_get_text(WifiState state) {
    return state < VUXO_COUNT_OF(kStateNames) ? kStateNames[state] : "Invalid";
}

} // extern "C"
