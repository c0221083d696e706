/*
 * Checks which callbacks an event loop makes, in what order, how often and when, for queues,
 * semaphores, stream buffers, timers, ticks, pended callbacks and custom events. Test bodies run
 * through in_loop_thread, in the thread that allocated the loop, because some loop calls are
 * refused elsewhere. A body first sets up subscriptions and requests, then stays in
 * vuxo_event_loop_run until a stop request ends it, and finally checks what the callbacks recorded
 * in a context on the body's stack. Subscriptions must be gone before their object or the loop is
 * freed; the death test at the end expects a crash otherwise.
 */
#include <gtest/gtest.h>

#include <atomic>

#include <kernel/kernel.h>
#include <vuxo/core/event_flag.h>
#include <vuxo/core/event_loop.h>
#include <vuxo/core/kernel.h>
#include <vuxo/core/message_queue.h>
#include <vuxo/core/semaphore.h>
#include <vuxo/core/stream_buffer.h>
#include <vuxo/core/thread.h>

#include <functional>
#include <string>
#include <vector>

namespace {

// Runs a body in a thread of its own that owns a loop, and joins it.
void in_loop_thread(std::function<void(VuxoEventLoop*)> body) {
    // The thread entry is a plain function pointer and so a lambda without captures; the body
    // reaches it through this struct as the void* context. The struct lives on the caller's stack,
    // which is sound only because the caller joins the thread before returning.
    struct Ctx {
        std::function<void(VuxoEventLoop*)> body;
    } ctx{std::move(body)};
    VuxoThread* thread = vuxo_thread_alloc_ex(
        "LoopTest", 8192,
        [](void* context) -> int32_t {
            // Allocated here and not in the caller, so that this thread owns the loop the body
            // uses: pending a callback from another thread fails a check.
            VuxoEventLoop* loop = vuxo_event_loop_alloc();
            static_cast<Ctx*>(context)->body(loop);
            // The body must have removed its subscriptions by now. The last death case leaves one
            // behind on purpose and expects this call to crash.
            vuxo_event_loop_free(loop);
            return 0;
        },
        &ctx);
    vuxo_thread_start(thread);
    vuxo_thread_join(thread);
    vuxo_thread_free(thread);
}

// Collects callback results in call order and can end the run by itself. With stop_after at 0 it
// never stops the loop, so something else, such as a timer, has to.
struct Log {
    std::vector<std::string> entries;
    VuxoEventLoop* loop = nullptr;
    int stop_after = 0;
    void add(std::string entry) {
        entries.push_back(std::move(entry));
        // Zero is tested first, so loop may stay null when no limit is set. The stop is requested
        // from inside the callback that adds the last expected entry.
        if(stop_after && static_cast<int>(entries.size()) >= stop_after) vuxo_event_loop_stop(loop);
    }
};

struct QueueReader {
    Log* log;
    const char* name;
};

// Takes a single message per call without waiting, so a queue holding three messages needs three
// calls to drain. The log entry is the reader's name followed by the value, for example "a1".
void read_one(void* object, void* context) {
    auto* reader = static_cast<QueueReader*>(context);
    uint32_t value = 0;
    vuxo_message_queue_get(static_cast<VuxoMessageQueue*>(object), &value, 0);
    reader->log->add(std::string(reader->name) + std::to_string(value));
}

TEST(EventLoopTest, LevelCallbackIsCalledUntilTheQueueIsEmptyAndQueuesTakeTurns) {
    in_loop_thread([](VuxoEventLoop* loop) {
        // Six is two queues times three messages: the loop stops on the call that reads the last
        // one. Both queues are filled before the run, so no other thread has to feed them.
        Log log{{}, loop, 6};
        VuxoMessageQueue* a = vuxo_message_queue_alloc(4, sizeof(uint32_t));
        VuxoMessageQueue* b = vuxo_message_queue_alloc(4, sizeof(uint32_t));
        for(uint32_t i = 1; i <= 3; i++) {
            vuxo_message_queue_put(a, &i, 0);
            vuxo_message_queue_put(b, &i, 0);
        }
        QueueReader ra{&log, "a"}, rb{&log, "b"};
        vuxo_event_loop_subscribe_message_queue(loop, a, VuxoEventLoopEventIn, read_one, &ra);
        vuxo_event_loop_subscribe_message_queue(loop, b, VuxoEventLoopEventIn, read_one, &rb);
        vuxo_event_loop_run(loop);
        // A queue with messages left goes behind the other one after each call; draining the first
        // queue fully would give a1, a2, a3, b1 and so on. The extra parentheses keep the commas
        // of the braced list from splitting the macro's arguments.
        EXPECT_EQ(log.entries, (std::vector<std::string>{"a1", "b1", "a2", "b2", "a3", "b3"}));
        // Unsubscribing has to come before the free below, since freeing a queue that is still
        // subscribed fails a check.
        vuxo_event_loop_unsubscribe(loop, a);
        vuxo_event_loop_unsubscribe(loop, b);
        vuxo_message_queue_free(a);
        vuxo_message_queue_free(b);
    });
}

TEST(EventLoopTest, EdgeSubscriptionIgnoresWhatWasAlreadyThere) {
    in_loop_thread([](VuxoEventLoop* loop) {
        Log log{{}, loop, 0};
        VuxoMessageQueue* q = vuxo_message_queue_alloc(4, sizeof(uint32_t));
        uint32_t v = 7;
        // Put before the subscription exists. A level subscription would be called for this
        // message; an edge one must not be.
        vuxo_message_queue_put(q, &v, 0);
        QueueReader r{&log, "q"};
        vuxo_event_loop_subscribe_message_queue(
            loop, q, static_cast<VuxoEventLoopEvent>(VuxoEventLoopEventIn | VuxoEventLoopEventFlagEdge), read_one, &r);
        // No callback is expected in the first run, so this timer is what ends it. It is a
        // one-shot timer and is started again for the second run.
        VuxoEventLoopTimer* stop = vuxo_event_loop_timer_alloc(
            loop, [](void* l) { vuxo_event_loop_stop(static_cast<VuxoEventLoop*>(l)); }, VuxoEventLoopTimerTypeOnce,
            loop);
        vuxo_event_loop_timer_start(stop, 20);
        vuxo_event_loop_run(loop);
        EXPECT_TRUE(log.entries.empty());
        // A new message is an edge: one call.
        v = 8;
        vuxo_message_queue_put(q, &v, 0);
        vuxo_event_loop_timer_start(stop, 20);
        vuxo_event_loop_run(loop);
        // The put of 8 triggers the call, but read_one takes the oldest message, hence q7. The 8
        // stays in the queue without a second call, because no further message arrives.
        EXPECT_EQ(log.entries, std::vector<std::string>{"q7"});
        vuxo_event_loop_timer_free(stop);
        vuxo_event_loop_unsubscribe(loop, q);
        vuxo_message_queue_free(q);
    });
}

struct OnceCtx {
    VuxoEventLoop* loop;
    int calls = 0;
    // Starts as true, so the check for false also fails if the callback never runs.
    bool subscribed_inside = true;
};

TEST(EventLoopTest, OnceSubscriptionRunsOnceAndIsGoneInsideItsCallback) {
    in_loop_thread([](VuxoEventLoop* loop) {
        OnceCtx ctx{loop};
        // The callback acquires nothing, so the semaphore stays available throughout and only the
        // Once flag can end the subscription.
        VuxoSemaphore* s = vuxo_semaphore_alloc(3, 3);
        vuxo_event_loop_subscribe_semaphore(
            loop, s, static_cast<VuxoEventLoopEvent>(VuxoEventLoopEventIn | VuxoEventLoopEventFlagOnce),
            [](void* object, void* context) {
                auto* c = static_cast<OnceCtx*>(context);
                c->calls++;
                // Asked during the call itself: the loop is expected to drop a once subscription
                // before calling back, not after.
                c->subscribed_inside = vuxo_event_loop_is_subscribed(c->loop, object);
                vuxo_event_loop_stop(c->loop);
            },
            &ctx);
        vuxo_event_loop_run(loop);
        EXPECT_EQ(ctx.calls, 1);
        EXPECT_FALSE(ctx.subscribed_inside);
        EXPECT_FALSE(vuxo_event_loop_is_subscribed(loop, s));
        // No unsubscribe is needed before this free, as the call has already used up the
        // subscription.
        vuxo_semaphore_free(s);
    });
}

struct DrainedOnceCtx {
    VuxoEventLoop* loop;
    VuxoMessageQueue* queue;
    std::vector<uint32_t> got;
};

TEST(EventLoopTest, OnceSubscriptionWokenForADrainedQueueWaitsForTheNextMessage) {
    in_loop_thread([](VuxoEventLoop* loop) {
        VuxoMessageQueue* q = vuxo_message_queue_alloc(2, sizeof(uint32_t));
        DrainedOnceCtx ctx{loop, q, {}};
        vuxo_event_loop_subscribe_message_queue(
            loop, q, static_cast<VuxoEventLoopEvent>(VuxoEventLoopEventIn | VuxoEventLoopEventFlagOnce),
            [](void* object, void* context) {
                auto* c = static_cast<DrainedOnceCtx*>(context);
                uint32_t value = 0;
                vuxo_message_queue_get(static_cast<VuxoMessageQueue*>(object), &value, 0);
                c->got.push_back(value);
                vuxo_event_loop_stop(c->loop);
            },
            &ctx);
        // The put wakes the subscription, but the message is gone before the loop looks.
        uint32_t value = 1;
        vuxo_message_queue_put(q, &value, 0);
        vuxo_message_queue_get(q, &value, 0);
        // The second message is put from within the run, so the subscription must have survived
        // the wake that found the queue empty.
        vuxo_event_loop_pend_callback(
            loop,
            [](void* context) {
                uint32_t second = 2;
                vuxo_message_queue_put(static_cast<DrainedOnceCtx*>(context)->queue, &second, 0);
            },
            &ctx);
        // Bounds the run should the subscription be lost.
        VuxoEventLoopTimer* guard = vuxo_event_loop_timer_alloc(
            loop, [](void* l) { vuxo_event_loop_stop(static_cast<VuxoEventLoop*>(l)); }, VuxoEventLoopTimerTypeOnce,
            loop);
        vuxo_event_loop_timer_start(guard, 5000);
        vuxo_event_loop_run(loop);
        // A call made for the drained queue would have left its own entry ahead of the 2, and a
        // subscription lost on that wake would leave the list empty when the guard timer stops the
        // loop.
        EXPECT_EQ(ctx.got, std::vector<uint32_t>{2});
        EXPECT_FALSE(vuxo_event_loop_is_subscribed(loop, q));
        vuxo_event_loop_timer_free(guard);
        vuxo_message_queue_free(q);
    });
}

struct CustomCtx {
    VuxoEventLoop* loop;
    std::vector<uint32_t> calls;
};

TEST(EventLoopTest, CustomEventsFromAnInterruptAccumulate) {
    in_loop_thread([](VuxoEventLoop* loop) {
        CustomCtx ctx{loop, {}};
        vuxo_event_loop_set_custom_event_callback(
            loop,
            [](uint32_t events, void* context) {
                auto* c = static_cast<CustomCtx*>(context);
                c->calls.push_back(events);
                vuxo_event_loop_stop(c->loop);
            },
            &ctx);
        // Both events are set before the loop runs, from interrupt context, so they are waiting
        // together when it first looks.
        krn_run_in_isr([](void* l) { vuxo_event_loop_set_custom_event(static_cast<VuxoEventLoop*>(l), 0x1); }, loop,
                       16);
        krn_run_in_isr([](void* l) { vuxo_event_loop_set_custom_event(static_cast<VuxoEventLoop*>(l), 0x4); }, loop,
                       16);
        vuxo_event_loop_run(loop);
        // One call with both bits, 0x1 | 0x4 = 0x5, instead of two calls with one bit each.
        EXPECT_EQ(ctx.calls, std::vector<uint32_t>{0x5});
    });
}

struct TimerCtx {
    VuxoEventLoop* loop;
    std::vector<uint32_t> fired; // ticks relative to start
    // Set when the stall begins, not when the timer is started; the times in fired count from
    // there.
    uint32_t start;
    bool stall_once = true;
};

TEST(EventLoopTest, LatePeriodicTimerFiresOnceAndKeepsItsPhase) {
    in_loop_thread([](VuxoEventLoop* loop) {
        TimerCtx ctx{loop, {}, 0};
        VuxoEventLoopTimer* t = vuxo_event_loop_timer_alloc(
            loop,
            [](void* context) {
                auto* c = static_cast<TimerCtx*>(context);
                c->fired.push_back(vuxo_get_tick() - c->start);
                if(c->fired.size() == 2) vuxo_event_loop_stop(c->loop);
            },
            VuxoEventLoopTimerTypePeriodic, &ctx);
        // Only a request at this point: it takes effect once the loop runs, which is why the stall
        // is pended to the loop instead of done here.
        vuxo_event_loop_timer_start(t, 100);
        // Apply the start request, then stall the loop for 350 ticks.
        vuxo_event_loop_pend_callback(
            loop,
            [](void* context) {
                auto* c = static_cast<TimerCtx*>(context);
                c->start = vuxo_get_tick();
                vuxo_delay_tick(350);
            },
            &ctx);
        vuxo_event_loop_run(loop);
        ASSERT_EQ(ctx.fired.size(), 2u);
        // With a period of 100 and a stall of 350, the deadlines at 100, 200 and 300 are all
        // missed and yield one call at about 350. The next comes at about 400: firing once per
        // missed period would put it near 350, and restarting the period from the late call near
        // 450. The upper bounds allow about 40 ticks of scheduling delay.
        EXPECT_GE(ctx.fired[0], 350u);
        EXPECT_LT(ctx.fired[0], 390u);
        // The phase is the start request's, applied in the pass before the stall began: a tick
        // may have passed between the two.
        EXPECT_GE(ctx.fired[1], 399u);
        EXPECT_LT(ctx.fired[1], 440u);
        vuxo_event_loop_timer_free(t);
    });
}

// Shared by the two tick tests. Unlike TimerCtx, the times in at are absolute ticks, so the checks
// subtract the start themselves; stalled_until is set only by the catch-up test.
struct TickCtx {
    VuxoEventLoop* loop;
    std::vector<uint32_t> at;
    uint32_t stalled_until;
};

TEST(EventLoopTest, TickCatchesUpOneIntervalPerCycle) {
    in_loop_thread([](VuxoEventLoop* loop) {
        // Being constexpr, it can be compared inside the callback without a capture, and a lambda
        // with captures would not convert to the function pointer that the loop takes.
        constexpr size_t kCalls = 12;
        TickCtx ctx{loop, {}, 0};
        vuxo_event_loop_tick_set(
            loop, 10,
            [](void* context) {
                auto* c = static_cast<TickCtx*>(context);
                c->at.push_back(vuxo_get_tick());
                // Only the first call stalls, for 50 ticks or five intervals, which leaves a known
                // backlog.
                if(c->at.size() == 1) {
                    vuxo_delay_tick(50);
                    c->stalled_until = vuxo_get_tick();
                }
                if(c->at.size() == kCalls) vuxo_event_loop_stop(c->loop);
            },
            &ctx);
        const uint32_t start = vuxo_get_tick();
        vuxo_event_loop_run(loop);
        ASSERT_EQ(ctx.at.size(), kCalls);
        // Call k falls due 10 * (k + 1) ticks after the run began: never earlier, however the
        // host schedules us.
        for(size_t k = 0; k < kCalls; k++) EXPECT_GE(ctx.at[k] - start, 10u * (k + 1)) << k;
        // The calls surely due when the stall ended (at least the five it covered) follow one
        // another in successive cycles: one missed interval per cycle, none dropped or waited for.
        // Measured between the calls, not from the stall's end: a loaded host may hold the thread
        // before the first of them, and that delays them all alike.
        const uint32_t due = (ctx.stalled_until - ctx.at[0]) / 10;
        // The delay guarantees this; without it the loop below could pass while comparing nothing.
        ASSERT_GE(due, 5u);
        // If call 0 comes at tick 10 and the stall ends at 60, due is 5 and k runs from 1 to 4,
        // comparing calls 1 to 5, whose due ticks are 20 to 60. Gaps under 10 show that the
        // backlog is not spaced out by the interval again. The bound on k + 1 keeps the index
        // inside at when a long stall makes due large.
        for(size_t k = 1; k < due && k + 1 < kCalls; k++) EXPECT_LT(ctx.at[k + 1] - ctx.at[k], 10u) << k;
        // Clears the callback before ctx, its context, goes out of scope.
        vuxo_event_loop_tick_set(loop, 0, nullptr, nullptr);
    });
}

// A deferred tick skips the calls before its delay and keeps the grid: call 1 defers by 35 ticks,
// so call 2 comes on the grid's tick 50, not 20 or 45; call 3 defers and takes it back at once.
TEST(EventLoopTest, DeferredTickSkipsCallsAndKeepsItsGrid) {
    in_loop_thread([](VuxoEventLoop* loop) {
        TickCtx ctx{loop, {}, 0};
        vuxo_event_loop_tick_set(
            loop, 10,
            [](void* context) {
                auto* c = static_cast<TickCtx*>(context);
                c->at.push_back(vuxo_get_tick());
                // Made at tick 10, this defers to 45; the next tick on the grid of 10 is 50.
                if(c->at.size() == 1) vuxo_event_loop_tick_defer(c->loop, 35);
                // The later request replaces the earlier one: call 3 is due at 60, and after the 0
                // the next call is due at 70, not at 160.
                if(c->at.size() == 3) {
                    vuxo_event_loop_tick_defer(c->loop, 100);
                    vuxo_event_loop_tick_defer(c->loop, 0);
                }
                if(c->at.size() == 4) vuxo_event_loop_stop(c->loop);
            },
            &ctx);
        const uint32_t start = vuxo_get_tick();
        vuxo_event_loop_run(loop);
        ASSERT_EQ(ctx.at.size(), 4u);
        // Never earlier than the grid says, however the host schedules us.
        const uint32_t due[] = {10, 50, 60, 70};
        for(size_t k = 0; k < 4; k++) EXPECT_GE(ctx.at[k] - start, due[k]) << k;
        // Skipped, not merely late: the deferred call did not come on ticks 20 to 40.
        EXPECT_GE(ctx.at[1] - ctx.at[0], 35u);
        vuxo_event_loop_tick_set(loop, 0, nullptr, nullptr);
    });
}

TEST(EventLoopTest, LatestTimerRequestWins) {
    in_loop_thread([](VuxoEventLoop* loop) {
        int fired = 0;
        VuxoEventLoopTimer* t = vuxo_event_loop_timer_alloc(
            loop, [](void* c) { ++*static_cast<int*>(c); }, VuxoEventLoopTimerTypeOnce, &fired);
        vuxo_event_loop_timer_start(t, 1000);
        vuxo_event_loop_timer_start(t, 5);
        // The two starts above are still requests, because the loop has not run yet.
        EXPECT_FALSE(vuxo_event_loop_timer_is_running(t));
        VuxoEventLoopTimer* stop = vuxo_event_loop_timer_alloc(
            loop, [](void* l) { vuxo_event_loop_stop(static_cast<VuxoEventLoop*>(l)); }, VuxoEventLoopTimerTypeOnce,
            loop);
        // Long enough for the 5-tick start to fire and far too short for the 1000-tick one.
        vuxo_event_loop_timer_start(stop, 50);
        vuxo_event_loop_run(loop);
        EXPECT_EQ(fired, 1);
        EXPECT_EQ(vuxo_event_loop_timer_get_interval(t), 5u);
        // Stop then start before the loop runs leaves it started.
        vuxo_event_loop_timer_stop(t);
        vuxo_event_loop_timer_start(t, 5);
        vuxo_event_loop_timer_start(stop, 50);
        vuxo_event_loop_run(loop);
        EXPECT_EQ(fired, 2);
        vuxo_event_loop_timer_free(t);
        vuxo_event_loop_timer_free(stop);
    });
}

TEST(EventLoopTest, WorkLeftByAStopIsDoneOnTheNextRun) {
    in_loop_thread([](VuxoEventLoop* loop) {
        int pending = 0;
        // Requested before the run starts; it is kept, and makes the next run return early.
        vuxo_event_loop_stop(loop);
        vuxo_event_loop_pend_callback(
            loop, [](void* c) { ++*static_cast<int*>(c); }, &pending);
        vuxo_event_loop_run(loop); // the Stop of the same wake drops the Pending bit
        VuxoEventLoopTimer* stop = vuxo_event_loop_timer_alloc(
            loop, [](void* l) { vuxo_event_loop_stop(static_cast<VuxoEventLoop*>(l)); }, VuxoEventLoopTimerTypeOnce,
            loop);
        vuxo_event_loop_timer_start(stop, 30);
        vuxo_event_loop_run(loop);
        // Exactly one: the callback was neither lost with the stopped run nor run a second time.
        EXPECT_EQ(pending, 1);
        vuxo_event_loop_timer_free(stop);
    });
}

TEST(EventLoopTest, StreamBufferTriggerLevelAndLevelCalls) {
    in_loop_thread([](VuxoEventLoop* loop) {
        struct Ctx {
            VuxoEventLoop* loop;
            std::vector<size_t> reads;
        } ctx{loop, {}};
        // Room for 16 bytes with a trigger level of 4.
        VuxoStreamBuffer* sb = vuxo_stream_buffer_alloc(16, 4);
        vuxo_event_loop_subscribe_stream_buffer(
            loop, sb, VuxoEventLoopEventIn,
            [](void* object, void* context) {
                auto* c = static_cast<Ctx*>(context);
                uint8_t byte;
                // Reads one byte per call, so the fill goes from 16 to 12 over the four calls and
                // stays above the trigger level. The loop has to keep calling although nothing new
                // is sent.
                c->reads.push_back(vuxo_stream_buffer_receive(static_cast<VuxoStreamBuffer*>(object), &byte, 1, 0));
                if(c->reads.size() == 4) vuxo_event_loop_stop(c->loop);
            },
            &ctx);
        const uint8_t data[20] = {};
        // Sends more than fits without waiting: 16 of the 20 bytes are stored and the count says
        // so.
        EXPECT_EQ(vuxo_stream_buffer_send(sb, data, 20, 0), 16u);
        vuxo_event_loop_run(loop);
        EXPECT_EQ(ctx.reads.size(), 4u);
        vuxo_event_loop_unsubscribe(loop, sb);
        vuxo_stream_buffer_free(sb);
    });
}

// Each EXPECT_DEATH statement runs in a child process, so the crash and whatever the statement
// leaves allocated do not touch the test program itself.
TEST(EventLoopDeathTest, Misuse) {
    EXPECT_DEATH(in_loop_thread([](VuxoEventLoop* loop) {
                     VuxoEventLoopTimer* t = vuxo_event_loop_timer_alloc(
                         loop, [](void*) {}, VuxoEventLoopTimerTypePeriodic, nullptr);
                     // A periodic timer with an interval of 0 is refused.
                     vuxo_event_loop_timer_start(t, 0);
                 }),
                 "vuxo_check failed");
    EXPECT_DEATH(in_loop_thread([](VuxoEventLoop* loop) {
                     VuxoMessageQueue* q = vuxo_message_queue_alloc(1, 4);
                     vuxo_event_loop_subscribe_message_queue(
                         loop, q, VuxoEventLoopEventIn, [](void*, void*) {}, nullptr);
                     // One object takes one subscription per loop, even when the second asks for
                     // the other direction.
                     vuxo_event_loop_subscribe_message_queue(
                         loop, q, VuxoEventLoopEventOut, [](void*, void*) {}, nullptr);
                 }),
                 "vuxo_check failed");
    // Only the owner pends callbacks.
    EXPECT_DEATH(
        {
            static std::atomic<VuxoEventLoop*> foreign{nullptr};
            VuxoThread* owner = vuxo_thread_alloc_ex(
                "Owner", 4096,
                [](void*) -> int32_t {
                    foreign = vuxo_event_loop_alloc();
                    // Nobody sets this flag, so the owner thread, and the loop with it, stays
                    // alive while the other thread misuses the loop. The pointer is a static
                    // atomic because this lambda cannot capture and both threads use it.
                    vuxo_thread_flags_wait(1, VuxoFlagWaitAny, VuxoWaitForever);
                    return 0;
                },
                nullptr);
            vuxo_thread_start(owner);
            while(!foreign) vuxo_delay_tick(1);
            vuxo_event_loop_pend_callback(
                foreign, [](void*) {}, nullptr);
        },
        "vuxo_check failed");
    EXPECT_DEATH(in_loop_thread([](VuxoEventLoop* loop) {
                     VuxoMessageQueue* q = vuxo_message_queue_alloc(1, 4);
                     vuxo_event_loop_subscribe_message_queue(
                         loop, q, VuxoEventLoopEventIn, [](void*, void*) {}, nullptr);
                     vuxo_message_queue_free(q);
                 }),
                 "vuxo_check failed");
    // The queue outlives the loop: freeing the loop under its subscription is refused.
    EXPECT_DEATH(in_loop_thread([](VuxoEventLoop* loop) {
                     VuxoMessageQueue* q = vuxo_message_queue_alloc(1, 4);
                     vuxo_event_loop_subscribe_message_queue(
                         loop, q, VuxoEventLoopEventIn, [](void*, void*) {}, nullptr);
                 }),
                 "vuxo_check failed");
}

} // namespace
