// The bridge to the co-processor's shell. Every change of the shell connection happens in the
// bridge thread; the intercom receive callback only fills the stream buffer or posts an event,
// the TX thread only reads the pipe and sends.
#include <services/cli/cli_intercom.h>

#include <cli/cli_registry.h>
#include <services/intercom/intercom.h>

#include <vuxo/core/api_lock.h>
#include <vuxo/core/check.h>
#include <vuxo/core/kernel.h>
#include <vuxo/core/log.h>
#include <vuxo/core/message_queue.h>
#include <vuxo/core/record.h>
#include <vuxo/core/semaphore.h>
#include <vuxo/core/stream_buffer.h>
#include <vuxo/core/thread.h>

#include <algorithm>
#include <atomic>
#include <stdlib.h>

// Connects one local pipe at a time to the co-processor's shell over an intercom channel.
// cli_intercom_spawn and cli_intercom_join post events to a small queue and block until the bridge
// thread, which runs the event loop, unlocks them. Remote output goes from on_cli_message into the
// stream buffer and through drain into the pipe; local input goes from the pipe through the TX
// thread to the channel. A non-null own_pipe marks a live connection, and whichever side ends it,
// disconnect takes it down and answers a waiting join.
#define TAG "CliIntercom"

namespace {

constexpr uint32_t kQueueSize = 4;
constexpr size_t kRxStreamSize = 4096;
constexpr size_t kDrainChunk = 126;
constexpr uint32_t kSpawnTimeoutMs = 100;
constexpr uint32_t kDataTimeoutMs = 2000;
constexpr uint32_t kDisconnectTimeoutMs = 100;
constexpr uint32_t kTxWaitMs = 100;
// How long the receive thread may wait for a slow local reader before it drops the bytes: every
// channel of the link waits with it.
constexpr uint32_t kRxSpaceWaitMs = 200;
constexpr uint32_t kTxStackSize = 1024;

// The values index kHandlers, so a new type needs its handler at the same position there.
enum CliIntercomInternalEventType : uint8_t {
    CliIntercomInternalEventTypeProtocolSpawn = 0,
    CliIntercomInternalEventTypeProtocolDisconnect = 1,
    CliIntercomInternalEventTypeApiSpawn = 2,
    CliIntercomInternalEventTypeApiJoin = 3,
    CliIntercomInternalEventTypeIntercomDesync = 4,
    CliIntercomInternalEventTypeCount,
};

// Only ApiSpawn fills pipe, status and close_pipe_on_detach; api_lock is null for events nobody
// waits on. status points into the waiting caller's stack, so it may be written only before
// api_lock is unlocked.
struct CliIntercomInternalEvent {
    CliIntercomInternalEventType type;
    VuxoApiLock api_lock;
    PipeSide* pipe;
    CliIntercomSpawnStatus* status;
    bool close_pipe_on_detach;
};

} // namespace

struct CliIntercom {
    IntercomChannel* intercom_ch;
    CliRegistry* registry;
    VuxoMessageQueue* msg_queue;
    VuxoStreamBuffer* intercom_rx_stream;
    VuxoEventLoop* event_loop;
    // Set and cleared by the bridge thread. The TX thread reads it without a lock, which holds
    // because disconnect joins that thread before clearing it.
    PipeSide* own_pipe;
    bool close_pipe_on_detach;
    VuxoThread* tx_thread;
    VuxoSemaphore* tx_data_available;
    std::atomic<bool> tx_shutdown;
    VuxoApiLock join_lock;
    // Read by the receive callback: Data outside a shell connection has nowhere to go.
    std::atomic<bool> attached;
    std::atomic<uint32_t> dropped;
    bool stalled; // the receive thread's: the last message did not fit, the reader is not reading
};

namespace {

// Does not wait, so the receive thread is not held up here; a full queue fails the check.
void post(CliIntercom* ci, const CliIntercomInternalEvent& event) {
    vuxo_check(vuxo_message_queue_put(ci->msg_queue, &event, 0) == VuxoStatusOk);
}

// The whole message or nothing. A timeout of 0 is "without limit" here, while the link's own
// 0 does not wait: mapped explicitly.
bool send_message(CliIntercom* ci, const uint8_t* message, size_t size, uint32_t timeout_ms) {
    const uint32_t timeout = timeout_ms == 0 ? VuxoWaitForever : timeout_ms;
    return intercom_tx(ci->intercom_ch, message, size, timeout) == size;
}

/* ---- Receiving (intercom receive thread) ---- */

void on_cli_message(const void* data, size_t size, void* context) {
    auto* ci = static_cast<CliIntercom*>(context);
    const auto* bytes = static_cast<const uint8_t*>(data);
    if(size == 0) {
        VUXO_LOG_E(TAG, "Empty message dropped");
        return;
    }
    // The first byte holds the type in its top two bits and the payload length, 0 to 63, in the
    // lower six. With 5 in the lower six, the whole message must be 6 bytes long, or it is dropped
    // as invalid.
    const uint8_t type = bytes[0] >> 6;
    const size_t length = bytes[0] & 0x3F;
    // The co-processor broke the protocol: said once in the log, the message dropped.
    const bool valid = size == 1 + length &&
        ((type == CliIntercomMessageTypeDisconnect && length == 0) ||
         (type == CliIntercomMessageTypeData && length > 0));
    if(!valid) {
        VUXO_LOG_E(TAG, "Invalid message 0x%02X (%u bytes) dropped", bytes[0], static_cast<unsigned>(size));
        return;
    }
    if(type == CliIntercomMessageTypeDisconnect) {
        // Only posted: ending the connection joins the TX thread and detaches the pipe, which is
        // the bridge thread's work.
        post(ci, {CliIntercomInternalEventTypeProtocolDisconnect, nullptr, nullptr, nullptr, false});
        return;
    }
    if(!ci->attached.load()) {
        ci->dropped += static_cast<uint32_t>(length);
        return;
    }
    // A reader that already let a message go waits no more: the link is not held up for each one.
    const size_t sent =
        vuxo_stream_buffer_send(ci->intercom_rx_stream, bytes + 1, length, ci->stalled ? 0 : kRxSpaceWaitMs);
    // A partly taken message counts by its lost tail: 10 of 40 bytes taken adds 30. The next
    // message then gets a wait of 0, and the first one that fits whole clears stalled and brings
    // the 200 ms wait back.
    if(sent < length) {
        ci->dropped += static_cast<uint32_t>(length - sent);
        if(!ci->stalled) VUXO_LOG_W(TAG, "Local reader stalled: shell output dropped");
    }
    ci->stalled = sent < length;
}

void on_intercom_status(const void* item, void* context) {
    auto* ci = static_cast<CliIntercom*>(context);
    if(*static_cast<const uint8_t*>(item) < IntercomStatusErrorSync) return;
    VUXO_LOG_W(TAG, "Intercom lost sync, signaling death");
    // Error states are final: one event in the queue is enough.
    const CliIntercomInternalEvent event = {CliIntercomInternalEventTypeIntercomDesync, nullptr, nullptr, nullptr,
                                            false};
    vuxo_message_queue_put(ci->msg_queue, &event, 0);
}

/* ---- TX thread ---- */

int32_t tx_thread(void* context) {
    auto* ci = static_cast<CliIntercom*>(context);
    uint8_t message[1 + CLI_INTERCOM_MAX_DATA];
    while(!ci->tx_shutdown.load()) {
        vuxo_semaphore_acquire(ci->tx_data_available, kTxWaitMs);
        while(!ci->tx_shutdown.load() && pipe_bytes_available(ci->own_pipe) > 0) {
            const size_t n = std::min<size_t>(pipe_bytes_available(ci->own_pipe), CLI_INTERCOM_MAX_DATA);
            const size_t got = pipe_receive(ci->own_pipe, message + 1, n);
            if(got == 0) break;
            message[0] = CLI_INTERCOM_HEADER(CliIntercomMessageTypeData, got);
            if(!send_message(ci, message, 1 + got, kDataTimeoutMs)) {
                if(!ci->tx_shutdown.load()) {
                    VUXO_LOG_E(TAG, "TX failed, disconnecting");
                    // This thread cannot call disconnect itself, as that joins it. It returns, and
                    // the bridge thread does the rest on this event; during a shutdown disconnect
                    // is already waiting, so nothing is posted.
                    post(ci, {CliIntercomInternalEventTypeProtocolDisconnect, nullptr, nullptr, nullptr, false});
                }
                return 0;
            }
        }
    }
    // Reached only by a shutdown, also when the co-processor ended the connection itself. The
    // result is ignored, since the thread ends either way; input still in the pipe stays unsent.
    const uint8_t disconnect = CLI_INTERCOM_HEADER(CliIntercomMessageTypeDisconnect, 0);
    send_message(ci, &disconnect, 1, kDisconnectTimeoutMs);
    return 0;
}

/* ---- Bridge thread ---- */

void drain(CliIntercom* ci) {
    uint8_t chunk[kDrainChunk];
    while(ci->own_pipe) {
        // Takes only what the pipe has room for and leaves the rest in the stream. With 300 bytes
        // waiting and room for 200 it moves 126, then 74, then finds n at 0 and returns;
        // on_pipe_space moves the other 100 once the reader has made room.
        const size_t n = std::min({vuxo_stream_buffer_bytes_available(ci->intercom_rx_stream),
                                   pipe_spaces_available(ci->own_pipe), kDrainChunk});
        if(n == 0) return;
        const size_t got = vuxo_stream_buffer_receive(ci->intercom_rx_stream, chunk, n, 0);
        if(got == 0) return;
        pipe_send(ci->own_pipe, chunk, got);
    }
}

// Bytes that came for the connection that ended; a send of the receive thread still under way
// finishes first (it can only drop from now on).
void empty_rx_stream(CliIntercom* ci) {
    uint8_t chunk[kDrainChunk];
    for(;;) {
        while(vuxo_stream_buffer_receive(ci->intercom_rx_stream, chunk, sizeof(chunk), 0) > 0) {}
        if(vuxo_stream_buffer_reset(ci->intercom_rx_stream) == VuxoStatusOk) return;
        vuxo_delay_ms(1);
    }
}

// Runs in the bridge thread only. The thread, pipe and lock are each guarded by their pointer, so
// a second call, for example for a Disconnect that arrives after the pipe broke, has only the
// stream left to empty.
void disconnect(CliIntercom* ci) {
    if(ci->tx_thread) {
        ci->tx_shutdown = true;
        vuxo_semaphore_release(ci->tx_data_available);
        // Must come before the pipe is detached or freed, as the thread reads from it. The wait
        // covers a send under way and the closing Disconnect message.
        vuxo_thread_join(ci->tx_thread);
        vuxo_thread_free(ci->tx_thread);
        ci->tx_thread = nullptr;
    }
    ci->attached = false;
    if(ci->own_pipe) {
        pipe_set_data_arrived_callback(ci->own_pipe, nullptr, static_cast<VuxoEventLoopEvent>(0));
        pipe_set_space_freed_callback(ci->own_pipe, nullptr, static_cast<VuxoEventLoopEvent>(0));
        pipe_set_broken_callback(ci->own_pipe, nullptr, static_cast<VuxoEventLoopEvent>(0));
        pipe_detach_from_event_loop(ci->own_pipe);
        if(ci->close_pipe_on_detach) pipe_free(ci->own_pipe);
        ci->own_pipe = nullptr;
    }
    empty_rx_stream(ci);
    if(ci->join_lock) {
        // Last, so that the joining caller gets control only when its pipe is detached and the
        // bridge can take a new spawn.
        api_lock_unlock(ci->join_lock);
        ci->join_lock = nullptr;
    }
}

void on_pipe_data(PipeSide* pipe, void* context) {
    (void)pipe;
    vuxo_semaphore_release(static_cast<CliIntercom*>(context)->tx_data_available);
}

void on_pipe_space(PipeSide* pipe, void* context) {
    (void)pipe;
    drain(static_cast<CliIntercom*>(context));
}

void on_pipe_broken(PipeSide* pipe, void* context) {
    (void)pipe;
    VUXO_LOG_D(TAG, "Pipe broken");
    disconnect(static_cast<CliIntercom*>(context));
}

void on_rx_stream(void* object, void* context) {
    (void)object;
    drain(static_cast<CliIntercom*>(context));
}

// Sets up the local side before asking the co-processor, so that its first output already finds
// attached set. If the Spawn message cannot be sent, disconnect takes everything back. Ok tells
// only that the message was sent, not that a shell answered.
void handle_api_spawn(CliIntercom* ci, const CliIntercomInternalEvent& event) {
    VUXO_LOG_D(TAG, "ApiSpawn");
    if(ci->own_pipe) {
        *event.status = CliIntercomSpawnStatusChannelTaken;
        return;
    }
    ci->close_pipe_on_detach = event.close_pipe_on_detach;
    ci->own_pipe = event.pipe;
    const auto edge = VuxoEventLoopEventFlagEdge;
    pipe_attach_to_event_loop(ci->own_pipe, ci->event_loop);
    pipe_set_callback_context(ci->own_pipe, ci);
    pipe_set_data_arrived_callback(ci->own_pipe, on_pipe_data, edge);
    pipe_set_space_freed_callback(ci->own_pipe, on_pipe_space, edge);
    pipe_set_broken_callback(ci->own_pipe, on_pipe_broken, edge);
    ci->attached = true;
    // Still true from the previous connection; the new thread would otherwise leave its loop at
    // once.
    ci->tx_shutdown = false;
    ci->tx_thread = vuxo_thread_alloc_ex("CliIntercomTx", kTxStackSize, tx_thread, ci);
    vuxo_thread_start(ci->tx_thread);
    drain(ci);
    // Input that was in the pipe before the callbacks were set raises no edge, so the TX thread is
    // woken by hand.
    vuxo_semaphore_release(ci->tx_data_available);
    const uint8_t spawn = CLI_INTERCOM_HEADER(CliIntercomMessageTypeSpawn, 0);
    if(send_message(ci, &spawn, 1, kSpawnTimeoutMs)) {
        *event.status = CliIntercomSpawnStatusOk;
        // Broken before it was attached: no edge will tell.
        if(pipe_state(ci->own_pipe) == PipeStateBroken) disconnect(ci);
    } else {
        *event.status = CliIntercomSpawnStatusTimeout;
        disconnect(ci);
    }
}

void handle_api_join(CliIntercom* ci, const CliIntercomInternalEvent& event) {
    VUXO_LOG_D(TAG, "ApiJoin");
    if(ci->own_pipe) {
        // Answered when the connection ends; the caller's lock is not answered below.
        vuxo_check(!ci->join_lock);
        ci->join_lock = event.api_lock;
        return;
    }
    api_lock_unlock(event.api_lock);
}

void handle_disconnect(CliIntercom* ci, const CliIntercomInternalEvent& event) {
    (void)event;
    VUXO_LOG_D(TAG, "ProtocolDisconnect");
    disconnect(ci);
}

void handle_protocol_spawn(CliIntercom* ci, const CliIntercomInternalEvent& event) {
    (void)ci, (void)event;
    vuxo_crash("Spawn is sent only by this side");
}

using EventHandler = void (*)(CliIntercom*, const CliIntercomInternalEvent&);
constexpr EventHandler kHandlers[CliIntercomInternalEventTypeCount] = {
    handle_protocol_spawn, handle_disconnect, handle_api_spawn, handle_api_join, handle_disconnect,
};

void on_event(void* object, void* context) {
    auto* ci = static_cast<CliIntercom*>(context);
    CliIntercomInternalEvent event;
    if(vuxo_message_queue_get(static_cast<VuxoMessageQueue*>(object), &event, 0) != VuxoStatusOk) return;
    vuxo_check(event.type < CliIntercomInternalEventTypeCount);
    kHandlers[event.type](ci, event);
    // A join answers for itself: at once, or when the connection ends.
    if(event.api_lock && event.type != CliIntercomInternalEventTypeApiJoin) api_lock_unlock(event.api_lock);
}

CliIntercom* cli_intercom_alloc() {
    auto* ci = static_cast<CliIntercom*>(calloc(1, sizeof(CliIntercom)));
    ci->registry = static_cast<CliRegistry*>(vuxo_record_open(RECORD_CLI));
    auto* intercom = static_cast<Intercom*>(vuxo_record_open(INTERCOM_RECORD));
    ci->intercom_ch = intercom_channel_open(intercom, IntercomChannelIdCli, on_cli_message, ci);
    vuxo_state_subscribe(intercom_get_state(intercom), on_intercom_status, ci);
    ci->event_loop = vuxo_event_loop_alloc();
    ci->msg_queue = vuxo_message_queue_alloc(kQueueSize, sizeof(CliIntercomInternalEvent));
    // Without the edge flag, unlike the stream below: on_event takes one message per call and has
    // to be called again while others wait.
    vuxo_event_loop_subscribe_message_queue(ci->event_loop, ci->msg_queue, VuxoEventLoopEventIn, on_event, ci);
    ci->intercom_rx_stream = vuxo_stream_buffer_alloc(kRxStreamSize, 1);
    vuxo_event_loop_subscribe_stream_buffer(
        ci->event_loop, ci->intercom_rx_stream,
        static_cast<VuxoEventLoopEvent>(VuxoEventLoopEventIn | VuxoEventLoopEventFlagEdge), on_rx_stream, ci);
    ci->tx_data_available = vuxo_semaphore_alloc(1, 0);
    // Created last, since sl_cli takes the record's existence as the sign that the bridge can be
    // used.
    vuxo_record_create(RECORD_CLI_INTERCOM, ci);
    return ci;
}

} // namespace

extern "C" {

int32_t cli_intercom_srv(void* p) {
    (void)p;
    CliIntercom* ci = cli_intercom_alloc();
    vuxo_event_loop_run(ci->event_loop);
    return 0;
}

// Blocks until the bridge thread has handled the request, so a call from that thread would wait
// for itself. On Ok the pipe has to live until the connection ends. With close_pipe_on_detach the
// bridge frees it then, and also on Timeout, but not on ChannelTaken, where it stays with the
// caller.
CliIntercomSpawnStatus cli_intercom_spawn(CliIntercom* cli_intercom, PipeSide* pipe, bool close_pipe_on_detach) {
    vuxo_check(cli_intercom);
    vuxo_check(pipe);
    CliIntercomSpawnStatus status = CliIntercomSpawnStatusTimeout;
    const VuxoApiLock lock = api_lock_alloc_locked();
    post(cli_intercom, {CliIntercomInternalEventTypeApiSpawn, lock, pipe, &status, close_pipe_on_detach});
    api_lock_wait_unlock_and_free(lock);
    return status;
}

void cli_intercom_join(CliIntercom* cli_intercom) {
    vuxo_check(cli_intercom);
    const VuxoApiLock lock = api_lock_alloc_locked();
    post(cli_intercom, {CliIntercomInternalEventTypeApiJoin, lock, nullptr, nullptr, false});
    api_lock_wait_unlock_and_free(lock);
}

} // extern "C"
