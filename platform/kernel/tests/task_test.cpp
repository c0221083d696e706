// Tasks, the tick, interrupt context, critical sections and enumeration.
#include <gtest/gtest.h>

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "helpers.h"

using namespace krn_test;

namespace {

// Storage the way the layer above keeps it: on the heap, freed right after the delete.
struct HeapTask {
    KrnTaskBuffer tcb;
    // The length must match the 512 words that spawn() passes to the kernel.
    uint32_t stack[512];
};

// Starts a task with fixed settings: 512 stack words and priority 10. The storage stays the
// caller's and must not be freed before the task is deleted.
KrnTask* spawn(HeapTask* storage, KrnTaskEntry entry, void* param, const char* name = "heap") {
    return krn_task_create_static(&storage->tcb, entry, name, 512, param, 10, storage->stack);
}

TEST(Task, BeforeStartOnlyNonBlockingCallsAndTheGate) {
    // The values were recorded earlier, since a test runs in a task and can no longer see the
    // kernel before its start.
    const PreStart& p = g_prestart;
    EXPECT_EQ(p.tick, 0u);
    EXPECT_EQ(p.state, KrnSchedulerNotStarted);
    EXPECT_EQ(p.current, nullptr);
    EXPECT_TRUE(p.semaphore_given);
    EXPECT_TRUE(p.semaphore_taken);
    EXPECT_TRUE(p.mutex_taken);
    // Before the start there is no current task, so the mutex counts as taken although its holder
    // is null.
    EXPECT_EQ(p.mutex_holder, nullptr);
    EXPECT_TRUE(p.mutex_given);
    EXPECT_EQ(p.state_in_first_task, KrnSchedulerRunning); // created before, ran only after
    EXPECT_TRUE(p.timer_queued);
    // The timer can fire only once the scheduler runs, so this is polled rather than checked at
    // once.
    EXPECT_TRUE(eventually([&] { return p.timer_fired.load(); }));
}

TEST(Task, DeleteWhereverItIsThenFreeItsStorage) {
    KrnQueueBuffer sem_buffer;
    // Nobody gives this semaphore, so a task that waits on it stays there until it is deleted.
    KrnQueue* never = krn_semaphore_create_binary_static(&sem_buffer);
    struct Case {
        const char* name;
        KrnTaskEntry entry;
        KrnTaskState state; // where it sits when deleted
    };
    // None of these entries returns: each loops, so its task is still in the listed state when the
    // delete comes.
    const Case cases[] = {
        {"waiting forever",
         [](void* s) {
             for(;;) krn_semaphore_take(static_cast<KrnQueue*>(s), KRN_WAIT_FOREVER);
         },
         KrnTaskSuspended},
        {"self-suspended",
         [](void*) {
             for(;;) krn_task_suspend(nullptr);
         },
         KrnTaskSuspended},
        {"delaying",
         [](void*) {
             // Far longer than the test takes, so the delay cannot run out before the delete.
             for(;;) krn_task_delay(100000);
         },
         KrnTaskBlocked},
        {"running",
         [](void*) {
             for(;;) krn_yield();
         },
         KrnTaskReady},
    };
    // Only differences from this count are checked, so tasks that exist already do not matter.
    const uint32_t count = krn_task_count();
    for(const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto* storage = new HeapTask;
        KrnTask* task = spawn(storage, c.entry, never);
        // The handle is the address of the task's buffer, so it is no longer valid once the
        // storage is freed.
        EXPECT_EQ(task, reinterpret_cast<KrnTask*>(&storage->tcb));
        EXPECT_EQ(krn_task_count(), count + 1);
        ASSERT_TRUE(eventually([&] { return krn_task_state(task) == c.state; }));
        krn_task_delete(task);
        // Has to come before the storage is overwritten and freed, because the handle points into
        // it.
        EXPECT_EQ(krn_task_state(task), KrnTaskDeleted);
        std::memset(storage, 0x5A, sizeof *storage); // nothing may touch it any more
        delete storage;
        EXPECT_EQ(krn_task_count(), count);
    }
    // The waiter is gone from the semaphore's list: deleting the semaphore is fine.
    krn_queue_delete(never);
}

// The reaper pattern of the layer above: the task posts itself, then suspends itself for good.
TEST(Task, ReaperDeletesASelfSuspendedTask) {
    KrnQueueBuffer buffer;
    KrnTask* slot[4];
    KrnQueue* reaper = krn_queue_create_static(4, sizeof(KrnTask*), reinterpret_cast<uint8_t*>(slot), &buffer);
    for(int i = 0; i < 3; ++i) {
        auto* storage = new HeapTask;
        spawn(
            storage,
            [](void* q) {
                // The queue copies the handle itself, so the address of the local variable is what
                // the send needs.
                KrnTask* self = krn_task_current();
                krn_queue_send(static_cast<KrnQueue*>(q), &self, KRN_WAIT_FOREVER, KrnQueueBack);
                krn_task_suspend(nullptr);
                ADD_FAILURE() << "resumed after its end";
            },
            reaper);
        KrnTask* done = nullptr;
        ASSERT_TRUE(krn_queue_receive(reaper, &done, KRN_WAIT_FOREVER));
        ASSERT_EQ(done, reinterpret_cast<KrnTask*>(&storage->tcb));
        // The handle is posted before the task suspends itself, so the delete may find it still on
        // its way there. It has to work in both cases.
        krn_task_delete(done);
        delete storage;
    }
    krn_queue_delete(reaper);
}

TEST(Task, SelfDeleteNeverReturns) {
    // Static because an entry is a plain function pointer: the lambda cannot capture, but it can
    // use statics.
    static std::atomic<int> after{0};
    const uint32_t count = krn_task_count();
    auto* storage = new HeapTask;
    KrnTask* task = spawn(
        storage,
        [](void*) {
            krn_task_delete(nullptr);
            ++after;
        },
        nullptr);
    // A task that deletes itself is reaped later by the idle task, so its disappearance is polled
    // for.
    ASSERT_TRUE(eventually([&] { return krn_task_count() == count; }));
    EXPECT_EQ(krn_task_state(task), KrnTaskDeleted);
    // Gives the task a chance to run on past its delete, if that were possible, before the counter
    // is checked.
    krn_task_delay(5);
    EXPECT_EQ(after.load(), 0);
    delete storage;
}

TEST(Task, SuspendAndResumeAnotherTask) {
    std::atomic<uint32_t> counter{0};
    TestTask busy([&] {
        for(;;) {
            ++counter;
            krn_task_delay(1);
        }
    });
    ASSERT_TRUE(eventually([&] { return counter.load() > 2; }));
    krn_task_suspend(busy.handle());
    ASSERT_TRUE(eventually([&] { return krn_task_state(busy.handle()) == KrnTaskSuspended; }));
    const uint32_t frozen_at = counter.load();
    krn_task_delay(10);
    // One more count is allowed, for an increment that was already under way when the counter was
    // read.
    EXPECT_LE(counter.load(), frozen_at + 1);
    krn_task_resume(busy.handle());
    // A new starting point, so that only counts made after the resume are looked at.
    const uint32_t resumed_at = counter.load();
    EXPECT_TRUE(eventually([&] { return counter.load() > resumed_at + 2; }));
}

TEST(Task, DelayWakesAtOrAfterStartPlusTicks) {
    for(KrnTick n : {1u, 2u, 5u, 20u}) {
        const KrnTick start = krn_tick_get();
        krn_task_delay(n);
        const KrnTick took = krn_tick_get() - start;
        // Waking early is never accepted, while waking late is accepted up to kSlack ticks.
        EXPECT_GE(took, n) << n;
        EXPECT_LE(took, n + kSlack) << n;
    }
    // Periodic wake-ups keep their phase.
    KrnTick wake = krn_tick_get();
    const KrnTick first = wake;
    // Each call moves wake on by exactly 4 from its previous value, not from the current time, so
    // five calls add exactly 20 however late the task really ran.
    for(int i = 0; i < 5; ++i) krn_task_delay_until(&wake, 4);
    EXPECT_EQ(wake, first + 20);
    EXPECT_GE(krn_tick_get(), first + 20);
}

// Tick n is issued no earlier than n ms after the start, and missed ticks are caught up.
TEST(Task, TickFollowsElapsedMilliseconds) {
    for(int i = 0; i < 5; ++i) {
        krn_task_delay(20);
        // Read before the clock, so a pause between the two reads can only make the tick look
        // late, not early. It is signed because the differences below can be negative.
        const int64_t tick = krn_tick_get();
        const int64_t ms = krn_runtime_total() / 1000;
        // The division cuts off the part of a millisecond, which is why the tick may appear to be
        // one ahead.
        EXPECT_LE(tick, ms + 1);
        EXPECT_LE(ms - tick, static_cast<int64_t>(kSlack));
    }
}

TEST(Task, NamesPrioritiesAndThreadLocalSlots) {
    const char* long_name = "a-name-that-is-longer-than-thirty-one-characters";
    // Suspends itself at once, so it stays alive for the calls below without doing anything.
    TestTask other([] { krn_task_suspend(nullptr); }, long_name, 7);
    // A longer name is cut to its first 31 characters, not refused.
    EXPECT_EQ(std::string(krn_task_name(other.handle())), std::string(long_name, 31));
    // A null handle stands for the calling task, here the one that runs the tests.
    EXPECT_STREQ(krn_task_name(nullptr), "tests");
    EXPECT_EQ(krn_task_priority_get(other.handle()), 7u);
    krn_task_priority_set(other.handle(), 9);
    EXPECT_EQ(krn_task_priority_get(other.handle()), 9u);

    int marker = 0;
    krn_tls_set(other.handle(), 1, &marker);
    EXPECT_EQ(krn_tls_get(other.handle(), 1), &marker);
    // Slot 0 was not written, which shows that the slots of a task are kept apart.
    EXPECT_EQ(krn_tls_get(other.handle(), 0), nullptr);
    krn_tls_set(nullptr, 0, &marker);
    EXPECT_EQ(krn_tls_get(krn_task_current(), 0), &marker);
    // The marker is a local variable and the test task lives on, so its slot must not keep
    // pointing there.
    krn_tls_set(nullptr, 0, nullptr);
}

// Kept out of line so that the array has its own frame, and volatile so that the writes are not
// optimised away. Only the first bytes of the array are written, never more than its size.
__attribute__((noinline)) void use_stack(size_t bytes) {
    volatile uint8_t area[16384];
    for(size_t i = 0; i < bytes && i < sizeof area; ++i) area[i] = 1;
}

TEST(Task, StackHighWaterReflectsTheDeepestUse) {
    constexpr uint32_t kWords = 8192; // 32 KiB nominal
    struct Deep {
        KrnTaskBuffer tcb;
        uint32_t stack[kWords];
    };
    auto deep = std::make_unique<Deep>();
    auto light = std::make_unique<Deep>();
    KrnTask* d = krn_task_create_static(
        &deep->tcb,
        [](void*) {
            use_stack(16384);
            for(;;) krn_task_suspend(nullptr);
        },
        "deep", kWords, nullptr, 10, deep->stack);
    KrnTask* l = krn_task_create_static(
        &light->tcb,
        [](void*) {
            for(;;) krn_task_suspend(nullptr);
        },
        "light", kWords, nullptr, 10, light->stack);
    // Both tasks must have reached their suspend, or the deep one might not have used its stack
    // yet.
    ASSERT_TRUE(
        eventually([&] { return krn_task_state(d) == KrnTaskSuspended && krn_task_state(l) == KrnTaskSuspended; }));
    const uint32_t deep_free = krn_task_stack_high_water(d);
    const uint32_t light_free = krn_task_stack_high_water(l);
    // The result is in words: 16384 bytes are 4096 words, so at most 8192 - 4096 = 4096 can be
    // left.
    EXPECT_LE(deep_free, kWords - 16384 / 4);
    // The light task's own frames are larger under the sanitizers (redzones, 8-byte words).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    constexpr uint32_t kOwnFramesWords = 2048;
#else
    constexpr uint32_t kOwnFramesWords = 512;
#endif
    // The two tasks differ only in the 4096 words of use_stack, so that is about the expected gap.
    // With an allowance of 512 words it must be more than 3584.
    EXPECT_GT(light_free, deep_free + 16384 / 4 - kOwnFramesWords);
    EXPECT_LT(light_free, kWords); // something was used
    // Both tasks must be deleted before the unique_ptrs free their stacks.
    krn_task_delete(d);
    krn_task_delete(l);
}

TEST(Task, SystemStateReportsEveryTask) {
    KrnQueueBuffer sem_buffer;
    KrnQueue* never = krn_semaphore_create_binary_static(&sem_buffer);
    // Waits without a limit and so shows up as suspended, while the next task waits with a limit
    // and shows up as blocked.
    auto forever = std::make_unique<TestTask>([&] { krn_semaphore_take(never, KRN_WAIT_FOREVER); }, "forever", 3);
    auto timed = std::make_unique<TestTask>([&] { krn_semaphore_take(never, 100000); }, "timed", 4);
    TestTask spinning(
        [] {
            for(;;) krn_yield();
        },
        "spinning", 5);
    flush_timer_task();
    ASSERT_TRUE(eventually([&] {
        return krn_task_state(forever->handle()) == KrnTaskSuspended &&
            krn_task_state(timed->handle()) == KrnTaskBlocked && krn_task_state(krn_timer_task()) == KrnTaskSuspended;
    }));
    krn_task_delay(20); // let the spinning task use some CPU

    const uint32_t count = krn_task_count();
    // Two entries more than needed, to show that the result is the number of tasks and not the
    // size of the array.
    std::vector<KrnTaskStatus> status(count + 2);
    uint32_t total = 0;
    // An array that is one entry too small gives 0, not a partial list.
    EXPECT_EQ(krn_system_state(status.data(), count - 1, &total), 0u);
    ASSERT_EQ(krn_system_state(status.data(), count + 2, &total), count);
    EXPECT_GT(total, 0u);

    // Returns the first match or null, so it depends on the wanted names being unique among the
    // running tasks.
    auto find = [&](const char* name) -> const KrnTaskStatus* {
        for(uint32_t i = 0; i < count; ++i) {
            if(std::strcmp(status[i].name, name) == 0) return &status[i];
        }
        return nullptr;
    };
    struct Want {
        const char* name;
        KrnTaskState state;
        uint32_t priority;
    };
    // The test task makes the call and is therefore the one reported as running; the idle and
    // spinning tasks are merely ready. No mutex is involved, so base and current priority must
    // agree.
    const Want wants[] = {
        {"tests", KrnTaskRunning, 16},    {"(-_-)", KrnTaskReady, 0},   {"TimersSrv", KrnTaskSuspended, 2},
        {"forever", KrnTaskSuspended, 3}, {"timed", KrnTaskBlocked, 4}, {"spinning", KrnTaskReady, 5},
    };
    for(const Want& w : wants) {
        SCOPED_TRACE(w.name);
        const KrnTaskStatus* s = find(w.name);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->state, w.state);
        EXPECT_EQ(s->current_priority, w.priority);
        EXPECT_EQ(s->base_priority, w.priority);
        // stack_end points at the last word and not past it, hence the + 1.
        EXPECT_LE(s->stack_high_water, static_cast<uint32_t>(s->stack_end - s->stack_base + 1));
    }
    // The configured size is in bytes and the reported range in words, hence the division by 4.
    EXPECT_EQ(find("TimersSrv")->stack_end - find("TimersSrv")->stack_base + 1, KRN_TIMER_TASK_STACK / 4);
    EXPECT_EQ(find("(-_-)")->stack_end - find("(-_-)")->stack_base + 1, KRN_IDLE_TASK_STACK / 4);
    EXPECT_EQ(find("spinning")->handle, spinning.handle());
    EXPECT_GT(find("spinning")->runtime, 0u);
    EXPECT_LT(find("forever")->number, find("timed")->number); // creation order
    // The waiting tasks go before the semaphore they wait on.
    forever.reset();
    timed.reset();
    krn_queue_delete(never);
}

TEST(Task, InterruptContextIsVisible) {
    EXPECT_FALSE(krn_in_isr());
    EXPECT_EQ(krn_isr_number(), 0u);
    bool in = false;
    uint32_t number = 0;
    // Starts as a real task, so the null expected later must have been read inside the interrupt.
    KrnTask* current = krn_task_current();
    in_isr(
        [&] {
            in = krn_in_isr();
            number = krn_isr_number();
            current = krn_task_current();
        },
        23);
    EXPECT_TRUE(in);
    EXPECT_EQ(number, 23u);
    EXPECT_EQ(current, nullptr);
}

TEST(Task, CriticalSectionsMaskAndSuspensionNest) {
    EXPECT_EQ(krn_scheduler_state(), KrnSchedulerRunning);
    // Suspensions nest: after two of them the first resume leaves the scheduler suspended, and
    // only the second sets it running.
    krn_suspend_all();
    krn_suspend_all();
    EXPECT_EQ(krn_scheduler_state(), KrnSchedulerSuspended);
    krn_resume_all();
    EXPECT_EQ(krn_scheduler_state(), KrnSchedulerSuspended);
    EXPECT_FALSE(krn_resume_all());
    EXPECT_EQ(krn_scheduler_state(), KrnSchedulerRunning);

    krn_irq_disable();
    EXPECT_TRUE(krn_irq_masked());
    krn_enter_critical();
    // The value returned here must go to the matching exit, and the sections are closed in the
    // reverse order of opening.
    const uint32_t saved = krn_enter_critical_from_isr();
    krn_exit_critical_from_isr(saved);
    krn_exit_critical();
    krn_irq_enable();
    EXPECT_FALSE(krn_irq_masked());

    // Another task cannot get into the kernel meanwhile.
    std::atomic<bool> got_in{false};
    krn_enter_critical();
    TestTask other([&] {
        krn_enter_critical();
        got_in = true;
        krn_exit_critical();
    });
    const timespec pause{0, 20 * 1000 * 1000};
    // A sleep of the host, not krn_task_delay, so the critical section stays closed for the whole
    // 20 ms while the other task tries to enter.
    nanosleep(&pause, nullptr);
    EXPECT_FALSE(got_in.load());
    krn_exit_critical();
    other.wait_done();
    EXPECT_TRUE(got_in.load());
}

// Runs in a death-test child: the kernel stays frozen.
[[noreturn]] void freeze_and_check() {
    // These are static because the entry lambda cannot capture them.
    static std::atomic<uint32_t> counter{0};
    static KrnTaskBuffer tcb;
    static uint32_t stack[512];
    krn_task_create_static(
        &tcb,
        [](void*) {
            for(;;) {
                ++counter;
                krn_yield();
            }
        },
        "count", 512, nullptr, 10, stack);
    while(counter.load() < 10) krn_task_delay(1);
    krn_freeze();
    krn_freeze(); // twice is fine
    const uint32_t at = counter.load();
    const KrnTick tick = krn_tick_get();
    // Ticks stand still in a frozen kernel, so the 30 ms have to come from the host's clock.
    const timespec pause{0, 30 * 1000 * 1000};
    nanosleep(&pause, nullptr);
    krn_task_delay(5); // the freezer itself does not block
    // The counter may gain one, for an increment already under way at the freeze, but the tick
    // must not move at all.
    const bool stopped = krn_frozen() && counter.load() <= at + 1 && krn_tick_get() == tick;
    // Leaves without running destructors or exit handlers, which could need the stopped tasks. The
    // death test expects 3; 4 means that something still ran.
    std::_Exit(stopped ? 3 : 4);
}

// Volatile, so the compiler cannot assume that the recursion never ends or work out where it does.
volatile uint32_t g_depth_limit = 0xFFFFFFFF;

__attribute__((noinline)) uint32_t recurse(uint32_t depth) {
    volatile uint8_t frame[256];
    frame[0] = static_cast<uint8_t>(depth);
    if(depth >= g_depth_limit) return frame[0];
    // Adding the frame's byte after the call keeps the frame in use, so the recursion cannot be
    // turned into a loop that needs no stack.
    return recurse(depth + 1) + frame[0];
}

// Runs in a death-test child: a task overflows its host stack.
[[noreturn]] void overflow_and_report() {
    struct sigaction sa {};
    // SA_ONSTACK runs the handler on the thread's alternate stack, since the overflowed one has no
    // room left for it.
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sa.sa_sigaction = [](int, siginfo_t* info, void*) {
        static const char hit[] = "stack overflow into the guard page\n";
        // Only a fault inside a task's guard page prints the message. Any other fault also exits
        // with 5 but silently. write is used because it may be called in a signal handler, unlike
        // the stdio functions.
        if(krn_task_stack_guard_hit(info->si_addr)) {
            if(write(2, hit, sizeof hit - 1) < 0) std::_Exit(6);
        }
        std::_Exit(5);
    };
    sigaction(SIGSEGV, &sa, nullptr);
    static KrnTaskBuffer tcb;
    static uint32_t stack[256];
    krn_task_create_static(
        &tcb, [](void*) { recurse(0); }, "deep", 256, nullptr, 10, stack);
    // Parks this task while the other recurses. The expected way out is the handler's exit, and
    // the line after this is reached only if no fault came.
    krn_task_delay(KRN_WAIT_FOREVER - 1);
    std::_Exit(4);
}

struct SwitchIn {
    KrnTask* task;
    uint32_t* stack;
};
std::vector<SwitchIn> g_switch_ins; // appended with the kernel lock held

TEST(Task, SwitchInHookGetsTheIncomingTasksStack) {
    KrnHooks hooks{};
    // Runs for every task switched in, so each entry notes the current task, which is already the
    // incoming one, and the test filters the list later.
    hooks.task_switched_in = [](uint32_t* stack) { g_switch_ins.push_back({krn_task_current(), stack}); };
    krn_set_hooks(&hooks);
    static HeapTask storage;
    static std::atomic<int> step{0};
    KrnTask* task = spawn(
        &storage,
        [](void*) {
            krn_task_delay(1);
            step = 1;
            krn_task_suspend(nullptr);
            step = 2;
            for(;;) krn_task_suspend(nullptr);
        },
        nullptr, "switched");
    // Waits for the suspend as well as for the step: a resume that came between the two would find
    // nothing to resume, and the task would then sleep for good.
    EXPECT_TRUE(eventually([&] { return step.load() == 1 && krn_task_state(task) == KrnTaskSuspended; }));
    krn_task_resume(task);
    EXPECT_TRUE(eventually([&] { return step.load() == 2; }));
    std::vector<uint32_t*> stacks;
    // The hook may append at any switch and move the vector's memory, so the list is read with the
    // kernel locked.
    krn_enter_critical();
    for(const SwitchIn& s : g_switch_ins) {
        if(s.task == task) stacks.push_back(s.stack);
    }
    krn_exit_critical();
    krn_set_hooks(nullptr);
    krn_task_delete(task);
    // Its start, the end of the delay, the resume.
    EXPECT_GE(stacks.size(), 3u);
    for(uint32_t* stack : stacks) EXPECT_EQ(stack, storage.stack);
}

// The idle task sleeps through the passes of its wait for an interrupt (interrupts that wake a
// task, and those that wake none) and wakes for a task it must reap.
std::atomic<int> g_idle_waits{0}, g_idle_returns{0};

TEST(Task, TheIdleTaskSleepsThroughThePassesOfItsWaitForAnInterrupt) {
    EXPECT_FALSE(krn_idle_wait_for_interrupt(1000)); // only the idle task waits so
    KrnQueueBuffer buffer;
    KrnQueue* go = krn_semaphore_create_binary_static(&buffer);
    // Takes the semaphore three times, once for each interrupt below, so each of them wakes a
    // task.
    TestTask woken([go] {
        for(int i = 0; i < 3; i++) krn_semaphore_take(go, KRN_WAIT_FOREVER);
    });
    KrnHooks hooks{};
    hooks.idle = [] {
        if(g_idle_returns.load() > 0) return; // done: no second long wait for the next test
        // Counted before the wait begins, so a count above zero tells the test that the idle task
        // has got this far.
        g_idle_waits++;
        if(krn_idle_wait_for_interrupt(5000)) g_idle_returns++;
    };
    krn_set_hooks(&hooks);
    ASSERT_TRUE(eventually([] { return g_idle_waits.load() > 0; }));
    // From here on, a higher count would mean that the wait had ended and the hook had been called
    // again.
    const int waits = g_idle_waits.load();
    for(int i = 0; i < 3; i++) {
        in_isr([go] { krn_semaphore_give_from_isr(go, nullptr); });
        krn_task_delay(10);
    }
    woken.wait_done();
    EXPECT_EQ(g_idle_waits.load(), waits); // the software tick's interrupts too: 40 ms of them
    EXPECT_EQ(g_idle_returns.load(), 0);
    // A task that ends itself has the idle task reap it: that ends the wait.
    static KrnTaskBuffer tcb;
    static uint32_t stack[512];
    krn_task_create_static(
        &tcb, [](void*) { krn_task_delete(nullptr); }, "ends", 512, nullptr, 10, stack);
    EXPECT_TRUE(eventually([] { return g_idle_returns.load() > 0; }, 1000));
    krn_set_hooks(nullptr);
    krn_queue_delete(go);
}

// A wait with nothing to wake it sleeps for its time: its thread does not spin on a timed sleep
// that returns at once (as one did with a 32-bit build's 64-bit timespec).
std::atomic<int64_t> g_wait_wall_ns{-1}, g_wait_cpu_ns{-1};

int64_t clock_ns(clockid_t clock) {
    timespec t;
    clock_gettime(clock, &t);
    // Widened before multiplying: with a 32-bit time_t, three seconds in nanoseconds would already
    // overflow.
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

TEST(Task, TheIdleTaskWaitSleepsForItsTime) {
    KrnHooks hooks{};
    hooks.idle = [] {
        // The -1 means not measured yet. Any other value stops the hook from measuring a second
        // time.
        if(g_wait_wall_ns.load() >= 0) return;
        const int64_t wall = clock_ns(CLOCK_MONOTONIC), cpu = clock_ns(CLOCK_THREAD_CPUTIME_ID);
        krn_idle_wait_for_interrupt(200);
        // Stored before the wall time, because the test polls the wall time and reads both values
        // once it is set.
        g_wait_cpu_ns = clock_ns(CLOCK_THREAD_CPUTIME_ID) - cpu;
        g_wait_wall_ns = clock_ns(CLOCK_MONOTONIC) - wall;
    };
    krn_set_hooks(&hooks);
    ASSERT_TRUE(eventually([] { return g_wait_wall_ns.load() >= 0; }));
    krn_set_hooks(nullptr);
    // 200 ms in nanoseconds. The CPU limit below is a tenth of that.
    EXPECT_GE(g_wait_wall_ns.load(), 200000000);
    // A sleeping thread uses microseconds of it; a spinning one a good part of it.
    EXPECT_LT(g_wait_cpu_ns.load(), 20000000) << "the idle wait spun";
}

TEST(Task, StackOverflowHitsTheGuardPage) {
    // The exit code alone would not do, as the handler leaves with 5 after any fault. The message
    // shows that it was the guard page.
    EXPECT_EXIT(overflow_and_report(), testing::ExitedWithCode(5), "stack overflow into the guard page");
}

TEST(Task, FreezeStopsEveryOtherTask) {
    // Runs in a child process, because a frozen kernel could not go on to the next test.
    EXPECT_EXIT(freeze_and_check(), testing::ExitedWithCode(3), "");
}

} // namespace
