// Event groups and stream buffers.
#include "internal.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace krn {
namespace {

// Built in place in the caller's KrnEventGroupBuffer, so the public handle is the same address
// cast. What each waiter wants stays in its own Tcb (ev_bits, ev_all, ev_clear); bits and waiters
// change only with the kernel lock held.
struct Group {
    uint32_t magic;
    uint32_t bits;
    WaitList waiters;
};
static_assert(sizeof(Group) <= sizeof(KrnEventGroupBuffer), "KrnEventGroupBuffer too small");

struct Stream {
    uint32_t magic;
    uint8_t* storage;
    size_t size; // storage bytes; one stays free to tell full from empty
    // Equal head and tail mean an empty buffer.
    size_t head; // next byte to read
    size_t tail; // next byte to write
    // Kept within 1 to size - 1, so a full buffer always reaches it.
    size_t trigger;
    // Holds at most one task, as does writer: the blocking calls check that the list is empty
    // before they join it.
    WaitList reader;
    WaitList writer;
};
static_assert(sizeof(Stream) <= sizeof(KrnStreamBufferBuffer), "KrnStreamBufferBuffer too small");

// Deletion overwrites the magic, so a handle used after it fails here as long as the memory was
// not reused.
Group* as_group(KrnEventGroup* group) {
    Group* g = reinterpret_cast<Group*>(group);
    KRN_CHECK(g != nullptr && g->magic == kGroupMagic, "not an event group");
    return g;
}

void check_bits(uint32_t bits) {
    KRN_CHECK((bits & ~KRN_EVENT_BITS_MASK) == 0, "event bits above bit 23");
}

// With have 0b0101 and want 0b0110, the wait for any bit is met and the wait for all is not.
bool met(uint32_t have, uint32_t want, bool all) {
    return all ? (have & want) == want : (have & want) != 0;
}

// Every waiter is judged against the bits as set; the bits they asked to clear go afterwards.
uint32_t set_bits_locked(Group* grp, uint32_t bits) {
    // Example: bits are 0 and 0x3 is set while A waits for 0x1 with clear and B for all of 0x3.
    // Both wake with result 0x3, then 0x1 goes and 0x2 is returned.
    grp->bits |= bits;
    uint32_t clear = 0;
    for(Tcb* w = grp->waiters.head; w != nullptr;) {
        // Read first, because w may leave the list below.
        Tcb* next = w->wait_next;
        if(met(grp->bits, w->ev_bits, w->ev_all)) {
            if(w->ev_clear) clear |= w->ev_bits;
            // The waiter runs later, when the bits may have changed or the group may be deleted,
            // so it gets its own copy.
            w->ev_result = grp->bits;
            w->ev_done = true;
            list_remove(w);
            wake(w);
        }
        w = next;
    }
    grp->bits &= ~clear;
    return grp->bits;
}

void deferred_set(void* group, uint32_t bits) {
    krn_event_group_set_bits(static_cast<KrnEventGroup*>(group), bits);
}
void deferred_clear(void* group, uint32_t bits) {
    krn_event_group_clear_bits(static_cast<KrnEventGroup*>(group), bits);
}

Stream* as_stream(KrnStreamBuffer* sb) {
    Stream* s = reinterpret_cast<Stream*>(sb);
    KRN_CHECK(s != nullptr && s->magic == kStreamMagic, "not a stream buffer");
    return s;
}

size_t available(const Stream* s) {
    // Adding size first keeps the unsigned difference from wrapping: size 8, head 6, tail 2 gives
    // 12 - 6 = 6... modulo arithmetic aside, (2 + 8 - 6) % 8 = 4 bytes, which leaves space for 3.
    return (s->tail + s->size - s->head) % s->size;
}
size_t space(const Stream* s) {
    return s->size - 1 - available(s);
}

size_t write_bytes(Stream* s, const uint8_t* data, size_t length) {
    const size_t n = std::min(length, space(s));
    // The callers allow null data with length 0; returning here keeps that pointer away from
    // memcpy.
    if(n == 0) return 0;
    // The part up to the end of storage; the rest wraps to its start. With size 8, tail 6 and n 4,
    // two bytes go to 6 and 7, two to 0 and 1, and tail becomes 2.
    const size_t first = std::min(n, s->size - s->tail);
    std::memcpy(s->storage + s->tail, data, first);
    std::memcpy(s->storage, data + first, n - first);
    s->tail = (s->tail + n) % s->size;
    return n;
}

size_t read_bytes(Stream* s, uint8_t* data, size_t length) {
    const size_t n = std::min(length, available(s));
    if(n == 0) return 0;
    const size_t first = std::min(n, s->size - s->head);
    std::memcpy(data, s->storage + s->head, first);
    std::memcpy(data + first, s->storage, n - first);
    s->head = (s->head + n) % s->size;
    return n;
}

// The reader is told once enough bytes are waiting.
bool sent(Stream* s, size_t n) {
    // The order matters: wake_first runs only when bytes were added and the level is reached. The
    // result tells the interrupt variants whether a task was woken.
    return n > 0 && available(s) >= s->trigger && wake_first(&s->reader);
}
bool received(Stream* s, size_t n) {
    // Any freed byte wakes the writer, which checks for itself whether the space is enough.
    return n > 0 && wake_first(&s->writer);
}

} // namespace
} // namespace krn

using namespace krn;

// ---- Event groups ----

KrnEventGroup* krn_event_group_create_static(KrnEventGroupBuffer* buffer) {
    KRN_CHECK(buffer != nullptr, "event group without storage");
    // The empty parentheses zero the members: no bits set, no waiters.
    Group* grp = new(buffer) Group();
    grp->magic = kGroupMagic;
    return reinterpret_cast<KrnEventGroup*>(buffer);
}

void krn_event_group_delete(KrnEventGroup* group) {
    Guard guard;
    Group* grp = as_group(group);
    // Waiters are released with the current bits, whether or not these meet their wait. With
    // ev_done set they return without touching the group again.
    while(Tcb* w = grp->waiters.head) {
        w->ev_result = grp->bits;
        w->ev_done = true;
        list_remove(w);
        wake(w);
    }
    grp->magic = kDeadMagic;
}

uint32_t krn_event_group_set_bits(KrnEventGroup* group, uint32_t bits) {
    check_bits(bits);
    Guard guard;
    return set_bits_locked(as_group(group), bits);
}

uint32_t krn_event_group_clear_bits(KrnEventGroup* group, uint32_t bits) {
    check_bits(bits);
    Guard guard;
    Group* grp = as_group(group);
    // Unlike setting, clearing returns the bits from before the change.
    const uint32_t before = grp->bits;
    grp->bits &= ~bits;
    return before;
}

bool krn_event_group_set_bits_from_isr(KrnEventGroup* group, uint32_t bits, bool* higher_priority_woken) {
    check_bits(bits);
    // Called for its check alone, so that a bad handle fails in the interrupt that passed it and
    // not later in the deferred call.
    as_group(group);
    return krn_pend_function_call_from_isr(deferred_set, group, bits, higher_priority_woken);
}

bool krn_event_group_clear_bits_from_isr(KrnEventGroup* group, uint32_t bits) {
    check_bits(bits);
    as_group(group);
    return krn_pend_function_call_from_isr(deferred_clear, group, bits, nullptr);
}

uint32_t krn_event_group_get_bits(KrnEventGroup* group) {
    Guard guard;
    return as_group(group)->bits;
}

uint32_t krn_event_group_wait_bits(KrnEventGroup* group, uint32_t bits, bool clear_on_exit, bool wait_all,
                                   KrnTick timeout) {
    // With no bits, a wait for all would be met at once and a wait for any never.
    KRN_CHECK(bits != 0, "waiting for no event bits");
    check_bits(bits);
    Tcb* t = task_context();
    Guard guard;
    Group* grp = as_group(group);
    if(met(grp->bits, bits, wait_all)) {
        const uint32_t result = grp->bits;
        if(clear_on_exit) grp->bits &= ~bits;
        return result;
    }
    // The caller must test the returned bits to tell this, or a timeout, from success.
    if(timeout == 0) return grp->bits;
    // The request must be complete before the lock is released in block, since set_bits_locked
    // reads it from there. ev_done may still be true from an earlier wait.
    t->ev_bits = bits;
    t->ev_clear = clear_on_exit;
    t->ev_all = wait_all;
    t->ev_done = false;
    list_push(&grp->waiters, t);
    // Taken once, so that repeated calls of block share one deadline.
    const KrnTick start = g.tick.load(std::memory_order_relaxed);
    while(!t->ev_done) {
        if(!block(t, start, timeout)) break;
    }
    // Tested before the timeout is acted on, so bits set just as time ran out still count. Whoever
    // set ev_done has already taken t off the list.
    if(t->ev_done) return t->ev_result; // the group may be gone already
    // Still queued after a timeout: t must leave, or a later set would complete a wait that is
    // over.
    list_remove(t);
    return grp->bits;
}

// ---- Stream buffers ----

KrnStreamBuffer* krn_stream_buffer_create_static(size_t storage_size, size_t trigger_level, uint8_t* storage,
                                                 KrnStreamBufferBuffer* buffer) {
    KRN_CHECK(buffer != nullptr && storage != nullptr, "stream buffer without storage");
    KRN_CHECK(storage_size >= 2, "stream buffer too small");
    if(trigger_level == 0) trigger_level = 1;
    KRN_CHECK(trigger_level <= storage_size - 1, "stream buffer trigger level above its capacity");
    // Zeroed members make head equal tail, so the buffer starts empty.
    Stream* s = new(buffer) Stream();
    s->magic = kStreamMagic;
    s->storage = storage;
    s->size = storage_size;
    s->trigger = trigger_level;
    return reinterpret_cast<KrnStreamBuffer*>(buffer);
}

void krn_stream_buffer_delete(KrnStreamBuffer* sb) {
    Guard guard;
    Stream* s = as_stream(sb);
    // A task blocked here goes on using the stream once it wakes, so it cannot be released by
    // deletion as event group waiters are.
    KRN_CHECK(list_empty(s->reader) && list_empty(s->writer), "stream buffer deleted while a task waits on it");
    s->magic = kDeadMagic;
}

size_t krn_stream_buffer_send(KrnStreamBuffer* sb, const void* data, size_t length, KrnTick timeout) {
    Tcb* t = task_context();
    Guard guard;
    Stream* s = as_stream(sb);
    KRN_CHECK(data != nullptr || length == 0, "stream buffer send without data");
    // More than the capacity can never fit at once: wait for an empty buffer instead.
    const size_t needed = std::min(length, s->size - 1);
    // With size 8 and length 20, needed is 7: the call waits until the buffer is empty, writes 7
    // bytes and returns 7.
    if(space(s) < needed && timeout != 0) {
        KRN_CHECK(list_empty(s->writer), "second writer blocked on a stream buffer");
        list_push(&s->writer, t);
        const KrnTick start = g.tick.load(std::memory_order_relaxed);
        // A read may have freed too little; the task then sleeps again for what is left of its
        // timeout.
        while(space(s) < needed) {
            if(!block(t, start, timeout)) break;
        }
        list_remove(t);
    }
    // Passes the full length, as write_bytes cuts it to the space. After a timeout, or with none,
    // this can be a partial write or 0.
    const size_t n = write_bytes(s, static_cast<const uint8_t*>(data), length);
    sent(s, n);
    return n;
}

size_t krn_stream_buffer_send_from_isr(KrnStreamBuffer* sb, const void* data, size_t length,
                                       bool* higher_priority_woken) {
    Guard guard;
    Stream* s = as_stream(sb);
    KRN_CHECK(data != nullptr || length == 0, "stream buffer send without data");
    const size_t n = write_bytes(s, static_cast<const uint8_t*>(data), length);
    // The flag is only ever raised, so one variable can collect the result of several calls in an
    // interrupt.
    if(sent(s, n) && higher_priority_woken != nullptr) *higher_priority_woken = true;
    return n;
}

size_t krn_stream_buffer_receive(KrnStreamBuffer* sb, void* data, size_t length, KrnTick timeout) {
    Tcb* t = task_context();
    Guard guard;
    Stream* s = as_stream(sb);
    KRN_CHECK(data != nullptr || length == 0, "stream buffer receive without a buffer");
    // The trigger level matters only to a reader that blocks. With trigger 4 and one byte stored,
    // that byte is returned at once; from empty, the sends wake the reader at 4.
    if(available(s) == 0 && timeout != 0) {
        KRN_CHECK(list_empty(s->reader), "second reader blocked on a stream buffer");
        list_push(&s->reader, t);
        const KrnTick start = g.tick.load(std::memory_order_relaxed);
        // Woken when the trigger level is reached; on timeout, whatever arrived below it.
        while(block(t, start, timeout)) {
            if(available(s) > 0) break;
        }
        // The waker leaves the task in the list, so it takes itself off on both ways out of the
        // loop.
        list_remove(t);
    }
    const size_t n = read_bytes(s, static_cast<uint8_t*>(data), length);
    received(s, n);
    return n;
}

size_t krn_stream_buffer_receive_from_isr(KrnStreamBuffer* sb, void* data, size_t length, bool* higher_priority_woken) {
    Guard guard;
    Stream* s = as_stream(sb);
    KRN_CHECK(data != nullptr || length == 0, "stream buffer receive without a buffer");
    const size_t n = read_bytes(s, static_cast<uint8_t*>(data), length);
    if(received(s, n) && higher_priority_woken != nullptr) *higher_priority_woken = true;
    return n;
}

size_t krn_stream_buffer_bytes_available(KrnStreamBuffer* sb) {
    Guard guard;
    return available(as_stream(sb));
}

size_t krn_stream_buffer_spaces_available(KrnStreamBuffer* sb) {
    Guard guard;
    return space(as_stream(sb));
}

bool krn_stream_buffer_reset(KrnStreamBuffer* sb) {
    Guard guard;
    Stream* s = as_stream(sb);
    // Refused while a task waits, with nothing changed.
    if(!list_empty(s->reader) || !list_empty(s->writer)) return false;
    s->head = 0;
    s->tail = 0;
    return true;
}

bool krn_stream_buffer_set_trigger_level(KrnStreamBuffer* sb, size_t level) {
    Guard guard;
    Stream* s = as_stream(sb);
    if(level == 0) level = 1;
    // The same range as at creation, but a level above it is reported to the caller and the old
    // one stays.
    if(level > s->size - 1) return false;
    // Compared first at the next send; changing it wakes nobody.
    s->trigger = level;
    return true;
}
