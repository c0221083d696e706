// Test programs of the kernel run their tests in a task: most kernel calls need one.
#include <gtest/gtest.h>

#include <cstdlib>

#include "helpers.h"

namespace krn_test {
PreStart g_prestart;
}

namespace {

KrnTaskBuffer runner_tcb;
uint32_t runner_stack[2048];
KrnQueueBuffer semaphore_buffer, mutex_buffer;
KrnTimerBuffer timer_buffer;

void runner(void*) {
    krn_test::g_prestart.state_in_first_task = krn_scheduler_state();
    std::exit(RUN_ALL_TESTS());
}

// What the thread that starts the kernel may do before: non-blocking calls only.
void record_before_start() {
    auto& p = krn_test::g_prestart;
    p.tick = krn_tick_get();
    p.state = krn_scheduler_state();
    p.current = krn_task_current();
    KrnQueue* s = krn_semaphore_create_binary_static(&semaphore_buffer);
    p.semaphore_given = krn_semaphore_give(s);
    p.semaphore_taken = krn_semaphore_take(s, 0);
    KrnQueue* m = krn_mutex_create_static(&mutex_buffer);
    p.mutex_taken = krn_mutex_take(m, 0);
    p.mutex_holder = krn_mutex_holder(m);
    p.mutex_given = krn_mutex_give(m);
    krn_enter_critical();
    krn_suspend_all();
    krn_resume_all();
    krn_exit_critical();
    KrnTimer* t = krn_timer_create_static(
        "prestart", 1, false, nullptr, [](KrnTimer*) { krn_test::g_prestart.timer_fired = true; }, &timer_buffer);
    p.timer_queued = krn_timer_start(t, KRN_WAIT_FOREVER);
}

} // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    // A forked child keeps only the forking thread: no tick, no timer task. Re-run instead.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    krn_task_create_static(&runner_tcb, runner, "tests", 2048, nullptr, 16, runner_stack);
    record_before_start();
    krn_start();
}
