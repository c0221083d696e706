/*
 * Mutexes for threads. A mutex has one holder, the thread that acquired it, and only the holder
 * may release it. A holder inherits the priority of higher-priority waiters (recorded only: the
 * kernel does not enforce priorities). Not for interrupts: there acquire and release return
 * ErrorISR.
 *
 * Timeouts are in ticks (one tick is one millisecond): 0 does not wait, VuxoWaitForever waits
 * without limit. A wait is allowed only where the kernel lets a task block: an acquire that would
 * have to wait with interrupts masked, in a critical section or before the scheduler starts
 * crashes (kernel assertion); with a free mutex or timeout 0 it works there. Before the scheduler
 * starts the starting thread may acquire and release; a mutex it still holds when the scheduler
 * starts can never be released.
 *
 * The mutex is a block of the system heap, owned by the caller of _alloc until _free. Every
 * function crashes (vuxo_check) on a NULL mutex.
 */
#pragma once

#include "base.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    VuxoMutexTypeNormal = 0,
    VuxoMutexTypeRecursive = 1,
} VuxoMutexType;

typedef struct VuxoMutex VuxoMutex;

/* Created free. Never returns NULL (out of memory halts). Crashes (vuxo_check) in an interrupt;
 * crashes (Fatal Error) for a type that is neither Normal nor Recursive. */
VuxoMutex* vuxo_mutex_alloc(VuxoMutexType type);
/* Crashes (vuxo_check) in an interrupt; crashes (kernel assertion) while a thread waits on it.
 * Freeing a mutex that is held is not detected. */
void vuxo_mutex_free(VuxoMutex* instance);
/* Waits up to `timeout` for the mutex and makes the caller its holder. Ok; ErrorISR in an
 * interrupt; ErrorResource: held by another thread and timeout 0; ErrorTimeout: still held when
 * the timeout ran out.
 * Recursive: the holder gets it again at once, and needs one release per acquire.
 * Normal: the holder acquiring it again does not deadlock but fails like any other taker, after
 * waiting the whole timeout; with VuxoWaitForever it crashes (kernel assertion). */
VuxoStatus vuxo_mutex_acquire(VuxoMutex* instance, uint32_t timeout);
/* Never blocks. Ok; ErrorISR in an interrupt; ErrorResource when the caller is not the holder.
 * The release that frees the mutex wakes the first waiter. */
VuxoStatus vuxo_mutex_release(VuxoMutex* instance);
/* The holder's id, or NULL when free (and for a mutex held by the starting thread before the
 * scheduler runs). A snapshot; callable from anywhere, also from an interrupt. */
VuxoThreadId vuxo_mutex_get_owner(VuxoMutex* instance);

#ifdef __cplusplus
}

namespace vuxo {
// Holds a mutex for a scope. Crashes (vuxo_check) when the acquire fails (an interrupt, the
// timeout ran out) or when the release fails.
class MutexGuard {
public:
    explicit MutexGuard(VuxoMutex* mutex, uint32_t timeout = VuxoWaitForever);
    ~MutexGuard();
    MutexGuard(const MutexGuard&) = delete;
    MutexGuard& operator=(const MutexGuard&) = delete;

private:
    VuxoMutex* mutex_;
};
} // namespace vuxo
#endif
