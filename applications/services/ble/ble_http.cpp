// The HTTP repeater: a tunnel from a phone's writes on the Nordic UART Rx characteristic to a TCP
// connection to the device's own web server, and the server's replies back as Tx values, one
// piece after the other once each is confirmed. "Uart Cnt" counts the completed responses. The
// web server knows the tunnel as an in-process caller by its connection, never by its address;
// that only a bonded, encrypted link reaches the UART characteristics is the GATT server's rule.
#include "ble_i.h"

#include <netkit/netkit.h>
#include <services/network/network.h>

#include <stdlib.h>
#include <string.h>
#include <vuxo/core/check.h>
#include <vuxo/core/log.h>
#include <vuxo/core/record.h>
#include <vuxo/core/thread.h>

namespace {

constexpr const char* kTag = "BleHttp";
constexpr const char* kServerUrl = "tcp://127.0.0.1:80";
constexpr uint32_t kStartStopWaitMs = 100;
constexpr uint32_t kTxConfirmMs = 4000;
// Longest a phone's write waits for the connection to the server: the BLE thread must go on.
constexpr uint32_t kRxWaitMs = 2000;
constexpr int kPollMs = 1000;
constexpr uint32_t kRetryMs = 100;

struct BleHttpRepeater {
    NkMgr* mgr;
    NkConn* conn;
    unsigned long wake_id;  // the wake-up connection: phone data reaches the repeater thread here
    unsigned long reset_id; // and a counter reset
    VuxoThread* thread;
    VuxoSemaphore* wait;           // the last Tx piece was sent
    VuxoSemaphore* uart_conn_sync; // the connection may take the next Rx piece
    Ble* ble;
    void* network;
    bool exit; // read and written with the atomic built-ins, as ready
    bool connected;
    VuxoMutex* session_lock;
    uint32_t current_request_num;
    uint32_t previous_request_num;
    uint32_t shown_request_num; // the phone's "Uart Cnt"
    NkTimer* retry;
    bool ready; // the manager and its wake-up channel exist
};

bool get(const bool& flag) {
    return __atomic_load_n(&flag, __ATOMIC_ACQUIRE);
}

void put(bool& flag, bool value) {
    __atomic_store_n(&flag, value, __ATOMIC_RELEASE);
}

VuxoMutex* g_start_stop;
BleHttpRepeater* g_repeater;

void server_event(NkConn* c, int ev, void* ev_data, void* context);

void open_connection(BleHttpRepeater* r) {
    r->connected = false;
    r->conn = nk_connect(r->mgr, kServerUrl, server_event, r);
    if(!r->conn) VUXO_LOG_E(kTag, "Cannot connect to the web server");
}

// Closes the connection and starts counting again (it is reopened as number 1).
void session_reset(BleHttpRepeater* r) {
    VUXO_LOG_W(kTag, "Session reset");
    vuxo_mutex_acquire(r->session_lock, VuxoWaitForever);
    r->current_request_num = 0;
    r->previous_request_num = 0;
    vuxo_mutex_release(r->session_lock);
    if(r->conn) nk_conn_close(r->conn);
}

// The server's bytes go to the phone in pieces, each confirmed before the next.
void forward_to_phone(BleHttpRepeater* r, NkConn* c) {
    size_t at = 0;
    while(at < c->recv.len && !get(r->exit)) {
        const size_t n = c->recv.len - at < BLE_UART_NORDIC_MAX ? c->recv.len - at : BLE_UART_NORDIC_MAX;
        while(vuxo_semaphore_acquire(r->wait, 0) == VuxoStatusOk) {}
        ble_uart_tx_data(r->ble, BleUartChannelNordic, c->recv.buf + at, n);
        at += n;
        if(vuxo_semaphore_acquire(r->wait, kTxConfirmMs) != VuxoStatusOk) {
            session_reset(r);
            break;
        }
    }
    nk_iobuf_del(&c->recv, 0, c->recv.len);
}

void server_event(NkConn* c, int ev, void* ev_data, void* context) {
    auto* r = static_cast<BleHttpRepeater*>(context);
    if(c != r->conn) return;
    switch(ev) {
    case NkEvConnect:
        VUXO_LOG_D(kTag, "Connected");
        r->connected = true;
        vuxo_mutex_acquire(r->session_lock, VuxoWaitForever);
        if(r->previous_request_num == r->current_request_num) r->current_request_num++;
        vuxo_mutex_release(r->session_lock);
        vuxo_semaphore_release(r->uart_conn_sync);
        break;
    case NkEvRead: forward_to_phone(r, c); break;
    case NkEvError: VUXO_LOG_D(kTag, "Connection: %s", static_cast<const char*>(ev_data)); break;
    case NkEvClose: {
        const bool was_connected = r->connected;
        r->conn = nullptr;
        r->connected = false;
        // Take back a sync the closed connection left unused: the next one gives its own.
        vuxo_semaphore_acquire(r->uart_conn_sync, 0);
        if(get(r->exit)) break;
        vuxo_mutex_acquire(r->session_lock, VuxoWaitForever);
        const uint32_t number = r->current_request_num;
        r->previous_request_num = number;
        vuxo_mutex_release(r->session_lock);
        // After a response at once; a server that refuses is asked again at a pace.
        if(was_connected)
            open_connection(r);
        else
            nk_timer_restart(r->retry);
        if(number != r->shown_request_num) {
            r->shown_request_num = number;
            ble_uart_session_set_value(r->ble, number);
        }
        break;
    }
    default: break;
    }
}

// Phone data in the repeater thread: onto the connection, then the next piece may come.
void wake_event(NkConn* c, int ev, void* ev_data, void* context) {
    (void)c;
    auto* r = static_cast<BleHttpRepeater*>(context);
    if(ev != NkEvWakeup) return;
    const NkStr* data = static_cast<const NkStr*>(ev_data);
    if(r->conn && r->connected && nk_send(r->conn, data->buf, data->len)) {
        vuxo_semaphore_release(r->uart_conn_sync);
    } else {
        VUXO_LOG_W(kTag, "No connection: %u bytes dropped", static_cast<unsigned>(data->len));
    }
}

// In the BLE thread: a write of the phone on Uart Rx.
void rx_written(size_t size, const uint8_t* data, void* context) {
    auto* r = static_cast<BleHttpRepeater*>(context);
    if(!get(r->ready)) {
        VUXO_LOG_W(kTag, "Repeater starting: %u bytes dropped", static_cast<unsigned>(size));
        return;
    }
    if(vuxo_semaphore_acquire(r->uart_conn_sync, kRxWaitMs) != VuxoStatusOk) {
        VUXO_LOG_W(kTag, "Server not connected: %u bytes dropped", static_cast<unsigned>(size));
        return;
    }
    if(!nk_wakeup(r->mgr, r->wake_id, data, size)) {
        VUXO_LOG_W(kTag, "Repeater busy: %u bytes dropped", static_cast<unsigned>(size));
        vuxo_semaphore_release(r->uart_conn_sync);
    }
}

void tx_done(void* context) {
    vuxo_semaphore_release(static_cast<BleHttpRepeater*>(context)->wait);
}

void session_written(size_t size, const uint8_t* data, void* context) {
    auto* r = static_cast<BleHttpRepeater*>(context);
    if(size != 4) {
        VUXO_LOG_W(kTag, "Wrong session data size");
        return;
    }
    const uint32_t value = data[0] | data[1] << 8 | data[2] << 16 | static_cast<uint32_t>(data[3]) << 24;
    if(value != 0) {
        VUXO_LOG_W(kTag, "Session not 0, ignore");
        return;
    }
    if(!get(r->ready)) return;
    // The connection belongs to the repeater thread: the reset is carried there.
    static const uint8_t kReset = 0;
    nk_wakeup(r->mgr, r->reset_id, &kReset, 1);
}

void reset_event(NkConn* c, int ev, void* ev_data, void* context) {
    (void)c, (void)ev_data;
    if(ev == NkEvWakeup) session_reset(static_cast<BleHttpRepeater*>(context));
}

void retry_connection(void* context) {
    auto* r = static_cast<BleHttpRepeater*>(context);
    if(!r->conn && !get(r->exit)) open_connection(r);
}

int32_t repeater_thread(void* context) {
    auto* r = static_cast<BleHttpRepeater*>(context);
    network_init_current_thread();
    r->mgr = nk_mgr_alloc();
    nk_wakeup_init(r->mgr);
    r->wake_id = nk_pseudo_conn(r->mgr, wake_event, r)->id;
    r->reset_id = nk_pseudo_conn(r->mgr, reset_event, r)->id;
    r->retry = nk_timer_add(r->mgr, kRetryMs, NK_TIMER_ONCE, retry_connection, r);
    open_connection(r);
    put(r->ready, true);
    while(!get(r->exit)) {
        nk_mgr_poll(r->mgr, kPollMs);
    }
    put(r->ready, false);
    VUXO_LOG_D(kTag, "Ble repeater stopped");
    nk_mgr_free(r->mgr);
    r->mgr = nullptr;
    network_deinit_current_thread();
    return 0;
}

} // namespace

extern "C" {

void ble_http_repeater_init(void) {
    if(g_start_stop) vuxo_crash("BLE repeater initialised twice");
    g_start_stop = vuxo_mutex_alloc(VuxoMutexTypeNormal);
    vuxo_record_open(RECORD_NETWORK);
}

void ble_http_repeater_start(Ble* ble) {
    if(vuxo_mutex_acquire(g_start_stop, kStartStopWaitMs) != VuxoStatusOk) return;
    if(!g_repeater) {
        VUXO_LOG_D(kTag, "Start ble repeater");
        auto* r = static_cast<BleHttpRepeater*>(calloc(1, sizeof(BleHttpRepeater)));
        r->ble = ble;
        r->wait = vuxo_semaphore_alloc(1, 0);
        r->uart_conn_sync = vuxo_semaphore_alloc(1, 0);
        r->session_lock = vuxo_mutex_alloc(VuxoMutexTypeNormal);
        ble_uart_set_rx_callback(ble, BleUartChannelNordic, rx_written, r);
        ble_uart_set_tx_done_callback(ble, BleUartChannelNordic, tx_done, r);
        ble_uart_set_session_callback(ble, session_written, r);
        r->thread = vuxo_thread_alloc_ex("BleHttp", 8192, repeater_thread, r);
        g_repeater = r;
        vuxo_thread_start(r->thread);
    }
    vuxo_mutex_release(g_start_stop);
}

void ble_http_repeater_stop(void) {
    if(vuxo_mutex_acquire(g_start_stop, kStartStopWaitMs) != VuxoStatusOk) return;
    if(BleHttpRepeater* r = g_repeater) {
        VUXO_LOG_D(kTag, "Stop ble repeater");
        put(r->exit, true);
        vuxo_thread_join(r->thread);
        ble_uart_set_rx_callback(r->ble, BleUartChannelNordic, nullptr, nullptr);
        ble_uart_set_tx_done_callback(r->ble, BleUartChannelNordic, nullptr, nullptr);
        ble_service_register_update_callback(r->ble->services[BleServiceIndexNordicUart], 2, nullptr, nullptr);
        vuxo_thread_free(r->thread);
        vuxo_semaphore_free(r->wait);
        vuxo_semaphore_free(r->uart_conn_sync);
        vuxo_mutex_free(r->session_lock);
        free(r);
        g_repeater = nullptr;
    }
    vuxo_mutex_release(g_start_stop);
}

} // extern "C"
