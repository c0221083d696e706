#pragma once

#include "base.h"
#include "event_loop.h"

#ifdef __cplusplus
extern "C" {
#endif

/* 24 usable bits. */
#define VUXO_EVENT_FLAG_BITS_MASK 0x00FFFFFFU

extern const VuxoEventLoopContract vuxo_event_flag_event_loop_contract;

VuxoEventFlag* vuxo_event_flag_alloc(void);
void vuxo_event_flag_free(VuxoEventFlag* instance);
uint32_t vuxo_event_flag_set(VuxoEventFlag* instance, uint32_t flags);
uint32_t vuxo_event_flag_clear(VuxoEventFlag* instance, uint32_t flags);
uint32_t vuxo_event_flag_get(VuxoEventFlag* instance);
uint32_t vuxo_event_flag_wait(VuxoEventFlag* instance, uint32_t flags, uint32_t options, uint32_t timeout);

#ifdef __cplusplus
}
#endif
