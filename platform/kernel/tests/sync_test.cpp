// Queues, semaphores, mutexes, event groups and stream buffers.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <string>

#include "helpers.h"

using namespace krn_test;

namespace {

// ---- One table of timeouts {0, n, forever} x {task, interrupt} over every blocking primitive ----

// A primitive set up so that the operation under test cannot succeed until release() is called
// (from another task).
struct Subject {
    // Subjects are owned through std::unique_ptr<Subject>, so without a virtual destructor the
    // derived one, which deletes the kernel object, would not run.
    virtual ~Subject() = default;
    // True only if the operation got what it was after. Some subjects also check the value or the
    // byte count, so a call that returns the wrong data counts as a failure too.
    virtual bool op(KrnTick timeout) = 0;
    virtual bool op_isr() = 0; // the same without waiting, in an interrupt
    // The interrupt test calls this from the test task itself, so an implementation must not rely
    // on being in a second task.
    virtual void release() = 0;
};

// The queue starts empty, so a receive has nothing to take until release() puts a 7 in it.
struct QueueReceive : Subject {
    KrnQueueBuffer buffer;
    uint8_t storage[2 * sizeof(uint32_t)];
    KrnQueue* q = krn_queue_create_static(2, sizeof(uint32_t), storage, &buffer);
    // A destructor's body runs before the members are destroyed, so the queue is deleted while its
    // buffer and storage still exist. The other subjects rely on the same order.
    ~QueueReceive() override { krn_queue_delete(q); }
    bool op(KrnTick timeout) override {
        // Starts at a value other than 7, so a receive that reports success without copying an
        // item still fails the check.
        uint32_t v = 0;
        return krn_queue_receive(q, &v, timeout) && v == 7;
    }
    bool op_isr() override {
        uint32_t v = 0;
        return krn_queue_receive_from_isr(q, &v, nullptr) && v == 7;
    }
    void release() override {
        const uint32_t v = 7;
        krn_queue_send(q, &v, 0, KrnQueueBack);
    }
};

// The mirror image of QueueReceive: the queue is full from the start, and a send has to wait for a
// free slot.
struct QueueSend : Subject {
    KrnQueueBuffer buffer;
    uint8_t storage[2 * sizeof(uint32_t)];
    KrnQueue* q = krn_queue_create_static(2, sizeof(uint32_t), storage, &buffer);
    QueueSend() {
        const uint32_t v = 1;
        // These two sends fill both slots. They use a timeout of 0 because a constructor that
        // blocked here would have nobody to free a slot.
        krn_queue_send(q, &v, 0, KrnQueueBack);
        krn_queue_send(q, &v, 0, KrnQueueBack);
    }
    ~QueueSend() override { krn_queue_delete(q); }
    bool op(KrnTick timeout) override {
        const uint32_t v = 2;
        return krn_queue_send(q, &v, timeout, KrnQueueBack);
    }
    bool op_isr() override {
        const uint32_t v = 2;
        return krn_queue_send_from_isr(q, &v, KrnQueueBack, nullptr);
    }
    void release() override {
        uint32_t v;
        // The value is thrown away. Taking one item frees one slot, which is just enough for the
        // one send under test.
        krn_queue_receive(q, &v, 0);
    }
};

// Relies on a binary semaphore being created empty: the first take has to fail until release()
// gives it.
struct SemaphoreTake : Subject {
    KrnQueueBuffer buffer;
    KrnQueue* s = krn_semaphore_create_binary_static(&buffer);
    ~SemaphoreTake() override { krn_queue_delete(s); }
    bool op(KrnTick timeout) override { return krn_semaphore_take(s, timeout); }
    bool op_isr() override { return krn_semaphore_take_from_isr(s, nullptr); }
    void release() override { krn_semaphore_give(s); }
};

// Held by another task until released.
struct MutexTake : Subject {
    KrnQueueBuffer mutex_buffer, release_buffer;
    KrnQueue* m = krn_mutex_create_static(&mutex_buffer);
    KrnQueue* go = krn_semaphore_create_binary_static(&release_buffer);
    std::unique_ptr<TestTask> holder;
    // Set by op(). A successful take leaves the mutex with the calling task, which then has to
    // give it back before the mutex is deleted.
    bool taken = false;
    MutexTake() {
        // Started in the constructor body, when both the mutex and the semaphore exist, because
        // the task reaches them through this as soon as it runs.
        holder = std::make_unique<TestTask>([this] {
            krn_mutex_take(m, KRN_WAIT_FOREVER);
            krn_semaphore_take(go, KRN_WAIT_FOREVER);
            krn_mutex_give(m);
        });
        // Without this wait the test could take the mutex before the holder does, and a take with
        // timeout 0 would succeed where it should fail.
        eventually([this] { return krn_mutex_holder(m) != nullptr; });
    }
    ~MutexTake() override {
        if(taken) krn_mutex_give(m);
        // Ends the task before the objects it uses are deleted. In the cases without a release it
        // is still waiting on the semaphore at this point.
        holder.reset();
        krn_queue_delete(go);
        krn_queue_delete(m);
    }
    // The assignment inside the return is intended: it records the result for the destructor.
    bool op(KrnTick timeout) override { return taken = krn_mutex_take(m, timeout); }
    bool op_isr() override { return krn_mutex_holder(m) == nullptr; } // no taking there; the holder shows
    void release() override {
        krn_semaphore_give(go);
        // Waits until the holder has really let go, since giving the semaphore only allows it to.
        // The comparison is with the holder and not with null, because a task waiting in op() may
        // own the mutex by the time this looks.
        eventually([this] { return krn_mutex_holder(m) != holder->handle(); });
    }
};

// One of the two wanted bits is set from the start, so a wait for all of 0x3 lacks only 0x2. A
// wait that mistook "all" for "any" would succeed too early and be caught.
struct EventWaitAll : Subject {
    KrnEventGroupBuffer buffer;
    KrnEventGroup* e = krn_event_group_create_static(&buffer);
    EventWaitAll() { krn_event_group_set_bits(e, 0x1); }
    ~EventWaitAll() override { krn_event_group_delete(e); }
    // A wait that times out still returns the bits it found, here 0x1, so the result is compared
    // with the whole mask and not just with zero.
    bool op(KrnTick timeout) override { return (krn_event_group_wait_bits(e, 0x3, true, true, timeout) & 0x3) == 0x3; }
    bool op_isr() override { return (krn_event_group_get_bits(e) & 0x3) == 0x3; } // no waiting there
    void release() override { krn_event_group_set_bits(e, 0x2); }
};

// The trigger level is 1, so the single byte from release() is enough to wake the reader.
struct StreamReceive : Subject {
    KrnStreamBufferBuffer buffer;
    uint8_t storage[9];
    KrnStreamBuffer* sb = krn_stream_buffer_create_static(sizeof storage, 1, storage, &buffer);
    ~StreamReceive() override { krn_stream_buffer_delete(sb); }
    bool op(KrnTick timeout) override {
        uint8_t b[4];
        // Four bytes are asked for but one is expected: a receive returns what is there once the
        // trigger level is reached.
        return krn_stream_buffer_receive(sb, b, sizeof b, timeout) == 1;
    }
    bool op_isr() override {
        uint8_t b[4];
        return krn_stream_buffer_receive_from_isr(sb, b, sizeof b, nullptr) == 1;
    }
    void release() override { krn_stream_buffer_send(sb, "x", 1, 0); }
};

struct StreamSend : Subject {
    KrnStreamBufferBuffer buffer;
    // One byte of the storage stays unused, so nine bytes hold eight, and the eight characters
    // sent by the constructor fill the buffer.
    uint8_t storage[9];
    KrnStreamBuffer* sb = krn_stream_buffer_create_static(sizeof storage, 1, storage, &buffer);
    StreamSend() { krn_stream_buffer_send(sb, "12345678", 8, 0); }
    ~StreamSend() override { krn_stream_buffer_delete(sb); }
    // Send returns the number of bytes written, so anything short of both bytes, including the 0
    // from a full buffer, is a failure. release() frees exactly two.
    bool op(KrnTick timeout) override { return krn_stream_buffer_send(sb, "ab", 2, timeout) == 2; }
    bool op_isr() override { return krn_stream_buffer_send_from_isr(sb, "ab", 2, nullptr) == 2; }
    void release() override {
        uint8_t b[2];
        krn_stream_buffer_receive(sb, b, sizeof b, 0);
    }
};

// Holds a factory rather than an object, because a subject is used up by its operation and each
// timeout case needs a fresh one.
struct Primitive {
    const char* name;
    std::function<std::unique_ptr<Subject>()> make;
};

template <class T> Primitive primitive(const char* name) {
    // The lambda captures nothing: the type comes from the template argument, and each call builds
    // a new T in its blocked state.
    return {name, [] { return std::unique_ptr<Subject>(new T()); }};
}

class Timeouts : public testing::TestWithParam<Primitive> {};

// Runs each timeout against a new subject and checks both the result and the ticks it took. The
// lower bounds are exact, while the upper ones leave kSlack for a busy host.
TEST_P(Timeouts, FromATask) {
    struct Case {
        KrnTick timeout;
        bool released; // by another task, 10 ticks after the call began
        bool expected;
        // Both bounds are inclusive.
        KrnTick min_ticks, max_ticks;
    };
    const Case cases[] = {
        {0, false, false, 0, kSlack}, // no wait; a loaded host may still pass a tick or two
        {20, false, false, 20, 20 + kSlack},
        {3 * kSlack, true, true, 10, 10 + kSlack}, // a time-out a loaded host's releaser surely beats
        {KRN_WAIT_FOREVER, true, true, 10, 10 + kSlack},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "timeout " << c.timeout);
        auto subject = GetParam().make();
        // Read before the releaser exists, so its 10-tick delay cannot begin earlier than this and
        // the minimum of 10 ticks holds.
        const KrnTick start = krn_tick_get();
        // Declared after the subject and so destroyed before it, since the task's lambda refers to
        // the subject.
        std::unique_ptr<TestTask> releaser;
        if(c.released) {
            releaser = std::make_unique<TestTask>([&] {
                krn_task_delay(10);
                subject->release();
            });
        }
        EXPECT_EQ(subject->op(c.timeout), c.expected);
        const KrnTick took = krn_tick_get() - start;
        EXPECT_GE(took, c.min_ticks);
        EXPECT_LE(took, c.max_ticks);
        // op() can return while release() is still running, as the mutex subject goes on polling
        // there. Waiting here keeps the subject alive until the releaser is finished with it.
        if(releaser) releaser->wait_done();
    }
}

TEST_P(Timeouts, FromAnInterrupt) {
    auto subject = GetParam().make();
    // Starts as true, so the first check can pass only if the interrupt ran and stored false.
    bool result = true;
    in_isr([&] { result = subject->op_isr(); });
    EXPECT_FALSE(result);
    // Called from the test task between the two interrupts: the same non-waiting operation must
    // fail before it and succeed after it.
    subject->release();
    in_isr([&] { result = subject->op_isr(); });
    EXPECT_TRUE(result);
}

// The generator turns each name into part of the test's name, so names must be unique and made of
// letters and digits only, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(Primitives, Timeouts,
                         testing::Values(primitive<QueueReceive>("QueueReceive"), primitive<QueueSend>("QueueSend"),
                                         primitive<SemaphoreTake>("SemaphoreTake"), primitive<MutexTake>("MutexTake"),
                                         primitive<EventWaitAll>("EventWaitAll"),
                                         primitive<StreamReceive>("StreamReceive"),
                                         primitive<StreamSend>("StreamSend")),
                         [](const testing::TestParamInfo<Primitive>& info) { return std::string(info.param.name); });

// ---- Queues ----

TEST(Queue, OrderFrontOverwritePeekAndCounts) {
    KrnQueueBuffer buffer;
    uint32_t storage[3];
    KrnQueue* q = krn_queue_create_static(3, sizeof(uint32_t), reinterpret_cast<uint8_t*>(storage), &buffer);
    const uint32_t a = 1, b = 2, c = 3;
    EXPECT_TRUE(krn_queue_send(q, &a, 0, KrnQueueBack));
    EXPECT_TRUE(krn_queue_send(q, &b, 0, KrnQueueBack));
    // Goes ahead of the two items already queued, so 1, 2 becomes 3, 1, 2.
    EXPECT_TRUE(krn_queue_send(q, &c, 0, KrnQueueFront));
    EXPECT_EQ(krn_queue_messages_waiting(q), 3u);
    EXPECT_EQ(krn_queue_spaces_available(q), 0u);
    uint32_t v = 0;
    // A peek copies the first item but leaves it in place, which is why the loop below receives
    // the 3 again.
    EXPECT_TRUE(krn_queue_peek(q, &v, 0));
    EXPECT_EQ(v, 3u);
    for(uint32_t want : {3u, 1u, 2u}) {
        EXPECT_TRUE(krn_queue_receive(q, &v, 0));
        EXPECT_EQ(v, want);
    }
    // Puts something in the emptied queue, so that the reset has an item to drop.
    krn_queue_send(q, &a, 0, KrnQueueBack);
    krn_queue_reset(q);
    EXPECT_EQ(krn_queue_messages_waiting(q), 0u);
    krn_queue_delete(q);

    KrnQueueBuffer mailbox_buffer;
    uint32_t slot;
    // Overwriting is tried on a queue of length one, where there is a single item to replace.
    KrnQueue* mailbox = krn_queue_create_static(1, sizeof slot, reinterpret_cast<uint8_t*>(&slot), &mailbox_buffer);
    EXPECT_TRUE(krn_queue_send(mailbox, &a, 0, KrnQueueOverwrite));
    // The queue is already full, yet the send succeeds without waiting: 2 replaces 1 and is the
    // only value left to receive.
    EXPECT_TRUE(krn_queue_send(mailbox, &b, 0, KrnQueueOverwrite));
    EXPECT_TRUE(krn_queue_receive(mailbox, &v, 0));
    EXPECT_EQ(v, 2u);
    krn_queue_delete(mailbox);
}

// Waiters are woken in the order they began to wait, one per item.
TEST(Queue, WaitersAreServedInOrder) {
    KrnQueueBuffer buffer;
    uint32_t storage[4];
    KrnQueue* q = krn_queue_create_static(4, sizeof(uint32_t), reinterpret_cast<uint8_t*>(storage), &buffer);
    std::atomic<uint32_t> got[3] = {0, 0, 0};
    std::unique_ptr<TestTask> readers[3];
    for(int i = 0; i < 3; ++i) {
        readers[i] = std::make_unique<TestTask>([&, i] {
            uint32_t v = 0;
            krn_queue_receive(q, &v, KRN_WAIT_FOREVER);
            got[i] = v;
        });
        // Each reader must be seen waiting before the next one starts, or the order of waiting
        // would be left to the host. A task that waits forever is reported as suspended, not as
        // blocked.
        ASSERT_TRUE(eventually([&] { return krn_task_state(readers[i]->handle()) == KrnTaskSuspended; }));
    }
    // Reader 0 should get 10, reader 1 should get 11 and reader 2 should get 12. Each is waited
    // for before the next send, so only one item is on its way at a time.
    for(uint32_t i = 0; i < 3; ++i) {
        const uint32_t v = 10 + i;
        krn_queue_send(q, &v, 0, KrnQueueBack);
        readers[i]->wait_done();
        EXPECT_EQ(got[i], v);
    }
    krn_queue_delete(q);
}

TEST(Semaphore, CountingLimitsAndFromIsr) {
    KrnQueueBuffer buffer;
    // The arguments are the maximum, 2, and the starting count, 1, so one give succeeds and the
    // next is refused.
    KrnQueue* s = krn_semaphore_create_counting_static(2, 1, &buffer);
    EXPECT_EQ(krn_semaphore_count(s), 1u);
    EXPECT_TRUE(krn_semaphore_give(s));
    EXPECT_FALSE(krn_semaphore_give(s)); // at the maximum
    // Shared by both interrupt gives but checked only after the second, as the first is refused at
    // the maximum.
    bool woken = false;
    in_isr([&] { EXPECT_FALSE(krn_semaphore_give_from_isr(s, &woken)); });
    EXPECT_TRUE(krn_semaphore_take(s, 0));
    EXPECT_TRUE(krn_semaphore_take(s, 0));
    // The two takes above brought the count from 2 to 0. It must be empty here, or the waiter
    // below would take it without waiting.
    EXPECT_FALSE(krn_semaphore_take(s, 0));

    // A give from an interrupt wakes a waiting task and says so.
    TestTask waiter([&] { krn_semaphore_take(s, KRN_WAIT_FOREVER); });
    // The waiter has to be waiting before the interrupt, or the give would find no task to wake
    // and would have none to report.
    ASSERT_TRUE(eventually([&] { return krn_task_state(waiter.handle()) == KrnTaskSuspended; }));
    in_isr([&] { EXPECT_TRUE(krn_semaphore_give_from_isr(s, &woken)); });
    EXPECT_TRUE(woken);
    waiter.wait_done();
    krn_queue_delete(s);
}

// ---- Mutexes ----

TEST(Mutex, RecursiveCountsAndNonHolderGive) {
    KrnQueueBuffer buffer;
    KrnQueue* m = krn_mutex_create_recursive_static(&buffer);
    // Ownership belongs to a task, so the attempt has to come from a second one. It gives back
    // whatever it took, and the mutex is left as it was found.
    auto other_can_take = [&] {
        bool took = false;
        TestTask other([&] {
            EXPECT_FALSE(krn_mutex_give_recursive(m)); // not the holder
            took = krn_mutex_take_recursive(m, 0);
            if(took) krn_mutex_give_recursive(m);
        });
        other.wait_done();
        return took;
    };
    // Three takes need three gives. After two of them the mutex is still held, so the other task
    // must fail; after the third it is free.
    for(int i = 0; i < 3; ++i) EXPECT_TRUE(krn_mutex_take_recursive(m, 0));
    EXPECT_EQ(krn_mutex_holder(m), krn_task_current());
    EXPECT_TRUE(krn_mutex_give_recursive(m));
    EXPECT_TRUE(krn_mutex_give_recursive(m));
    EXPECT_FALSE(other_can_take());
    EXPECT_TRUE(krn_mutex_give_recursive(m));
    EXPECT_EQ(krn_mutex_holder(m), nullptr);
    // With no take outstanding a further give is refused, even from the task that held the mutex
    // last.
    EXPECT_FALSE(krn_mutex_give_recursive(m));
    EXPECT_TRUE(other_can_take());
    krn_queue_delete(m);
}

TEST(Mutex, NormalHolderTakingAgainTimesOutAndOthersCannotGive) {
    KrnQueueBuffer buffer;
    KrnQueue* m = krn_mutex_create_static(&buffer);
    EXPECT_TRUE(krn_mutex_take(m, 0));
    // A normal mutex does not recognise its holder: a second take is treated like that of any
    // other task and fails at once with timeout 0.
    EXPECT_FALSE(krn_mutex_take(m, 0));
    const KrnTick start = krn_tick_get();
    // With a timeout the holder waits for itself, so nothing can end the wait early and all 5
    // ticks must pass.
    EXPECT_FALSE(krn_mutex_take(m, 5));
    EXPECT_GE(krn_tick_get() - start, 5u);
    TestTask other([&] { EXPECT_FALSE(krn_mutex_give(m)); });
    other.wait_done();
    // The refused give from the other task must leave the ownership unchanged.
    EXPECT_EQ(krn_mutex_holder(m), krn_task_current());
    EXPECT_TRUE(krn_mutex_give(m));
    // The failed takes added nothing to be undone: one give frees the mutex and the next is
    // refused.
    EXPECT_FALSE(krn_mutex_give(m));
    krn_queue_delete(m);
}

TEST(Mutex, HolderInheritsWaiterPriorityUntilGive) {
    KrnQueueBuffer buffer, go_buffer;
    KrnQueue* m = krn_mutex_create_static(&buffer);
    // Keeps the low task holding the mutex for as long as its priority is being watched.
    KrnQueue* go = krn_semaphore_create_binary_static(&go_buffer);
    TestTask low(
        [&] {
            krn_mutex_take(m, KRN_WAIT_FOREVER);
            krn_semaphore_take(go, KRN_WAIT_FOREVER);
            krn_mutex_give(m);
        },
        "low", 5);
    // The low task must own the mutex before the others try for it, or they would take it at once
    // and no priority would be lent.
    ASSERT_TRUE(eventually([&] { return krn_mutex_holder(m) == low.handle(); }));
    {
        // Long enough a wait that a loaded host still sees the loan before it ends.
        TestTask impatient([&] { krn_mutex_take(m, 500); }, "impatient", 25);
        ASSERT_TRUE(eventually([&] { return krn_task_priority_get(low.handle()) == 25; }));
        impatient.wait_done(); // gave up: the loan ends
        EXPECT_EQ(krn_task_priority_get(low.handle()), 5u);
    }
    TestTask high(
        [&] {
            EXPECT_TRUE(krn_mutex_take(m, KRN_WAIT_FOREVER));
            krn_mutex_give(m);
        },
        "high", 20);
    // The priority here is 20, not the 25 used above, so seeing it proves a new loan and not a
    // left-over of the first.
    ASSERT_TRUE(eventually([&] { return krn_task_priority_get(low.handle()) == 20; }));
    krn_semaphore_give(go);
    high.wait_done();
    low.wait_done();
    // The task has finished, but its handle can still be asked because the TestTask is in scope.
    // Giving the mutex brought it back from 20 to 5.
    EXPECT_EQ(krn_task_priority_get(low.handle()), 5u);
    krn_queue_delete(go);
    krn_queue_delete(m);
}

// ---- Event groups ----

TEST(EventGroup, AnyAllAndClearOnExit) {
    KrnEventGroupBuffer buffer;
    KrnEventGroup* e = krn_event_group_create_static(&buffer);
    std::atomic<uint32_t> all_result{0}, any_result{0};
    // The two flags are clear on exit and wait for all. This task needs both 0x1 and 0x2 and
    // clears them; the next is content with either 0x1 or 0x4 and clears nothing.
    TestTask all([&] { all_result = krn_event_group_wait_bits(e, 0x3, true, true, KRN_WAIT_FOREVER); });
    TestTask any([&] { any_result = krn_event_group_wait_bits(e, 0x5, false, false, KRN_WAIT_FOREVER); });
    // Both tasks must be waiting before the first bit is set, since the values returned by the
    // setter depend on whom it wakes.
    ASSERT_TRUE(eventually([&] {
        return krn_task_state(all.handle()) == KrnTaskSuspended && krn_task_state(any.handle()) == KrnTaskSuspended;
    }));

    EXPECT_EQ(krn_event_group_set_bits(e, 0x1), 0x1u); // wakes "any" only, which clears nothing
    any.wait_done();
    EXPECT_EQ(any_result, 0x1u);
    EXPECT_FALSE(all.done());

    // "all" sees 0x3 and clears it, leaving 0x8; the setter gets the bits after clearing.
    EXPECT_EQ(krn_event_group_set_bits(e, 0xA), 0x8u);
    all.wait_done();
    // The waiter gets the whole group as it was before its own clearing: 0x1 from the first set
    // and 0xA from the second make 0xB, including the 0x8 it did not ask for.
    EXPECT_EQ(all_result, 0xBu);
    EXPECT_EQ(krn_event_group_get_bits(e), 0x8u);

    // Met at once: bits before clearing come back.
    EXPECT_EQ(krn_event_group_wait_bits(e, 0x8, true, false, 0), 0x8u);
    EXPECT_EQ(krn_event_group_get_bits(e), 0u);
    EXPECT_EQ(krn_event_group_clear_bits(e, 0x1), 0u);
    krn_event_group_delete(e);
}

TEST(EventGroup, InterruptChangesAreDeferredToTheTimerTask) {
    KrnEventGroupBuffer buffer;
    KrnEventGroup* e = krn_event_group_create_static(&buffer);
    TestTask waiter([&] { EXPECT_EQ(krn_event_group_wait_bits(e, 0x4, false, false, KRN_WAIT_FOREVER), 0x4u); });
    // Both waiting for good: the timer task with no timer running.
    flush_timer_task();
    // If the timer task were busy, the interrupt would have no sleeping task to wake and the check
    // of woken below could fail.
    ASSERT_TRUE(eventually([&] {
        return krn_task_state(waiter.handle()) == KrnTaskSuspended &&
            krn_task_state(krn_timer_task()) == KrnTaskSuspended;
    }));
    bool woken = false;
    // Starts at 1, so that the 0 expected later must have been read inside the interrupt.
    uint32_t seen_in_isr = 1;
    in_isr([&] {
        EXPECT_TRUE(krn_event_group_set_bits_from_isr(e, 0x4, &woken));
        seen_in_isr = krn_event_group_get_bits(e);
    });
    EXPECT_EQ(seen_in_isr, 0u); // not yet applied
    EXPECT_TRUE(woken);         // the timer task was woken to apply it
    // The waiter can finish only after the timer task has applied the bit, so this also shows that
    // the deferred change arrives.
    waiter.wait_done();
    in_isr([&] { EXPECT_TRUE(krn_event_group_clear_bits_from_isr(e, 0x4)); });
    // The clear is deferred like the set, so the bits are worth reading only after the timer task
    // has worked through its queue.
    flush_timer_task();
    EXPECT_EQ(krn_event_group_get_bits(e), 0u);

    // With the timer task held up, its queue fills and the hand-over is refused.
    krn_task_suspend(krn_timer_task());
    bool refused = false;
    in_isr([&] {
        // Counts up to and including the queue length, one attempt more than the queue can hold.
        // With nothing taken out, the last attempt must be refused if none was before.
        for(uint32_t i = 0; i <= KRN_TIMER_QUEUE_LENGTH && !refused; ++i) {
            refused = !krn_event_group_set_bits_from_isr(e, 0x1, nullptr);
        }
    });
    EXPECT_TRUE(refused);
    krn_task_resume(krn_timer_task());
    flush_timer_task();
    // The requests accepted before the refusal are kept and applied after the resume. They all set
    // the same bit, so their number does not matter.
    EXPECT_EQ(krn_event_group_get_bits(e), 0x1u);
    krn_event_group_delete(e);
}

TEST(EventGroup, DeleteWakesWaitersUnmet) {
    KrnEventGroupBuffer buffer;
    KrnEventGroup* e = krn_event_group_create_static(&buffer);
    // Starts with every bit set, so the 0x1 expected at the end can only come from the wait.
    std::atomic<uint32_t> result{0xFFFFFFFF};
    TestTask waiter([&] { result = krn_event_group_wait_bits(e, 0x2, false, true, KRN_WAIT_FOREVER); });
    ASSERT_TRUE(eventually([&] { return krn_task_state(waiter.handle()) == KrnTaskSuspended; }));
    // Not the bit the waiter wants, so it stays asleep, but it gives the wait a recognisable value
    // to return.
    krn_event_group_set_bits(e, 0x1);
    krn_event_group_delete(e);
    // The waiter must be gone before the test returns, since the group's buffer and the result are
    // local variables.
    waiter.wait_done();
    // A wait ended by the delete returns the bits of that moment, without the wanted 0x2, so a
    // caller has to test the result rather than assume success.
    EXPECT_EQ(result, 0x1u);
}

// ---- Stream buffers ----

class Stream : public testing::Test {
protected:
    static constexpr size_t kCapacity = 16;
    KrnStreamBufferBuffer buffer;
    // One byte larger than the capacity, because the buffer never fills its last byte.
    uint8_t storage[kCapacity + 1];
    // The 4 is the trigger level: a waiting reader is not woken until four bytes are there.
    KrnStreamBuffer* sb = krn_stream_buffer_create_static(sizeof storage, 4, storage, &buffer);
    ~Stream() override { krn_stream_buffer_delete(sb); }
};

TEST_F(Stream, HoldsStorageMinusOneAndWritesWhatFits) {
    const char data[] = "0123456789abcdefXYZ";
    // 19 bytes are offered and 16 fit, so the send writes those and returns 16 instead of refusing
    // the whole.
    EXPECT_EQ(krn_stream_buffer_send(sb, data, 19, 0), kCapacity);
    EXPECT_EQ(krn_stream_buffer_spaces_available(sb), 0u);
    uint8_t out[32];
    EXPECT_EQ(krn_stream_buffer_receive(sb, out, 10, 0), 10u);
    EXPECT_EQ(std::memcmp(out, data, 10), 0);
    // Wraps around the end of the storage.
    EXPECT_EQ(krn_stream_buffer_send(sb, "ABCDEFGH", 8, 0), 8u);
    // The first read left 6 bytes and the send added 8, so asking for 32 gives 14, in order across
    // the wrap.
    EXPECT_EQ(krn_stream_buffer_receive(sb, out, sizeof out, 0), 14u);
    EXPECT_EQ(std::memcmp(out, "abcdefABCDEFGH", 14), 0);
}

TEST_F(Stream, SendWaitsForRoomForAllThenWritesWhatFits) {
    uint8_t out[32];
    krn_stream_buffer_send(sb, "0123456789ab", 12, 0); // 4 free
    {
        TestTask reader([&] {
            krn_task_delay(10);
            krn_stream_buffer_receive(sb, out, 6, 0);
        });
        // Only 4 bytes are free at first. The reader takes 6, which makes 10, enough for all 8;
        // writing 4 at once and the rest later would not be a wait for the whole.
        EXPECT_EQ(krn_stream_buffer_send(sb, "ABCDEFGH", 8, KRN_WAIT_FOREVER), 8u); // all of it, once there is room
        reader.wait_done();
    }
    // 12 sent, 6 read and 8 sent again make 14, which leaves 2 bytes free for the next step.
    EXPECT_EQ(krn_stream_buffer_bytes_available(sb), 14u);
    const KrnTick start = krn_tick_get();
    EXPECT_EQ(krn_stream_buffer_send(sb, "wxyz", 4, 10), 2u); // no room in time: a partial write
    EXPECT_GE(krn_tick_get() - start, 10u);
}

TEST_F(Stream, ReaderWakesAtTriggerLevelOrTakesWhatCameAtTimeout) {
    std::atomic<size_t> got{0};
    uint8_t out[32];
    {
        TestTask reader([&] { got = krn_stream_buffer_receive(sb, out, sizeof out, KRN_WAIT_FOREVER); });
        ASSERT_TRUE(eventually([&] { return krn_task_state(reader.handle()) == KrnTaskSuspended; }));
        EXPECT_FALSE(krn_stream_buffer_reset(sb)); // refused while a task waits
        krn_stream_buffer_send(sb, "abc", 3, 0);   // below the trigger level
        // Gives the reader time to wake by mistake, so that the check after it means something.
        krn_task_delay(10);
        EXPECT_FALSE(reader.done());
        // The fourth byte reaches the trigger level, and the reader takes all four at once.
        krn_stream_buffer_send(sb, "d", 1, 0);
        reader.wait_done();
        EXPECT_EQ(got, 4u);
    }
    {
        // Fetched here because inside the writer's lambda the current task would be the writer.
        KrnTask* me = krn_task_current();
        TestTask writer([&] {
            while(krn_task_state(me) != KrnTaskBlocked) krn_task_delay(1); // once the reader waits
            krn_stream_buffer_send(sb, "xy", 2, 0);
        });
        const KrnTick start = krn_tick_get();
        // Two bytes are below the trigger level of 4, so the reader sleeps the full 30 ticks and
        // then returns with the two.
        EXPECT_EQ(krn_stream_buffer_receive(sb, out, sizeof out, 30), 2u);
        EXPECT_GE(krn_tick_get() - start, 30u);
        writer.wait_done();
    }
    // Allowed now that no task waits on the buffer. The trigger level is still 4 until the lines
    // below change it.
    EXPECT_TRUE(krn_stream_buffer_reset(sb));
    // A level of 17 could never be reached with 16 bytes of room, so it is refused, while 16
    // itself is accepted.
    EXPECT_FALSE(krn_stream_buffer_set_trigger_level(sb, kCapacity + 1));
    EXPECT_TRUE(krn_stream_buffer_set_trigger_level(sb, kCapacity));
}

} // namespace
