/*
 * Counting semaphores (a maximum of 1 makes a binary one). A semaphore has no owner: any thread
 * or interrupt may release it, whoever acquired it.
 *
 * Timeouts are in ticks (one tick is one millisecond): 0 does not wait, VuxoWaitForever waits
 * without limit. In an interrupt acquire never waits and takes only timeout 0. Elsewhere a wait is
 * allowed only where the kernel lets a task block: an acquire that would have to wait with
 * interrupts masked, in a critical section or before the scheduler starts crashes (kernel
 * assertion); with timeout 0 it works there.
 *
 * The semaphore is a block of the system heap, owned by the caller of _alloc until _free. Every
 * function crashes (vuxo_check) on a NULL semaphore. Each successful acquire and release tells
 * its event loop subscriber (In: the count is above 0, Out: it is below the maximum).
 */
#pragma once

#include "base.h"
#include "event_loop.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Levels for the event loop: In while the count is above 0, Out while it is below the maximum. */
extern const VuxoEventLoopContract vuxo_semaphore_event_loop_contract;

/* Never returns NULL (out of memory halts). Crashes (vuxo_check) in an interrupt, when max_count
 * is 0 and when initial_count is above max_count. */
VuxoSemaphore* vuxo_semaphore_alloc(uint32_t max_count, uint32_t initial_count);
/* Crashes (vuxo_check) in an interrupt and while an event loop is subscribed to it; crashes
 * (kernel assertion) while a thread waits on it. */
void vuxo_semaphore_free(VuxoSemaphore* instance);
/* Takes one count, waiting up to `timeout` for one. Ok; ErrorParameter: a non-zero timeout in an
 * interrupt; ErrorResource: the count is 0 and timeout 0; ErrorTimeout: still 0 when the timeout
 * ran out. */
VuxoStatus vuxo_semaphore_acquire(VuxoSemaphore* instance, uint32_t timeout);
/* Gives one count back and wakes the first waiter. Never blocks; callable from anywhere.
 * ErrorResource when the count is already at its maximum. */
VuxoStatus vuxo_semaphore_release(VuxoSemaphore* instance);
/* Snapshots, callable from anywhere: the count, and the maximum less the count. */
uint32_t vuxo_semaphore_get_count(VuxoSemaphore* instance);
uint32_t vuxo_semaphore_get_space(VuxoSemaphore* instance);

#ifdef __cplusplus
}
#endif
