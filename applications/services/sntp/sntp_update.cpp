// The worker of one synchronisation ("SntpTimeUpdate"): its own netkit manager, one SNTP exchange,
// the clock set from the answer, the outcome posted to the service's loop. It frees itself.
#include "sntp_i.h"

#include <netkit/nk_sntp.h>
#include <services/network/network.h>

#include <vuxo/core/check.h>
#include <vuxo/core/kernel.h>
#include <vuxo/core/log.h>
#include <vuxo/core/record.h>
#include <vuxo/core/thread.h>

namespace {

constexpr const char* kTag = "SntpTimeUpdate";

struct Update {
    SntpUpdateStatus status;
    bool in_progress;
};

void on_event(NkConn*, int ev, void* ev_data, void* context) {
    auto* u = static_cast<Update*>(context);
    switch(ev) {
    case NkEvSntpTime:
        if(sntp_adjust_clock(*static_cast<uint64_t*>(ev_data))) {
            u->status = SntpUpdateStatusOk;
        } else {
            VUXO_LOG_E(kTag, "SNTP error: %s", "time outside the clock's range");
            u->status = SntpUpdateStatusError;
        }
        break;
    case NkEvError:
        VUXO_LOG_E(kTag, "SNTP error: %s", static_cast<const char*>(ev_data));
        u->status = SntpUpdateStatusError;
        break;
    case NkEvClose: u->in_progress = false; break;
    default: break;
    }
}

// The exchange, bounded by SNTP_UPDATE_TIMEOUT_MS whatever it waits for (the name, the answer).
SntpUpdateStatus exchange(const char* server) {
    Update u{SntpUpdateStatusNone, true};
    NkMgr* mgr = nk_mgr_alloc();
    NkConn* c = nk_sntp_connect(mgr, server, on_event, &u);
    if(!c) {
        VUXO_LOG_E(kTag, "SNTP error: %s", "bad server address");
        u.in_progress = false;
    }
    const unsigned long id = c ? c->id : 0;
    const uint32_t start = vuxo_get_tick();
    bool timed_out = false;
    while(u.in_progress) {
        nk_mgr_poll(mgr, SNTP_POLL_MS);
        if(!timed_out && vuxo_get_tick() - start >= SNTP_UPDATE_TIMEOUT_MS) {
            timed_out = true;
            VUXO_LOG_W(kTag, "SNTP time update timeout");
            if(NkConn* open = nk_conn_by_id(mgr, id)) nk_conn_close(open);
            u.status = SntpUpdateStatusTimeout;
        }
    }
    nk_mgr_free(mgr);
    return u.status;
}

int32_t sntp_time_update_run(void* context) {
    auto* sntp = static_cast<Sntp*>(context);
    VUXO_LOG_D(kTag, "Thread started");
    SntpSettings settings;
    sntp_get_settings(sntp, &settings);
    SntpUpdateStatus status = SntpUpdateStatusNone;
    // Without the IP stack there is nothing to wait for: opening the record would wait for ever,
    // and with it every later synchronisation.
    if(vuxo_record_exists(RECORD_NETWORK)) {
        vuxo_record_open(RECORD_NETWORK);
        network_init_current_thread();
        status = exchange(settings.server_address);
        network_deinit_current_thread();
        vuxo_record_close(RECORD_NETWORK);
    } else {
        VUXO_LOG_E(kTag, "SNTP error: %s", "no network");
    }
    vuxo_event_loop_set_custom_event(
        sntp->event_loop, status == SntpUpdateStatusOk ? SNTP_EVENT_UPDATE_SUCCESS : SNTP_EVENT_UPDATE_FAILURE);
    VUXO_LOG_D(kTag, "Stopping thread...");
    return 0;
}

void state_changed(VuxoThread* thread, VuxoThreadState state, void*) {
    if(state != VuxoThreadStateStopped) return;
    VUXO_LOG_D(kTag, "Thread stopped");
    vuxo_thread_free(thread);
}

} // namespace

extern "C" void sntp_time_update_start(Sntp* sntp) {
    VUXO_LOG_D(kTag, "Starting thread...");
    VuxoThread* thread = vuxo_thread_alloc_ex("SntpTimeUpdate", SNTP_UPDATE_STACK_SIZE, sntp_time_update_run, sntp);
    vuxo_thread_set_appid(thread, "sntp");
    vuxo_thread_set_state_callback(thread, state_changed);
    vuxo_thread_start(thread);
}
