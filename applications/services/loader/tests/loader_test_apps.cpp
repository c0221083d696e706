// The loader's test tables: an application that returns at once, one that waits for its Exit
// signal, one without a signal handler, and a name that two tables share.
#include "loader_test_apps.h"

#include <string.h>
#include <vuxo/core/kernel.h>
#include <vuxo/core/thread.h>
#include <zembrik.h>

// The tests and the applications below talk through this one object: the applications record what
// they were given, and the tests set flags that the polling loops wait for. Each application calls
// note_entry as it begins, and the tables at the end make them available to the loader's lookup.
LoaderTestSeen loader_test_seen;

namespace {

void note_entry(void* p) {
    const char* appid = vuxo_thread_get_appid(vuxo_thread_get_current_id());
    // Copies at most 31 characters; the last byte is never written and stays zero from static
    // initialisation, so the text is always terminated.
    strncpy(loader_test_seen.appid, appid ? appid : "", sizeof(loader_test_seen.appid) - 1);
    loader_test_seen.had_args = p != nullptr;
    strncpy(loader_test_seen.args, p ? static_cast<const char*>(p) : "", sizeof(loader_test_seen.args) - 1);
    // Raised last, because a test waits for this count and then reads the fields filled above.
    __atomic_add_fetch(&loader_test_seen.runs, 1, __ATOMIC_SEQ_CST);
}

int32_t quick_app(void* p) {
    note_entry(p);
    return 3;
}

bool on_signal(uint32_t signal, void*, void*) {
    if(signal == VuxoSignalExit) {
        loader_test_seen.exit_asked = 1;
        return true;
    }
    // Tested ahead of the general custom branch, so a hold does not overwrite the recorded custom
    // signal.
    if(signal == LOADER_TEST_SIGNAL_HOLD) {
        loader_test_seen.holding = 1;
        while(!loader_test_seen.let_go) vuxo_delay_ms(1);
        loader_test_seen.holding = 0;
        loader_test_seen.let_go = 0;
        return true;
    }
    if(signal >= VuxoSignalCustom) {
        loader_test_seen.custom = static_cast<int32_t>(signal);
        return true;
    }
    return false;
}

int32_t waiting_app(void* p) {
    vuxo_thread_set_signal_callback(vuxo_thread_get_current(), on_signal, nullptr);
    // Cleared before note_entry makes the run visible; clearing it afterwards could erase a stop
    // request already made, and the loop would not end.
    loader_test_seen.exit_asked = 0;
    note_entry(p);
    while(!loader_test_seen.exit_asked) vuxo_delay_ms(1);
    return 0;
}

int32_t stubborn_app(void* p) {
    note_entry(p);
    while(!loader_test_seen.release) vuxo_delay_ms(1);
    // Reset so that the next run waits for its own release.
    loader_test_seen.release = 0;
    return 0;
}

} // namespace

extern "C" {

const ZembrikInternalApplication ZEMBRIK_SETTINGS_APPS[] = {
    {quick_app, "Shared", "shared_settings", 2048, ZembrikInternalApplicationFlagDefault},
};
const size_t ZEMBRIK_SETTINGS_APPS_COUNT = 1;
const ZembrikInternalApplication ZEMBRIK_SYSTEM_APPS[] = {
    {quick_app, "Quick", "quick", 2048, ZembrikInternalApplicationFlagInsomniaSafe},
};
const size_t ZEMBRIK_SYSTEM_APPS_COUNT = 1;
const ZembrikInternalApplication ZEMBRIK_DEBUG_APPS[] = {
    {stubborn_app, "Stubborn", "stubborn", 2048, ZembrikInternalApplicationFlagDefault},
};
const size_t ZEMBRIK_DEBUG_APPS_COUNT = 1;
const ZembrikInternalApplication ZEMBRIK_APPS[] = {
    {waiting_app, "Clock", "clock", 4096, ZembrikInternalApplicationFlagDefault},
    {quick_app, "Shared", "shared_apps", 2048, ZembrikInternalApplicationFlagDefault},
};
const size_t ZEMBRIK_APPS_COUNT = 2;
const char ZEMBRIK_AUTORUN_APP_NAME[] = "";
}
