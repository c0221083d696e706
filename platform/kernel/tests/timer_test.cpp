// Software timers and pended calls.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "helpers.h"

using namespace krn_test;

namespace {

// Records when the timer's callback ran, and the expiry it was given next.
struct Record {
    std::mutex mutex;
    std::vector<KrnTick> ticks;
    std::vector<KrnTick> next_expiry;
    std::atomic<int> calls{0};
    KrnTask* task = nullptr;

    static void callback(KrnTimer* timer) {
        auto* r = static_cast<Record*>(krn_timer_get_id(timer));
        std::lock_guard<std::mutex> guard(r->mutex);
        r->ticks.push_back(krn_tick_get());
        r->next_expiry.push_back(krn_timer_get_expiry(timer));
        r->task = krn_task_current();
        ++r->calls;
    }
};

TEST(Timer, OneShotRunsOnceInTheTimerTask) {
    Record r;
    KrnTimerBuffer buffer;
    KrnTimer* t = krn_timer_create_static("once", 10, false, &r, Record::callback, &buffer);
    EXPECT_STREQ(krn_timer_get_name(t), "once");
    EXPECT_FALSE(krn_timer_is_active(t));
    const KrnTick start = krn_tick_get();
    ASSERT_TRUE(krn_timer_start(t, KRN_WAIT_FOREVER));
    ASSERT_TRUE(eventually([&] { return r.calls.load() == 1; }));
    krn_task_delay(30);
    krn_timer_delete(t, KRN_WAIT_FOREVER);
    flush_timer_task();
    std::lock_guard<std::mutex> guard(r.mutex);
    EXPECT_EQ(r.calls.load(), 1);
    EXPECT_GE(r.ticks[0] - start, 10u);
    EXPECT_LE(r.ticks[0] - start, 10u + kSlack);
    EXPECT_EQ(r.task, krn_timer_task());
}

TEST(Timer, PeriodicReloadIsDriftFree) {
    Record r;
    KrnTimerBuffer buffer;
    KrnTimer* t = krn_timer_create_static("tick", 5, true, &r, Record::callback, &buffer);
    ASSERT_TRUE(krn_timer_start(t, KRN_WAIT_FOREVER));
    ASSERT_TRUE(eventually([&] { return r.calls.load() >= 10; }));
    krn_timer_delete(t, KRN_WAIT_FOREVER);
    flush_timer_task();
    std::lock_guard<std::mutex> guard(r.mutex);
    // Each expiry is exactly one period after the previous one, however late a callback ran.
    for(size_t i = 1; i < r.next_expiry.size(); ++i) {
        EXPECT_EQ(r.next_expiry[i] - r.next_expiry[i - 1], 5u);
        EXPECT_GE(r.ticks[i], r.next_expiry[i - 1]);
    }
}

// A timer task held up past several periods catches up with one callback per missed period.
TEST(Timer, MissedPeriodsRunOncePerPeriod) {
    Record r;
    KrnTimerBuffer buffer;
    KrnTimer* t = krn_timer_create_static("late", 5, true, &r, Record::callback, &buffer);
    ASSERT_TRUE(krn_timer_start(t, KRN_WAIT_FOREVER));
    flush_timer_task();
    krn_task_suspend(krn_timer_task());
    // A host task stops at its next kernel call: wait until it has (it may be in a callback).
    ASSERT_TRUE(eventually([] { return krn_task_state(krn_timer_task()) == KrnTaskSuspended; }));
    // A period that fell due before the task stopped ran on time: the missed ones come after it.
    const size_t before = static_cast<size_t>(r.calls.load());
    krn_task_delay(26);
    krn_task_resume(krn_timer_task());
    ASSERT_TRUE(eventually([&] { return static_cast<size_t>(r.calls.load()) >= before + 5; }));
    krn_timer_delete(t, KRN_WAIT_FOREVER);
    flush_timer_task();
    std::lock_guard<std::mutex> guard(r.mutex);
    ASSERT_GE(r.ticks.size(), before + 4);
    // Back to back, without waiting a period: each of the calls for the four periods missed ran
    // when its next expiry had come already (what a late host cannot change).
    for(size_t i = before; i < before + 4; ++i) EXPECT_GE(r.ticks[i], r.next_expiry[i]) << i;
}

TEST(Timer, NoCallbackAfterDeleteWhenDueInTheSameTick) {
    Record r;
    KrnTimerBuffer buffer;
    // A period long enough for the timer task to reach its wait after the suspension on a loaded
    // host (a host task stops at its next kernel call, not at once).
    KrnTimer* t = krn_timer_create_static("due", 40, true, &r, Record::callback, &buffer);
    ASSERT_TRUE(krn_timer_start(t, KRN_WAIT_FOREVER));
    flush_timer_task();
    // Hold the timer task while the timer falls due, then queue the delete behind it.
    krn_task_suspend(krn_timer_task());
    ASSERT_TRUE(eventually([] { return krn_task_state(krn_timer_task()) == KrnTaskSuspended; }));
    krn_task_delay(50);
    const int before = r.calls.load();
    ASSERT_TRUE(krn_timer_delete(t, KRN_WAIT_FOREVER));
    krn_task_resume(krn_timer_task());
    flush_timer_task();
    EXPECT_EQ(r.calls.load(), before);

    // And as it happens, with the expiry racing the delete.
    for(int i = 0; i < 20; ++i) {
        Record rr;
        KrnTimer* t2 = krn_timer_create_static("race", 1, true, &rr, Record::callback, &buffer);
        krn_timer_start(t2, KRN_WAIT_FOREVER);
        krn_task_delay(static_cast<KrnTick>(1 + i % 3));
        krn_timer_delete(t2, KRN_WAIT_FOREVER);
        flush_timer_task();
        const int calls = rr.calls.load();
        krn_task_delay(3);
        EXPECT_EQ(rr.calls.load(), calls);
    }
}

TEST(Timer, CommandsFromTheTimerTaskApplyAtOnce) {
    struct Ctx {
        KrnTimer* other;
        std::atomic<bool> stopped_at_once{false}, started_at_once{false};
        std::atomic<int> runs{0};
    } ctx;
    KrnTimerBuffer self_buffer, other_buffer;
    ctx.other = krn_timer_create_static(
        "other", 1000, false, &ctx, [](KrnTimer*) {}, &other_buffer);
    KrnTimer* t = krn_timer_create_static(
        "self", 2, true, &ctx,
        [](KrnTimer* timer) {
            auto* c = static_cast<Ctx*>(krn_timer_get_id(timer));
            krn_timer_stop(timer, KRN_WAIT_FOREVER);
            c->stopped_at_once = !krn_timer_is_active(timer);
            krn_timer_change_period(c->other, 500, KRN_WAIT_FOREVER);
            c->started_at_once = krn_timer_is_active(c->other) && krn_timer_get_period(c->other) == 500;
            ++c->runs;
        },
        &self_buffer);
    krn_timer_start(t, KRN_WAIT_FOREVER);
    ASSERT_TRUE(eventually([&] { return ctx.runs.load() == 1; }));
    EXPECT_TRUE(ctx.stopped_at_once);
    EXPECT_TRUE(ctx.started_at_once);
    krn_timer_delete(t, KRN_WAIT_FOREVER);
    krn_timer_delete(ctx.other, KRN_WAIT_FOREVER);
    flush_timer_task();
    EXPECT_EQ(ctx.runs.load(), 1);
}

TEST(Timer, PendedCallsRunInOrderInTheTimerTask) {
    struct Ctx {
        std::mutex mutex;
        std::vector<uint32_t> order;
        std::atomic<bool> in_timer_task{true};
    } ctx;
    auto fn = [](void* p, uint32_t n) {
        auto* c = static_cast<Ctx*>(p);
        if(krn_task_current() != krn_timer_task()) c->in_timer_task = false;
        std::lock_guard<std::mutex> guard(c->mutex);
        c->order.push_back(n);
    };
    for(uint32_t i = 0; i < 5; ++i) ASSERT_TRUE(krn_pend_function_call(fn, &ctx, i, KRN_WAIT_FOREVER));
    in_isr([&] { EXPECT_TRUE(krn_pend_function_call_from_isr(fn, &ctx, 5, nullptr)); });
    flush_timer_task();
    std::lock_guard<std::mutex> guard(ctx.mutex);
    EXPECT_EQ(ctx.order, (std::vector<uint32_t>{0, 1, 2, 3, 4, 5}));
    EXPECT_TRUE(ctx.in_timer_task);
}

TEST(Timer, ResetAndChangePeriodRestartFromNow) {
    Record r;
    KrnTimerBuffer buffer;
    // A long first period, so that a late host can never pass the old expiry for the new one.
    KrnTimer* t = krn_timer_create_static("reset", 1000, false, &r, Record::callback, &buffer);
    krn_timer_start(t, KRN_WAIT_FOREVER);
    krn_task_delay(10);
    const KrnTick reset_at = krn_tick_get();
    krn_timer_reset(t, KRN_WAIT_FOREVER);
    flush_timer_task();
    EXPECT_GE(krn_timer_get_expiry(t), reset_at + 1000);
    in_isr([&] { EXPECT_TRUE(krn_timer_change_period_from_isr(t, 5, nullptr)); });
    ASSERT_TRUE(eventually([&] { return r.calls.load() == 1; }));
    EXPECT_LT(r.ticks[0] - reset_at, 500u); // the new period, from the change
    EXPECT_EQ(krn_timer_get_period(t), 5u);
    krn_timer_delete(t, KRN_WAIT_FOREVER);
    flush_timer_task();
}

} // namespace
