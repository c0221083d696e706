/*
 * Wraps kernel software timers in heap objects that carry a callback and its context. The kernel
 * timer's id holds the object's address, which lets one shared trampoline find the right callback.
 * Freeing relies on the flush, which queues a function to the timer task and waits for it to
 * signal; both therefore refuse to run on that task.
 */
#include "timer.h"

#include "check.h"
#include "kernel.h"

#include <kernel/kernel.h>
#include <stdlib.h>

struct VuxoTimer {
    KrnTimerBuffer container;
    VuxoTimerCallback cb_func;
    void* cb_context;
};

namespace {

KrnTimer* handle(VuxoTimer* instance) {
    return reinterpret_cast<KrnTimer*>(&instance->container);
}

void trampoline(KrnTimer* timer) {
    auto* instance = static_cast<VuxoTimer*>(krn_timer_get_id(timer));
    instance->cb_func(instance->cb_context);
}

bool in_timer_task() {
    return krn_task_current() == krn_timer_task();
}

void flush_done(void* object, uint32_t) {
    // The event group lives on the waiting task's stack. With the scheduler suspended, the woken
    // waiter cannot delete the group and return while the set call is still using it.
    krn_suspend_all();
    krn_event_group_set_bits(static_cast<KrnEventGroup*>(object), 1);
    krn_resume_all();
}

} // namespace

VuxoTimer* vuxo_timer_alloc(VuxoTimerCallback callback, VuxoTimerType type, void* context) {
    vuxo_check(!vuxo_kernel_is_irq_or_masked());
    vuxo_check(callback);
    auto* instance = static_cast<VuxoTimer*>(calloc(1, sizeof(VuxoTimer)));
    instance->cb_func = callback;
    instance->cb_context = context;
    // The period is set when the timer is started.
    krn_timer_create_static(nullptr, 1, type == VuxoTimerTypePeriodic, instance, trampoline, &instance->container);
    return instance;
}

void vuxo_timer_free(VuxoTimer* instance) {
    vuxo_check(!vuxo_kernel_is_irq_or_masked());
    vuxo_check(instance);
    // The timer task cannot wait for itself; freeing a timer from a timer callback is misuse.
    if(in_timer_task()) vuxo_crash("vuxo_timer_free called from a timer callback");
    vuxo_check(krn_timer_delete(handle(instance), VuxoWaitForever));
    // Memory goes only after the flush: the timer task may still be handling the delete or running
    // the callback, and both use this object.
    vuxo_timer_flush();
    free(instance);
}

VuxoStatus vuxo_timer_start(VuxoTimer* instance, uint32_t ticks) {
    vuxo_check(!vuxo_kernel_is_irq_or_masked());
    vuxo_check(instance);
    vuxo_check(ticks != VuxoWaitForever);
    // Setting the period is also what starts the timer, replacing the 1 given at creation.
    if(!krn_timer_change_period(handle(instance), ticks, VuxoWaitForever)) return VuxoStatusErrorResource;
    return VuxoStatusOk;
}

VuxoStatus vuxo_timer_stop(VuxoTimer* instance) {
    vuxo_check(!vuxo_kernel_is_irq_or_masked());
    vuxo_check(instance);
    vuxo_check(krn_timer_stop(handle(instance), VuxoWaitForever));
    return VuxoStatusOk;
}

bool vuxo_timer_is_running(VuxoTimer* instance) {
    vuxo_check(!vuxo_kernel_is_irq_or_masked());
    vuxo_check(instance);
    return krn_timer_is_active(handle(instance));
}

uint32_t vuxo_timer_get_expire_time(VuxoTimer* instance) {
    vuxo_check(!vuxo_kernel_is_irq_or_masked());
    vuxo_check(instance);
    return krn_timer_get_expiry(handle(instance));
}

void vuxo_timer_flush(void) {
    vuxo_check(!vuxo_kernel_is_irq_or_masked());
    if(in_timer_task()) vuxo_crash("vuxo_timer_flush called from a timer callback");
    KrnEventGroupBuffer buffer;
    KrnEventGroup* done = krn_event_group_create_static(&buffer);
    vuxo_check(krn_pend_function_call(flush_done, done, 0, VuxoWaitForever));
    // Waits without a time limit, because returning early would leave flush_done with a pointer to
    // a dead stack frame.
    vuxo_check(krn_event_group_wait_bits(done, 1, true, true, VuxoWaitForever) & 1);
    krn_event_group_delete(done);
}
