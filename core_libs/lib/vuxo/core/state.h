/* State values: one value of fixed size behind a lock; every change is told to all subscribers. */
#pragma once

#include "base.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct VuxoState VuxoState;
typedef struct VuxoStateSub VuxoStateSub;
typedef void (*VuxoStateCallback)(const void* item, void* context);

/* Every access waits this long for the state's lock and halts when it cannot get it. */
#define VUXO_STATE_LOCK_TIMEOUT_MS 5000U

VuxoState* vuxo_state_alloc(size_t item_size);
void vuxo_state_free(VuxoState* state);
void vuxo_state_set(VuxoState* state, const void* item);
void vuxo_state_get(VuxoState* state, void* item);
void* vuxo_state_acquire(VuxoState* state);
void vuxo_state_release(VuxoState* state);
VuxoStateSub* vuxo_state_subscribe(VuxoState* state, VuxoStateCallback callback, void* context);
void vuxo_state_unsubscribe(VuxoStateSub* sub);

#ifdef __cplusplus
}
#endif
