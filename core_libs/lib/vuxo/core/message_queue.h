#pragma once

#include "base.h"
#include "event_loop.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct VuxoMessageQueue VuxoMessageQueue;

extern const VuxoEventLoopContract vuxo_message_queue_event_loop_contract;

VuxoMessageQueue* vuxo_message_queue_alloc(uint32_t msg_count, uint32_t msg_size);
void vuxo_message_queue_free(VuxoMessageQueue* instance);
VuxoStatus vuxo_message_queue_put(VuxoMessageQueue* instance, const void* message, uint32_t timeout);
VuxoStatus vuxo_message_queue_get(VuxoMessageQueue* instance, void* message, uint32_t timeout);
uint32_t vuxo_message_queue_get_capacity(VuxoMessageQueue* instance);
uint32_t vuxo_message_queue_get_message_size(VuxoMessageQueue* instance);
uint32_t vuxo_message_queue_get_count(VuxoMessageQueue* instance);
uint32_t vuxo_message_queue_get_space(VuxoMessageQueue* instance);
VuxoStatus vuxo_message_queue_reset(VuxoMessageQueue* instance);

#ifdef __cplusplus
}
#endif
