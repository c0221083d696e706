/*
 * Brings the system up from tables: it logs the version and boot mode, starts a thread for each
 * service, then a short-lived thread for each hook. Nothing here waits for those threads, so
 * "Startup complete" means that they were launched, not that they are ready or done. The tables
 * sit in one static copy, taken from the generated ones on first use unless
 * zembrik_set_startup_tables() came earlier.
 */
#include "zembrik_init.h"

#include <vuxo/core/check.h>
#include <vuxo/core/log.h>
#include <vuxo/core/thread.h>
#include <vuxo_hal/vuxo_hal_nvm.h>

#define TAG "Zembrik"
#define TAG_STARTUP "SvcStartup"

namespace {

ZembrikStartupTables tables = {};
bool tables_set = false;

// A separate flag marks the tables as set, so given tables with zero counts are not replaced by
// the generated ones.
const ZembrikStartupTables& current_tables() {
    if(!tables_set) {
        tables = {ZEMBRIK_SERVICES, ZEMBRIK_SERVICES_COUNT, ZEMBRIK_ON_SYSTEM_START, ZEMBRIK_ON_SYSTEM_START_COUNT};
        tables_set = true;
    }
    return tables;
}

// Adapts a hook to the thread signature; returning ends the thread, which leads to
// hook_state_changed() freeing it.
int32_t hook_body(void* context) {
    static_cast<const ZembrikInternalOnStartHook*>(context)->callback();
    return 0;
}

void hook_state_changed(VuxoThread* thread, VuxoThreadState state, void* context) {
    (void)context;
    vuxo_assert(thread);
    // The reaper tells Stopped once the task is gone.
    if(state == VuxoThreadStateStopped) vuxo_thread_free(thread);
}

} // namespace

// Copies the pointers and counts, not the rows, so the arrays must stay valid while start-up and
// the hook threads use them.
void zembrik_set_startup_tables(const ZembrikStartupTables* t) {
    vuxo_check(t);
    tables = *t;
    tables_set = true;
}

void zembrik_print_version(const char* target, const Version* version) {
    if(version) {
        VUXO_LOG_I(TAG,
                   "\r\n\t%s version:\t%s\r\n\tBuild date:\t\t%s\r\n\tGit Commit:\t\t%s (%s)%s\r\n\tGit Branch:\t\t%s",
                   target, version_get_version(version), version_get_builddate(version), version_get_githash(version),
                   version_get_gitbranchnum(version), version_get_dirty_flag(version) ? " (dirty)" : "",
                   version_get_gitbranch(version));
    } else {
        VUXO_LOG_I(TAG, "No build info for %s", target);
    }
}

void run_service(const ZembrikInternalApplication* row) {
    VUXO_LOG_D(TAG_STARTUP, "Starting service %s", row->name);
    VuxoThread* thread =
        vuxo_thread_alloc_service(row->name, static_cast<uint32_t>(row->stack_size), row->app, nullptr);
    // Set before the start, so the service runs under its own id from the beginning.
    vuxo_thread_set_appid(thread, row->appid);
    vuxo_thread_start(thread);
}

void run_all_services(void) {
    const ZembrikStartupTables& t = current_tables();
    VUXO_LOG_I(TAG_STARTUP, "Starting %d services", static_cast<int>(t.services_count));
    for(size_t i = 0; i < t.services_count; i++) run_service(&t.services[i]);
}

void run_startup_hook(const ZembrikInternalOnStartHook* hook) {
    VuxoThread* thread = vuxo_thread_alloc_ex("Hook thread", static_cast<uint32_t>(hook->stack_size), hook_body,
                                              const_cast<ZembrikInternalOnStartHook*>(hook));
    // Must precede the start: a short hook could otherwise finish unseen and its thread would not
    // be freed.
    vuxo_thread_set_state_callback(thread, hook_state_changed);
    vuxo_thread_start(thread);
}

void run_all_startup_hooks(void) {
    const ZembrikStartupTables& t = current_tables();
    VUXO_LOG_I(TAG_STARTUP, "Running %d startup hooks", static_cast<int>(t.hooks_count));
    for(size_t i = 0; i < t.hooks_count; i++) run_startup_hook(&t.hooks[i]);
}

void zembrik_init_services(void) {
    run_all_services();
    run_all_startup_hooks();
}

void zembrik_init(void) {
    zembrik_print_version("Firmware", version_get());
    VUXO_LOG_I(TAG, "Boot mode %d", static_cast<int>(vuxo_hal_nvm_get_boot_mode()));
    zembrik_init_services();
    VUXO_LOG_I(TAG, "Startup complete");
}
