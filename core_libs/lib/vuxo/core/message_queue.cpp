/*
 * Wraps a kernel queue in one heap block that also carries an event loop link, two size figures
 * and the message bytes. Put and get each have two paths: in an interrupt or with interrupts
 * masked they make a single non-waiting kernel call, and elsewhere they go through
 * transfer_and_notify, which tries without waiting before it blocks. A successful put then signals
 * In on the link, and a successful get or a reset signals Out. The event loop reaches that link
 * and the current levels through the contract's two functions.
 */
#include "message_queue.h"

#include "check.h"
#include "kernel.h"

#include <kernel/kernel.h>
#include <new>
#include <stdlib.h>

// Allocated with its storage behind it, so one free returns it all. The kernel object is built
// inside container and uses storage, so the block must not move or go before krn_queue_delete.
struct VuxoMessageQueue {
    KrnQueueBuffer container;
    VuxoEventLoopLink event_loop_link;
    uint32_t msg_count;
    uint32_t msg_size;
    uint8_t storage[];
};

static KrnQueue* handle(VuxoMessageQueue* instance) {
    return reinterpret_cast<KrnQueue*>(&instance->container);
}

static VuxoEventLoopLink* get_link(void* object) {
    vuxo_assert(object);
    return &static_cast<VuxoMessageQueue*>(object)->event_loop_link;
}

// Derives the level from the current count, so no separate state has to be kept in step. With 4
// slots and 4 messages waiting, In is true and Out is false; with 1 waiting both are true. An
// event that is not exactly In or Out crashes.
static bool get_level(void* object, VuxoEventLoopEvent event) {
    auto* instance = static_cast<VuxoMessageQueue*>(object);
    if(event == VuxoEventLoopEventIn) return vuxo_message_queue_get_count(instance) > 0;
    if(event == VuxoEventLoopEventOut) return vuxo_message_queue_get_space(instance) > 0;
    vuxo_crash(VUXO_CRASH_CODE_FATAL);
}

const VuxoEventLoopContract vuxo_message_queue_event_loop_contract = {get_link, get_level};

VuxoMessageQueue* vuxo_message_queue_alloc(uint32_t msg_count, uint32_t msg_size) {
    vuxo_check(!vuxo_kernel_is_irq_or_masked());
    vuxo_check(msg_count > 0 && msg_size > 0);
    // Widened before multiplying, because 65536 messages of 65536 bytes would wrap to 0 in 32 bits
    // and pass the limit below.
    uint64_t storage = static_cast<uint64_t>(msg_count) * msg_size;
    vuxo_check(storage < 0x7FFFFFFFu);
    // Zeroed memory leaves both link items null, which is what vuxo_message_queue_free demands of
    // a queue nobody subscribed to.
    auto* instance = static_cast<VuxoMessageQueue*>(calloc(1, sizeof(VuxoMessageQueue) + static_cast<size_t>(storage)));
    instance->msg_count = msg_count;
    instance->msg_size = msg_size;
    // handle() merely casts the container's address, so the kernel must have put its queue object
    // exactly there.
    vuxo_check(krn_queue_create_static(msg_count, msg_size, instance->storage, &instance->container) ==
               handle(instance));
    return instance;
}

void vuxo_message_queue_free(VuxoMessageQueue* instance) {
    vuxo_check(!vuxo_kernel_is_irq_or_masked());
    vuxo_check(instance);
    vuxo_check(instance->event_loop_link.item_in == nullptr && instance->event_loop_link.item_out == nullptr);
    krn_queue_delete(handle(instance));
    free(instance);
}

// A task's transfer that succeeds at once is made and announced in one step, under the kernel
// lock: the peer it wakes may free the queue as soon as it has the message (or the space). One that
// had to wait is announced after its wait.
template <typename Transfer>
static VuxoStatus transfer_and_notify(VuxoMessageQueue* instance, uint32_t timeout, VuxoEventLoopEvent event,
                                      Transfer transfer) {
    {
        vuxo::CriticalSection critical;
        if(transfer(0u)) {
            vuxo_event_loop_link_notify(&instance->event_loop_link, event);
            return VuxoStatusOk;
        }
    }
    // The critical section has ended by here, since the second transfer may block and a task must
    // not block inside one.
    if(timeout == 0) return VuxoStatusErrorResource;
    if(!transfer(timeout)) return VuxoStatusErrorTimeout;
    vuxo_event_loop_link_notify(&instance->event_loop_link, event);
    return VuxoStatusOk;
}

VuxoStatus vuxo_message_queue_put(VuxoMessageQueue* instance, const void* message, uint32_t timeout) {
    vuxo_check(instance);
    if(message == nullptr) return VuxoStatusErrorParameter;
    if(vuxo_kernel_is_irq_or_masked()) {
        if(timeout != 0) return VuxoStatusErrorParameter;
        bool woken = false;
        if(!krn_queue_send_from_isr(handle(instance), message, KrnQueueBack, &woken)) return VuxoStatusErrorResource;
        vuxo_event_loop_link_notify(&instance->event_loop_link, VuxoEventLoopEventIn);
        return VuxoStatusOk;
    }
    return transfer_and_notify(instance, timeout, VuxoEventLoopEventIn, [&](uint32_t wait) {
        return krn_queue_send(handle(instance), message, wait, KrnQueueBack);
    });
}

VuxoStatus vuxo_message_queue_get(VuxoMessageQueue* instance, void* message, uint32_t timeout) {
    vuxo_check(instance);
    if(message == nullptr) return VuxoStatusErrorParameter;
    if(vuxo_kernel_is_irq_or_masked()) {
        if(timeout != 0) return VuxoStatusErrorParameter;
        bool woken = false;
        if(!krn_queue_receive_from_isr(handle(instance), message, &woken)) return VuxoStatusErrorResource;
        vuxo_event_loop_link_notify(&instance->event_loop_link, VuxoEventLoopEventOut);
        return VuxoStatusOk;
    }
    return transfer_and_notify(instance, timeout, VuxoEventLoopEventOut,
                               [&](uint32_t wait) { return krn_queue_receive(handle(instance), message, wait); });
}

uint32_t vuxo_message_queue_get_capacity(VuxoMessageQueue* instance) {
    vuxo_check(instance);
    return instance->msg_count;
}

uint32_t vuxo_message_queue_get_message_size(VuxoMessageQueue* instance) {
    vuxo_check(instance);
    return instance->msg_size;
}

uint32_t vuxo_message_queue_get_count(VuxoMessageQueue* instance) {
    vuxo_check(instance);
    return krn_queue_messages_waiting(handle(instance));
}

uint32_t vuxo_message_queue_get_space(VuxoMessageQueue* instance) {
    vuxo_check(instance);
    return krn_queue_spaces_available(handle(instance));
}

VuxoStatus vuxo_message_queue_reset(VuxoMessageQueue* instance) {
    vuxo_check(instance);
    if(vuxo_kernel_is_irq_or_masked()) return VuxoStatusErrorISR;
    krn_queue_reset(handle(instance));
    vuxo_event_loop_link_notify(&instance->event_loop_link, VuxoEventLoopEventOut);
    return VuxoStatusOk;
}
