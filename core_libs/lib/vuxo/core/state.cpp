/*
 * Keeps one value and a linked list of subscribers under a single mutex. A writer either copies a
 * whole value in with set or edits it in place between acquire and release; both ways call the
 * subscribers, oldest first, before the mutex is given back. A slow callback therefore holds up
 * the other users of the state, who halt once the lock timeout runs out.
 */
#include "state.h"

#include "check.h"
#include "mutex.h"
#include "thread.h"

#include <stdlib.h>
#include <string.h>

struct VuxoStateSub {
    VuxoState* state;
    VuxoStateCallback callback;
    void* context;
    VuxoStateSub* prev;
    VuxoStateSub* next;
};

struct VuxoState {
    VuxoMutex* mutex;
    VuxoStateSub* sub_head; // oldest first
    VuxoStateSub* sub_tail;
    size_t item_size;
    alignas(8) uint8_t item[];
};

namespace {

void lock(VuxoState* state) {
    vuxo_check(vuxo_mutex_acquire(state->mutex, VUXO_STATE_LOCK_TIMEOUT_MS) == VuxoStatusOk);
}

void unlock(VuxoState* state) {
    vuxo_check(vuxo_mutex_release(state->mutex) == VuxoStatusOk);
}

void notify_all(VuxoState* state) {
    for(VuxoStateSub* sub = state->sub_head; sub; sub = sub->next) sub->callback(state->item, sub->context);
}

} // namespace

VuxoState* vuxo_state_alloc(size_t item_size) {
    // The upper bound keeps the sum in the allocation below from wrapping where size_t has 32
    // bits.
    vuxo_check(item_size > 0 && item_size < 0x10000000U);
    auto* state = static_cast<VuxoState*>(calloc(1, sizeof(VuxoState) + item_size));
    state->mutex = vuxo_mutex_alloc(VuxoMutexTypeNormal);
    state->item_size = item_size;
    return state;
}

void vuxo_state_free(VuxoState* state) {
    vuxo_check(state);
    vuxo_check(state->sub_head == nullptr);
    vuxo_mutex_free(state->mutex);
    free(state);
}

void vuxo_state_set(VuxoState* state, const void* item) {
    vuxo_check(state && item);
    lock(state);
    memcpy(state->item, item, state->item_size);
    notify_all(state);
    unlock(state);
}

void vuxo_state_get(VuxoState* state, void* item) {
    vuxo_check(state && item);
    lock(state);
    memcpy(item, state->item, state->item_size);
    unlock(state);
}

// Returns with the mutex still held; the same thread must call vuxo_state_release, and must not
// use the pointer after that.
void* vuxo_state_acquire(VuxoState* state) {
    vuxo_check(state);
    lock(state);
    return state->item;
}

void vuxo_state_release(VuxoState* state) {
    vuxo_check(state);
    // Checked before notify_all, which reads the value and the list and relies on the lock being
    // held.
    vuxo_check(vuxo_mutex_get_owner(state->mutex) == vuxo_thread_get_current_id());
    notify_all(state);
    unlock(state);
}

VuxoStateSub* vuxo_state_subscribe(VuxoState* state, VuxoStateCallback callback, void* context) {
    vuxo_check(state && callback);
    auto* sub = static_cast<VuxoStateSub*>(calloc(1, sizeof(VuxoStateSub)));
    sub->state = state;
    sub->callback = callback;
    sub->context = context;
    lock(state);
    sub->prev = state->sub_tail;
    if(state->sub_tail) {
        state->sub_tail->next = sub;
    } else {
        state->sub_head = sub;
    }
    state->sub_tail = sub;
    // Called under the same lock as the linking, so no change can fall between this first value
    // and the later notifications.
    callback(state->item, context);
    unlock(state);
    return sub;
}

void vuxo_state_unsubscribe(VuxoStateSub* sub) {
    vuxo_check(sub);
    VuxoState* state = sub->state;
    lock(state);
    if(sub->prev) {
        sub->prev->next = sub->next;
    } else {
        state->sub_head = sub->next;
    }
    if(sub->next) {
        sub->next->prev = sub->prev;
    } else {
        state->sub_tail = sub->prev;
    }
    unlock(state);
    // notify_all walks the list only under the lock, so no other thread can still be inside this
    // record's callback here.
    free(sub);
}
