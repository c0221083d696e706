#pragma once

#include "base.h"
#include "event_loop.h"

#ifdef __cplusplus
extern "C" {
#endif

extern const VuxoEventLoopContract vuxo_semaphore_event_loop_contract;

VuxoSemaphore* vuxo_semaphore_alloc(uint32_t max_count, uint32_t initial_count);
void vuxo_semaphore_free(VuxoSemaphore* instance);
VuxoStatus vuxo_semaphore_acquire(VuxoSemaphore* instance, uint32_t timeout);
VuxoStatus vuxo_semaphore_release(VuxoSemaphore* instance);
uint32_t vuxo_semaphore_get_count(VuxoSemaphore* instance);
uint32_t vuxo_semaphore_get_space(VuxoSemaphore* instance);

#ifdef __cplusplus
}
#endif
