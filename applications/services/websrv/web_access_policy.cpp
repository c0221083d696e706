// The one access policy of the remote interfaces, over the device's shared access settings.
#include "web_access.h"

#include <vuxo/core/check.h>
#include <vuxo/core/kernel.h>
#include <vuxo/core/mutex.h>

#include <atomic>
#include <string.h>

namespace {

WebAccess g_access; // zero: Disabled, no key, until the web server loads the file
std::atomic<VuxoMutex*> g_lock{nullptr};

VuxoMutex* lock() {
    VuxoMutex* m = g_lock.load();
    if(m) return m;
    // The first user makes it; a second one racing it frees its own.
    VuxoMutex* made = vuxo_mutex_alloc(VuxoMutexTypeRecursive);
    if(g_lock.compare_exchange_strong(m, made)) return made;
    vuxo_mutex_free(made);
    return m;
}

} // namespace

WebAccess* web_access_acquire(void) {
    vuxo_check(vuxo_mutex_acquire(lock(), VuxoWaitForever) == VuxoStatusOk);
    return &g_access;
}

void web_access_release(void) {
    vuxo_check(vuxo_mutex_release(lock()) == VuxoStatusOk);
}

bool web_access_is_trusted_peer(const char* netif, bool in_process) {
    return (netif && strcmp(netif, "EX") == 0) || in_process;
}

WebAccessVerdict web_access_verdict(const char* netif, bool in_process) {
    if(web_access_is_trusted_peer(netif, in_process)) return WebAccessVerdictAllow;
    const ApiAccessMode mode = web_access_acquire()->mode;
    web_access_release();
    switch(mode) {
    case ApiAccessEnabled: return WebAccessVerdictAllow;
    case ApiAccessKeyRequired: return WebAccessVerdictAskKey;
    default: return WebAccessVerdictRefuse;
    }
}

bool web_access_check_key(const char* key, size_t length) {
    if(!key) return false;
    WebAccess* access = web_access_acquire();
    const bool ok = web_access_check_token(access, nk_str_n(key, length), vuxo_get_tick());
    web_access_release();
    return ok;
}
