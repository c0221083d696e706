// Kernel assertions: misuse halts with a clear text.
#include <gtest/gtest.h>

#include <thread>

#include "helpers.h"

using namespace krn_test;

namespace {

// Provokes forbidden calls and checks the text each one halts with. EXPECT_DEATH runs its block in
// a child process, so a critical section entered or a scheduler suspended there needs no undoing
// in the parent. The last lines of the first test run in the parent and show what stays allowed.
TEST(KernelAssert, BlockingWhereItIsForbidden) {
    KrnQueueBuffer buffer;
    KrnQueue* s = krn_semaphore_create_binary_static(&buffer);
    EXPECT_DEATH(
        {
            krn_enter_critical();
            krn_task_delay(1);
        },
        "blocking inside a critical section");
    EXPECT_DEATH(
        {
            krn_suspend_all();
            krn_semaphore_take(s, 10);
        },
        "blocking with the scheduler suspended");
    EXPECT_DEATH(
        {
            krn_irq_disable();
            krn_notify_wait(1, 0, 0, nullptr, 10);
        },
        "blocking with interrupts masked");
    // Refused even with timeout 0, which would not wait: the context alone decides.
    EXPECT_DEATH(in_isr([&] { krn_semaphore_take(s, 0); }), "blocking call in an interrupt");
    EXPECT_DEATH(in_isr([] { krn_task_delay(1); }), "blocking call in an interrupt");
    EXPECT_DEATH(std::thread([] { krn_task_delay(1); }).join(), "kernel called from a foreign thread");
    // Not blocking, but fine inside a critical section.
    krn_enter_critical();
    // The semaphore is created empty, so a take with timeout 0 fails at once instead of blocking.
    EXPECT_FALSE(krn_semaphore_take(s, 0));
    EXPECT_TRUE(krn_semaphore_give(s));
    krn_exit_critical();
    krn_queue_delete(s);
}

TEST(KernelAssert, Misuse) {
    // The delay gives the new task time to run and return from its entry function.
    EXPECT_DEATH(
        {
            static KrnTaskBuffer tcb;
            static uint32_t stack[256];
            krn_task_create_static(
                &tcb, [](void*) {}, "returns", 256, nullptr, 10, stack);
            krn_task_delay(1000);
        },
        "task entry function returned");
    // The second take would otherwise wait forever for a mutex that only the waiting task can
    // give.
    EXPECT_DEATH(
        {
            KrnQueueBuffer buffer;
            KrnQueue* m = krn_mutex_create_static(&buffer);
            krn_mutex_take(m, 0);
            krn_mutex_take(m, KRN_WAIT_FOREVER);
        },
        "normal mutex taken again by its holder");
    EXPECT_DEATH(
        {
            KrnTimerBuffer buffer;
            krn_timer_create_static(
                "zero", 0, true, nullptr, [](KrnTimer*) {}, &buffer);
        },
        "timer period is 0");
    // 0x1000000 is bit 24, the first one above the allowed range.
    EXPECT_DEATH(
        {
            KrnEventGroupBuffer buffer;
            krn_event_group_set_bits(krn_event_group_create_static(&buffer), 0x1000000);
        },
        "event bits above bit 23");
    // Deletes only once the waiter is seen suspended; any earlier and the queue might have no
    // waiter yet.
    EXPECT_DEATH(
        {
            KrnQueueBuffer buffer;
            uint8_t storage[4];
            KrnQueue* q = krn_queue_create_static(1, 4, storage, &buffer);
            TestTask waiter([&] { krn_queue_receive(q, storage, KRN_WAIT_FOREVER); });
            eventually([&] { return krn_task_state(waiter.handle()) == KrnTaskSuspended; });
            krn_queue_delete(q);
        },
        "queue deleted while a task waits on it");
}

// The layer above turns these into its crash report.
TEST(KernelAssert, GoesThroughTheHook) {
    EXPECT_EXIT(
        {
            KrnHooks hooks{};
            hooks.assert_failed = [](const char*, int, const char* text) {
                // The prefix proves that the text came through the hook and not from the default
                // output.
                fprintf(stderr, "hooked: %s\n", text);
                // Ends the child at once, without exit handlers or static destructors, and with a
                // code the test can recognise.
                std::_Exit(7);
            };
            krn_set_hooks(&hooks);
            krn_enter_critical();
            krn_yield();
            krn_task_delay(1);
        },
        testing::ExitedWithCode(7), "hooked: blocking inside a critical section");
}

} // namespace
