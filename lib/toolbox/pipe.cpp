/*
 * Moves bytes both ways between two threads over two crossed stream buffers: what one side sends
 * into, the other receives from. Both sides point to one PipeShared, whose semaphores start at 1
 * and are drained when either side closes or is freed, which marks the pipe broken for good.
 * Sending and receiving wait in short slices and look at that state only after a slice that moved
 * nothing, so leftover bytes can still be read. Callbacks need the side attached to an event loop
 * first, and it must be detached again before pipe_free.
 */
#include "pipe.h"

#include <vuxo/core/check.h>
#include <vuxo/core/kernel.h>
#include <vuxo/core/mutex.h>
#include <vuxo/core/semaphore.h>
#include <vuxo/core/stream_buffer.h>
#include <vuxo/core/thread.h>

#include <atomic>
#include <stdlib.h>
#include <string.h>

namespace {

// Taking a token does not wake a thread waiting on a stream buffer, so this slice bounds how long
// a blocked send or receive takes to notice a break.
constexpr uint32_t kStateCheckPeriodMs = 100;
// Terminators of pipe_copy_until are short texts; longer ones take their table from the heap.
constexpr size_t kStackTableSize = 32;

} // namespace

struct PipeShared {
    VuxoSemaphore* instance_count;      // Alice's liveness token
    VuxoSemaphore* bobs_instance_count; // Bob's liveness token
    // Guards sides_alive, so that when both sides are freed at once only one of them sees the
    // count reach zero.
    VuxoMutex* state_transition;
    // Atomic because the other side's thread reads it without holding the mutex.
    std::atomic<bool> force_broken;
    uint32_t sides_alive;
};

// State of one end. The shared block and the two buffers are also used by the other end and are
// freed by whichever side goes last.
struct PipeSide {
    PipeRole role;
    PipeShared* shared;
    VuxoStreamBuffer* sending;
    VuxoStreamBuffer* receiving;
    VuxoEventLoop* event_loop;
    void* callback_context;
    PipeSideDataArrivedCallback on_data_arrived;
    PipeSideSpaceFreedCallback on_space_freed;
    PipeSideBrokenCallback on_pipe_broken;
    uint32_t state_check_period;
};

namespace {

PipeSide* side_alloc(PipeRole role, PipeShared* shared, VuxoStreamBuffer* sending, VuxoStreamBuffer* receiving) {
    // Zeroed memory leaves event_loop and the callbacks null, which is the detached state that
    // attaching and freeing check for.
    auto* side = static_cast<PipeSide*>(calloc(1, sizeof(PipeSide)));
    side->role = role;
    side->shared = shared;
    side->sending = sending;
    side->receiving = receiving;
    side->state_check_period = vuxo_ms_to_ticks(kStateCheckPeriodMs);
    return side;
}

// Each side watches a token of its own, so the two event loops never subscribe to the same
// semaphore.
VuxoSemaphore* own_token(const PipeSide* pipe) {
    return pipe->role == PipeRoleAlice ? pipe->shared->instance_count : pipe->shared->bobs_instance_count;
}

// Tokens are never given back, so the zero wait matters: closing and then freeing, or freeing the
// second side, would otherwise block forever.
void take_both_tokens(PipeShared* shared) {
    // Already taken is fine: the pipe is broken either way.
    (void)vuxo_semaphore_acquire(shared->instance_count, 0);
    (void)vuxo_semaphore_acquire(shared->bobs_instance_count, 0);
}

// The setters add the In or Out level themselves, so the caller's value may carry flags only.
void check_event(VuxoEventLoopEvent event) {
    vuxo_check((event & VuxoEventLoopEventMask) == 0);
}

// No null test is needed: the subscription exists only while on_data_arrived is set. The same
// holds for the two handlers below.
void on_receiving(void* object, void* context) {
    (void)object;
    auto* pipe = static_cast<PipeSide*>(context);
    pipe->on_data_arrived(pipe, pipe->callback_context);
}

void on_sending(void* object, void* context) {
    (void)object;
    auto* pipe = static_cast<PipeSide*>(context);
    pipe->on_space_freed(pipe, pipe->callback_context);
}

void on_token(void* object, void* context) {
    (void)object;
    auto* pipe = static_cast<PipeSide*>(context);
    pipe->on_pipe_broken(pipe, pipe->callback_context);
}

void unsubscribe_if(VuxoEventLoop* loop, void* object) {
    if(vuxo_event_loop_is_subscribed(loop, object)) vuxo_event_loop_unsubscribe(loop, object);
}

// This callback cannot report a short write, so output that a broken pipe has no room for is
// dropped.
void stdout_write(const char* data, size_t size, void* context) {
    pipe_send(static_cast<PipeSide*>(context), data, size);
}

// A result below size means that the pipe broke while waiting.
size_t stdin_read(char* buffer, size_t size, uint32_t timeout, void* context) {
    (void)timeout;
    return pipe_receive(static_cast<PipeSide*>(context), buffer, size);
}

bool forward(PipeSide* dest, const void* data, size_t length) {
    // A missing destination counts as success, which lets pipe_copy_until simply consume its
    // input.
    if(!dest || length == 0) return true;
    return pipe_send(dest, data, length) == length;
}

} // namespace

PipeSideBundle pipe_alloc_ex(PipeSideReceiveSettings alice, PipeSideReceiveSettings bob) {
    auto* shared = static_cast<PipeShared*>(calloc(1, sizeof(PipeShared)));
    shared->instance_count = vuxo_semaphore_alloc(1, 1);
    shared->bobs_instance_count = vuxo_semaphore_alloc(1, 1);
    shared->state_transition = vuxo_mutex_alloc(VuxoMutexTypeNormal);
    shared->force_broken.store(false);
    shared->sides_alive = 2;

    // Settings describe what a side receives, so Bob's values size the buffer that Alice sends
    // into.
    VuxoStreamBuffer* alice_to_bob = vuxo_stream_buffer_alloc(bob.capacity, bob.trigger_level);
    VuxoStreamBuffer* bob_to_alice = vuxo_stream_buffer_alloc(alice.capacity, alice.trigger_level);
    PipeSideBundle bundle;
    bundle.alices_side = side_alloc(PipeRoleAlice, shared, alice_to_bob, bob_to_alice);
    bundle.bobs_side = side_alloc(PipeRoleBob, shared, bob_to_alice, alice_to_bob);
    return bundle;
}

PipeSideBundle pipe_alloc(size_t capacity, size_t trigger_level) {
    const PipeSideReceiveSettings settings = {capacity, trigger_level};
    return pipe_alloc_ex(settings, settings);
}

PipeRole pipe_role(const PipeSide* pipe) {
    vuxo_check(pipe);
    return pipe->role;
}

PipeState pipe_state(const PipeSide* pipe) {
    vuxo_check(pipe);
    if(pipe->shared->force_broken.load()) return PipeStateBroken;
    // Every way of breaking the pipe takes Alice's token.
    return vuxo_semaphore_get_count(pipe->shared->instance_count) == 0 ? PipeStateBroken : PipeStateOpen;
}

void pipe_close(PipeSide* pipe) {
    vuxo_check(pipe);
    // The flag is raised first, so pipe_state already reports Broken while the tokens are being
    // taken. Both sides must still be freed afterwards.
    pipe->shared->force_broken.store(true);
    take_both_tokens(pipe->shared);
}

void pipe_free(PipeSide* pipe) {
    vuxo_check(pipe);
    // Subscriptions carry this side as their context and refer to its buffers and token, so they
    // have to be gone before the memory is.
    vuxo_check(pipe->event_loop == nullptr);
    PipeShared* shared = pipe->shared;

    vuxo_check(vuxo_mutex_acquire(shared->state_transition, VuxoWaitForever) == VuxoStatusOk);
    take_both_tokens(shared);
    // Decrement and test happen under the mutex: the first side to arrive gets 1 and frees only
    // itself, the second gets 0 and frees the shared parts too.
    const bool last = --shared->sides_alive == 0;
    vuxo_check(vuxo_mutex_release(shared->state_transition) == VuxoStatusOk);

    if(last) {
        // The other side is gone, so nobody else can reach these any more.
        vuxo_stream_buffer_free(pipe->sending);
        vuxo_stream_buffer_free(pipe->receiving);
        vuxo_semaphore_free(shared->instance_count);
        vuxo_semaphore_free(shared->bobs_instance_count);
        vuxo_mutex_free(shared->state_transition);
        free(shared);
    }
    free(pipe);
}

size_t pipe_send(PipeSide* pipe, const void* data, size_t length) {
    vuxo_check(pipe);
    vuxo_check(data || length == 0);
    const auto* bytes = static_cast<const uint8_t*>(data);
    size_t done = 0;
    while(done < length) {
        const size_t sent =
            vuxo_stream_buffer_send(pipe->sending, bytes + done, length - done, pipe->state_check_period);
        done += sent;
        // State matters only once a slice moved nothing. A broken pipe with room left therefore
        // still accepts bytes, and a full count does not prove that anyone will read them.
        if(sent == 0 && pipe_state(pipe) == PipeStateBroken) break;
    }
    return done;
}

size_t pipe_receive(PipeSide* pipe, void* data, size_t length) {
    vuxo_check(pipe);
    vuxo_check(data || length == 0);
    auto* bytes = static_cast<uint8_t*>(data);
    size_t done = 0;
    while(done < length) {
        const size_t read =
            vuxo_stream_buffer_receive(pipe->receiving, bytes + done, length - done, pipe->state_check_period);
        done += read;
        // Checking only after an empty slice is what delivers bytes written before the break. A
        // short count can thus be returned together with valid data.
        if(read == 0 && pipe_state(pipe) == PipeStateBroken) break;
    }
    return done;
}

size_t pipe_bytes_available(PipeSide* pipe) {
    vuxo_check(pipe);
    return vuxo_stream_buffer_bytes_available(pipe->receiving);
}

size_t pipe_spaces_available(PipeSide* pipe) {
    vuxo_check(pipe);
    return vuxo_stream_buffer_spaces_available(pipe->sending);
}

void pipe_install_as_stdio(PipeSide* pipe) {
    vuxo_check(pipe);
    // The thread keeps this side as its callback context, so the side must stay allocated for as
    // long as the thread uses these callbacks.
    vuxo_thread_set_stdout_callback(stdout_write, pipe);
    vuxo_thread_set_stdin_callback(stdin_read, pipe);
}

void pipe_attach_to_event_loop(PipeSide* pipe, VuxoEventLoop* loop) {
    vuxo_check(pipe);
    vuxo_check(loop);
    vuxo_check(pipe->event_loop == nullptr);
    pipe->event_loop = loop;
}

// The callback pointers stay stored, but attaching again does not subscribe them: each setter has
// to be called anew.
void pipe_detach_from_event_loop(PipeSide* pipe) {
    vuxo_check(pipe);
    vuxo_check(pipe->event_loop);
    unsubscribe_if(pipe->event_loop, pipe->receiving);
    unsubscribe_if(pipe->event_loop, pipe->sending);
    unsubscribe_if(pipe->event_loop, own_token(pipe));
    pipe->event_loop = nullptr;
}

void pipe_set_callback_context(PipeSide* pipe, void* context) {
    vuxo_check(pipe);
    // One context serves all three callbacks and is read at call time, so a change applies from
    // the next call on.
    pipe->callback_context = context;
}

void pipe_set_data_arrived_callback(PipeSide* pipe, PipeSideDataArrivedCallback callback, VuxoEventLoopEvent event) {
    vuxo_check(pipe);
    vuxo_check(pipe->event_loop);
    check_event(event);
    // The old subscription goes before the pointer changes, so on_receiving cannot run with a null
    // callback. The other setters follow the same order.
    unsubscribe_if(pipe->event_loop, pipe->receiving);
    pipe->on_data_arrived = callback;
    if(callback) {
        vuxo_event_loop_subscribe_stream_buffer(pipe->event_loop, pipe->receiving,
                                                static_cast<VuxoEventLoopEvent>(VuxoEventLoopEventIn | event),
                                                on_receiving, pipe);
    }
}

void pipe_set_space_freed_callback(PipeSide* pipe, PipeSideSpaceFreedCallback callback, VuxoEventLoopEvent event) {
    vuxo_check(pipe);
    vuxo_check(pipe->event_loop);
    check_event(event);
    // Free space is watched on the sending buffer, which empties as the other side reads.
    unsubscribe_if(pipe->event_loop, pipe->sending);
    pipe->on_space_freed = callback;
    if(callback) {
        vuxo_event_loop_subscribe_stream_buffer(pipe->event_loop, pipe->sending,
                                                static_cast<VuxoEventLoopEvent>(VuxoEventLoopEventOut | event),
                                                on_sending, pipe);
    }
}

void pipe_set_broken_callback(PipeSide* pipe, PipeSideBrokenCallback callback, VuxoEventLoopEvent event) {
    vuxo_check(pipe);
    vuxo_check(pipe->event_loop);
    check_event(event);
    VuxoSemaphore* token = own_token(pipe);
    unsubscribe_if(pipe->event_loop, token);
    pipe->on_pipe_broken = callback;
    // The token's Out level is true once it has been taken, that is once the pipe broke.
    if(callback) {
        vuxo_event_loop_subscribe_semaphore(
            pipe->event_loop, token, static_cast<VuxoEventLoopEvent>(VuxoEventLoopEventOut | event), on_token, pipe);
    }
}

// Matches the terminator as a stream, holding back bytes that might belong to it. With "aab" and
// input "aaab", the third 'a' breaks a match of two, one 'a' is forwarded, one stays matched, and
// the final 'b' completes it.
bool pipe_copy_until(PipeSide* source, PipeSide* dest, const char* terminator) {
    vuxo_check(source);
    vuxo_check(terminator);
    const size_t length = strlen(terminator);
    vuxo_check(length > 0);

    // Knuth-Morris-Pratt failure table: border[i] is the longest proper border of terminator[0..i].
    int stack_table[kStackTableSize];
    int* border = length <= kStackTableSize ? stack_table : static_cast<int*>(malloc(length * sizeof(int)));
    border[0] = 0;
    // For "aab" the table becomes 0, 1, 0: after "aa" one matched byte can be kept on a mismatch.
    for(size_t i = 1, k = 0; i < length; i++) {
        while(k > 0 && terminator[i] != terminator[k]) k = static_cast<size_t>(border[k - 1]);
        if(terminator[i] == terminator[k]) k++;
        border[i] = static_cast<int>(k);
    }

    bool complete = false;
    size_t matched = 0;
    for(;;) {
        char byte;
        // Reading a single byte at a time leaves everything after the terminator in the source for
        // the next reader.
        if(pipe_receive(source, &byte, 1) != 1) break;
        bool short_forward = false;
        while(matched > 0 && terminator[matched] != byte) {
            // These bytes can no longer start a match: they were input, pass them on.
            const size_t keep = static_cast<size_t>(border[matched - 1]);
            // Matched bytes equal the start of the terminator, so they are sent from there and
            // need no buffer of their own.
            if(!forward(dest, terminator, matched - keep)) {
                short_forward = true;
                break;
            }
            matched = keep;
        }
        // The break above leaves only the inner loop, so the flag carries the failure out here.
        if(short_forward) break;
        if(terminator[matched] == byte) {
            if(++matched == length) {
                complete = true;
                break;
            }
        } else if(!forward(dest, &byte, 1)) {
            break;
        }
    }

    // Only a table taken from the heap may be freed.
    if(border != stack_table) free(border);
    return complete;
}
