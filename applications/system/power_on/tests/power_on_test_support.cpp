// Power-on's test support (see the header): the power service answers power_off as the test says.
#include "power_on_test_support.h"

#include "power_on.h"

#include <services/power/power.h>
#include <vuxo/core/record.h>
#include <vuxo/core/thread.h>

// Replaces the power service and runs the real application entry in a thread for the tests.
// power_off counts its calls and answers from power_on_test_seen, which the tests read and set
// while the application runs.
struct Power {
    int unused;
};

PowerOnTestSeen power_on_test_seen;

namespace {

Power power_object;

int32_t app_thread(void* p) {
    const int32_t result = power_on_app(p);
    power_on_test_seen.finished = 1;
    return result;
}

// The thread frees itself on stopping, so the pointer from power_on_test_run is valid only until
// then.
void free_when_stopped(VuxoThread* thread, VuxoThreadState state, void*) {
    if(state == VuxoThreadStateStopped) vuxo_thread_free(thread);
}

} // namespace

bool power_off(Power* power) {
    (void)power;
    __atomic_add_fetch(&power_on_test_seen.power_off_calls, 1, __ATOMIC_SEQ_CST);
    return power_on_test_seen.power_off_result != 0;
}

void power_on_test_start_power(void) {
    if(!vuxo_record_exists(RECORD_POWER)) vuxo_record_create(RECORD_POWER, &power_object);
}

void* power_on_test_run(void) {
    // Cleared before the start, so a quick finish is not overwritten.
    power_on_test_seen.finished = 0;
    VuxoThread* thread = vuxo_thread_alloc_ex("Power On", 2048, app_thread, nullptr);
    vuxo_thread_set_appid(thread, "power_on");
    vuxo_thread_set_state_callback(thread, free_when_stopped);
    vuxo_thread_start(thread);
    return thread;
}

bool power_on_test_exit(void* thread) {
    return vuxo_thread_signal(static_cast<VuxoThread*>(thread), VuxoSignalExit, nullptr);
}
