// Task notifications: {value, state} slots.
#include <gtest/gtest.h>

#include "helpers.h"

using namespace krn_test;

namespace {

// Checks notification slots mostly by having the test's own task notify itself and then wait with
// timeout 0, so results don't depend on scheduling. A slot has a value and a separate pending
// state, and the tests tell the two apart: a wait is satisfied by the state, while actions and
// clear masks change the value. Helper tasks come in where a real block and wake-up is needed.
class Notify : public testing::Test {
protected:
    KrnTask* const me = krn_task_current();
    void SetUp() override {
        // Slots belong to the task, not to the fixture, so what one test leaves behind would leak
        // into the next on the same task.
        for(uint32_t i = 0; i < KRN_NOTIFY_SLOTS; ++i) {
            krn_notify_state_clear(me, i);
            krn_notify_value_clear(me, i, ~0u);
        }
    }
    // Clearing with mask 0 changes nothing and returns the value, which makes it a plain read.
    uint32_t value(uint32_t index) { return krn_notify_value_clear(me, index, 0); }
};

TEST_F(Notify, LeftoverBitsAloneDoNotSatisfyALaterWait) {
    krn_notify(me, 1, 0x3, KrnNotifySetBits, nullptr);
    uint32_t v = 0;
    // Clears 0x1 on exit, so 0x3 becomes 0x2 in the slot while v still gets 0x3.
    EXPECT_TRUE(krn_notify_wait(1, 0, 0x1, &v, 0));
    EXPECT_EQ(v, 0x3u); // before clear_on_exit

    // 0x2 is still there, but nothing arrived since the last take.
    const KrnTick start = krn_tick_get();
    EXPECT_FALSE(krn_notify_wait(1, 0, 0x2, &v, 10));
    EXPECT_GE(krn_tick_get() - start, 10u);
    EXPECT_EQ(v, 0x2u); // the current value on timeout

    // Any notification does, even one that changes no bits.
    krn_notify(me, 1, 0, KrnNotifyNoAction, nullptr);
    EXPECT_TRUE(krn_notify_wait(1, 0, ~0u, &v, 0));
    EXPECT_EQ(v, 0x2u);
    EXPECT_EQ(value(1), 0u);
}

TEST_F(Notify, ClearOnEntryOnlyWhenNothingArrived) {
    krn_notify(me, 1, 0x1, KrnNotifySetBits, nullptr);
    uint32_t v = 0;
    // A notification is already pending, so the entry mask 0xFF is not applied and 0x1 survives.
    EXPECT_TRUE(krn_notify_wait(1, 0xFF, 0, &v, 0));
    EXPECT_EQ(v, 0x1u);
    // Nothing is pending now, so the entry mask clears 0x1 before the wait, and the time-out
    // reports 0.
    EXPECT_FALSE(krn_notify_wait(1, 0x1, 0, &v, 0));
    EXPECT_EQ(v, 0u);
}

// Each row starts from 0x10: setting bit 0x1 and incrementing both give 0x11, and a refused write
// leaves 0x10.
TEST_F(Notify, Actions) {
    struct Row {
        const char* name;
        KrnNotifyAction action;
        uint32_t value;
        bool received_before;
        bool ok;
        uint32_t after;
    };
    const Row rows[] = {
        {"set bits", KrnNotifySetBits, 0x1, false, true, 0x11},
        {"increment", KrnNotifyIncrement, 0, true, true, 0x11},
        {"overwrite", KrnNotifySetValueWithOverwrite, 0x5, true, true, 0x5},
        {"no overwrite, free", KrnNotifySetValueWithoutOverwrite, 0x5, false, true, 0x5},
        {"no overwrite, pending", KrnNotifySetValueWithoutOverwrite, 0x5, true, false, 0x10},
        {"no action", KrnNotifyNoAction, 0x5, false, true, 0x10},
    };
    for(const Row& r : rows) {
        SCOPED_TRACE(r.name);
        krn_notify(me, 2, 0x10, KrnNotifySetValueWithOverwrite, nullptr);
        // Setting the value also marked the slot pending; this undoes it, and the next line marks
        // it again, without touching the value, for rows that need it.
        krn_notify_state_clear(me, 2);
        if(r.received_before) krn_notify(me, 2, 0, KrnNotifyNoAction, nullptr);
        uint32_t previous = 0;
        EXPECT_EQ(krn_notify(me, 2, r.value, r.action, &previous), r.ok);
        EXPECT_EQ(previous, 0x10u);
        EXPECT_EQ(value(2), r.after);
        EXPECT_TRUE(krn_notify_state_clear(me, 2)); // Received either way
        EXPECT_FALSE(krn_notify_state_clear(me, 2));
    }
}

TEST_F(Notify, WaiterWakesOnItsOwnSlotFromTaskOrInterrupt) {
    std::atomic<uint32_t> got{0};
    TestTask waiter([&] {
        uint32_t v = 0;
        krn_notify_wait(1, 0, ~0u, &v, KRN_WAIT_FOREVER);
        got = v;
    });
    // Without this the notifications could arrive before the waiter blocks, and no wake-up would
    // be tested.
    ASSERT_TRUE(eventually([&] { return krn_task_state(waiter.handle()) == KrnTaskSuspended; }));
    krn_notify(waiter.handle(), 2, 0x8, KrnNotifySetBits, nullptr); // another slot
    // Gives a wrongly woken waiter time to finish and be noticed.
    krn_task_delay(5);
    EXPECT_FALSE(waiter.done());

    bool woken = false;
    in_isr([&] { EXPECT_TRUE(krn_notify_from_isr(waiter.handle(), 1, 0x40, KrnNotifySetBits, nullptr, &woken)); });
    EXPECT_TRUE(woken);
    waiter.wait_done();
    // Only slot 1's bits arrive; the 0x8 sent to slot 2 is not mixed in.
    EXPECT_EQ(got, 0x40u);

    woken = false; // nobody waits now
    in_isr([&] { krn_notify_from_isr(waiter.handle(), 1, 0x1, KrnNotifySetBits, nullptr, &woken); });
    EXPECT_FALSE(woken);
}

TEST_F(Notify, TakeCountsDownOrClears) {
    for(int i = 0; i < 3; ++i) krn_notify(me, 0, 0, KrnNotifyIncrement, nullptr);
    // Returns the count before taking one off: 3, then 2, which leaves 1. One more increment makes
    // it 2, and the clearing take returns that and leaves 0.
    EXPECT_EQ(krn_notify_take(0, false, 0), 3u);
    EXPECT_EQ(krn_notify_take(0, false, 0), 2u);
    krn_notify(me, 0, 0, KrnNotifyIncrement, nullptr);
    EXPECT_EQ(krn_notify_take(0, true, 0), 2u);
    EXPECT_EQ(krn_notify_take(0, true, 0), 0u);

    const KrnTick start = krn_tick_get();
    EXPECT_EQ(krn_notify_take(0, true, 10), 0u);
    EXPECT_GE(krn_tick_get() - start, 10u);

    TestTask giver([&] {
        krn_task_delay(5);
        krn_notify(me, 0, 0, KrnNotifyNoAction, nullptr); // leaves it at 0: keep waiting
        krn_task_delay(5);
        krn_notify(me, 0, 0, KrnNotifyIncrement, nullptr);
    });
    // Returns 1 only if the take slept through the first notification, which left the count at 0,
    // and woke on the increment.
    EXPECT_EQ(krn_notify_take(0, true, KRN_WAIT_FOREVER), 1u);
    giver.wait_done();
}

} // namespace
