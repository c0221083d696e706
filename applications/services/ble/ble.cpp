// The BLE service: system commands to the co-processor's radio over the Ble channel, one at a
// time, run by a command table in the BLE thread; the co-processor's status reports published;
// the GATT services started after Init and processed in the same thread.
#include "ble_i.h"

#include <stdlib.h>
#include <string.h>
#include <vuxo/core/check.h>
#include <vuxo/core/kernel.h>
#include <vuxo/core/log.h>
#include <vuxo/core/record.h>

// Headers are copied to and from the wire with memcpy, and the data is found at this fixed offset,
// so padding or a new field would shift every payload.
static_assert(sizeof(BleIntercomFrameHeader) == BLE_FRAME_HEADER_SIZE, "the frame header is 12 bytes");
static_assert(sizeof(BleState) == 19, "a state is 19 bytes on the wire");

namespace {

constexpr const char* kTag = "BLE";
constexpr const char* kTagU5 = "BLE_U5";
constexpr uint32_t kFlagAnswered = 1u << 0;

// Indexed by the numeric status, so the order must follow BleServiceStatus.
constexpr const char* kStatusNames[] = {"Reset",       "Initialization", "Ready", "Advertising",
                                        "Connectable", "Connected",      "Error"};

typedef void (*BleCommandHandler)(Ble* ble, const BleIntercomFrameGeneric* frame);
// One row for each command number, with a handler for each direction. A null handler means that
// direction is not taken: frame_received drops such a frame, while ble_command_engine_run crashes
// on it.
struct BleCommandRow {
    BleCommandHandler request;
    BleCommandHandler response;
};

// ---- Finishing commands ----

void release_lock_locked(Ble* ble) {
    ble->holder = BleLockFree;
    vuxo_semaphore_release(ble->command_lock);
}

// The BLE thread gives the lock back once nothing of the command it holds is outstanding.
void settle(Ble* ble) {
    // Init can be answered while the device name sent along with it is still unanswered, and the
    // reverse. The lock and the watchdog must outlast both.
    const bool busy = ble->in_flight || ble->name_pending;
    if(!busy) vuxo_event_loop_timer_stop(ble->watchdog);
    vuxo_mutex_acquire(ble->waiter_mutex, VuxoWaitForever);
    if(!busy && (ble->holder == BleLockInternal || ble->holder == BleLockApiGone)) release_lock_locked(ble);
    vuxo_mutex_release(ble->waiter_mutex);
}

// The caller (if it still waits) gets the result and the data.
void answer(Ble* ble, bool result, const void* data, size_t size) {
    vuxo_mutex_acquire(ble->waiter_mutex, VuxoWaitForever);
    BleWaiter& w = ble->waiter;
    if(w.flag) {
        // The smaller size wins, so a 19-byte state never overruns a shorter buffer. Without data
        // the caller's buffer keeps what it held.
        if(w.data && data) memcpy(w.data, data, size < w.data_size ? size : w.data_size);
        if(w.result) *w.result = result;
        vuxo_event_flag_set(w.flag, kFlagAnswered);
        // The pointers lead into the caller's stack frame, which is gone once it returns; clearing
        // them keeps a later answer from writing there.
        w = BleWaiter{};
    }
    vuxo_mutex_release(ble->waiter_mutex);
    // The woken caller may already have released the lock and another may have taken it. Its
    // request still waits for the event loop, which is this thread, so clearing in_flight here
    // cannot wipe out the newer command.
    ble->in_flight = 0;
    settle(ble);
}

void publish(Ble* ble, const BleState* state) {
    vuxo_pubsub_publish(ble->on_status_change, const_cast<BleState*>(state));
}

// Only the status is filled in; the address and the other fields go out as zeros. The state lives
// on this stack, so a subscriber must copy what it wants to keep.
void publish_local(Ble* ble) {
    BleState state{};
    state.status = ble->status;
    publish(ble, &state);
}

// ---- Sending ----

void send_frame(Ble* ble, BleSystemCommand command, uint8_t type, bool result, const void* data, uint32_t size) {
    const size_t total = BLE_FRAME_HEADER_SIZE + size;
    vuxo_check(total <= BLE_FRAME_MAX);
    uint8_t frame[BLE_FRAME_MAX];
    BleIntercomFrameHeader header{};
    header.source = BleIntercomFrameSourceSystem;
    header.frame_type = type;
    header.command = command;
    header.result = result;
    header.data_size = size;
    memcpy(frame, &header, sizeof header);
    if(size) memcpy(frame + BLE_FRAME_HEADER_SIZE, data, size);
    if(intercom_tx(ble->intercom_ch, frame, total, BLE_TX_TIMEOUT_MS) != total) {
        // A link that does not take the frame: the command fails instead of hanging the service.
        VUXO_LOG_E(kTag, "Command %u not sent: link busy", command);
        // A name sent during Init arrives here with in_flight still at BleCommandInit. The second
        // branch then drops just the name, and Init goes on waiting for its services.
        if(ble->in_flight == command) {
            answer(ble, false, nullptr, 0);
        } else if(command == BleCommandSetDeviceName && ble->name_pending) {
            ble->name_pending = false;
            settle(ble);
        }
        return;
    }
    // Started once the link has taken the frame. The one timer covers both the command in flight
    // and a pending name.
    vuxo_event_loop_timer_start(ble->watchdog, BLE_COMMAND_TIMEOUT_MS);
}

// The request in current_command goes to the co-processor; its response answers it.
void send_current(Ble* ble, const BleIntercomFrameGeneric* frame) {
    ble->in_flight = frame->header.command;
    send_frame(ble, frame->header.command, BleIntercomFrameTypeRequest, true, frame->data, frame->header.data_size);
}

// Used inside Init, where in_flight must keep holding BleCommandInit; the outstanding name is
// therefore tracked by name_pending instead.
void send_device_name(Ble* ble) {
    VuxoString* name = vuxo_string_alloc();
    device_name_get(ble->device_name, name);
    ble->name_pending = true;
    // The extra byte carries the terminating zero: a name of 5 characters goes out as 6 data
    // bytes.
    send_frame(ble, BleCommandSetDeviceName, BleIntercomFrameTypeRequest, true, vuxo_string_get_cstr(name),
               static_cast<uint32_t>(vuxo_string_size(name) + 1));
    vuxo_string_free(name);
}

bool is_up(BleServiceStatus s) {
    return s == BleServiceStatusReady || s == BleServiceStatusAdvertising || s == BleServiceStatusConnectable ||
        s == BleServiceStatusConnected;
}

// Unlike is_up, this leaves out Ready: in Ready an enable still has to be sent, while in Connected
// it is answered true at once.
bool is_on(BleServiceStatus s) {
    return s == BleServiceStatusAdvertising || s == BleServiceStatusConnectable || s == BleServiceStatusConnected;
}

// ---- Request handlers (this side's commands) ----

void request_init(Ble* ble, const BleIntercomFrameGeneric* frame) {
    if(ble->status == BleServiceStatusReset) return send_current(ble, frame);
    if(is_up(ble->status)) return answer(ble, true, nullptr, 0);
    if(ble->status == BleServiceStatusError) VUXO_LOG_W(kTag, "No init, error occured");
    answer(ble, false, nullptr, 0);
}

void request_enable(Ble* ble, const BleIntercomFrameGeneric* frame) {
    if(ble->status == BleServiceStatusReady) return send_current(ble, frame);
    if(is_on(ble->status)) return answer(ble, true, nullptr, 0);
    if(ble->status == BleServiceStatusError) VUXO_LOG_W(kTag, "No enable, error occured");
    answer(ble, false, nullptr, 0);
}

// Any status but Error sends the frame, even Ready, so a disable on a radio that is already off
// still makes the round trip.
void request_disable(Ble* ble, const BleIntercomFrameGeneric* frame) {
    if(ble->status == BleServiceStatusError) {
        VUXO_LOG_W(kTag, "No disable, error occured");
        return answer(ble, false, nullptr, 0);
    }
    send_current(ble, frame);
}

// ---- Response handlers (from the co-processor) ----

// A response nobody waits for (late, after the watchdog gave up) changes nothing.
bool expected(Ble* ble, BleSystemCommand command) {
    if(ble->in_flight == command) return true;
    VUXO_LOG_W(kTag, "Unexpected response to command %u dropped", command);
    return false;
}

// The common rules of a status answer and a status report: false when it cannot be taken.
bool check_reported(Ble* ble, const BleIntercomFrameGeneric* frame) {
    if(!frame->header.result || frame->header.data_size < 1) {
        ble->status = BleServiceStatusError;
        VUXO_LOG_W(kTag, "Failed to get state from remote");
        return false;
    }
    if(ble->status == BleServiceStatusError) {
        VUXO_LOG_W(kTag, "Local service error");
        return false;
    }
    if(frame->data[0] == BleServiceStatusError) {
        ble->status = BleServiceStatusError;
        VUXO_LOG_W(kTag, "Remote service error");
        return false;
    }
    return true;
}

// Takes reports of any length: a 1-byte report fills the first byte and leaves the other 18 zero,
// and bytes past 19 are ignored.
void reported_state(const BleIntercomFrameGeneric* frame, BleState* state) {
    memset(state, 0, sizeof *state);
    const uint32_t n = frame->header.data_size < sizeof *state ? frame->header.data_size : sizeof *state;
    memcpy(state, frame->data, n);
}

void all_ready_check(Ble* ble, BleServiceObject* service, BleServiceStep step);

// A good response does not answer the caller yet. in_flight stays at BleCommandInit while the
// services start, and all_ready_check answers when the last one is ready or one fails.
void response_init(Ble* ble, const BleIntercomFrameGeneric* frame) {
    if(!expected(ble, BleCommandInit)) return;
    if(!frame->header.result) {
        ble->status = BleServiceStatusError;
        VUXO_LOG_W(kTag, "Error: %s", "init refused by remote");
        return answer(ble, false, nullptr, 0);
    }
    ble->status = BleServiceStatusInitialization;
    // Set before the services are queued, so that their steps go to all_ready_check and not to
    // service_failure_check.
    ble->service_post_process_callback = all_ready_check;
    for(BleServiceObject* s : ble->services) ble_service_enqueue_init(s);
    send_device_name(ble);
}

// A refusal leaves both the status and the saved setting as they were. On success the setting is
// saved, which makes all_ready_check enable the radio again after the next start.
void response_enable(Ble* ble, const BleIntercomFrameGeneric* frame) {
    if(!expected(ble, BleCommandEnable)) return;
    const bool ok = frame->header.result && frame->header.data_size >= 1;
    if(ok) {
        ble->status = frame->data[0];
        ble_settings_save_enabled(true);
    }
    // The caller is answered first, so it does not wait for the repeater to start or for the
    // subscribers.
    answer(ble, ok, nullptr, 0);
    if(ok) {
        ble_http_repeater_start(ble);
        publish_local(ble);
    }
}

// A refused disable moves the status to Error, yet the setting is still saved as off, the repeater
// stopped and the new status published.
void response_disable(Ble* ble, const BleIntercomFrameGeneric* frame) {
    if(!expected(ble, BleCommandDisable)) return;
    ble->status = frame->header.result ? BleServiceStatusReady : BleServiceStatusError;
    ble_settings_save_enabled(false);
    answer(ble, frame->header.result, nullptr, 0);
    ble_http_repeater_stop();
    publish_local(ble);
}

void response_get_status(Ble* ble, const BleIntercomFrameGeneric* frame) {
    if(!expected(ble, BleCommandGetStatus)) return;
    const bool ok = check_reported(ble, frame);
    BleState state;
    reported_state(frame, &state);
    // The state is handed over even when ok is false, so the caller must go by the result and not
    // by the bytes.
    answer(ble, ok, &state, sizeof state);
}

// The co-processor starts this one itself, so there is no caller to answer. A good report updates
// the remote address and is published whole, while ble->status keeps its value; a bad one is not
// published.
void request_set_status(Ble* ble, const BleIntercomFrameGeneric* frame) {
    if(!check_reported(ble, frame)) return;
    BleState state;
    reported_state(frame, &state);
    memcpy(ble->remote_device_address, state.remote_device_address, BLE_ADDRESS_SIZE);
    publish(ble, &state);
}

void response_plain(Ble* ble, const BleIntercomFrameGeneric* frame) {
    if(!expected(ble, frame->header.command)) return;
    answer(ble, frame->header.result, nullptr, 0);
}

// The name can be outstanding in two ways: as a command of its own, which holds in_flight and is
// answered, or as part of Init, where only name_pending is cleared and the lock may then be given
// back.
void response_set_device_name(Ble* ble, const BleIntercomFrameGeneric* frame) {
    if(!frame->header.result) VUXO_LOG_W(kTag, "Device name refused by remote");
    if(ble->in_flight == BleCommandSetDeviceName) return answer(ble, frame->header.result, nullptr, 0);
    if(!ble->name_pending) {
        VUXO_LOG_W(kTag, "Unexpected response to command %u dropped", frame->header.command);
        return;
    }
    ble->name_pending = false;
    settle(ble);
}

// The row number is the command number, so the order must follow BleSystemCommand. Row 0 stands
// for no command and has no handlers.
const BleCommandRow ble_commands[BleCommandMax] = {
    {nullptr, nullptr},
    {request_init, response_init},
    {request_enable, response_enable},
    {request_disable, response_disable},
    {send_current, response_get_status},
    {request_set_status, nullptr},
    {send_current, response_plain},
    {send_current, response_set_device_name},
};

// Runs frames from current_command and from the mailbox alike. frame_received has already dropped
// what the table cannot handle, so a crash here means a mistake on this side.
void ble_command_engine_run(Ble* ble, const BleIntercomFrameGeneric* frame) {
    const uint8_t command = frame->header.command;
    if(command < BleCommandInit || command >= BleCommandMax) vuxo_crash("Invalid BLE command");
    const BleCommandRow& row = ble_commands[command];
    BleCommandHandler handler = frame->header.frame_type == BleIntercomFrameTypeRequest ? row.request : row.response;
    if(!handler) vuxo_crash("No handler for BLE command");
    handler(ble, frame);
}

// ---- Services ready ----

void device_name_changed(const void* message, void* context) {
    (void)message;
    // Only a bit is raised; the BLE thread reads the name when it sends it, so several quick
    // changes may end in one send of the latest name.
    vuxo_event_loop_set_custom_event(static_cast<Ble*>(context)->event_loop, BleEventDeviceNameChanged);
}

// Runs after each step of each service while Init is under way. A step that leaves some service
// unready just returns, and the step that completes the last one passes the loop.
void all_ready_check(Ble* ble, BleServiceObject* service, BleServiceStep step) {
    if(step == BleServiceStepFailed && !ble_service_is_ready(service)) {
        vuxo_string_printf(ble->error, "%s - %s", ble_service_get_name(service), ble_service_get_error(service));
        VUXO_LOG_W(kTag, "Error: %s", vuxo_string_get_cstr(ble->error));
        ble->status = BleServiceStatusError;
        // One failure ends the startup: with the callback gone, services that become ready later
        // cannot lift the status back to Ready.
        ble->service_post_process_callback = nullptr;
        if(ble->in_flight == BleCommandInit) answer(ble, false, nullptr, 0);
        return;
    }
    for(BleServiceObject* s : ble->services) {
        if(!ble_service_is_ready(s)) return;
    }
    ble->status = BleServiceStatusReady;
    ble->service_post_process_callback = nullptr;
    // The guard keeps a second pass from subscribing twice, which would raise the event twice for
    // each change.
    if(!ble->device_name_subscription)
        ble->device_name_subscription =
            vuxo_pubsub_subscribe(device_name_get_pubsub(ble->device_name), device_name_changed, ble);
    VUXO_LOG_I(kTag, "Services ready");
    // The command lock is still taken by Init at this point. The event runs after this callback
    // returns, and if the name is still unanswered, internal_command keeps raising it again until
    // the lock is free.
    if(ble_settings_load_enabled()) vuxo_event_loop_set_custom_event(ble->event_loop, BleEventEnableOnStart);
    if(ble->in_flight == BleCommandInit) answer(ble, true, nullptr, 0);
}

// After the services have started, a service that fails (an error frame) puts the radio into Error.
void service_failure_check(Ble* ble, BleServiceObject* service, BleServiceStep step) {
    if(step != BleServiceStepFailed || ble_service_is_ready(service)) return;
    vuxo_string_printf(ble->error, "%s - %s", ble_service_get_name(service), ble_service_get_error(service));
    VUXO_LOG_W(kTag, "Error: %s", vuxo_string_get_cstr(ble->error));
    // No command is answered here; the request handlers for init, enable and disable see the Error
    // and answer false from then on.
    ble->status = BleServiceStatusError;
}

void services_ready(void* object, void* context) {
    auto* queue = static_cast<VuxoMessageQueue*>(object);
    auto* ble = static_cast<Ble*>(context);
    BleServiceObject* service = nullptr;
    // Drains the queue without waiting. The callback is looked up again for each entry, since
    // all_ready_check may clear it halfway through the batch.
    while(vuxo_message_queue_get(queue, &service, 0) == VuxoStatusOk) {
        const BleServiceStep step = ble_service_process(service);
        if(ble->service_post_process_callback)
            ble->service_post_process_callback(ble, service, step);
        else
            service_failure_check(ble, service, step);
    }
}

// ---- The BLE thread's events ----

void fill_current(Ble* ble, BleSystemCommand command, const void* data, uint32_t size) {
    // The spare byte stays zero and ends any text. The buffer only grows: it starts at 13 bytes, a
    // 19-byte state needs 12 + 19 + 1 = 32, and a later command without data reuses those 32.
    const uint32_t need = BLE_FRAME_HEADER_SIZE + size + 1;
    if(ble->current_command_size < need) {
        free(ble->current_command);
        ble->current_command = static_cast<uint8_t*>(malloc(need));
        ble->current_command_size = need;
    }
    memset(ble->current_command, 0, ble->current_command_size);
    BleIntercomFrameHeader header{};
    header.source = BleIntercomFrameSourceSystem;
    header.frame_type = BleIntercomFrameTypeRequest;
    header.command = command;
    header.result = 1;
    header.data_size = size;
    memcpy(ble->current_command, &header, sizeof header);
    if(size && data) memcpy(ble->current_command + BLE_FRAME_HEADER_SIZE, data, size);
}

// True when it ran; false: the lock is busy and the event is raised again for the next pass.
bool internal_command(Ble* ble, BleSystemCommand command, uint32_t event) {
    // The wait must stay short: another command's answer comes through this same loop, so blocking
    // here holds up the very thing that frees the lock.
    if(vuxo_semaphore_acquire(ble->command_lock, BLE_INTERNAL_LOCK_WAIT_MS) != VuxoStatusOk) {
        VUXO_LOG_W(kTagU5, "Invoke retry");
        vuxo_event_loop_set_custom_event(ble->event_loop, event);
        return false;
    }
    vuxo_mutex_acquire(ble->waiter_mutex, VuxoWaitForever);
    ble->holder = BleLockInternal;
    // No one waits for the result: answer finds no flag and skips the copy, and settle gives the
    // lock back because the holder is BleLockInternal.
    ble->waiter = BleWaiter{};
    vuxo_mutex_release(ble->waiter_mutex);
    fill_current(ble, command, nullptr, 0);
    if(command == BleCommandSetDeviceName) {
        // The name is read when it is sent: a later change is sent by its own event.
        ble->in_flight = BleCommandSetDeviceName;
        VuxoString* name = vuxo_string_alloc();
        device_name_get(ble->device_name, name);
        send_frame(ble, command, BleIntercomFrameTypeRequest, true, vuxo_string_get_cstr(name),
                   static_cast<uint32_t>(vuxo_string_size(name) + 1));
        vuxo_string_free(name);
        return true;
    }
    // Sent by run_current on a later pass; until then the lock keeps current_command from being
    // overwritten.
    vuxo_event_loop_set_custom_event(ble->event_loop, BleEventIncomingMessage);
    return true;
}

void run_current(Ble* ble) {
    auto* frame = reinterpret_cast<const BleIntercomFrameGeneric*>(ble->current_command);
    ble_command_engine_run(ble, frame);
}

void custom_events(uint32_t events, void* context) {
    auto* ble = static_cast<Ble*>(context);
    if(vuxo_mutex_acquire(ble->ble_lock, BLE_INTERNAL_LOCK_WAIT_MS) != VuxoStatusOk) {
        // Dropping them would leave the mailbox taken for good: they come back on the next pass.
        VUXO_LOG_W(kTag, "Unable to lock BLE");
        vuxo_event_loop_set_custom_event(ble->event_loop, events);
        return;
    }
    if(events & BleEventDeviceNameChanged) internal_command(ble, BleCommandSetDeviceName, BleEventDeviceNameChanged);
    if(events & BleEventInitOnStart) internal_command(ble, BleCommandInit, BleEventInitOnStart);
    if(events & BleEventEnableOnStart) internal_command(ble, BleCommandEnable, BleEventEnableOnStart);
    // Received frames come before new requests. Take a response that arrives after the watchdog
    // gave up, in the same pass as a repeat of that command: in_flight is still 0, so it is
    // dropped. After run_current it would pass as the answer to the repeat.
    if(events & BleEventFrameReceived) {
        ble_command_engine_run(ble, &ble->mailbox);
        // Released after the handler is done with the frame, because frame_received overwrites the
        // mailbox as soon as it gets this semaphore.
        vuxo_semaphore_release(ble->mailbox_lock);
    }
    if(events & BleEventIncomingMessage) run_current(ble);
    vuxo_mutex_release(ble->ble_lock);
}

void watchdog_expired(void* context) {
    auto* ble = static_cast<Ble*>(context);
    if(ble->in_flight) {
        VUXO_LOG_W(kTag, "No answer to command %u", ble->in_flight);
        if(ble->in_flight == BleCommandInit) {
            ble->status = BleServiceStatusError;
            // Without this, services finishing after the timeout could still turn the failed Init
            // into Ready.
            ble->service_post_process_callback = nullptr;
        }
        answer(ble, false, nullptr, 0);
    }
    if(ble->name_pending) {
        VUXO_LOG_W(kTag, "No answer to command %u", BleCommandSetDeviceName);
        ble->name_pending = false;
    }
    // While a name was pending, the settle inside answer kept the lock; with both cleared, this
    // one releases it. If the lock is already free, it does nothing.
    settle(ble);
}

// ---- Receiving (the intercom's receive thread) ----

void frame_received(const void* data, size_t size, void* context) {
    auto* ble = static_cast<Ble*>(context);
    // Checked first, since the header copy below reads 12 bytes.
    if(size >= BLE_FRAME_LIMIT || size < BLE_FRAME_HEADER_SIZE) {
        VUXO_LOG_E(kTag, "Frame of %u bytes dropped", static_cast<unsigned>(size));
        return;
    }
    BleIntercomFrameHeader header;
    memcpy(&header, data, sizeof header);
    // The co-processor is outside this firmware: a frame it gets wrong is dropped, not crashed on.
    if(header.source > BleIntercomFrameSourceService || header.source == BleIntercomFrameSourceUnknown ||
       header.frame_type > BleIntercomFrameTypeResponse || header.frame_type == BleIntercomFrameTypeUnknown) {
        VUXO_LOG_E(kTag, "Frame of source %u and type %u dropped", header.source, header.frame_type);
        return;
    }
    // The length must match exactly: a 31-byte frame has to announce 19 data bytes. The handlers
    // rely on this when they read data_size bytes. The sum is taken in 64 bits, so a huge
    // announced size cannot wrap.
    if(BLE_FRAME_HEADER_SIZE + static_cast<uint64_t>(header.data_size) != size) {
        VUXO_LOG_E(kTag, "Frame of %u bytes announcing %lu data bytes dropped", static_cast<unsigned>(size),
                   static_cast<unsigned long>(header.data_size));
        return;
    }
    // Service frames go straight to their service and do not take the shared mailbox.
    if(header.source == BleIntercomFrameSourceService) {
        if(header.service_index >= BLE_SERVICE_COUNT) {
            VUXO_LOG_E(kTag, "Frame for service %u dropped", header.service_index);
            return;
        }
        ble_service_process_mailbox(ble->services[header.service_index], static_cast<const uint8_t*>(data), size);
        return;
    }
    // The same conditions make ble_command_engine_run crash, so the two must change together, or a
    // bad frame from the link could halt the firmware.
    if(header.command < BleCommandInit || header.command >= BleCommandMax ||
       !(header.frame_type == BleIntercomFrameTypeRequest ? ble_commands[header.command].request
                                                          : ble_commands[header.command].response)) {
        VUXO_LOG_E(kTag, "Frame for command %u dropped", header.command);
        return;
    }
    // The mailbox holds one frame. The semaphore is taken here on the receive thread and released
    // on the BLE thread, so a slow handler holds up reception for at most this wait before the
    // frame is dropped.
    if(vuxo_semaphore_acquire(ble->mailbox_lock, BLE_MAILBOX_WAIT_MS) != VuxoStatusOk) {
        VUXO_LOG_W(kTag, "Packet lost!");
        return;
    }
    // Clears what a longer earlier frame left beyond the end of this one.
    memset(&ble->mailbox, 0, sizeof ble->mailbox);
    memcpy(&ble->mailbox, data, size);
    vuxo_event_loop_set_custom_event(ble->event_loop, BleEventFrameReceived);
}

// ---- Callers ----

bool ble_send_message(Ble* ble, BleSystemCommand command, void* data, uint32_t data_size, bool* result) {
    *result = false;
    // Held until the command is over, which keeps commands one at a time. The same timeout applies
    // again to the answer, so a call can take about twice BLE_API_TIMEOUT_MS.
    if(vuxo_semaphore_acquire(ble->command_lock, BLE_API_TIMEOUT_MS) != VuxoStatusOk) {
        VUXO_LOG_E(kTag, "Command %u: the service is busy", command);
        return false;
    }
    VuxoEventFlag* flag = vuxo_event_flag_alloc();
    vuxo_mutex_acquire(ble->waiter_mutex, VuxoWaitForever);
    ble->holder = BleLockApi;
    fill_current(ble, command, data, data_size);
    // The data buffer serves both ways: fill_current has already copied the request out of it, and
    // answer writes the reply into it.
    ble->waiter = BleWaiter{flag, result, static_cast<uint8_t*>(data), data_size};
    vuxo_mutex_release(ble->waiter_mutex);
    // Raised once the request and the waiter are complete, because the BLE thread may act on it at
    // once.
    vuxo_event_loop_set_custom_event(ble->event_loop, BleEventIncomingMessage);
    const uint32_t got = vuxo_event_flag_wait(flag, kFlagAnswered, VuxoFlagWaitAny, BLE_API_TIMEOUT_MS);
    vuxo_mutex_acquire(ble->waiter_mutex, VuxoWaitForever);
    bool release = true;
    // The answer may arrive between the timeout and this lock. Then answer has already cleared the
    // waiter, the result is valid, and this caller releases the lock as usual.
    if((got & VuxoFlagError) && ble->waiter.flag == flag) {
        // Given up: the service must not write into this stack frame; it gives the lock back
        // once the command is over.
        ble->waiter = BleWaiter{};
        ble->holder = BleLockApiGone;
        release = false;
        VUXO_LOG_E(kTag, "Command %u got no answer", command);
    }
    if(release) release_lock_locked(ble);
    vuxo_mutex_release(ble->waiter_mutex);
    // By now the waiter is cleared on either path, and answer sets the flag under waiter_mutex, so
    // nothing can still touch it.
    vuxo_event_flag_free(flag);
    // True means that the command was queued, even if no answer came; success is told by the
    // result alone.
    return true;
}

} // namespace

extern "C" {

Ble* ble_alloc(void) {
    auto* ble = static_cast<Ble*>(calloc(1, sizeof(Ble)));
    ble->status = BleServiceStatusReset;
    ble->event_loop = vuxo_event_loop_alloc();
    ble->mailbox_lock = vuxo_semaphore_alloc(1, 1);
    ble->ble_lock = vuxo_mutex_alloc(VuxoMutexTypeNormal);
    ble->message_queue = vuxo_message_queue_alloc(BLE_QUEUE_SIZE, sizeof(BleServiceObject*));
    ble->error = vuxo_string_alloc();
    ble->waiter_mutex = vuxo_mutex_alloc(VuxoMutexTypeNormal);
    ble->watchdog = vuxo_event_loop_timer_alloc(ble->event_loop, watchdog_expired, VuxoEventLoopTimerTypeOnce, ble);
    vuxo_event_loop_set_custom_event_callback(ble->event_loop, custom_events, ble);
    vuxo_event_loop_subscribe_message_queue(ble->event_loop, ble->message_queue, VuxoEventLoopEventIn, services_ready,
                                            ble);
    ble->device_name = static_cast<DeviceName*>(vuxo_record_open(RECORD_DEVICE_NAME));
    for(uint32_t i = 0; i < BLE_SERVICE_COUNT; i++)
        ble->services[i] = ble_service_alloc(ble, &ble_service_descriptors[i], ble->message_queue, nullptr);
    ble_http_repeater_init();
    ble->on_status_change = vuxo_pubsub_alloc();
    // The lock and the command buffer must exist before the record does, since a caller may use
    // both the moment it finds the record.
    ble->command_lock = vuxo_semaphore_alloc(1, 1);
    ble->current_command_size = BLE_FRAME_HEADER_SIZE + 1;
    ble->current_command = static_cast<uint8_t*>(calloc(1, ble->current_command_size));
    // Nothing runs yet: the event waits for ble_srv to start the loop, by which time the channel
    // is open and each service has it.
    vuxo_event_loop_set_custom_event(ble->event_loop, BleEventInitOnStart);
    // Published before the link is up: a caller (the status bar, the web server) must not wait
    // for the co-processor to find the record; its commands time out until the service runs.
    vuxo_record_create(RECORD_BLE, ble);
    ble->intercom = static_cast<Intercom*>(vuxo_record_open(INTERCOM_RECORD));
    // Frames can arrive on the receive thread from here on, so the mailbox lock, the event loop
    // and the services are set up earlier.
    ble->intercom_ch = intercom_channel_open(ble->intercom, IntercomChannelIdBle, frame_received, ble);
    for(BleServiceObject* service : ble->services) ble_service_set_channel(service, ble->intercom_ch);
    return ble;
}

int32_t ble_srv(void* p) {
    (void)p;
    Ble* ble = ble_alloc();
    vuxo_event_loop_run(ble->event_loop);
    return 0;
}

// Not for the BLE thread: it would block the loop that has to answer and run into the timeout. The
// output is written on failure too, as zeros if no answer came.
bool ble_get_state(Ble* ble, BleState* output) {
    vuxo_check(ble && output);
    BleState state{};
    bool result = false;
    ble_send_message(ble, BleCommandGetStatus, &state, sizeof state, &result);
    *output = state;
    return result;
}

bool ble_start(Ble* ble) {
    vuxo_check(ble);
    bool result = false;
    ble_send_message(ble, BleCommandEnable, nullptr, 0, &result);
    return result;
}

bool ble_stop(Ble* ble) {
    vuxo_check(ble);
    bool result = false;
    ble_send_message(ble, BleCommandDisable, nullptr, 0, &result);
    return result;
}

// Two separate commands, with the lock free in between, so another caller's command may run after
// the status check. The status tested is the one the co-processor reports.
bool ble_forget(Ble* ble) {
    vuxo_check(ble);
    BleState state{};
    if(!ble_get_state(ble, &state)) return false;
    if(state.status == BleServiceStatusReset || state.status == BleServiceStatusError) return false;
    bool result = false;
    ble_send_message(ble, BleCommandForgetPairing, nullptr, 0, &result);
    return result;
}

VuxoPubSub* ble_get_pubsub(Ble* ble) {
    vuxo_check(ble);
    return ble->on_status_change;
}

const char* ble_status_get_text(BleServiceStatus status) {
    // The status may come from the co-processor's byte unchecked, so the bound matters: 6 gives
    // Error, and 7 or more gives Unknown.
    return status < VUXO_COUNT_OF(kStatusNames) ? kStatusNames[status] : "Unknown";
}

} // extern "C"
