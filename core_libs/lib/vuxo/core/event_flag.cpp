/*
 * Wraps a kernel event group and tells an event loop when its bits change. Thread calls change the
 * bits and notify the subscriber inside one critical section; interrupt calls queue the same two
 * steps for the timer task. A wait blocks in the kernel, decides from the returned bits whether it
 * was met, and then notifies as well. The contract lets the loop find the link and test the
 * current level.
 */
#include "event_flag.h"

#include "check.h"
#include "kernel.h"

#include <kernel/kernel.h>
#include <stdlib.h>

// The kernel object is stored inside the block, so one allocation and one free cover both.
struct VuxoEventFlag {
    KrnEventGroupBuffer container;
    VuxoEventLoopLink event_loop_link;
};

namespace {

KrnEventGroup* handle(VuxoEventFlag* instance) {
    // The group is created in this buffer, so the buffer's address serves as its handle.
    return reinterpret_cast<KrnEventGroup*>(&instance->container);
}

VuxoEventLoopLink* get_link(void* object) {
    vuxo_assert(object);
    return &static_cast<VuxoEventFlag*>(object)->event_loop_link;
}

// The loop uses this to drop a wake whose cause is gone. With bits 0xFFFFFF, In is true and Out is
// false; with 0 it is the reverse.
bool get_level(void* object, VuxoEventLoopEvent event) {
    uint32_t bits = vuxo_event_flag_get(static_cast<VuxoEventFlag*>(object));
    if(event == VuxoEventLoopEventIn) return bits != 0;
    if(event == VuxoEventLoopEventOut) return bits != VUXO_EVENT_FLAG_BITS_MASK;
    vuxo_crash(VUXO_CRASH_CODE_FATAL);
}

// Changes requested from an interrupt are applied in the timer task; the subscriber is told only
// after the bits have really changed, so it cannot look too early and miss them.
void set_deferred(void* object, uint32_t flags) {
    auto* instance = static_cast<VuxoEventFlag*>(object);
    vuxo::CriticalSection critical;
    uint32_t result = krn_event_group_set_bits(handle(instance), flags);
    // The result is taken after waiters were served. If a waiter has already cleared these bits,
    // nothing is left to report.
    if(result & flags) vuxo_event_loop_link_notify(&instance->event_loop_link, VuxoEventLoopEventIn);
}

void clear_deferred(void* object, uint32_t flags) {
    auto* instance = static_cast<VuxoEventFlag*>(object);
    vuxo::CriticalSection critical;
    uint32_t before = krn_event_group_clear_bits(handle(instance), flags);
    // Bits that were already clear are no change, so the subscriber is not woken for them.
    if(before & flags) vuxo_event_loop_link_notify(&instance->event_loop_link, VuxoEventLoopEventOut);
}

} // namespace

const VuxoEventLoopContract vuxo_event_flag_event_loop_contract = {get_link, get_level};

VuxoEventFlag* vuxo_event_flag_alloc(void) {
    vuxo_check(!krn_in_isr());
    // Zeroed memory leaves both link pointers NULL, which means no subscriber.
    auto* instance = static_cast<VuxoEventFlag*>(calloc(1, sizeof(VuxoEventFlag)));
    krn_event_group_create_static(&instance->container);
    return instance;
}

void vuxo_event_flag_free(VuxoEventFlag* instance) {
    vuxo_check(!krn_in_isr());
    vuxo_check(instance);
    // A subscription keeps the address of this object, and unsubscribing goes through the link in
    // it, so it must end first.
    vuxo_check(instance->event_loop_link.item_in == nullptr && instance->event_loop_link.item_out == nullptr);
    krn_event_group_delete(handle(instance));
    free(instance);
}

uint32_t vuxo_event_flag_set(VuxoEventFlag* instance, uint32_t flags) {
    vuxo_check(instance);
    vuxo_check((flags & ~VUXO_EVENT_FLAG_BITS_MASK) == 0);
    if(krn_in_isr()) {
        bool woken = false;
        if(!krn_pend_function_call_from_isr(set_deferred, instance, flags, &woken)) return VuxoFlagErrorResource;
        return flags;
    }
    // Holds the change and the notification together, so no other thread can alter the bits
    // between them.
    vuxo::CriticalSection critical;
    uint32_t result = krn_event_group_set_bits(handle(instance), flags);
    if(result & flags) vuxo_event_loop_link_notify(&instance->event_loop_link, VuxoEventLoopEventIn);
    return result;
}

uint32_t vuxo_event_flag_clear(VuxoEventFlag* instance, uint32_t flags) {
    vuxo_check(instance);
    vuxo_check((flags & ~VUXO_EVENT_FLAG_BITS_MASK) == 0);
    if(krn_in_isr()) {
        uint32_t before = krn_event_group_get_bits(handle(instance));
        bool woken = false;
        if(!krn_pend_function_call_from_isr(clear_deferred, instance, flags, &woken)) return VuxoFlagErrorResource;
        (void)woken;
        return before;
    }
    vuxo::CriticalSection critical;
    uint32_t before = krn_event_group_clear_bits(handle(instance), flags);
    if(before & flags) vuxo_event_loop_link_notify(&instance->event_loop_link, VuxoEventLoopEventOut);
    return before;
}

uint32_t vuxo_event_flag_get(VuxoEventFlag* instance) {
    vuxo_check(instance);
    return krn_event_group_get_bits(handle(instance));
}

uint32_t vuxo_event_flag_wait(VuxoEventFlag* instance, uint32_t flags, uint32_t options, uint32_t timeout) {
    vuxo_check(!krn_in_isr());
    vuxo_check(instance);
    vuxo_check((flags & ~VUXO_EVENT_FLAG_BITS_MASK) == 0);
    bool wait_all = options & VuxoFlagWaitAll;
    bool clear = !(options & VuxoFlagNoClear);
    uint32_t result = krn_event_group_wait_bits(handle(instance), flags, clear, wait_all, timeout);
    // A timed-out wait also returns bits, so they are tested again. For flags 0x3 and bits 0x1,
    // waiting for any is met, but waiting for all is not, as 0x1 differs from 0x3.
    bool met = wait_all ? (result & flags) == flags : (result & flags) != 0;
    if(!met) return timeout != 0 ? VuxoFlagErrorTimeout : VuxoFlagErrorResource;
    // Sent with VuxoFlagNoClear too; the loop tests the level itself for a level-triggered
    // subscriber.
    vuxo_event_loop_link_notify(&instance->event_loop_link, VuxoEventLoopEventOut);
    return result;
}
