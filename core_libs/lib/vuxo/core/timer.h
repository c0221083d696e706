#pragma once

#include "base.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    VuxoTimerTypeOnce = 0,
    VuxoTimerTypePeriodic = 1,
} VuxoTimerType;

typedef void (*VuxoTimerCallback)(void* context);
typedef struct VuxoTimer VuxoTimer;

/* Callbacks run in the kernel's timer task: short, never blocking. */
VuxoTimer* vuxo_timer_alloc(VuxoTimerCallback callback, VuxoTimerType type, void* context);
/* After it returns the callback can no longer run. */
void vuxo_timer_free(VuxoTimer* instance);
VuxoStatus vuxo_timer_start(VuxoTimer* instance, uint32_t ticks);
VuxoStatus vuxo_timer_stop(VuxoTimer* instance);
bool vuxo_timer_is_running(VuxoTimer* instance);
uint32_t vuxo_timer_get_expire_time(VuxoTimer* instance);
/* Waits until the timer task has processed every command queued so far. */
void vuxo_timer_flush(void);

#ifdef __cplusplus
}
#endif
