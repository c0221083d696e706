/*
 * The one-shot lock of a blocking service call: the caller allocates it, sends it with its
 * request and waits; the service unlocks it once the result is stored.
 */
#pragma once

#include "check.h"
#include "event_flag.h"

typedef VuxoEventFlag* VuxoApiLock;

#define VUXO_API_LOCK_EVENT 1U

static inline VuxoApiLock api_lock_alloc_locked(void) {
    return vuxo_event_flag_alloc();
}

static inline void api_lock_wait_unlock_and_free(VuxoApiLock lock) {
    vuxo_check(vuxo_event_flag_wait(lock, VUXO_API_LOCK_EVENT, VuxoFlagWaitAny, VuxoWaitForever) ==
               VUXO_API_LOCK_EVENT);
    vuxo_event_flag_free(lock);
}

static inline void api_lock_unlock(VuxoApiLock lock) {
    vuxo_event_flag_set(lock, VUXO_API_LOCK_EVENT);
}
