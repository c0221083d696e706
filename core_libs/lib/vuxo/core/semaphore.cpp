/*
 * Puts a kernel semaphore, its maximum and an event loop link into one heap block, so that threads
 * can block on the count while an event loop watches the same object. Acquire and release pick the
 * interrupt or the task form of the kernel call and, after a success, notify the link: a take
 * makes room (Out), a give makes a count (In). The loop reads the present state through the
 * contract's two functions, which go back to the kernel's count.
 */
#include "semaphore.h"

#include "check.h"
#include "kernel.h"

#include <kernel/kernel.h>
#include <stdlib.h>

struct VuxoSemaphore {
    // The kernel builds its semaphore in this storage and handle() is just its address, so the
    // record must stay where it was allocated.
    KrnQueueBuffer container;
    VuxoEventLoopLink event_loop_link;
    uint32_t max_count;
};

namespace {

KrnQueue* handle(VuxoSemaphore* instance) {
    return reinterpret_cast<KrnQueue*>(&instance->container);
}

VuxoEventLoopLink* get_link(void* object) {
    vuxo_assert(object);
    return &static_cast<VuxoSemaphore*>(object)->event_loop_link;
}

// With a maximum of 3, a count of 3 gives In true and Out false; a count of 1 gives both true.
// Another event value crashes.
bool get_level(void* object, VuxoEventLoopEvent event) {
    auto* instance = static_cast<VuxoSemaphore*>(object);
    if(event == VuxoEventLoopEventIn) return vuxo_semaphore_get_count(instance) > 0;
    if(event == VuxoEventLoopEventOut) return vuxo_semaphore_get_count(instance) < instance->max_count;
    vuxo_crash(VUXO_CRASH_CODE_FATAL);
}

} // namespace

const VuxoEventLoopContract vuxo_semaphore_event_loop_contract = {get_link, get_level};

VuxoSemaphore* vuxo_semaphore_alloc(uint32_t max_count, uint32_t initial_count) {
    vuxo_check(!krn_in_isr());
    vuxo_check(max_count >= 1 && initial_count <= max_count);
    auto* instance = static_cast<VuxoSemaphore*>(calloc(1, sizeof(VuxoSemaphore)));
    instance->max_count = max_count;
    if(max_count == 1) {
        krn_semaphore_create_binary_static(&instance->container);
        // The binary create call takes no initial count, so a starting count of 1 is given here.
        if(initial_count == 1) vuxo_check(krn_semaphore_give(handle(instance)));
    } else {
        krn_semaphore_create_counting_static(max_count, initial_count, &instance->container);
    }
    return instance;
}

void vuxo_semaphore_free(VuxoSemaphore* instance) {
    vuxo_check(!krn_in_isr());
    vuxo_check(instance);
    // calloc left both items NULL, so a semaphore that nobody subscribed to passes.
    vuxo_check(instance->event_loop_link.item_in == nullptr && instance->event_loop_link.item_out == nullptr);
    krn_queue_delete(handle(instance));
    free(instance);
}

VuxoStatus vuxo_semaphore_acquire(VuxoSemaphore* instance, uint32_t timeout) {
    vuxo_check(instance);
    if(krn_in_isr()) {
        if(timeout != 0) return VuxoStatusErrorParameter;
        bool woken = false;
        if(!krn_semaphore_take_from_isr(handle(instance), &woken)) return VuxoStatusErrorResource;
    } else if(!krn_semaphore_take(handle(instance), timeout)) {
        return timeout != 0 ? VuxoStatusErrorTimeout : VuxoStatusErrorResource;
    }
    vuxo_event_loop_link_notify(&instance->event_loop_link, VuxoEventLoopEventOut);
    return VuxoStatusOk;
}

VuxoStatus vuxo_semaphore_release(VuxoSemaphore* instance) {
    vuxo_check(instance);
    // The give and the notification are one step: a waiter woken by the give may free the
    // semaphore at once (a one-shot "done" signal), so nothing may touch it after the lock is left.
    vuxo::CriticalSection critical;
    bool given;
    if(krn_in_isr()) {
        bool woken = false;
        given = krn_semaphore_give_from_isr(handle(instance), &woken);
    } else {
        given = krn_semaphore_give(handle(instance));
    }
    // At the maximum nothing has changed, so the subscriber is not told.
    if(!given) return VuxoStatusErrorResource;
    vuxo_event_loop_link_notify(&instance->event_loop_link, VuxoEventLoopEventIn);
    return VuxoStatusOk;
}

uint32_t vuxo_semaphore_get_count(VuxoSemaphore* instance) {
    vuxo_check(instance);
    return krn_semaphore_count(handle(instance));
}

uint32_t vuxo_semaphore_get_space(VuxoSemaphore* instance) {
    vuxo_check(instance);
    return instance->max_count - krn_semaphore_count(handle(instance));
}
