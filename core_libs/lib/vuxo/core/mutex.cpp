/*
 * Puts one interface over the kernel's plain and recursive mutexes, which have separate calls for
 * creating, taking and giving. The type stored at allocation picks the matching call in acquire
 * and release, and the kernel's true or false becomes a VuxoStatus. MutexGuard builds on those two
 * functions and crashes on anything but Ok, so code that runs past its constructor holds the
 * mutex.
 */
#include "mutex.h"

#include "check.h"
#include "kernel.h"

#include <kernel/kernel.h>
#include <stdlib.h>

struct VuxoMutex {
    KrnQueueBuffer container;
    VuxoMutexType type;
};

static KrnQueue* handle(VuxoMutex* instance) {
    return reinterpret_cast<KrnQueue*>(&instance->container);
}

VuxoMutex* vuxo_mutex_alloc(VuxoMutexType type) {
    vuxo_check(!krn_in_isr());
    auto* instance = static_cast<VuxoMutex*>(malloc(sizeof(VuxoMutex)));
    instance->type = type;
    if(type == VuxoMutexTypeNormal) {
        krn_mutex_create_static(&instance->container);
    } else if(type == VuxoMutexTypeRecursive) {
        krn_mutex_create_recursive_static(&instance->container);
    } else {
        vuxo_crash(VUXO_CRASH_CODE_FATAL);
    }
    return instance;
}

void vuxo_mutex_free(VuxoMutex* instance) {
    vuxo_check(!krn_in_isr());
    vuxo_check(instance);
    krn_queue_delete(handle(instance));
    free(instance);
}

VuxoStatus vuxo_mutex_acquire(VuxoMutex* instance, uint32_t timeout) {
    vuxo_check(instance);
    if(krn_in_isr()) return VuxoStatusErrorISR;
    bool taken = instance->type == VuxoMutexTypeRecursive ? krn_mutex_take_recursive(handle(instance), timeout)
                                                          : krn_mutex_take(handle(instance), timeout);
    // The kernel call reports only failure, so the timeout tells the cases apart: 0 gives
    // ErrorResource, 50 gives ErrorTimeout.
    if(!taken) return timeout != 0 ? VuxoStatusErrorTimeout : VuxoStatusErrorResource;
    return VuxoStatusOk;
}

VuxoStatus vuxo_mutex_release(VuxoMutex* instance) {
    vuxo_check(instance);
    if(krn_in_isr()) return VuxoStatusErrorISR;
    bool given = instance->type == VuxoMutexTypeRecursive ? krn_mutex_give_recursive(handle(instance))
                                                          : krn_mutex_give(handle(instance));
    return given ? VuxoStatusOk : VuxoStatusErrorResource;
}

VuxoThreadId vuxo_mutex_get_owner(VuxoMutex* instance) {
    vuxo_check(instance);
    return krn_mutex_holder(handle(instance));
}

namespace vuxo {
MutexGuard::MutexGuard(VuxoMutex* mutex, uint32_t timeout) : mutex_(mutex) {
    vuxo_check(vuxo_mutex_acquire(mutex_, timeout) == VuxoStatusOk);
}

MutexGuard::~MutexGuard() {
    // The guard must be destroyed in the thread that built it, because a release by another thread
    // fails and crashes here.
    vuxo_check(vuxo_mutex_release(mutex_) == VuxoStatusOk);
}
} // namespace vuxo
