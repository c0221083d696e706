// The timer application's stand-in for the timer's tests (see the header). Its state is guarded
// by the kernel's critical section.
#include "tazu_app_stand_in.h"

#include <string.h>
#include <vuxo/core/check.h>
#include <vuxo/core/kernel.h>
#include <vuxo/core/log.h>
#include <vuxo/core/record.h>
#include <vuxo/core/thread.h>

struct TazuApp {
    int unused;
};

namespace {

constexpr const char* kTag = "TimerStandIn";
TazuApp app_object;
TazuAppStandInJournal app_journal;

} // namespace

void tazu_set_config(TazuApp* app, const TazuAppConfig* config) {
    vuxo_check(app && config);
    VUXO_LOG_D(kTag, "tazu_set_config theme %s smart home %d work only %d", config->theme_name,
               config->is_smart_home_enabled, config->is_show_work_only_enabled);
    vuxo::CriticalSection critical;
    app_journal.set_config_count++;
    app_journal.last_config = *config;
}

void tazu_show_timer(TazuApp* app) {
    vuxo_check(app);
    VUXO_LOG_D(kTag, "tazu_show_timer");
    vuxo::CriticalSection critical;
    app_journal.show_timer_count++;
}

void tazu_request_exit(TazuApp* app) {
    vuxo_check(app);
    VUXO_LOG_D(kTag, "tazu_request_exit");
    {
        vuxo::CriticalSection critical;
        app_journal.request_exit_count++;
    }
    tazu_app_stand_in_set_running(false);
}

void tazu_app_stand_in_get_journal(TazuAppStandInJournal* journal) {
    vuxo_check(journal);
    vuxo::CriticalSection critical;
    *journal = app_journal;
}

namespace {

// The application's end runs in a thread of its own, as the real one's teardown does: the caller
// of tazu_request_exit still holds the record, which goes once no one holds it.
int32_t app_teardown(void* context) {
    (void)context;
    while(vuxo_record_exists(RECORD_TAZU_APP) && !vuxo_record_destroy(RECORD_TAZU_APP)) vuxo_delay_ms(1);
    return 0;
}

void app_teardown_state(VuxoThread* thread, VuxoThreadState state, void* context) {
    (void)context;
    if(state == VuxoThreadStateStopped) vuxo_thread_free(thread);
}

} // namespace

void tazu_app_stand_in_set_running(bool running) {
    if(running) {
        if(!vuxo_record_exists(RECORD_TAZU_APP)) vuxo_record_create(RECORD_TAZU_APP, &app_object);
        return;
    }
    VuxoThread* thread = vuxo_thread_alloc_ex("TazuStandInEnd", 1024, app_teardown, nullptr);
    vuxo_thread_set_state_callback(thread, app_teardown_state);
    vuxo_thread_start(thread);
}

bool tazu_app_stand_in_is_running(void) {
    return vuxo_record_exists(RECORD_TAZU_APP);
}

void tazu_app_stand_in_reset_journal(void) {
    vuxo::CriticalSection critical;
    app_journal = {};
}
