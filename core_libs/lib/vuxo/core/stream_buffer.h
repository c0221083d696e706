#pragma once

#include "base.h"
#include "event_loop.h"

#ifdef __cplusplus
extern "C" {
#endif

extern const VuxoEventLoopContract vuxo_stream_buffer_event_loop_contract;

VuxoStreamBuffer* vuxo_stream_buffer_alloc(size_t size, size_t trigger_level);
void vuxo_stream_buffer_free(VuxoStreamBuffer* instance);
size_t vuxo_stream_buffer_send(VuxoStreamBuffer* instance, const void* data, size_t length, uint32_t timeout);
size_t vuxo_stream_buffer_receive(VuxoStreamBuffer* instance, void* data, size_t length, uint32_t timeout);
size_t vuxo_stream_buffer_bytes_available(VuxoStreamBuffer* instance);
size_t vuxo_stream_buffer_spaces_available(VuxoStreamBuffer* instance);
VuxoStatus vuxo_stream_buffer_reset(VuxoStreamBuffer* instance);

#ifdef __cplusplus
}
#endif
