/*
 * Event flags: 24 bits that threads wait on, any or all of a set. Bits above bit 23 crash
 * (vuxo_check) in every call that takes bits.
 *
 * Timeouts are in ticks (one tick is one millisecond): 0 does not wait, VuxoWaitForever waits
 * without limit. Only threads wait; set, clear and get never block. From an interrupt a set or a
 * clear is handed to the kernel's timer task, which applies it later: the bits have not changed
 * yet when the call returns.
 *
 * The flags are a block of the system heap, owned by the caller of _alloc until _free. Every
 * function crashes (vuxo_check) on NULL flags. The event loop subscriber is told In when a set
 * leaves some of its bits set, Out after a clear that took bits away and after every wait that
 * was met.
 */
#pragma once

#include "base.h"
#include "event_loop.h"

#ifdef __cplusplus
extern "C" {
#endif

/* 24 usable bits. */
#define VUXO_EVENT_FLAG_BITS_MASK 0x00FFFFFFU

/* Levels for the event loop: In while any bit is set, Out while not all 24 are. */
extern const VuxoEventLoopContract vuxo_event_flag_event_loop_contract;

/* All bits clear. Never returns NULL (out of memory halts). Crashes (vuxo_check) in an
 * interrupt. */
VuxoEventFlag* vuxo_event_flag_alloc(void);
/* Threads still waiting wake with their bits unmet (their wait returns VuxoFlagErrorTimeout).
 * A change an interrupt queued that the timer task has not applied yet would then touch freed
 * memory: free only once none can be pending. Crashes (vuxo_check) in an interrupt and while an
 * event loop is subscribed to it. */
void vuxo_event_flag_free(VuxoEventFlag* instance);
/* Sets the bits and wakes every waiter they satisfy; a waiter that clears takes its bits at
 * once. Returns the bits after that. From an interrupt: returns `flags` once the change is
 * queued, VuxoFlagErrorResource when the timer task's queue is full (nothing changes). */
uint32_t vuxo_event_flag_set(VuxoEventFlag* instance, uint32_t flags);
/* Clears the bits; returns the bits before. From an interrupt: returns the bits as they are now
 * (the clear comes later), VuxoFlagErrorResource when the timer task's queue is full. */
uint32_t vuxo_event_flag_clear(VuxoEventFlag* instance, uint32_t flags);
/* The bits now; callable from anywhere. */
uint32_t vuxo_event_flag_get(VuxoEventFlag* instance);
/* Waits up to `timeout` until any (VuxoFlagWaitAny) or all (VuxoFlagWaitAll) of `flags` are set,
 * then clears them unless VuxoFlagNoClear is given. Returns the bits when the wait was met, before
 * the clearing; VuxoFlagErrorResource when unmet and timeout 0, VuxoFlagErrorTimeout when unmet
 * after the timeout (error results have bit 31 set). Crashes (vuxo_check) in an interrupt;
 * crashes (kernel assertion) when `flags` is 0 and when it would have to wait with interrupts
 * masked, in a critical section or before the scheduler starts. */
uint32_t vuxo_event_flag_wait(VuxoEventFlag* instance, uint32_t flags, uint32_t options, uint32_t timeout);

#ifdef __cplusplus
}
#endif
