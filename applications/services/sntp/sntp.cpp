// The SNTP service thread: its settings, the schedule of synchronisations on one one-shot timer,
// the API messages and local time.
#include "sntp_i.h"

#include <stdlib.h>
#include <string.h>
#include <vuxo/core/check.h>
#include <vuxo/core/log.h>
#include <vuxo/core/record.h>
#include <vuxo_hal/vuxo_hal_rtc.h>

namespace {

// Handles settings, schedule and state on the event loop's thread, so its handlers need no lock.
// Client calls queue a message and block until queue_ready has run its handler. Synchronisation is
// a cycle: the timer starts a worker, the worker posts its outcome as a custom event, and
// update_done picks the next state and arms the timer again. The is_time_update_ongoing flag joins
// the two paths, as a settings change can start a worker too.
constexpr const char* kTag = "SntpSvc";

void schedule(Sntp* sntp) {
    // Widened before the multiplication so that the product cannot wrap; the default boot delay
    // gives 300 * 1000 = 300000 ms.
    const uint64_t ms = uint64_t(sntp_next_sync_s(&sntp->settings, sntp->state)) * sntp->ms_per_second;
    vuxo_event_loop_timer_start(sntp->timer, ms > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(ms));
}

// Timer expiry and the start after a settings change: at most one worker at a time.
void start_update(Sntp* sntp) {
    // A start refused here is not remembered; when the running worker ends, update_done schedules
    // with the settings then in force.
    if(sntp->is_time_update_ongoing) return;
    sntp->is_time_update_ongoing = true;
    sntp_time_update_start(sntp);
}

void timer_fired(void* context) {
    start_update(static_cast<Sntp*>(context));
}

void update_done(uint32_t events, void* context) {
    auto* sntp = static_cast<Sntp*>(context);
    if(!(events & (SNTP_EVENT_UPDATE_SUCCESS | SNTP_EVENT_UPDATE_FAILURE))) return;
    // Both bits at once cannot come from one worker; success wins, as the clock was set.
    const bool ok = events & SNTP_EVENT_UPDATE_SUCCESS;
    if(ok) {
        VUXO_LOG_D(kTag, "SNTP time update successful");
    } else {
        VUXO_LOG_E(kTag, "SNTP time update failed");
    }
    // Cleared before the check for disabled settings: left set, it would block every start after
    // the service is enabled again.
    sntp->is_time_update_ongoing = false;
    if(!sntp->settings.is_enabled) return;
    sntp->state = ok ? SntpStateInSync : SntpStateRetry;
    schedule(sntp);
}

void on_get_settings(Sntp* sntp, SntpMessage* m) {
    *static_cast<SntpSettings*>(m->result) = sntp->settings;
}

void on_set_settings(Sntp* sntp, SntpMessage* m) {
    const auto* settings = static_cast<const SntpSettings*>(m->data);
    const bool stored = sntp_settings_save(settings);
    *static_cast<bool*>(m->result) = stored;
    if(!stored) return;
    sntp->settings = *settings;
    if(sntp->settings.is_enabled) {
        start_update(sntp);
    } else {
        // This does not cancel a running worker, which may still set the clock; update_done then
        // leaves the timer unarmed.
        vuxo_event_loop_timer_stop(sntp->timer);
    }
}

void on_get_local_time(Sntp* sntp, SntpMessage* m) {
    DateTimeMs utc;
    vuxo_hal_rtc_get_datetime(&utc);
    *static_cast<LocalTime*>(m->result) = sntp_local_time_at(sntp->settings.timezone, &utc.dt);
}

using Handler = void (*)(Sntp*, SntpMessage*);
// Indexed by SntpMessageType, so the order must follow the enum's values.
constexpr Handler message_handlers[SntpMessageTypeMax] = {on_get_settings, on_set_settings, on_get_local_time};

void queue_ready(void* object, void* context) {
    auto* sntp = static_cast<Sntp*>(context);
    SntpMessage m;
    // Takes what is queued without waiting, so that the loop gets back to its timer and events.
    while(vuxo_message_queue_get(static_cast<VuxoMessageQueue*>(object), &m, 0) == VuxoStatusOk) {
        if(m.type >= SntpMessageTypeMax) vuxo_crash("Invalid SntpMessageType value");
        message_handlers[m.type](sntp, &m);
        // Must stay the last use of the message: the woken caller frees the flag and may leave the
        // stack frame that result and data point into.
        vuxo_event_flag_set(m.flag, 1);
    }
}

// Waits without a time limit, which keeps the caller's result and data alive while the service
// uses them. Called on the service's own thread it would never return, as the flag is set by the
// loop that it blocks.
void call(Sntp* sntp, SntpMessageType type, void* result, const void* data) {
    vuxo_check(sntp);
    SntpMessage m{type, vuxo_event_flag_alloc(), result, data};
    vuxo_check(vuxo_message_queue_put(sntp->message_queue, &m, VuxoWaitForever) == VuxoStatusOk);
    vuxo_event_flag_wait(m.flag, 1, VuxoFlagWaitAny, VuxoWaitForever);
    vuxo_event_flag_free(m.flag);
}

} // namespace

extern "C" {

Sntp* sntp_alloc(uint32_t ms_per_second) {
    VUXO_LOG_I(kTag, "Service starting...");
    auto* sntp = static_cast<Sntp*>(calloc(1, sizeof(Sntp)));
    sntp->ms_per_second = ms_per_second;
    sntp->event_loop = vuxo_event_loop_alloc();
    sntp->message_queue = vuxo_message_queue_alloc(SNTP_QUEUE_SIZE, sizeof(SntpMessage));
    vuxo_event_loop_subscribe_message_queue(sntp->event_loop, sntp->message_queue, VuxoEventLoopEventIn, queue_ready,
                                            sntp);
    vuxo_event_loop_set_custom_event_callback(sntp->event_loop, update_done, sntp);
    sntp->timer = vuxo_event_loop_timer_alloc(sntp->event_loop, timer_fired, VuxoEventLoopTimerTypeOnce, sntp);
    sntp_settings_load(&sntp->settings);
    sntp->state = SntpStateBoot;
    if(sntp->settings.is_enabled) schedule(sntp);
    // Comes last so that a client which finds the record meets loaded settings and a subscribed
    // queue; its messages wait there until the loop runs.
    vuxo_record_create(RECORD_SNTP, sntp);
    return sntp;
}

int32_t sntp_srv(void* context) {
    (void)context;
    Sntp* sntp = sntp_alloc(1000);
    vuxo_event_loop_run(sntp->event_loop);
    return 0;
}

void sntp_get_settings(Sntp* instance, SntpSettings* settings) {
    vuxo_check(settings);
    call(instance, SntpMessageTypeGetSettings, settings, nullptr);
}

bool sntp_set_settings(Sntp* instance, const SntpSettings* settings) {
    vuxo_check(settings);
    bool stored = false;
    call(instance, SntpMessageTypeSetSettings, &stored, settings);
    return stored;
}

LocalTime sntp_get_local_time(Sntp* instance) {
    LocalTime local;
    call(instance, SntpMessageTypeGetLocalTime, &local, nullptr);
    return local;
}

} // extern "C"
