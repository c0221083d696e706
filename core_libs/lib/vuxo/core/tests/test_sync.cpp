/*
 * Checks the return codes and state changes of the synchronisation objects, calling them from the
 * test's own thread and, through from_isr, from interrupt context. Several calls are repeated with
 * a zero and a non-zero timeout because the expected error differs: a resource error for a poll, a
 * timeout after a real wait, a parameter error when an interrupt asks to wait. The lock and
 * one-shot tests add a helper thread, so that one side frees an object the other has just
 * signalled. The closing death test runs misuse in child processes and matches the halt message.
 */
#include <gtest/gtest.h>

#include <kernel/kernel.h>
#include <vuxo/core/api_lock.h>
#include <vuxo/core/event_flag.h>
#include <vuxo/core/kernel.h>
#include <vuxo/core/message_queue.h>
#include <vuxo/core/mutex.h>
#include <vuxo/core/semaphore.h>
#include <vuxo/core/stream_buffer.h>
#include <vuxo/core/thread.h>
#include <vuxo/core/timer.h>

#include <atomic>
#include <functional>
#include <stdlib.h>
#include <string.h>

namespace {

// Runs a function as an interrupt and returns what it returned.
template <typename R> R from_isr(std::function<R()> fn) {
    // The interrupt entry takes a plain function pointer and one void pointer, so the callable and
    // its result travel together in this stack object. R must be default constructible.
    struct Ctx {
        std::function<R()> fn;
        R result;
    } ctx{std::move(fn), R{}};
    // The handler has to finish before this call returns: ctx lives in this stack frame and its
    // result is read right afterwards.
    krn_run_in_isr(
        [](void* c) {
            auto* x = static_cast<Ctx*>(c);
            x->result = x->fn();
        },
        &ctx, 16);
    return ctx.result;
}

struct Row {
    const char* name;
    uint32_t timeout;
    bool isr;
    int expected;
};

TEST(SyncTest, MessageQueueResults) {
    // With a capacity of one, the single put below fills the queue, so each row of the table meets
    // the same full queue.
    VuxoMessageQueue* q = vuxo_message_queue_alloc(1, sizeof(uint32_t));
    uint32_t v = 1;
    ASSERT_EQ(vuxo_message_queue_put(q, &v, 0), VuxoStatusOk);
    // Full queue.
    const Row put_rows[] = {
        {"thread 0", 0, false, VuxoStatusErrorResource},
        {"thread 10", 10, false, VuxoStatusErrorTimeout},
        {"isr 0", 0, true, VuxoStatusErrorResource},
        {"isr 10", 10, true, VuxoStatusErrorParameter},
    };
    for(const Row& row : put_rows) {
        SCOPED_TRACE(row.name);
        uint32_t t0 = vuxo_get_tick();
        int result = row.isr ? from_isr<int>([&] { return vuxo_message_queue_put(q, &v, row.timeout); })
                             : vuxo_message_queue_put(q, &v, row.timeout);
        EXPECT_EQ(result, row.expected);
        // The interrupt row with timeout 10 is refused instead of waiting, so elapsed time is
        // checked for threads alone. The unsigned subtraction stays correct when the tick counter
        // wraps.
        if(!row.isr && row.timeout) {
            EXPECT_GE(vuxo_get_tick() - t0, row.timeout);
        }
    }
    // The queue is still full, so a parameter error instead of a resource error shows that the
    // null message is tested first.
    EXPECT_EQ(vuxo_message_queue_put(q, nullptr, 0), VuxoStatusErrorParameter);
    uint32_t out = 0;
    // A message is waiting, yet the non-zero timeout is refused in an interrupt. The count of 1 on
    // the next line shows that nothing was taken.
    EXPECT_EQ(from_isr<int>([&] { return vuxo_message_queue_get(q, &out, 5); }), VuxoStatusErrorParameter);
    EXPECT_EQ(vuxo_message_queue_get_count(q), 1u);
    EXPECT_EQ(from_isr<int>([&] { return vuxo_message_queue_get(q, &out, 0); }), VuxoStatusOk);
    EXPECT_EQ(out, 1u);
    EXPECT_EQ(vuxo_message_queue_get(q, &out, 0), VuxoStatusErrorResource);
    EXPECT_EQ(vuxo_message_queue_get(q, &out, 10), VuxoStatusErrorTimeout);
    // Reset is refused in an interrupt altogether, hence the ISR error and not the parameter error
    // that a bad timeout gives.
    EXPECT_EQ(from_isr<int>([&] { return vuxo_message_queue_reset(q); }), VuxoStatusErrorISR);
    vuxo_message_queue_free(q);
}

TEST(SyncTest, SemaphoreTwoStateAndCounting) {
    // The arguments are the maximum and the initial count. This semaphore starts full, so a
    // release before the first acquire has no room.
    VuxoSemaphore* s = vuxo_semaphore_alloc(1, 1);
    EXPECT_EQ(vuxo_semaphore_release(s), VuxoStatusErrorResource);
    EXPECT_EQ(vuxo_semaphore_acquire(s, 0), VuxoStatusOk);
    EXPECT_EQ(vuxo_semaphore_acquire(s, 0), VuxoStatusErrorResource);
    EXPECT_EQ(vuxo_semaphore_acquire(s, 5), VuxoStatusErrorTimeout);
    EXPECT_EQ(from_isr<int>([&] { return vuxo_semaphore_acquire(s, 5); }), VuxoStatusErrorParameter);
    // The count is 0 after the acquire above, so this release from an interrupt succeeds and
    // brings it back to 1.
    EXPECT_EQ(from_isr<int>([&] { return vuxo_semaphore_release(s); }), VuxoStatusOk);
    EXPECT_EQ(vuxo_semaphore_get_count(s), 1u);
    vuxo_semaphore_free(s);

    VuxoSemaphore* c = vuxo_semaphore_alloc(3, 1);
    // Maximum 3 minus initial 1 leaves 2 places: two releases fit and the third is refused.
    EXPECT_EQ(vuxo_semaphore_get_space(c), 2u);
    EXPECT_EQ(vuxo_semaphore_release(c), VuxoStatusOk);
    EXPECT_EQ(vuxo_semaphore_release(c), VuxoStatusOk);
    EXPECT_EQ(vuxo_semaphore_release(c), VuxoStatusErrorResource);
    vuxo_semaphore_free(c);
}

TEST(SyncTest, MutexKindsAndOwner) {
    VuxoMutex* r = vuxo_mutex_alloc(VuxoMutexTypeRecursive);
    EXPECT_EQ(vuxo_mutex_acquire(r, 0), VuxoStatusOk);
    // Two acquires need two releases. The owner stays set after the first release, becomes null
    // after the second, and a third release fails because the mutex is no longer held.
    EXPECT_EQ(vuxo_mutex_acquire(r, 0), VuxoStatusOk);
    EXPECT_EQ(vuxo_mutex_get_owner(r), vuxo_thread_get_current_id());
    EXPECT_EQ(vuxo_mutex_release(r), VuxoStatusOk);
    EXPECT_EQ(vuxo_mutex_get_owner(r), vuxo_thread_get_current_id());
    EXPECT_EQ(vuxo_mutex_release(r), VuxoStatusOk);
    EXPECT_EQ(vuxo_mutex_get_owner(r), nullptr);
    EXPECT_EQ(vuxo_mutex_release(r), VuxoStatusErrorResource);
    vuxo_mutex_free(r);

    VuxoMutex* n = vuxo_mutex_alloc(VuxoMutexTypeNormal);
    EXPECT_EQ(vuxo_mutex_acquire(n, 0), VuxoStatusOk);
    // A normal mutex does not nest: its own holder gets the same errors as for a mutex held
    // elsewhere.
    EXPECT_EQ(vuxo_mutex_acquire(n, 0), VuxoStatusErrorResource);
    EXPECT_EQ(vuxo_mutex_acquire(n, 5), VuxoStatusErrorTimeout);
    // Mutex calls are refused in an interrupt even with a zero timeout, unlike queue and semaphore
    // calls.
    EXPECT_EQ(from_isr<int>([&] { return vuxo_mutex_acquire(n, 0); }), VuxoStatusErrorISR);
    EXPECT_EQ(from_isr<int>([&] { return vuxo_mutex_release(n); }), VuxoStatusErrorISR);
    EXPECT_EQ(vuxo_mutex_release(n), VuxoStatusOk);
    vuxo_mutex_free(n);
}

TEST(SyncTest, EventFlagWaitRules) {
    VuxoEventFlag* f = vuxo_event_flag_alloc();
    // Bit 23 is the highest flag accepted here; the death test below shows bit 24 halting. Set
    // returns the flags after the change, clear those before it.
    EXPECT_EQ(vuxo_event_flag_set(f, 0x800000), 0x800000u);
    EXPECT_EQ(vuxo_event_flag_clear(f, 0x800000), 0x800000u);
    vuxo_event_flag_set(f, 0x1);
    // Bit 0 alone cannot satisfy a wait for both bits of 0x3. The failed wait must leave that bit
    // pending, which the following get checks.
    EXPECT_EQ(vuxo_event_flag_wait(f, 0x3, VuxoFlagWaitAll, 0), VuxoFlagErrorResource);
    EXPECT_EQ(vuxo_event_flag_get(f), 0x1u);
    EXPECT_EQ(vuxo_event_flag_wait(f, 0x3, VuxoFlagWaitAll, 10), VuxoFlagErrorTimeout);
    EXPECT_EQ(vuxo_event_flag_wait(f, 0x3, VuxoFlagWaitAny | VuxoFlagNoClear, 0), 0x1u);
    EXPECT_EQ(vuxo_event_flag_get(f), 0x1u);
    EXPECT_EQ(vuxo_event_flag_wait(f, 0x1, VuxoFlagWaitAny, 0), 0x1u);
    EXPECT_EQ(vuxo_event_flag_get(f), 0u);
    // From an interrupt the change lands in the timer task.
    EXPECT_EQ(from_isr<uint32_t>([&] { return vuxo_event_flag_set(f, 0x6); }), 0x6u);
    // The timeout gives the timer task time to apply the deferred set; a poll could look too
    // early.
    EXPECT_EQ(vuxo_event_flag_wait(f, 0x6, VuxoFlagWaitAll, 100), 0x6u);
    vuxo_event_flag_free(f);
}

TEST(SyncTest, ApiLockRoundTrip) {
    for(int i = 0; i < 50; i++) {
        VuxoApiLock lock = api_lock_alloc_locked();
        VuxoThread* server = vuxo_thread_alloc_ex(
            "Server", 2048,
            [](void* l) -> int32_t {
                api_lock_unlock(static_cast<VuxoApiLock>(l));
                return 0;
            },
            lock);
        vuxo_thread_start(server);
        // This frees the lock while the server may still be on its way out of the unlock call. The
        // 50 rounds repeat that race, and the join comes before the thread itself is freed.
        api_lock_wait_unlock_and_free(lock);
        vuxo_thread_join(server);
        vuxo_thread_free(server);
    }
}

// A one-shot signal is freed by its waiter the moment it arrives: the sender must not touch it
// after the waiter can run (ASan sees the use after free with TAZU_HEAP=passthrough; the arena
// heap shows it as a crash once the block is reused).
TEST(SyncTest, OneShotSignalMayBeFreedByItsWaiter) {
    VuxoMessageQueue* work = vuxo_message_queue_alloc(1, sizeof(void*));
    VuxoThread* signaller = vuxo_thread_alloc_ex(
        "Signaller", 2048,
        [](void* context) -> int32_t {
            auto* queue = static_cast<VuxoMessageQueue*>(context);
            for(;;) {
                void* job = nullptr;
                vuxo_message_queue_get(queue, &job, VuxoWaitForever);
                if(!job) return 0;
                auto* pair = static_cast<void**>(job);
                // pair lives on the test thread's stack. It is still valid for the read of pair[1]
                // below, because that thread goes on to wait for the reply.
                EXPECT_EQ(vuxo_semaphore_release(static_cast<VuxoSemaphore*>(pair[0])), VuxoStatusOk);
                const uint32_t token = 7;
                EXPECT_EQ(vuxo_message_queue_put(static_cast<VuxoMessageQueue*>(pair[1]), &token, 0), VuxoStatusOk);
            }
        },
        work);
    vuxo_thread_start(signaller);
    for(int round = 0; round < 300; round++) {
        VuxoSemaphore* done = vuxo_semaphore_alloc(1, 0);
        VuxoMessageQueue* reply = vuxo_message_queue_alloc(1, sizeof(uint32_t));
        void* pair[2] = {done, reply};
        // The queue copies one pointer's worth of bytes from &job, so the address of pair is sent
        // and not its contents.
        void* job = pair;
        ASSERT_EQ(vuxo_message_queue_put(work, &job, VuxoWaitForever), VuxoStatusOk);
        ASSERT_EQ(vuxo_semaphore_acquire(done, VuxoWaitForever), VuxoStatusOk);
        vuxo_semaphore_free(done);
        uint32_t token = 0;
        ASSERT_EQ(vuxo_message_queue_get(reply, &token, VuxoWaitForever), VuxoStatusOk);
        vuxo_message_queue_free(reply);
        EXPECT_EQ(token, 7u);
        // Reuse the freed blocks at once, with garbage where the objects were.
        for(int i = 0; i < 4; i++) {
            void* junk = malloc(64);
            memset(junk, 0xA5, 64);
            free(junk);
        }
    }
    // A null job makes the signaller return. Without it the join would wait forever, and the work
    // queue can go only once its reader has ended.
    void* stop = nullptr;
    vuxo_message_queue_put(work, &stop, VuxoWaitForever);
    vuxo_thread_join(signaller);
    vuxo_thread_free(signaller);
    vuxo_message_queue_free(work);
}

TEST(SyncTest, StreamBufferHoldsExactlyItsSize) {
    VuxoStreamBuffer* sb = vuxo_stream_buffer_alloc(16, 1);
    uint8_t data[32] = {};
    // A send larger than the free space stores what fits and reports that number: 16 of 32 bytes.
    EXPECT_EQ(vuxo_stream_buffer_send(sb, data, 32, 0), 16u);
    EXPECT_EQ(vuxo_stream_buffer_spaces_available(sb), 0u);
    EXPECT_EQ(vuxo_stream_buffer_receive(sb, data, 10, 0), 10u);
    EXPECT_EQ(vuxo_stream_buffer_bytes_available(sb), 6u);
    // Reset drops the 6 bytes left over from 16 - 10, so the next receive waits its 5 ticks and
    // returns 0.
    EXPECT_EQ(vuxo_stream_buffer_reset(sb), VuxoStatusOk);
    EXPECT_EQ(vuxo_stream_buffer_receive(sb, data, 10, 5), 0u);
    vuxo_stream_buffer_free(sb);
}

// Atomic because the timer callbacks write it while the test thread reads it, and at namespace
// scope because those lambdas capture nothing.
std::atomic<int> timer_calls{0};

TEST(SyncTest, TimerNeverRunsAfterFree) {
    for(int round = 0; round < 20; round++) {
        timer_calls = 0;
        VuxoTimer* t = vuxo_timer_alloc([](void*) { timer_calls++; }, VuxoTimerTypePeriodic, nullptr);
        ASSERT_EQ(vuxo_timer_start(t, 1), VuxoStatusOk);
        // Delays of 0, 1 and 2 ticks against a period of 1 place the free before, near and after
        // the first expiry.
        vuxo_delay_tick(static_cast<uint32_t>(round % 3));
        vuxo_timer_free(t);
        int after = timer_calls;
        // Five ticks are five periods, enough for a timer that survived the free to raise the
        // counter.
        vuxo_delay_tick(5);
        EXPECT_EQ(timer_calls, after);
    }
    VuxoTimer* once = vuxo_timer_alloc([](void*) { timer_calls++; }, VuxoTimerTypeOnce, nullptr);
    timer_calls = 0;
    // A period far longer than any host stall: the timer is still running when it is asked.
    vuxo_timer_start(once, 100000);
    vuxo_timer_flush(); // the start command has reached the timer task
    EXPECT_TRUE(vuxo_timer_is_running(once));
    ASSERT_EQ(vuxo_timer_start(once, 5), VuxoStatusOk); // restarted with a short period
    for(int i = 0; i < 5000 && timer_calls == 0; i++) vuxo_delay_tick(1);
    // Thirty more ticks are six periods of 5, so a timer that wrongly repeated would be counted.
    vuxo_delay_tick(30);
    EXPECT_EQ(timer_calls, 1); // a one-shot fires once
    EXPECT_FALSE(vuxo_timer_is_running(once));
    vuxo_timer_free(once);
}

TEST(SyncDeathTest, Misuse) {
    EXPECT_DEATH(vuxo_event_flag_set(vuxo_event_flag_alloc(), 0x1000000), "vuxo_check failed");
    EXPECT_DEATH(vuxo_semaphore_alloc(1, 2), "vuxo_check failed");
    EXPECT_DEATH(vuxo_message_queue_alloc(0, 4), "vuxo_check failed");
    EXPECT_DEATH(vuxo_mutex_alloc(static_cast<VuxoMutexType>(5)), "Fatal Error");
    EXPECT_DEATH(krn_run_in_isr([](void*) { vuxo_event_flag_alloc(); }, nullptr, 16), "vuxo_check failed");
    // The handle is static so that a callback without captures can reach it. The delay keeps the
    // child process alive until the timer fires; without it the statement could end before the
    // halt.
    EXPECT_DEATH(
        {
            static VuxoTimer* t = nullptr;
            t = vuxo_timer_alloc([](void*) { vuxo_timer_free(t); }, VuxoTimerTypeOnce, nullptr);
            vuxo_timer_start(t, 1);
            vuxo_delay_ms(1000);
        },
        "vuxo_timer_free called from a timer callback");
}

} // namespace
