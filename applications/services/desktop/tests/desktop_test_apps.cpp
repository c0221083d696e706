// The desktop's test tables: stand-ins under the names the desktop starts, each waiting for its
// Exit signal, one without a signal handler and one that returns at once.
#include "desktop_test_apps.h"

#include <string.h>
#include <vuxo/core/kernel.h>
#include <vuxo/core/thread.h>
#include <zembrik.h>

// The one state that the applications and the test share: applications record their start and
// signals here, and the test sets flags here that hold a handler or let an application return. The
// waiting applications poll their own exit flag, which the signal handler sets from the sender's
// thread, while the stubborn one polls only the shared release flag.
DesktopTestSeen desktop_test_seen;

namespace {

struct Running {
    volatile int32_t exit_asked;
};

void note_entry(void* p) {
    const char* appid = vuxo_thread_get_appid(vuxo_thread_get_current_id());
    vuxo::CriticalSection critical;
    const int32_t n = desktop_test_seen.start_count;
    // Starts beyond the table are still counted: the 65th finds n = 64, stores nothing and raises
    // the count to 65.
    if(n < DESKTOP_TEST_MAX_STARTS) {
        DesktopTestStart& s = desktop_test_seen.starts[n];
        // Copying one byte less than the field keeps the final zero of the zero-initialised slot,
        // so longer names are cut but stay terminated.
        strncpy(s.appid, appid ? appid : "", sizeof(s.appid) - 1);
        strncpy(s.args, p ? static_cast<const char*>(p) : "", sizeof(s.args) - 1);
    }
    desktop_test_seen.running = 1;
    desktop_test_seen.start_count = n + 1;
}

// Runs in the sender's thread (the loader's).
bool on_signal(uint32_t signal, void*, void* context) {
    auto* running = static_cast<Running*>(context);
    if(signal == VuxoSignalExit) {
        running->exit_asked = 1;
        return true;
    }
    if(signal == VuxoSignalAboutToExit) {
        __atomic_add_fetch(&desktop_test_seen.about_to_exit, 1, __ATOMIC_SEQ_CST);
        // Tells the test that the sender is now blocked in this handler, until the test clears
        // hold_about_to_exit.
        desktop_test_seen.holding = 1;
        while(desktop_test_seen.hold_about_to_exit) vuxo_delay_ms(1);
        desktop_test_seen.holding = 0;
        return true;
    }
    return false;
}

int32_t waiting_app(void* p) {
    Running running{0};
    // Installed before the start is noted, so a test that has seen the start can count on the
    // handler being there.
    vuxo_thread_set_signal_callback(vuxo_thread_get_current(), on_signal, &running);
    note_entry(p);
    while(!running.exit_asked) vuxo_delay_ms(1);
    // The handler's context is on this stack, so it is removed before the function returns.
    vuxo_thread_set_signal_callback(vuxo_thread_get_current(), nullptr, nullptr);
    desktop_test_seen.running = 0;
    return 0;
}

// About-to-exit is counted separately and reported as not handled; only Exit reaches on_signal, so
// power-on never adds to about_to_exit or holds the sender.
bool power_on_signal(uint32_t signal, void* arg, void* context) {
    if(signal == VuxoSignalAboutToExit)
        __atomic_add_fetch(&desktop_test_seen.power_on_about_to_exit, 1, __ATOMIC_SEQ_CST);
    return signal == VuxoSignalExit && on_signal(signal, arg, context);
}

int32_t power_on_app(void* p) {
    Running running{0};
    vuxo_thread_set_signal_callback(vuxo_thread_get_current(), power_on_signal, &running);
    note_entry(p);
    while(!running.exit_asked && !desktop_test_seen.release_power_on) vuxo_delay_ms(1);
    // Cleared after use, or the next power-on run would end at once.
    desktop_test_seen.release_power_on = 0;
    vuxo_thread_set_signal_callback(vuxo_thread_get_current(), nullptr, nullptr);
    desktop_test_seen.running = 0;
    return 0;
}

int32_t stubborn_app(void* p) {
    note_entry(p);
    while(!desktop_test_seen.release) vuxo_delay_ms(1);
    desktop_test_seen.release = 0;
    desktop_test_seen.running = 0;
    return 0;
}

} // namespace

extern "C" {

// An array needs at least one element in C++, so an empty row stands here and the count of 0 keeps
// it out of use.
const ZembrikInternalApplication ZEMBRIK_SETTINGS_APPS[] = {{}};
const size_t ZEMBRIK_SETTINGS_APPS_COUNT = 0;
const ZembrikInternalApplication ZEMBRIK_SYSTEM_APPS[] = {
    {waiting_app, "AppsMenu", "apps_menu", 2048, ZembrikInternalApplicationFlagDefault},
    {waiting_app, "Software Power Off", "soft_off", 2048, ZembrikInternalApplicationFlagDefault},
    {power_on_app, "Power On", "power_on", 2048, ZembrikInternalApplicationFlagDefault},
    {waiting_app, "Message", "message", 2048, ZembrikInternalApplicationFlagDefault},
    {waiting_app, "Settings menu", "settings_menu", 4096, ZembrikInternalApplicationFlagDefault},
};
// Counts are written by hand and must follow the rows of their table.
const size_t ZEMBRIK_SYSTEM_APPS_COUNT = 5;
const ZembrikInternalApplication ZEMBRIK_DEBUG_APPS[] = {
    {stubborn_app, "Stubborn", "stubborn", 2048, ZembrikInternalApplicationFlagDefault},
};
const size_t ZEMBRIK_DEBUG_APPS_COUNT = 1;
const ZembrikInternalApplication ZEMBRIK_APPS[] = {
    {waiting_app, "Tazu", "tazu", 4096, ZembrikInternalApplicationFlagDefault},
};
const size_t ZEMBRIK_APPS_COUNT = 1;
const char ZEMBRIK_AUTORUN_APP_NAME[] = "";
}
