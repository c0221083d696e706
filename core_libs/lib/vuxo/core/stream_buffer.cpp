/*
 * Wraps a kernel stream buffer, its byte storage and an event loop link in one heap block. Send
 * and receive choose the interrupt or the task form of the kernel call by context, then notify the
 * link from the number of bytes that really moved: sent bytes may wake the In side, taken bytes
 * the Out side. The contract's level function answers the loop from the kernel's own byte counts,
 * so no second count has to be kept in step.
 */
#include "stream_buffer.h"

#include "check.h"

#include <kernel/kernel.h>
#include <stdlib.h>

struct VuxoStreamBuffer {
    KrnStreamBufferBuffer container;
    VuxoEventLoopLink event_loop_link;
    size_t trigger_level;
    // Must stay last: the allocation extends the record by the bytes of this array.
    uint8_t storage[];
};

namespace {

KrnStreamBuffer* handle(VuxoStreamBuffer* instance) {
    return reinterpret_cast<KrnStreamBuffer*>(&instance->container);
}

VuxoEventLoopLink* get_link(void* object) {
    vuxo_assert(object);
    return &static_cast<VuxoStreamBuffer*>(object)->event_loop_link;
}

bool get_level(void* object, VuxoEventLoopEvent event) {
    auto* instance = static_cast<VuxoStreamBuffer*>(object);
    if(event == VuxoEventLoopEventIn) return vuxo_stream_buffer_bytes_available(instance) > 0;
    if(event == VuxoEventLoopEventOut) return vuxo_stream_buffer_spaces_available(instance) > 0;
    vuxo_crash(VUXO_CRASH_CODE_FATAL);
}

} // namespace

const VuxoEventLoopContract vuxo_stream_buffer_event_loop_contract = {get_link, get_level};

VuxoStreamBuffer* vuxo_stream_buffer_alloc(size_t size, size_t trigger_level) {
    vuxo_check(size != 0 && size < 0x7FFFFFFFU);
    // The kernel gets one byte more than it can hold: a size of 64 makes 65 bytes of storage for
    // 64 bytes of data.
    auto* instance = static_cast<VuxoStreamBuffer*>(calloc(1, sizeof(VuxoStreamBuffer) + size + 1));
    instance->trigger_level = trigger_level;
    krn_stream_buffer_create_static(size + 1, trigger_level, instance->storage, &instance->container);
    return instance;
}

void vuxo_stream_buffer_free(VuxoStreamBuffer* instance) {
    vuxo_check(instance);
    vuxo_check(instance->event_loop_link.item_in == nullptr && instance->event_loop_link.item_out == nullptr);
    krn_stream_buffer_delete(handle(instance));
    free(instance);
}

size_t vuxo_stream_buffer_send(VuxoStreamBuffer* instance, const void* data, size_t length, uint32_t timeout) {
    vuxo_check(instance);
    size_t written;
    if(krn_in_isr()) {
        bool woken = false;
        written = krn_stream_buffer_send_from_isr(handle(instance), data, length, &woken);
    } else {
        written = krn_stream_buffer_send(handle(instance), data, length, timeout);
    }
    // With a trigger level of 10 and 4 bytes waiting, a send of 3 notifies nobody and another 3
    // reaches 10 and does. The test on written keeps a trigger level of 0 from notifying after a
    // send that moved nothing.
    if(written > 0 && krn_stream_buffer_bytes_available(handle(instance)) >= instance->trigger_level) {
        vuxo_event_loop_link_notify(&instance->event_loop_link, VuxoEventLoopEventIn);
    }
    return written;
}

size_t vuxo_stream_buffer_receive(VuxoStreamBuffer* instance, void* data, size_t length, uint32_t timeout) {
    vuxo_check(instance);
    size_t read;
    if(krn_in_isr()) {
        bool woken = false;
        read = krn_stream_buffer_receive_from_isr(handle(instance), data, length, &woken);
    } else {
        read = krn_stream_buffer_receive(handle(instance), data, length, timeout);
    }
    if(read > 0) vuxo_event_loop_link_notify(&instance->event_loop_link, VuxoEventLoopEventOut);
    return read;
}

size_t vuxo_stream_buffer_bytes_available(VuxoStreamBuffer* instance) {
    vuxo_check(instance);
    return krn_stream_buffer_bytes_available(handle(instance));
}

size_t vuxo_stream_buffer_spaces_available(VuxoStreamBuffer* instance) {
    vuxo_check(instance);
    return krn_stream_buffer_spaces_available(handle(instance));
}

VuxoStatus vuxo_stream_buffer_reset(VuxoStreamBuffer* instance) {
    vuxo_check(instance);
    // A refused reset leaves the bytes in place, so no room is announced.
    if(!krn_stream_buffer_reset(handle(instance))) return VuxoStatusError;
    vuxo_event_loop_link_notify(&instance->event_loop_link, VuxoEventLoopEventOut);
    return VuxoStatusOk;
}
