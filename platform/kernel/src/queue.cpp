// Queues, semaphores (queues without data) and mutexes (semaphores with a holder).
#include "internal.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace krn {

// Queues, semaphores and mutexes share one control block, built inside a buffer the caller
// supplies, and the handle is that buffer's address. Queues and semaphores work under the kernel
// lock: a send or give raises the count and wakes a receiver, a receive or take lowers it and
// wakes a sender. A mutex instead keeps its holder and a waiters bit in one atomic word.
// Uncontended takes and gives exchange that word without the lock; once the bit is set, the give
// has to take the lock, where lent priority ends and a waiter is woken.
static_assert(sizeof(Queue) <= sizeof(KrnQueueBuffer), "KrnQueueBuffer too small");
static_assert(alignof(Queue) <= alignof(KrnQueueBuffer), "KrnQueueBuffer under-aligned");

// A deleted queue carries kDeadMagic, so using its handle again stops at this check.
Queue* as_queue(KrnQueue* queue) {
    Queue* q = reinterpret_cast<Queue*>(queue);
    KRN_CHECK(q != nullptr && q->magic == kQueueMagic, "not a queue");
    return q;
}

namespace {

// Nothing is allocated: the buffer and the item storage belong to the caller and must outlive the
// queue. An item size of 0 needs no storage, which is how semaphores and mutexes are made.
KrnQueue* create(QueueKind kind, uint32_t length, uint32_t item_size, uint32_t count, uint8_t* storage,
                 KrnQueueBuffer* buffer) {
    KRN_CHECK(buffer != nullptr, "queue without storage");
    KRN_CHECK(length > 0, "queue of length 0");
    KRN_CHECK(item_size == 0 || storage != nullptr, "queue without item storage");
    Queue* q = new(buffer) Queue();
    q->magic = kQueueMagic;
    q->kind = kind;
    q->length = length;
    q->item_size = item_size;
    q->count = count;
    q->storage = storage;
    return reinterpret_cast<KrnQueue*>(buffer);
}

bool is_semaphore(const Queue* q) {
    return q->kind == QueueKind::Binary || q->kind == QueueKind::Counting;
}
bool is_mutex(const Queue* q) {
    return q->kind == QueueKind::Mutex || q->kind == QueueKind::Recursive;
}

// A mutex counts 1 while free, as a binary semaphore would.
uint32_t count_of(const Queue* q) {
    return is_mutex(q) ? (q->word.load(std::memory_order_relaxed) == 0 ? 1u : 0u) : q->count;
}

// The caller has made sure of a free slot or asks to overwrite. With length 4, head 3 and count 2,
// a back item goes to slot (3 + 2) % 4 = 1, while a front item moves head to (3 + 4 - 1) % 4 = 2
// and lands there.
void put(Queue* q, const void* item, KrnQueuePosition position) {
    // check_send allows overwriting only at length 1, so the single item lies at the start of the
    // storage and the count stays as it is. An empty queue takes the ordinary path below.
    if(position == KrnQueueOverwrite && q->count == q->length) {
        if(q->item_size > 0 && item != nullptr) std::memcpy(q->storage, item, q->item_size);
        return;
    }
    uint32_t slot;
    if(position == KrnQueueFront) {
        q->head = (q->head + q->length - 1) % q->length;
        slot = q->head;
    } else {
        slot = (q->head + q->count) % q->length;
    }
    if(q->item_size > 0 && item != nullptr) {
        std::memcpy(q->storage + static_cast<size_t>(slot) * q->item_size, item, q->item_size);
    }
    ++q->count;
}

// The count must be above 0. A null item drops the data without copying it, and a peek leaves head
// and count alone.
void take(Queue* q, void* item, bool remove) {
    if(q->item_size > 0 && item != nullptr) {
        std::memcpy(item, q->storage + static_cast<size_t>(q->head) * q->item_size, q->item_size);
    }
    if(!remove) return;
    q->head = (q->head + 1) % q->length;
    --q->count;
}

void check_send(const Queue* q, const void* item, KrnQueuePosition position) {
    KRN_CHECK(!is_mutex(q), "queue operation on a mutex");
    KRN_CHECK(item != nullptr || q->item_size == 0, "queue send without an item");
    KRN_CHECK(position != KrnQueueOverwrite || q->length == 1, "overwrite needs a queue of length 1");
}

// The lock is held from the successful test to the copy, so no other task can take the item in
// between. On a timeout neither the queue nor *item changes.
bool receive_locked(Queue* q, void* item, KrnTick timeout, bool remove) {
    const bool ok = wait_until(&q->receivers, timeout, [q] { return q->count > 0; });
    if(!ok) return false;
    take(q, item, remove);
    // A taker frees a slot; a peeker leaves the item to the next waiter.
    wake_first(remove ? &q->senders : &q->receivers);
    return true;
}

// A Tcb's address leaves the kMutexWaiters bit clear, so the holder and the flag fit into one word
// that a single exchange can test and change.
uintptr_t word_of(const Tcb* t) {
    return reinterpret_cast<uintptr_t>(t);
}

// Takes a free mutex for `t`; `waiters` keeps the bit for the tasks still in the list.
bool claim(Queue* q, Tcb* t, bool waiters) {
    uintptr_t free = 0;
    // Only a word of exactly 0 can be claimed. Acquire order pairs with the release store of a
    // give, so the new holder sees what the last one wrote while holding the mutex.
    return q->word.compare_exchange_strong(free, word_of(t) | (waiters ? kMutexWaiters : 0), std::memory_order_acquire,
                                           std::memory_order_relaxed);
}

// Runs after a successful claim, with or without the lock, because only the holder changes
// recursion. mutexes_held counts over all mutexes of the task, as restore_priority waits for it to
// reach 0.
void acquired(Queue* q, Tcb* t) {
    q->recursion = 1;
    t->mutexes_held.fetch_add(1, std::memory_order_relaxed);
}

// The holder's last mutex is gone: what waiters lent it ends.
void restore_priority(Tcb* t) {
    if(t->mutexes_held.load(std::memory_order_relaxed) == 0) t->priority = t->base_priority.load();
}

// Lock held, by the holder.
void release(Queue* q) {
    // Read before the word is cleared, since the word is the only record of the holder.
    Tcb* t = mutex_holder(q);
    q->recursion = 0;
    q->word.store(0, std::memory_order_release);
    t->mutexes_held.fetch_sub(1, std::memory_order_relaxed);
    restore_priority(t);
    // Waking does not hand the mutex over: the waiter must still win claim in mutex_take, and
    // another task may get there first.
    wake_first(&q->receivers);
}

// With `t` itself in the list, it waits alone exactly when it is both head and tail.
bool other_waiters(const Queue* q, const Tcb* t) {
    return q->receivers.head != t || q->receivers.tail != t;
}

// Lock held. Before a waiter blocks the bit is set, so the holder's give takes the lock and
// wakes it; a mutex given meanwhile is taken instead.
bool mutex_take(Queue* q, Tcb* t, KrnTick timeout) {
    // `t` is not in the list yet, so any entry there is another waiter and the bit must be set
    // along with the claim.
    if(claim(q, t, !list_empty(q->receivers))) {
        acquired(q, t);
        return true;
    }
    if(timeout == 0) return false;
    const KrnTick start = g.tick.load(std::memory_order_relaxed);
    list_push(&q->receivers, t);
    bool ok = false;
    bool in_time = true;
    for(;;) {
        // `t` is still in the list here, so only the others count for the bit. This also runs once
        // more after block reports a timeout, so a mutex given at the last moment is still taken.
        if(claim(q, t, other_waiters(q, t))) {
            ok = true;
            break;
        }
        if(!in_time || expired(start, timeout)) break;
        uintptr_t w = q->word.load(std::memory_order_relaxed);
        // The mutex was given without the lock since the failed claim, so try again instead of
        // sleeping on a free mutex.
        if(w == 0) continue;
        // The exchange fails if the holder gave the mutex in the meantime; blocking then would
        // leave nobody to wake this task. A new holder that came in without the lock has no bit
        // set, so it is set again on each pass.
        if((w & kMutexWaiters) == 0 &&
           !q->word.compare_exchange_strong(w, w | kMutexWaiters, std::memory_order_relaxed)) {
            continue;
        }
        // Repeated before each block, because the holder may have changed since the last one.
        inherit_priority(q, t);
        in_time = block(t, start, timeout);
    }
    // Must come first: disinherit_after_timeout and settle_mutex_waiters judge by the tasks left
    // in the list.
    list_remove(t);
    t->wait_mutex = nullptr;
    if(ok) {
        acquired(q, t);
    } else {
        disinherit_after_timeout(q);
    }
    settle_mutex_waiters(q);
    return ok;
}

// Without the lock: the caller holds the mutex and nobody waits for it.
bool give_unlocked(Queue* q, Tcb* t) {
    // The expected value has no waiters bit. If a waiter has set it, the exchange fails and the
    // caller goes on to the locked give, which wakes that waiter.
    uintptr_t held = word_of(t);
    // The next holder may take it at once: nothing of the mutex is touched after this.
    if(!q->word.compare_exchange_strong(held, 0, std::memory_order_release, std::memory_order_relaxed)) return false;
    // fetch_sub returns the old value, so 1 means this was the last mutex held. The lock is taken
    // only if a lent priority has to be undone.
    if(t->mutexes_held.fetch_sub(1, std::memory_order_relaxed) == 1 && t->priority.load() != t->base_priority.load()) {
        Guard guard;
        restore_priority(t);
    }
    return true;
}

} // namespace

bool queue_send_locked(Queue* q, const void* item, KrnTick timeout, KrnQueuePosition position) {
    // Overwriting never waits, because it replaces the item of a full queue.
    if(position != KrnQueueOverwrite && !wait_until(&q->senders, timeout, [q] { return q->count < q->length; })) {
        return false;
    }
    put(q, item, position);
    wake_first(&q->receivers);
    return true;
}

bool queue_send_from_isr_locked(Queue* q, const void* item, KrnQueuePosition position, bool* woken) {
    if(position != KrnQueueOverwrite && q->count == q->length) return false;
    put(q, item, position);
    // *woken is only ever set to true, so a caller can pass the same flag through several calls
    // and must clear it beforehand.
    if(wake_first(&q->receivers) && woken != nullptr) *woken = true;
    return true;
}

bool queue_receive_locked(Queue* q, void* item, KrnTick timeout) {
    return receive_locked(q, item, timeout, true);
}

void inherit_priority(Queue* mutex, Tcb* waiter) {
    waiter->wait_mutex = mutex;
    Tcb* holder = mutex_holder(mutex);
    const uint32_t lent = waiter->priority.load();
    // Lending only raises: a waiter of priority 3 leaves a holder at 5 unchanged, while one of 8
    // lifts it to 8.
    if(holder != nullptr && holder->priority.load() < lent) holder->priority = lent;
}

// A waiter gave up: the holder keeps only what the remaining waiters lend it, as long as this is
// the only mutex it holds.
void disinherit_after_timeout(Queue* mutex) {
    Tcb* holder = mutex_holder(mutex);
    // With more than one mutex held, the priority may come from a waiter of another one, so it
    // stays until restore_priority finds none held.
    if(holder == nullptr || holder->mutexes_held.load(std::memory_order_relaxed) != 1) return;
    // Starting from the base, waiters of 5 and 3 leave a holder of base 2 at 5; without waiters it
    // drops back to 2.
    uint32_t priority = holder->base_priority.load();
    for(Tcb* w = mutex->receivers.head; w != nullptr; w = w->wait_next) {
        priority = std::max(priority, w->priority.load());
    }
    holder->priority = priority;
}

void settle_mutex_waiters(Queue* mutex) {
    if(list_empty(mutex->receivers)) {
        // Without the bit, the holder's next give can use the exchange in give_unlocked again.
        mutex->word.fetch_and(~kMutexWaiters, std::memory_order_relaxed);
        return;
    }
    uintptr_t w = mutex->word.load(std::memory_order_relaxed);
    for(;;) {
        // The mutex is free but tasks still wait. No later give is certain to come, so one of them
        // is woken now to claim it.
        if(w == 0) {
            wake_first(&mutex->receivers);
            return;
        }
        // The bit makes the holder give through the lock. A failed exchange reloads `w`, so the
        // loop tests again whether the mutex has become free.
        if((w & kMutexWaiters) != 0 ||
           mutex->word.compare_exchange_weak(w, w | kMutexWaiters, std::memory_order_relaxed)) {
            return;
        }
    }
}

} // namespace krn

using namespace krn;

// ---- Queues ----

KrnQueue* krn_queue_create_static(uint32_t length, uint32_t item_size, uint8_t* storage, KrnQueueBuffer* buffer) {
    return create(QueueKind::Queue, length, item_size, 0, storage, buffer);
}

void krn_queue_delete(KrnQueue* queue) {
    Guard guard;
    Queue* q = as_queue(queue);
    KRN_CHECK(list_empty(q->senders) && list_empty(q->receivers), "queue deleted while a task waits on it");
    // Only the magic changes; buffer and storage remain the caller's to reuse.
    q->magic = kDeadMagic;
}

bool krn_queue_send(KrnQueue* queue, const void* item, KrnTick timeout, KrnQueuePosition position) {
    task_context();
    Guard guard;
    Queue* q = as_queue(queue);
    check_send(q, item, position);
    return queue_send_locked(q, item, timeout, position);
}

bool krn_queue_send_from_isr(KrnQueue* queue, const void* item, KrnQueuePosition position,
                             bool* higher_priority_woken) {
    Guard guard;
    Queue* q = as_queue(queue);
    check_send(q, item, position);
    return queue_send_from_isr_locked(q, item, position, higher_priority_woken);
}

bool krn_queue_receive(KrnQueue* queue, void* item, KrnTick timeout) {
    task_context();
    Guard guard;
    Queue* q = as_queue(queue);
    KRN_CHECK(!is_mutex(q), "queue operation on a mutex");
    return receive_locked(q, item, timeout, true);
}

bool krn_queue_receive_from_isr(KrnQueue* queue, void* item, bool* higher_priority_woken) {
    Guard guard;
    Queue* q = as_queue(queue);
    KRN_CHECK(!is_mutex(q), "queue operation on a mutex");
    if(q->count == 0) return false;
    take(q, item, true);
    if(wake_first(&q->senders) && higher_priority_woken != nullptr) *higher_priority_woken = true;
    return true;
}

bool krn_queue_peek(KrnQueue* queue, void* item, KrnTick timeout) {
    task_context();
    Guard guard;
    Queue* q = as_queue(queue);
    KRN_CHECK(!is_mutex(q), "queue operation on a mutex");
    return receive_locked(q, item, timeout, false);
}

uint32_t krn_queue_messages_waiting(KrnQueue* queue) {
    Guard guard;
    return count_of(as_queue(queue));
}

uint32_t krn_queue_spaces_available(KrnQueue* queue) {
    Guard guard;
    Queue* q = as_queue(queue);
    // For a mutex this is 0 while free and 1 while held, since count_of derives the count from the
    // word.
    return q->length - count_of(q);
}

void krn_queue_reset(KrnQueue* queue) {
    Guard guard;
    Queue* q = as_queue(queue);
    KRN_CHECK(!is_mutex(q), "queue operation on a mutex");
    // Stored item bytes stay in place; with a count of 0 they can no longer be received.
    q->count = 0;
    q->head = 0;
    wake_first(&q->senders);
}

// ---- Semaphores ----

KrnQueue* krn_semaphore_create_binary_static(KrnQueueBuffer* buffer) {
    return create(QueueKind::Binary, 1, 0, 0, nullptr, buffer);
}

KrnQueue* krn_semaphore_create_counting_static(uint32_t max_count, uint32_t initial, KrnQueueBuffer* buffer) {
    KRN_CHECK(max_count > 0 && initial <= max_count, "bad counting semaphore counts");
    return create(QueueKind::Counting, max_count, 0, initial, nullptr, buffer);
}

bool krn_semaphore_take(KrnQueue* semaphore, KrnTick timeout) {
    task_context();
    Guard guard;
    Queue* q = as_queue(semaphore);
    KRN_CHECK(is_semaphore(q), "not a semaphore");
    return receive_locked(q, nullptr, timeout, true);
}

bool krn_semaphore_take_from_isr(KrnQueue* semaphore, bool* higher_priority_woken) {
    Guard guard;
    Queue* q = as_queue(semaphore);
    KRN_CHECK(is_semaphore(q), "not a semaphore");
    if(q->count == 0) return false;
    --q->count;
    // krn_queue_send accepts semaphores too, so a task may be waiting among the senders for the
    // count to drop.
    if(wake_first(&q->senders) && higher_priority_woken != nullptr) *higher_priority_woken = true;
    return true;
}

bool krn_semaphore_give(KrnQueue* semaphore) {
    Guard guard;
    Queue* q = as_queue(semaphore);
    KRN_CHECK(is_semaphore(q), "not a semaphore");
    // A give never waits: at the maximum count it returns false and leaves the count alone.
    return queue_send_from_isr_locked(q, nullptr, KrnQueueBack, nullptr);
}

bool krn_semaphore_give_from_isr(KrnQueue* semaphore, bool* higher_priority_woken) {
    Guard guard;
    Queue* q = as_queue(semaphore);
    KRN_CHECK(is_semaphore(q), "not a semaphore");
    return queue_send_from_isr_locked(q, nullptr, KrnQueueBack, higher_priority_woken);
}

uint32_t krn_semaphore_count(KrnQueue* semaphore) {
    Guard guard;
    return as_queue(semaphore)->count;
}

// ---- Mutexes ----

KrnQueue* krn_mutex_create_static(KrnQueueBuffer* buffer) {
    return create(QueueKind::Mutex, 1, 0, 1, nullptr, buffer);
}

KrnQueue* krn_mutex_create_recursive_static(KrnQueueBuffer* buffer) {
    return create(QueueKind::Recursive, 1, 0, 1, nullptr, buffer);
}

// An uncontended take or give skips the kernel lock; a wait, and the give that wakes a waiter,
// take it.
bool krn_mutex_take(KrnQueue* mutex, KrnTick timeout) {
    Tcb* t = task_context();
    Queue* q = as_queue(mutex);
    KRN_CHECK(q->kind == QueueKind::Mutex, "not a normal mutex");
    if(may_skip_lock(t) && claim(q, t, false)) {
        acquired(q, t);
        return true;
    }
    Guard guard;
    // Nobody could ever give it back: the host would hang for good.
    KRN_CHECK(mutex_holder(q) != t || timeout != KRN_WAIT_FOREVER, "normal mutex taken again by its holder");
    return mutex_take(q, t, timeout);
}

bool krn_mutex_give(KrnQueue* mutex) {
    Tcb* t = task_context();
    Queue* q = as_queue(mutex);
    KRN_CHECK(q->kind == QueueKind::Mutex, "not a normal mutex");
    if(may_skip_lock(t)) {
        // Only the caller makes itself the holder, so this answer holds without the lock.
        if(mutex_holder(q) != t) return false;
        if(give_unlocked(q, t)) return true;
    }
    Guard guard;
    if(mutex_holder(q) != t) return false;
    release(q);
    return true;
}

bool krn_mutex_take_recursive(KrnQueue* mutex, KrnTick timeout) {
    Tcb* t = task_context();
    Queue* q = as_queue(mutex);
    KRN_CHECK(q->kind == QueueKind::Recursive, "not a recursive mutex");
    if(may_skip_lock(t)) {
        // No other task can make the caller the holder or stop it being one, so this test and the
        // increment need no lock.
        if(mutex_holder(q) == t) {
            ++q->recursion;
            return true;
        }
        if(claim(q, t, false)) {
            acquired(q, t);
            return true;
        }
    }
    Guard guard;
    if(mutex_holder(q) == t) {
        ++q->recursion;
        return true;
    }
    return mutex_take(q, t, timeout);
}

bool krn_mutex_give_recursive(KrnQueue* mutex) {
    Tcb* t = task_context();
    Queue* q = as_queue(mutex);
    KRN_CHECK(q->kind == QueueKind::Recursive, "not a recursive mutex");
    if(may_skip_lock(t)) {
        if(mutex_holder(q) != t) return false;
        // After three takes recursion is 3: two gives count it down to 1 and the third frees the
        // mutex.
        if(q->recursion > 1) {
            --q->recursion;
            return true;
        }
        if(give_unlocked(q, t)) return true;
    }
    Guard guard;
    if(mutex_holder(q) != t) return false;
    // If give_unlocked failed because of waiters, recursion is still 1 here, so this reaches 0 and
    // releases.
    if(--q->recursion == 0) release(q);
    return true;
}

KrnTask* krn_mutex_holder(KrnQueue* mutex) {
    // The boot placeholder is no task a caller could know, so a mutex it holds reads as having no
    // holder. Without the lock, the answer may be out of date on return.
    Tcb* holder = mutex_holder(as_queue(mutex));
    return holder != &g.boot ? reinterpret_cast<KrnTask*>(holder) : nullptr;
}
