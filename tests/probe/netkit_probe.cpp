// The probe's firmware: the device's start-up with a table of its own (storage, the USB network,
// the IP stack, and the probe as a start-up hook). The probe serves GET /probe and, on
// GET /probe/run, runs its TLS cases one after another. A tls:// case: handshake, a line sent and
// its echo (the peer reverses it), then a drain that ends with close_notify. An https:// case: an
// HTTP/1.0 GET queued before the handshake, as the fetch client does, and the whole response.
#include "netkit_probe.h"

#include <mbedtls/ssl.h>
#include <netkit/netkit.h>
#include <services/network/network.h>

#include <vuxo/core/check.h>
#include <vuxo/core/core.h>
#include <vuxo/core/kernel.h>
#include <vuxo/core/log.h>
#include <vuxo/core/record.h>
#include <vuxo/core/thread.h>
#include <vuxo_hal/vuxo_hal.h>
#include <vuxo_hal/vuxo_hal_serial.h>
#include <zembrik_init.h>

#include <stdio.h>
#include <string.h>

// Tags the log lines of the case reports and of the main loop.
#define TAG "NetkitProbe"

extern "C" {
int32_t storage_srv(void* p);
int32_t usb_srv(void* p);
void netkit_probe_on_system_start(void);
}

namespace {

// Compared directly with a difference of vuxo_get_tick() values, so it means 15 seconds only where
// a tick is a millisecond.
constexpr uint32_t kCaseTimeoutMs = 15000;

// Only the pointer is kept, so the configuration must outlive the probe's thread. Null counts as
// zero cases.
const NetkitProbeConfig* g_config;

// State of the one case in progress: start_case() resets it and case_fn() fills it in. A non-null
// conn means the case is still open and holds back the next one; an empty error means none was
// recorded.
struct CaseRun {
    const NetkitProbeCase* what;
    NkConn* conn;
    uint32_t started;
    bool handshake;
    char version[16];
    char suite[64];
    char error[192];
    char echo[96];
    size_t echo_len;
    bool http;
    int status;
    size_t body_len;
};

// run_requested stays set for a whole pass over the cases. next is the index of the case to start,
// so it is already one past the running case.
struct Probe {
    NkMgr* mgr;
    bool run_requested;
    size_t next;
    CaseRun run;
};

// What the peer sends back for the line "netkit-<name>\n": the text reversed, then the newline.
bool echo_matches(const CaseRun& r) {
    char sent[48];
    const int n = snprintf(sent, sizeof(sent), "netkit-%s", r.what->name);
    // For the name "ab" the line is "netkit-ab", n is 9, and the echo must be exactly 10 bytes:
    // "ba-tikten" and the newline.
    if(n <= 0 || r.echo_len != size_t(n) + 1 || r.echo[n] != '\n') return false;
    for(int i = 0; i < n; i++) {
        if(r.echo[i] != sent[n - 1 - i]) return false;
    }
    return true;
}

// An error wins over all other results, so a case that shook hands and then timed out is reported
// by its error alone.
void report(const CaseRun& r) {
    const char* name = r.what->name;
    if(r.error[0]) {
        VUXO_LOG_I(TAG, "case %s: error: %s", name, r.error);
    } else if(r.handshake && r.http) {
        VUXO_LOG_I(TAG, "case %s: handshake %s %s, http %d with %u body bytes", name, r.version, r.suite, r.status,
                   static_cast<unsigned>(r.body_len));
    } else if(r.handshake && echo_matches(r)) {
        VUXO_LOG_I(TAG, "case %s: handshake %s %s, echo ok", name, r.version, r.suite);
    } else if(r.handshake) {
        VUXO_LOG_I(TAG, "case %s: handshake %s %s, echo failed: %.*s", name, r.version, r.suite,
                   static_cast<int>(r.echo_len), r.echo);
    } else {
        VUXO_LOG_I(TAG, "case %s: closed before the handshake", name);
    }
}

void case_fn(NkConn* c, int ev, void* ev_data, void* context) {
    auto* probe = static_cast<Probe*>(context);
    CaseRun& r = probe->run;
    if(ev == NkEvConnect) {
        const NkTlsOpts opts = {r.what->ca, r.what->ca_len, r.what->server_name[0] ? r.what->server_name : nullptr,
                                nullptr};
        // The request is queued only if TLS was set up, so a failed set-up writes nothing to the
        // connection.
        if(nk_tls_init(c, &opts) && r.http) {
            const NkStr host = nk_url_host(r.what->url);
            nk_printf(c, "GET / HTTP/1.0\r\nHost: %.*s\r\n\r\n", static_cast<int>(host.len), host.buf);
        }
    } else if(ev == NkEvTlsHs) {
        r.handshake = true;
        // Copied now because the report is made at close, and both strings are reached through the
        // connection's TLS state.
        snprintf(r.version, sizeof(r.version), "%s", mbedtls_ssl_get_version(c->tls->ssl));
        snprintf(r.suite, sizeof(r.suite), "%s", mbedtls_ssl_get_ciphersuite(c->tls->ssl));
        if(!r.http) nk_printf(c, "netkit-%s\n", r.what->name);
    } else if(ev == NkEvHttpMsg) {
        const auto* hm = static_cast<const NkHttpMessage*>(ev_data);
        r.status = hm->status;
        r.body_len = hm->body.len;
        nk_conn_drain(c);
    } else if(ev == NkEvRead && !r.http) {
        // At most 95 bytes are kept; the rest is dropped, since the whole receive buffer is marked
        // consumed below. A full buffer without a newline starts the drain too.
        const size_t room = sizeof(r.echo) - 1 - r.echo_len;
        const size_t n = c->recv.len < room ? c->recv.len : room;
        memcpy(r.echo + r.echo_len, c->recv.buf, n);
        r.echo_len += n;
        c->recv.len = 0;
        if(memchr(r.echo, '\n', r.echo_len) || r.echo_len == sizeof(r.echo) - 1) nk_conn_drain(c);
    } else if(ev == NkEvError) {
        // Later error events do not replace the first one, nor the "timed out" text set by the
        // main loop.
        if(!r.error[0]) snprintf(r.error, sizeof(r.error), "%s", static_cast<const char*>(ev_data));
    } else if(ev == NkEvClose) {
        report(r);
        r.conn = nullptr;
    }
}

void start_case(Probe* probe) {
    CaseRun& r = probe->run;
    // Without this reset, the previous case's handshake flag, echo or error would show up in this
    // case's report.
    r = CaseRun{};
    // next moves on before the connection is tried, so a case with a bad URL is logged and
    // skipped, not retried.
    r.what = &g_config->cases[probe->next++];
    r.started = vuxo_get_tick();
    r.http = strncmp(r.what->url, "https://", 8) == 0;
    r.conn = (r.http ? nk_http_connect : nk_connect)(probe->mgr, r.what->url, case_fn, probe);
    if(!r.conn) VUXO_LOG_I(TAG, "case %s: error: bad URL %s", r.what->name, r.what->url);
}

void http_fn(NkConn* c, int ev, void* ev_data, void* context) {
    auto* probe = static_cast<Probe*>(context);
    if(ev != NkEvHttpMsg) return;
    const auto* hm = static_cast<const NkHttpMessage*>(ev_data);
    if(nk_str_eq(hm->uri, "/probe")) {
        nk_http_reply(c, 200, "Content-Type: text/plain\r\n", "netkit probe on %s\n", c->netif);
    } else if(nk_str_eq(hm->uri, "/probe/run")) {
        const size_t count = g_config ? g_config->count : 0;
        // Only a flag is set here; the main loop starts the cases. A request made during a pass
        // adds no second pass.
        probe->run_requested = true;
        nk_http_reply(c, 200, "Content-Type: text/plain\r\n", "running %u cases\n", static_cast<unsigned>(count));
    } else {
        nk_http_reply(c, 404, "Content-Type: text/plain\r\n", "no such route\n");
    }
}

// Like the device's Init thread: the rest of the hardware, the log on the debug port, start-up.
int32_t init_thread(void*) {
    vuxo_hal_init();
    vuxo_hal_serial_control_set_logging_config(VuxoHalSerialIdUsart6, 230400);
    zembrik_init();
    // No return statement follows, so this call must not come back.
    vuxo_background();
}

} // namespace

extern "C" {

const ZembrikInternalApplication ZEMBRIK_SERVICES[] = {
    {storage_srv, "StorageSrv", "storage", 8192, static_cast<ZembrikInternalApplicationFlag>(0)},
    {usb_srv, "USBSrv", "usb_srv", 4096, static_cast<ZembrikInternalApplicationFlag>(0)},
};
const size_t ZEMBRIK_SERVICES_COUNT = 2;
const ZembrikInternalOnStartHook ZEMBRIK_ON_SYSTEM_START[] = {
    {network_on_system_start, 2048},
    {netkit_probe_on_system_start, 8192},
};
const size_t ZEMBRIK_ON_SYSTEM_START_COUNT = 2;

void netkit_probe_set_config(const NetkitProbeConfig* config) {
    g_config = config;
}

void netkit_probe_on_system_start(void) {
    vuxo_record_open(RECORD_NETWORK);
    network_init_current_thread();
    // Static storage starts it zeroed, with no case open and no run requested, and keeps its
    // address valid as the callbacks' context.
    static Probe probe;
    probe.mgr = nk_mgr_alloc();
    if(!nk_http_listen(probe.mgr, "http://0.0.0.0:80", http_fn, &probe)) {
        VUXO_LOG_E(TAG, "cannot listen on port 80");
    }
    const size_t count = g_config ? g_config->count : 0;
    VUXO_LOG_I(TAG, "serving /probe, %u TLS cases", static_cast<unsigned>(count));
    for(;;) {
        nk_mgr_poll(probe.mgr, 100);
        CaseRun& r = probe.run;
        if(r.conn && vuxo_get_tick() - r.started > kCaseTimeoutMs) {
            // Set before the close, because the close event is what reports the case.
            snprintf(r.error, sizeof(r.error), "timed out");
            nk_conn_close(r.conn);
        }
        // With two cases, next goes 0, 1, 2 as each connection closes; at 2 the pass is logged as
        // done and next returns to 0 for another request. With no cases, a request goes straight
        // to that end.
        if(probe.run_requested && !r.conn && probe.next < count) {
            start_case(&probe);
        } else if(probe.run_requested && !r.conn && probe.next == count) {
            VUXO_LOG_I(TAG, "all cases done");
            probe.run_requested = false;
            probe.next = 0;
        }
    }
}

// The device's reset entry, as the firmware's: the core, the early hardware, the Init thread.
void Reset_Handler(void) {
    vuxo_hal_system_init();
    vuxo_init();
    vuxo_hal_init_early();
    VuxoThread* init = vuxo_thread_alloc_ex("Init", 4096, init_thread, nullptr);
    vuxo_thread_set_priority(init, VuxoThreadPriorityInit);
    vuxo_thread_start(init);
    vuxo_run();
    // Reached only if vuxo_run() returns.
    vuxo_crash("Kernel is Dead");
}

} // extern "C"
