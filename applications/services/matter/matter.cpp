// The Matter service: one thread owns the state; the intercom's receive thread only queues frames
// and callers post one request at a time and wait for it.
#include "matter_i.h"

#include <new>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <vuxo/core/check.h>
#include <vuxo/core/kernel.h>
#include <vuxo/core/log.h>
#include <vuxo/core/record.h>
#include <vuxo_hal/vuxo_hal_rtc.h>
#include <vuxo_hal/vuxo_hal_version.h>

// The type and the union take one byte each. The shell command's event queue copies messages of
// exactly this size, so a wider union member would change both.
static_assert(sizeof(MatterEvent) == 2, "a Matter event is 2 bytes");

#ifndef TAZU_MATTER_DEFAULT_HW_VERSION
#define TAZU_MATTER_DEFAULT_HW_VERSION "4.F0.B0.C0"
#endif
// sizeof counts the closing zero: the default's 10 characters take 11 bytes.
static_assert(sizeof(TAZU_MATTER_DEFAULT_HW_VERSION) <= MATTER_HW_VERSION_STR_SIZE, "at most 19 characters");

namespace {

constexpr const char* kTag = "MatterSrv";
constexpr uint8_t kDefaultHwVersion = 4;
// Indexed by the status value, so the order must follow MatterCommissioningStatusValues. NotSet
// (4) lies just past the end, and the lookup's bound check turns it into NULL.
constexpr const char* kStatusNames[] = {nullptr, "started", "complete", "failed"};

// ---- Frames ----

bool send_frame(MatterSrv* matter, const MatterIntercomFrame* frame) {
    // The first frame has a timeout of its own. The flag is set before the result is known, so a
    // first send that fails still moves the later ones to the ordinary timeout. Anything but a
    // whole frame sent counts as failure.
    const uint32_t timeout = matter->first_frame_sent ? MATTER_SEND_TIMEOUT_MS : MATTER_FIRST_SEND_TIMEOUT_MS;
    matter->first_frame_sent = true;
    return intercom_tx(matter->intercom_ch, frame, sizeof *frame, timeout) == sizeof *frame;
}

// Subscribers get the address of a local variable, so one that needs the event later must copy it,
// as the shell command does through its queue.
void publish(MatterSrv* matter, MatterEvent event) {
    vuxo_pubsub_publish(matter->pubsub, &event);
}

// A change that comes from the co-processor: it is kept and published but not sent back. The state
// is stored before publishing, so it is already current when subscribers hear of it. A state set
// through matter_set_switch_state does not pass here and publishes nothing by itself.
void on_switch_state(MatterSrv* matter, const MatterIntercomFrame* frame) {
    matter->switch_state = frame->switch_state != 0;
    MatterEvent event{};
    event.type = MatterEventTypeSwitchState;
    event.value = matter->switch_state;
    publish(matter, event);
}

void on_commission_status(MatterSrv* matter, const MatterIntercomFrame* frame) {
    // Kept and published as received, without a range check: values of 4 or more have no name, and
    // matter_commissioning_status_name answers NULL for them.
    matter->fabrics.last_status = frame->commission_status;
    matter->fabrics.last_status_at = static_cast<time_t>(vuxo_hal_rtc_get_timestamp_ms());
    MatterEvent event{};
    event.type = MatterEventTypeCommissioning;
    event.status = frame->commission_status;
    publish(matter, event);
}

// Publishes no event: a caller learns the new count by asking with matter_commissioned_fabrics.
void on_fabric_count(MatterSrv* matter, const MatterIntercomFrame* frame) {
    matter->fabrics.count = frame->fabric_count;
}

typedef void (*MatterFrameHandler)(MatterSrv* matter, const MatterIntercomFrame* frame);
struct MatterFrameRow {
    MatterIntercomFrameType type;
    MatterFrameHandler handler;
};
// Only the frames that may come unasked have a row. BackendReady and PairingCodes are taken by
// pick_frame_of_type while it waits for them; outside such a wait they match no row and are logged
// and dropped.
constexpr MatterFrameRow kFrameHandlers[] = {
    {MatterIntercomFrameTypeSwitchState, on_switch_state},
    {MatterIntercomFrameTypeCommissionStatus, on_commission_status},
    {MatterIntercomFrameTypeFabricCountUpdate, on_fabric_count},
};

void handle_frame(MatterSrv* matter, const MatterIntercomFrame* frame) {
    for(const MatterFrameRow& row : kFrameHandlers) {
        if(row.type == frame->type) return row.handler(matter, frame);
    }
    VUXO_LOG_E(kTag, "Other side is using a different Intercom protocol version");
}

void handle_held(MatterSrv* matter) {
    // A handler may publish to a subscriber that asks again: take the list first.
    while(matter->held_count) {
        // The list is consistent again before the handler runs. With A, B, C held, A is copied
        // out, the count falls to 2 and B, C move down one place; memmove is needed because the
        // two ranges overlap.
        MatterIntercomFrame frame = matter->held[0];
        matter->held_count--;
        memmove(&matter->held[0], &matter->held[1], matter->held_count * sizeof matter->held[0]);
        handle_frame(matter, &frame);
    }
}

void held_pending(void* context) {
    handle_held(static_cast<MatterSrv*>(context));
}

void frames_ready(void* object, void* context) {
    auto* matter = static_cast<MatterSrv*>(context);
    // Held frames were received before those still in the queue, so they go first to keep the
    // order of arrival.
    handle_held(matter);
    MatterIntercomFrame frame;
    while(vuxo_message_queue_get(static_cast<VuxoMessageQueue*>(object), &frame, 0) == VuxoStatusOk)
        handle_frame(matter, &frame);
}

// Takes frames until one of `type` comes (copied into out) or the deadline passes; the others are
// kept, in their order, for the normal handling afterwards.
bool pick_frame_of_type(MatterSrv* matter, MatterIntercomFrameType type, MatterIntercomFrame* out,
                        uint32_t timeout_ms) {
    // Unsigned subtraction keeps the elapsed time right when the tick counter wraps: from
    // 0xFFFFFFF0 to 0x10 gives 0x20, 32 ticks.
    const uint32_t start = vuxo_get_tick();
    const uint32_t span = vuxo_ms_to_ticks(timeout_ms);
    bool found = false;
    for(;;) {
        const uint32_t elapsed = vuxo_get_tick() - start;
        // Also keeps span - elapsed below from wrapping round to a huge wait.
        if(elapsed >= span) break;
        MatterIntercomFrame frame;
        // Waits only for what is left of the span, so other frames cannot stretch the deadline:
        // with a span of 1000 ticks and an unrelated frame after 300, the next wait is at most
        // 700.
        if(vuxo_message_queue_get(matter->frame_queue, &frame, span - elapsed) != VuxoStatusOk) break;
        if(frame.type == type) {
            *out = frame;
            found = true;
            break;
        }
        // Frames still held from an earlier wait count against this limit too. When it is reached
        // the new frame is lost, the older ones stay, and the wait for the wanted type goes on.
        if(matter->held_count == MATTER_FRAME_QUEUE_SIZE) {
            VUXO_LOG_E(kTag, "Frame of type %u dropped: too many waiting", frame.type);
            continue;
        }
        matter->held[matter->held_count++] = frame;
    }
    // Taking frames here may have left the queue empty, so frames_ready might not run until
    // another frame arrives. The pending callback gets the held ones handled without that.
    if(matter->held_count) vuxo_event_loop_pend_callback(matter->event_loop, held_pending, matter);
    return found;
}

// The receive thread: never waits, a full queue loses the frame.
void frame_received(const void* data, size_t size, void* context) {
    auto* matter = static_cast<MatterSrv*>(context);
    // The co-processor is outside this firmware: a frame it gets wrong is dropped, not crashed on.
    if(size != MATTER_FRAME_SIZE) {
        VUXO_LOG_E(kTag, "Frame of %u bytes dropped (a frame is %u)", static_cast<unsigned>(size), MATTER_FRAME_SIZE);
        return;
    }
    if(vuxo_message_queue_put(matter->frame_queue, data, 0) != VuxoStatusOk)
        VUXO_LOG_E(kTag, "Frame dropped: queue full");
}

// ---- Requests ----

void copy_code(VuxoString* out, const char* text, size_t size) {
    // Holds the longest code plus a closing zero; size must not exceed MATTER_QR_CODE_SIZE. A code
    // that fills its whole field has no terminator, hence strnlen and the zero added by hand.
    char buffer[MATTER_QR_CODE_SIZE + 1];
    const size_t n = strnlen(text, size);
    memcpy(buffer, text, n);
    buffer[n] = 0;
    vuxo_string_set_str(out, buffer);
}

// Runs after the Commission frame went out and holds the service thread until the codes come or
// the time is up. It writes straight into the caller's strings, which stay valid because the
// caller is blocked until its lock is opened.
void request_commission(MatterSrv* matter, MatterApiRequest* request) {
    // Cleared before the wait, so a timeout leaves both codes empty and the duration 0, which is
    // how matter_enable_commissioning reports failure.
    vuxo_string_reset(request->commission.qr_code);
    vuxo_string_reset(request->commission.manual_code);
    request->commission.window_duration = 0;
    MatterIntercomFrame reply;
    if(!pick_frame_of_type(matter, MatterIntercomFrameTypePairingCodes, &reply, MATTER_PAIRING_CODES_TIMEOUT_MS)) {
        VUXO_LOG_E(kTag, "Commissioning response timeout");
        request->success = false;
        return;
    }
    // The codes let whoever reads them commission the device: only that they were issued is logged.
    VUXO_LOG_I(kTag, "Pairing codes issued");
    copy_code(request->commission.qr_code, reply.pairing_codes.qr_code, MATTER_QR_CODE_SIZE);
    copy_code(request->commission.manual_code, reply.pairing_codes.manual_code, MATTER_MANUAL_CODE_SIZE);
    request->commission.window_duration = MATTER_COMMISSIONING_WINDOW_S;
}

// The frame each sending request becomes.
constexpr uint16_t kRequestFrames[MatterApiRequestTypeMax] = {
    0,
    MatterIntercomFrameTypeSwitchState,
    MatterIntercomFrameTypeSwitchStartupMode,
    MatterIntercomFrameTypeReset,
    MatterIntercomFrameTypeCommission,
    0,
};

// Reads are answered from the kept values and return early; the other requests become one frame
// each. Runs in the service thread, so the state needs no lock here.
void handle_request(MatterSrv* matter, MatterApiRequest* request) {
    request->success = true;
    switch(request->type) {
    case MatterApiRequestTypeGetSwitchState: request->switch_state = matter->switch_state; return;
    case MatterApiRequestTypeGetFabrics: request->fabrics = matter->fabrics; return;
    default: break;
    }
    // The whole frame is sent whatever its type, so the bytes this type does not use go out as
    // zeros.
    MatterIntercomFrame frame{};
    // The table is looked up by position and must follow the order of the request types. Its two 0
    // entries belong to the reads, which have already returned.
    frame.type = kRequestFrames[request->type];
    if(request->type == MatterApiRequestTypeSetSwitchState) {
        // Kept before sending: if the send fails the caller gets false, but later reads still
        // return the new state.
        matter->switch_state = request->switch_state;
        frame.switch_state = request->switch_state;
        VUXO_LOG_I(kTag, "Switch: %s", request->switch_state ? "ON" : "OFF");
    } else if(request->type == MatterApiRequestTypeSetSwitchStartupMode) {
        frame.startup_mode = request->startup_mode;
    }
    request->success = send_frame(matter, &frame);
    if(request->type == MatterApiRequestTypeCommission) {
        if(request->success) {
            request_commission(matter, request);
        } else {
            // No frame went out, so there is no reply to wait for; the outputs get the same empty
            // result as after a timeout.
            vuxo_string_reset(request->commission.qr_code);
            vuxo_string_reset(request->commission.manual_code);
            request->commission.window_duration = 0;
        }
    }
}

void requests_ready(void* object, void* context) {
    auto* matter = static_cast<MatterSrv*>(context);
    MatterApiRequest* request = nullptr;
    while(vuxo_message_queue_get(static_cast<VuxoMessageQueue*>(object), &request, 0) == VuxoStatusOk) {
        handle_request(matter, request);
        // The request lives on the waiting caller's stack: once the lock opens, the caller may
        // return, so the request must not be touched after this line.
        api_lock_unlock(request->lock);
    }
}

// Before the service runs nothing can be sent: the kept values answer.
bool request_before_start(MatterSrv* matter, MatterApiRequest* request) {
    // Runs in the caller's own thread. A switch state set this early is refused, not kept for
    // later; a commissioning request still clears its outputs.
    switch(request->type) {
    case MatterApiRequestTypeGetSwitchState: request->switch_state = matter->switch_state; return true;
    case MatterApiRequestTypeGetFabrics: request->fabrics = matter->fabrics; return true;
    case MatterApiRequestTypeCommission:
        vuxo_string_reset(request->commission.qr_code);
        vuxo_string_reset(request->commission.manual_code);
        request->commission.window_duration = 0;
        return false;
    default: return false;
    }
}

// Every request goes through here. Once the service runs, the caller posts a pointer to its own
// request and sleeps until requests_ready opens the lock. It must therefore not be called from the
// service thread, which would be waiting for itself.
bool run_request(MatterSrv* matter, MatterApiRequest* request) {
    vuxo_check(matter);
    if(!matter->running.load()) {
        request->success = request_before_start(matter, request);
    } else {
        // Created locked and before the post, because the service may answer as soon as the
        // pointer is in the queue.
        request->lock = api_lock_alloc_locked();
        // The queue has one slot, so further callers wait here until the service takes the pointer
        // before theirs.
        vuxo_check(vuxo_message_queue_put(matter->request_queue, &request, VuxoWaitForever) == VuxoStatusOk);
        api_lock_wait_unlock_and_free(request->lock);
    }
    if(!request->success) VUXO_LOG_E(kTag, "Request failed");
    return request->success;
}

// ---- Start ----

void fill_initialization(MatterSrv* matter, MatterIntercomFrame* frame) {
    *frame = MatterIntercomFrame{};
    frame->type = MatterIntercomFrameTypeInitialization;
    // Reads the selection and the declaration from storage, so cd.storage must be open by now.
    matter_cd_prepare_initialization_frame(&matter->cd, frame);
    MatterFrameInitialization& init = frame->initialization;
    init.hardware_version_num = vuxo_hal_version_get_hw_version();
    const char* code = vuxo_hal_version_get_hw_version_code();
    // Number 0 counts as no version: the number and the text are then replaced together, so they
    // always describe the same hardware.
    if(init.hardware_version_num == 0) {
        init.hardware_version_num = kDefaultHwVersion;
        code = TAZU_MATTER_DEFAULT_HW_VERSION;
    }
    snprintf(init.hardware_version_str, sizeof init.hardware_version_str, "%s", code ? code : "");
}

MatterSrv* matter_srv_alloc(void) {
    auto* matter = static_cast<MatterSrv*>(calloc(1, sizeof(MatterSrv)));
    // calloc gives raw zeroed memory; placement new is what makes a proper atomic object of it.
    new(&matter->running) std::atomic<bool>(false);
    // NotSet is 4, so the zero from calloc would read as NeverStarted.
    matter->fabrics.last_status = MatterCommissioningStatusNotSet;
    matter->cd.de_facto_selection = MatterCdNone;
    matter->event_loop = vuxo_event_loop_alloc();
    matter->frame_queue = vuxo_message_queue_alloc(MATTER_FRAME_QUEUE_SIZE, sizeof(MatterIntercomFrame));
    matter->request_queue = vuxo_message_queue_alloc(1, sizeof(MatterApiRequest*));
    matter->pubsub = vuxo_pubsub_alloc();
    // These callbacks run from the event loop, which matter_srv enters only after this function
    // returns. Until then pick_frame_of_type alone takes frames from the queue.
    vuxo_event_loop_subscribe_message_queue(matter->event_loop, matter->frame_queue, VuxoEventLoopEventIn, frames_ready,
                                            matter);
    vuxo_event_loop_subscribe_message_queue(matter->event_loop, matter->request_queue, VuxoEventLoopEventIn,
                                            requests_ready, matter);
    // Published before the link is up: callers (the timer application, the web server) never wait
    // for the co-processor to find the record.
    vuxo_record_create(RECORD_MATTER, matter);

    matter->cd.storage = static_cast<Storage*>(vuxo_record_open(RECORD_STORAGE));
    auto* intercom = static_cast<Intercom*>(vuxo_record_open(INTERCOM_RECORD));
    // The receive thread may call frame_received from here on, so the frame queue has to exist
    // already.
    matter->intercom_ch = intercom_channel_open(intercom, IntercomChannelIdMatter, frame_received, matter);

    MatterIntercomFrame* frame = static_cast<MatterIntercomFrame*>(malloc(sizeof(MatterIntercomFrame)));
    fill_initialization(matter, frame);
    // The same buffer carries Initialization out and then takes the BackendReady answer. A failed
    // send skips the wait.
    bool ready = send_frame(matter, frame);
    if(ready)
        ready = pick_frame_of_type(matter, MatterIntercomFrameTypeBackendReady, frame, MATTER_BACKEND_READY_TIMEOUT_MS);
    free(frame);
    if(!ready) VUXO_LOG_E(kTag, "initialization timed out");
    // Set even when the start failed: later requests are then sent and fail or succeed one by one.
    // It comes last because from here on callers post to the queue instead of reading the kept
    // values themselves.
    matter->running.store(true);
    return matter;
}

} // namespace

extern "C" {

int32_t matter_srv(void* p) {
    (void)p;
    MatterSrv* matter = matter_srv_alloc();
    vuxo_event_loop_run(matter->event_loop);
    return 0;
}

VuxoPubSub* matter_get_pubsub(MatterSrv* matter) {
    vuxo_check(matter);
    // Set before the record is published and not changed afterwards, so it is read without a
    // request.
    return matter->pubsub;
}

bool matter_get_switch_state(MatterSrv* matter, bool* state) {
    vuxo_check(state);
    MatterApiRequest request{};
    request.type = MatterApiRequestTypeGetSwitchState;
    const bool ok = run_request(matter, &request);
    *state = request.switch_state;
    return ok;
}

bool matter_set_switch_state(MatterSrv* matter, bool state) {
    MatterApiRequest request{};
    request.type = MatterApiRequestTypeSetSwitchState;
    request.switch_state = state;
    return run_request(matter, &request);
}

bool matter_set_switch_startup_mode(MatterSrv* matter, MatterSwitchStartupMode mode) {
    MatterApiRequest request{};
    request.type = MatterApiRequestTypeSetSwitchStartupMode;
    request.startup_mode = mode;
    return run_request(matter, &request);
}

bool matter_factory_reset(MatterSrv* matter) {
    MatterApiRequest request{};
    request.type = MatterApiRequestTypeReset;
    return run_request(matter, &request);
}

size_t matter_enable_commissioning(MatterSrv* matter, VuxoString* qr_code, VuxoString* manual_code) {
    vuxo_check(qr_code && manual_code);
    MatterApiRequest request{};
    request.type = MatterApiRequestTypeCommission;
    request.commission.qr_code = qr_code;
    request.commission.manual_code = manual_code;
    run_request(matter, &request);
    // The duration alone tells the outcome, since every path sets it: 900 with codes, otherwise 0.
    return request.commission.window_duration;
}

MatterCommissionedFabrics matter_commissioned_fabrics(MatterSrv* matter) {
    MatterApiRequest request{};
    request.type = MatterApiRequestTypeGetFabrics;
    run_request(matter, &request);
    return request.fabrics;
}

const char* matter_get_wanted_cd_selection(MatterSrv* matter) {
    vuxo_check(matter);
    // Points into the service's own buffer, filled at start. Setting a new selection writes only
    // the file, so this keeps giving the old name until a restart.
    return matter->cd.wanted_selection;
}

bool matter_set_wanted_cd_selection(MatterSrv* matter, const char* selection) {
    vuxo_check(matter && selection);
    // The record is published before storage is opened, so an early caller can get here while this
    // is still NULL.
    if(!matter->cd.storage) return false;
    // Writes the file in the caller's thread. The name is not checked: one that matches no known
    // declaration makes the next start begin its search at production.
    return matter_cd_write_selection(&matter->cd, selection);
}

const char* matter_get_de_facto_cd_selection(MatterSrv* matter) {
    vuxo_check(matter);
    const MatterCdIndex index = matter->cd.de_facto_selection;
    // MatterCdNone fails the bound check and gives NULL, so the table is not read past its end.
    return index < MatterCdCount ? cd_certificates[index] : nullptr;
}

const char* matter_commissioning_status_name(MatterCommissioningStatus status) {
    return status < VUXO_COUNT_OF(kStatusNames) ? kStatusNames[status] : nullptr;
}

} // extern "C"
