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

VuxoMutex* vuxo_mutex_alloc(VuxoMutexType type);
void vuxo_mutex_free(VuxoMutex* instance);
VuxoStatus vuxo_mutex_acquire(VuxoMutex* instance, uint32_t timeout);
VuxoStatus vuxo_mutex_release(VuxoMutex* instance);
VuxoThreadId vuxo_mutex_get_owner(VuxoMutex* instance);

#ifdef __cplusplus
}

namespace vuxo {
// Holds a mutex for a scope; the acquire must succeed.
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
