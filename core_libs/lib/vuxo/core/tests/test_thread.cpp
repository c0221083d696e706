/*
 * Exercises the thread layer from ordinary threads, interrupts and the kernel's timer task: life
 * cycle, streams, heap tracing, flags, signals, delays and enumeration. Many thread bodies are
 * lambdas passed by address through run_body, so the tests join before those lambdas leave scope.
 * Code in other contexts mostly records what it sees in captured variables, which the test thread
 * checks after a join or a flag. Because the test thread's own flag slot is used for such notices,
 * the fixture empties it before each test. Misuse runs in death tests, many of which also match
 * the name of the context that halted.
 */
#include <gtest/gtest.h>

#include <kernel/kernel.h>
#include <test_support/boot.h>
#include <vuxo/core/check.h>
#include <vuxo/core/kernel.h>
#include <vuxo/core/log.h>
#include <vuxo/core/memmgr.h>
#include <vuxo/core/memmgr_heap.h>
#include <vuxo/core/thread.h>
#include <vuxo/core/thread_list.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <mutex>
#include <vector>

// The firmware's C library replacements (test code's own printf is the host's).
extern "C" {
int __wrap_printf(const char* format, ...);
int __wrap_snprintf(char* str, size_t size, const char* format, ...);
int __wrap_puts(const char* str);
int __wrap_putchar(int c);
int __wrap_fflush(FILE* stream);
int __wrap_fgetc(FILE* stream);
void __wrap___assert_fail(const char* expr, const char* file, unsigned line, const char* func);
void __wrap___assert_func(const char* file, int line, const char* func, const char* expr);
}

namespace {

constexpr uint32_t kIsrNumber = 16 + 1; // a line without a name

// A thread body from a lambda; the lambda must outlive the thread.
using Body = std::function<int32_t()>;

// The context is the address of a Body, called in place without a copy. That is why the caller's
// lambda has to stay alive until the thread ends.
int32_t run_body(void* context) {
    return (*static_cast<Body*>(context))();
}

// The thread is allocated but not started, so a caller can still use setters such as the name
// setter, which halts once the thread runs.
VuxoThread* make_thread(const char* name, Body* body, size_t stack = 4096) {
    return vuxo_thread_alloc_ex(name, static_cast<uint32_t>(stack), run_body, body);
}

// Runs body in a new thread and waits for it to be reaped.
int32_t run_and_join(Body body, const char* name = "Test", size_t stack = 4096) {
    // body is this function's own parameter, so its address stays valid until the join below has
    // returned.
    VuxoThread* thread = make_thread(name, &body, stack);
    vuxo_thread_start(thread);
    vuxo_thread_join(thread);
    // The code has to be read between join and free: asking while the thread runs halts, and after
    // the free there is no thread to ask.
    int32_t ret = vuxo_thread_get_return_code(thread);
    vuxo_thread_free(thread);
    return ret;
}

int32_t return_zero(void*) {
    return 0;
}

// Runs fn in interrupt context and waits for it.
void in_isr(std::function<void()> fn) {
    // fn is passed by address, which works because the handler has finished by the time this call
    // returns.
    krn_run_in_isr([](void* ctx) { (*static_cast<std::function<void()>*>(ctx))(); }, &fn, kIsrNumber);
}

// Runs fn in the kernel's timer task and waits for it.
void in_timer_task(std::function<void()> fn) {
    struct Call {
        std::function<void()> fn;
        VuxoThreadId waiter;
    } call{std::move(fn), vuxo_thread_get_current_id()};
    // A failed ASSERT leaves this helper only; the calling test carries on.
    ASSERT_TRUE(krn_pend_function_call(
        [](void* ctx, uint32_t) {
            auto* c = static_cast<Call*>(ctx);
            c->fn();
            // The flag is set last, so whatever fn wrote is complete when the waiter resumes. Bit
            // 30 is the highest usable flag and stays clear of the low bits the tests use.
            vuxo_thread_flags_set(c->waiter, 0x40000000);
        },
        &call, 0, KRN_WAIT_FOREVER));
    // A wait returns all pending bits, not just the requested one, so this equality also needs an
    // otherwise empty flag slot.
    ASSERT_EQ(vuxo_thread_flags_wait(0x40000000, VuxoFlagWaitAny, 5000), 0x40000000u);
}

// One entry per call of the sink, so a test can check how the output was split and not just its
// text.
struct Writes {
    std::vector<std::string> pieces;
};

void record_write(const char* data, size_t size, void* context) {
    // The copy goes by size, so data needs no terminating zero.
    static_cast<Writes*>(context)->pieces.emplace_back(data, size);
}

// Thread flags of the test runner are shared by every test: start each from a clean slot.
class ThreadTest : public ::testing::Test {
protected:
    // The mask covers the 31 usable flags and the zero timeout makes this a poll. The result is
    // ignored because an already empty slot gives a resource error, which is fine here.
    // FlagsParameterErrors, for instance, leaves all 31 bits set.
    void SetUp() override { vuxo_thread_flags_wait(0x7FFFFFFF, VuxoFlagWaitAny, 0); }
};

/* ---- Life cycle and misuse ---- */

TEST_F(ThreadTest, StackSizeLimits) {
    struct Row {
        size_t size;
        bool accepted;
    };
    // Accepted sizes are non-zero multiples of 4 below 262144. 262140 is 65535 words of 4 bytes,
    // the last value of a 16-bit word count; 1022 is 255 * 4 + 2 and fails on the remainder.
    const Row rows[] = {{4, true}, {262140, true}, {262144, false}, {1022, false}, {0, false}};
    for(const Row& row : rows) {
        SCOPED_TRACE(row.size);
        VuxoThread* thread = vuxo_thread_alloc();
        if(row.accepted) {
            vuxo_thread_set_stack_size(thread, row.size);
        } else {
            // The halt happens in a child process, so this process still has an untouched thread
            // to free below.
            EXPECT_DEATH(vuxo_thread_set_stack_size(thread, row.size), "vuxo_check failed");
        }
        vuxo_thread_free(thread);
    }
}

TEST_F(ThreadTest, MisuseHalts) {
    struct Row {
        const char* what;
        const char* where; // the thread the crash report names
        std::function<void()> run;
    };
    // Static, so that the row lambdas can use it without a capture and it outlives the threads
    // they start.
    static Body wait_forever = [] {
        vuxo_thread_flags_wait(1, VuxoFlagWaitAny, VuxoWaitForever);
        return 0;
    };
    const Row rows[] = {
        {"start without body", "TestRunner",
         [] {
             // A start needs both a callback and a stack size. This row supplies the stack alone,
             // the next one the callback alone.
             VuxoThread* t = vuxo_thread_alloc();
             vuxo_thread_set_stack_size(t, 1024);
             vuxo_thread_start(t);
         }},
        {"start without stack", "TestRunner",
         [] {
             VuxoThread* t = vuxo_thread_alloc();
             vuxo_thread_set_callback(t, return_zero);
             vuxo_thread_start(t);
         }},
        {"start while running", "TestRunner",
         [] {
             VuxoThread* t = make_thread("Twice", &wait_forever);
             vuxo_thread_start(t);
             // The starting state is entered in the caller's context, so this second start halts
             // even if the new thread has not yet had the processor.
             vuxo_thread_start(t);
         }},
        {"setter while running", "TestRunner",
         [] {
             VuxoThread* t = make_thread("Busy", &wait_forever);
             vuxo_thread_start(t);
             vuxo_thread_set_name(t, "Other");
         }},
        {"signal callback set by another thread while running", "TestRunner",
         [] {
             VuxoThread* t = make_thread("Busy", &wait_forever);
             vuxo_thread_start(t);
             // A thread may change its own callback while it runs, as the Owner thread does
             // further down. From outside it halts, even when the call just clears the callback.
             vuxo_thread_set_signal_callback(t, nullptr, nullptr);
         }},
        {"return code while running", "TestRunner",
         [] {
             VuxoThread* t = make_thread("Busy", &wait_forever);
             vuxo_thread_start(t);
             vuxo_thread_get_return_code(t);
         }},
        {"free while running", "TestRunner",
         [] {
             VuxoThread* t = make_thread("Busy", &wait_forever);
             vuxo_thread_start(t);
             vuxo_thread_free(t);
         }},
        {"join itself", "Self",
         [] {
             static Body join_self = [] { return vuxo_thread_join(vuxo_thread_get_current()) ? 1 : 0; };
             vuxo_thread_start(make_thread("Self", &join_self));
             // The halt comes from the other thread, so the child process has to stay alive until
             // that thread gets there.
             vuxo_delay_ms(5000);
         }},
        {"free while stopping", "Stopping",
         [] {
             // The body has returned, the reaper has not run yet.
             VuxoThread* t = vuxo_thread_alloc_ex("Stopping", 2048, return_zero, nullptr);
             vuxo_thread_set_state_callback(t, [](VuxoThread* thread, VuxoThreadState state, void*) {
                 // The Stopping callback runs in the ending thread itself, which is why the report
                 // names that thread. Freeing is allowed only from Stopped on.
                 if(state == VuxoThreadStateStopping) vuxo_thread_free(thread);
             });
             vuxo_thread_start(t);
             vuxo_delay_ms(5000);
         }},
        {"thread-local slot 1", "TestRunner", [] { vuxo_thread_local_storage_pointer_get(nullptr, 1); }},
        {"NULL thread", "TestRunner", [] { vuxo_thread_start(nullptr); }},
    };
    for(const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // The pattern is a regular expression, hence the escaped brackets. Matching the name
        // inside them makes a halt in the wrong context fail the row.
        EXPECT_DEATH(row.run(), std::string("\\[") + row.where + "\\] vuxo_check failed");
    }
}

TEST_F(ThreadTest, ServiceThreads) {
    // The body returns at once, which a service thread may not do, so the halt is reported from
    // the service itself.
    EXPECT_DEATH(
        {
            vuxo_thread_start(vuxo_thread_alloc_service("Svc", 2048, return_zero, nullptr));
            vuxo_delay_ms(5000);
        },
        "\\[Svc\\] Service threads MUST NOT return");
    // This service is never started, yet join, free and a new stack size halt all the same. As it
    // cannot be freed, it stays allocated for the rest of the run.
    VuxoThread* service = vuxo_thread_alloc_service("Svc", 1000, return_zero, nullptr);
    EXPECT_DEATH(vuxo_thread_join(service), "vuxo_check failed");
    EXPECT_DEATH(vuxo_thread_free(service), "vuxo_check failed");
    EXPECT_DEATH(vuxo_thread_set_stack_size(service, 2048), "vuxo_check failed");
}

TEST_F(ThreadTest, StateCallbacksAndRestart) {
    // Pairs a state with the task in which its callback ran; the checks below depend on both.
    struct Seen {
        VuxoThreadState state;
        VuxoThreadId in;
    };
    // The reaper calls the Stopped callback after publishing Stopped, which a joiner may see first:
    // the journal is locked, and each round waits for its last entry.
    struct Journal {
        std::mutex lock;
        std::vector<Seen> seen;
        // Takes the lock itself, so it must not be called with the lock held: std::mutex does not
        // nest.
        size_t size() {
            std::lock_guard<std::mutex> guard(lock);
            return seen.size();
        }
    } journal;
    int runs = 0;
    // The first run returns 10 and the second 20, so a stale return code after the restart would
    // show.
    Body body = [&] { return ++runs * 10; };
    VuxoThread* thread = make_thread("States", &body);
    vuxo_thread_set_state_context(thread, &journal);
    vuxo_thread_set_state_callback(thread, [](VuxoThread*, VuxoThreadState state, void* context) {
        auto* j = static_cast<Journal*>(context);
        std::lock_guard<std::mutex> guard(j->lock);
        j->seen.push_back({state, vuxo_thread_get_current_id()});
    });

    vuxo_thread_start(thread);
    EXPECT_TRUE(vuxo_thread_join(thread));
    EXPECT_EQ(vuxo_thread_get_return_code(thread), 10);
    // A bounded poll for the fourth entry: if it does not come, the size assertion below fails
    // instead of the test hanging.
    for(int i = 0; i < 5000 && journal.size() < 4; i++) vuxo_delay_ms(1);
    // Copied under the lock, so the checks below work on a snapshot without holding it.
    const std::vector<Seen> seen = [&] {
        std::lock_guard<std::mutex> guard(journal.lock);
        return journal.seen;
    }();

    const VuxoThreadId self = vuxo_thread_get_current_id();
    const VuxoThreadId id = vuxo_thread_get_id(thread);
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].state, VuxoThreadStateStarting);
    // Starting is reported by the thread that calls start; Running and Stopping are reported by
    // the new thread itself.
    EXPECT_EQ(seen[0].in, self);
    EXPECT_EQ(seen[1].state, VuxoThreadStateRunning);
    EXPECT_EQ(seen[1].in, id);
    EXPECT_EQ(seen[2].state, VuxoThreadStateStopping);
    EXPECT_EQ(seen[2].in, id);
    EXPECT_EQ(seen[3].state, VuxoThreadStateStopped);
    EXPECT_NE(seen[3].in, id); // the reaper, after the task is gone
    EXPECT_NE(seen[3].in, self);

    // A stopped thread starts again.
    vuxo_thread_start(thread);
    vuxo_thread_join(thread);
    EXPECT_EQ(vuxo_thread_get_return_code(thread), 20);
    // The restart adds four more entries, 4 + 4 = 8. Waiting for the last one also keeps the free
    // below from overtaking the reaper's final callback.
    for(int i = 0; i < 5000 && journal.size() < 8; i++) vuxo_delay_ms(1);
    EXPECT_EQ(journal.size(), 8u);
    vuxo_thread_free(thread);
}

TEST_F(ThreadTest, StoppedCallbackMayFreeTheThread) {
    const VuxoThreadId self = vuxo_thread_get_current_id();
    VuxoThread* thread = vuxo_thread_alloc_ex("Hook thread", 2048, return_zero, nullptr);
    // The test's own thread id serves as the context, so a callback without captures knows whom to
    // notify.
    vuxo_thread_set_state_context(thread, self);
    vuxo_thread_set_state_callback(thread, [](VuxoThread* t, VuxoThreadState state, void* context) {
        if(state == VuxoThreadStateStopped) {
            // Free comes before the flag, so receiving 0x10 proves that the free returned without
            // a halt.
            vuxo_thread_free(t);
            vuxo_thread_flags_set(context, 0x10);
        }
    });
    vuxo_thread_start(thread);
    // There is no join or free here: once started, the thread belongs to its callback and may be
    // gone at any moment, so the flag is the one sign of completion.
    EXPECT_EQ(vuxo_thread_flags_wait(0x10, VuxoFlagWaitAny, 5000), 0x10u);
}

// Stores the app id of the thread it runs in. The string belongs to the caller, who reads it after
// the join.
int32_t record_own_appid(void* context) {
    *static_cast<std::string*>(context) = vuxo_thread_get_appid(vuxo_thread_get_current_id());
    return 0;
}

TEST_F(ThreadTest, AppIdInheritance) {
    // The test runner was allocated before the scheduler started.
    EXPECT_STREQ(vuxo_thread_get_appid(vuxo_thread_get_current_id()), "driver");

    std::string child_appid;
    // The child is allocated inside the parent, which is what it inherits from. It gets "clock"
    // although the test thread that created the parent has "driver".
    Body parent = [&] {
        VuxoThread* child = vuxo_thread_alloc_ex("Child", 1024, record_own_appid, &child_appid);
        vuxo_thread_start(child);
        vuxo_thread_join(child);
        vuxo_thread_free(child);
        return 0;
    };
    VuxoThread* thread = make_thread("Parent", &parent);
    vuxo_thread_set_appid(thread, "clock");
    vuxo_thread_start(thread);
    vuxo_thread_join(thread);
    vuxo_thread_free(thread);
    EXPECT_EQ(child_appid, "clock");

    // The timer task is no VuxoThread.
    VuxoThread* from_timer = nullptr;
    // The allocating context has no app id to pass on, so the new thread reports "unknown". It is
    // configured and run from the test thread afterwards, which does not change that.
    in_timer_task([&] { from_timer = vuxo_thread_alloc(); });
    ASSERT_NE(from_timer, nullptr);
    std::string appid;
    vuxo_thread_set_callback(from_timer, record_own_appid);
    vuxo_thread_set_context(from_timer, &appid);
    vuxo_thread_set_stack_size(from_timer, 1024);
    vuxo_thread_start(from_timer);
    vuxo_thread_join(from_timer);
    vuxo_thread_free(from_timer);
    EXPECT_EQ(appid, "unknown");
}

TEST_F(ThreadTest, TasksThatAreNotThreads) {
    // A null id is answered with fixed values and no halt: "system", no name and no stack space.
    EXPECT_STREQ(vuxo_thread_get_appid(nullptr), "system");
    EXPECT_EQ(vuxo_thread_get_name(nullptr), nullptr);
    EXPECT_EQ(vuxo_thread_get_stack_space(nullptr), 0u);
    // The kernel's own tasks also report "system", but their names come from the kernel.
    EXPECT_STREQ(vuxo_thread_get_appid(krn_timer_task()), "system");
    EXPECT_STREQ(vuxo_thread_get_name(krn_timer_task()), "TimersSrv");
    EXPECT_STREQ(vuxo_thread_get_name(krn_idle_task()), "(-_-)");

    bool current_is_null = false;
    // The value is taken inside the timer task and checked outside, since the question is what
    // that task sees as its current thread.
    in_timer_task([&] { current_is_null = vuxo_thread_get_current() == nullptr; });
    EXPECT_TRUE(current_is_null);
}

TEST_F(ThreadTest, InterruptContext) {
    const VuxoThreadId self = vuxo_thread_get_current_id();
    // Each field starts with a value its check would reject, so a field the handler failed to
    // write cannot pass.
    struct {
        bool irq = false;
        VuxoThread* current = reinterpret_cast<VuxoThread*>(1);
        const char* name = "x";
        const char* appid = nullptr;
        uint32_t stack = 1;
        uint32_t wait = 0;
        uint32_t set = 0;
    } seen;
    in_isr([&] {
        seen.irq = vuxo_kernel_is_irq_or_masked();
        seen.current = vuxo_thread_get_current();
        // self is a valid thread, so the null name, the "system" app id and the zero stack come
        // from the interrupt context and not from a bad id.
        seen.name = vuxo_thread_get_name(self);
        seen.appid = vuxo_thread_get_appid(self);
        seen.stack = vuxo_thread_get_stack_space(self);
        seen.wait = vuxo_thread_flags_wait(1, VuxoFlagWaitAny, 0);
        seen.set = vuxo_thread_flags_set(self, 0x8);
        vuxo_delay_ms(1); // spins here
    });
    EXPECT_TRUE(seen.irq);
    EXPECT_EQ(seen.current, nullptr);
    EXPECT_EQ(seen.name, nullptr);
    EXPECT_STREQ(seen.appid, "system");
    EXPECT_EQ(seen.stack, 0u);
    EXPECT_EQ(seen.wait, VuxoFlagErrorISR);
    EXPECT_EQ(seen.set, 0x8u);
    // Setting flags is allowed in an interrupt, unlike waiting for them. The bit is already
    // pending here, so a poll finds it.
    EXPECT_EQ(vuxo_thread_flags_wait(0x8, VuxoFlagWaitAny, 0), 0x8u);
    EXPECT_FALSE(vuxo_kernel_is_irq_or_masked());
    EXPECT_TRUE(vuxo_kernel_is_running());

    // The tick delay halts in an interrupt, where the millisecond delay above spins instead.
    EXPECT_DEATH(in_isr([] { vuxo_delay_tick(1); }), "\\[ISR [0-9]+\\] vuxo_check failed");
}

TEST_F(ThreadTest, LocalStorageSlotZero) {
    int value = 0;
    // A null thread means the caller. Each half of the test writes through one form and reads
    // through the other, and the slot ends as null so that it does not keep the address of a dead
    // local.
    vuxo_thread_local_storage_pointer_set(nullptr, 0, &value);
    EXPECT_EQ(vuxo_thread_local_storage_pointer_get(vuxo_thread_get_current_id(), 0), &value);
    vuxo_thread_local_storage_pointer_set(vuxo_thread_get_current_id(), 0, nullptr);
    EXPECT_EQ(vuxo_thread_local_storage_pointer_get(nullptr, 0), nullptr);
}

TEST_F(ThreadTest, NoLeakOverRepeatedLifeCycles) {
    Body body = [] {
        __wrap_printf("unterminated"); // leaves text in the output buffer until the end
        return 7;
    };
    auto cycle = [&] { EXPECT_EQ(run_and_join(body, "Leak", 2048), 7); };
    // One cycle runs before the baseline is taken, so memory allocated once on first use does not
    // count as a leak.
    cycle();
    const size_t before = memmgr_get_free_heap();
    for(int i = 0; i < 25; i++) cycle();
    // The comparison is exact: after 25 cycles a lost thread, stack or output buffer would leave
    // less free heap than before.
    EXPECT_EQ(memmgr_get_free_heap(), before);
}

/* ---- Heap tracing ---- */

struct Capture {
    std::string text;
};

void capture_log(const uint8_t* data, size_t size, void* context) {
    // Appending joins output that arrives in several calls, so the searches below can match text
    // across the pieces.
    static_cast<Capture*>(context)->text.append(reinterpret_cast<const char*>(data), size);
}

TEST_F(ThreadTest, HeapTraceLogsTheAllocationBalance) {
    Capture log;
    // The handler is registered with the address of a local. It is removed with the same pair of
    // function and context before log leaves scope.
    ASSERT_TRUE(vuxo_log_add_handler({capture_log, &log}));

    void* kept = nullptr;
    Body leaky = [&] {
        // These calls go straight to the firmware's allocator, whose balance is being traced. The
        // 100-byte block is kept on purpose, while the 40-byte one is freed and cancels out.
        kept = __wrap_malloc(100);
        __wrap_free(__wrap_malloc(40));
        return 0;
    };
    VuxoThread* thread = make_thread("Leaky", &leaky);
    vuxo_thread_enable_heap_trace(thread);
    vuxo_thread_start(thread);
    vuxo_thread_join(thread);
    // The balance is compared with the size of the heap block and not with the 100 bytes asked
    // for, since a block can be larger than the request.
    const size_t block = memmgr_heap_get_block_size(kept);
    EXPECT_EQ(vuxo_thread_get_heap_size(thread), block);

    Body tidy = [] {
        __wrap_free(__wrap_malloc(40));
        return 0;
    };
    // The same thread is reused with tracing still enabled. kept is still allocated, so a balance
    // of 0 after this run shows that counting starts afresh. The null name makes the log fall back
    // to "Thread".
    vuxo_thread_set_name(thread, nullptr);
    vuxo_thread_set_context(thread, &tidy);
    vuxo_thread_start(thread);
    vuxo_thread_join(thread);
    EXPECT_EQ(vuxo_thread_get_heap_size(thread), 0u);
    vuxo_thread_free(thread);
    __wrap_free(kept);
    vuxo_log_remove_handler({capture_log, &log});

    // A remaining balance is logged as an error with the block size, a balance of zero as
    // information.
    EXPECT_NE(log.text.find("[E][VuxoThread] \033[0mLeaky allocation balance: " + std::to_string(block)),
              std::string::npos)
        << log.text;
    EXPECT_NE(log.text.find("[I][VuxoThread] \033[0mThread allocation balance: 0"), std::string::npos) << log.text;
}

/* ---- Standard streams ---- */

TEST_F(ThreadTest, StdoutBuffersUntilLineEnd) {
    Writes writes;
    run_and_join([&] {
        // The sink is set inside the body because the call takes no thread argument and applies to
        // the thread that makes it.
        vuxo_thread_set_stdout_callback(record_write, &writes);
        __wrap_printf("a");
        __wrap_printf("b\n");
        // The bars go directly into the record and mark how far the output had got. "a" alone must
        // not show up before "b\n" completes the line.
        writes.pieces.push_back("|");
        vuxo_thread_stdout_write("c", 1);
        vuxo_thread_stdout_write("d\n", 2);
        writes.pieces.push_back("|");
        vuxo_thread_stdout_write("e\nf", 3); // flushed at the line end inside
        __wrap_puts("g");
        writes.pieces.push_back("|");
        __wrap_putchar('h');
        return 0; // "h" goes out when the thread ends
    });
    // The two paths split differently: printf hands over "ab" and "\n" separately, while a direct
    // write of "d\n" goes out whole after the pending "c". From "e\nf" the part up to the line end
    // is sent, and "f" stays buffered until puts turns it into "fg".
    const std::vector<std::string> expected = {"ab", "\n", "|", "c", "d\n", "|", "e\n", "fg", "\n", "|", "h"};
    EXPECT_EQ(writes.pieces, expected);
}

TEST_F(ThreadTest, StdoutFlushAndSinkChange) {
    Writes first;
    Writes second;
    run_and_join([&] {
        vuxo_thread_set_stdout_callback(record_write, &first);
        // "42" has no line end, so it reaches the sink only through the flush that follows.
        __wrap_printf("%d", 42);
        EXPECT_EQ(__wrap_fflush(stdout), 0);
        __wrap_printf("x");
        EXPECT_EQ(__wrap_fflush(stderr), 0);                    // other streams are ignored
        vuxo_thread_set_stdout_callback(record_write, &second); // flushes into the old sink
        __wrap_printf("y\n");
        return 0;
    });
    // "x" must appear in the first sink: it was still buffered after the ignored stderr flush and
    // went out when the sink was changed.
    EXPECT_EQ(first.pieces, (std::vector<std::string>{"42", "x"}));
    EXPECT_EQ(second.pieces, (std::vector<std::string>{"y", "\n"}));

    char buffer[8];
    // The return value is the full length of 10, although 8 bytes hold 7 characters and the
    // terminating zero.
    EXPECT_EQ(__wrap_snprintf(buffer, sizeof(buffer), "%s", "0123456789"), 10);
    EXPECT_STREQ(buffer, "0123456");
}

TEST_F(ThreadTest, PrintingWithoutAThreadHalts) {
    // The output buffer and sink belong to a thread. An interrupt and the timer task have none, so
    // printing halts there, and so does a flush with nothing written.
    EXPECT_DEATH(in_isr([] { __wrap_printf("x"); }), "\\[ISR [0-9]+\\] vuxo_check failed");
    EXPECT_DEATH(in_timer_task([] { __wrap_puts("x"); }), "\\[TimersSrv\\] vuxo_check failed");
    EXPECT_DEATH(in_timer_task([] { __wrap_fflush(stdout); }), "\\[TimersSrv\\] vuxo_check failed");
}

TEST_F(ThreadTest, AssertHaltsWithTheExpression) {
    // The two handlers take their arguments in a different order, and both must report the
    // expression. The closing bracket in the pattern places it right after the context name.
    EXPECT_DEATH(__wrap___assert_fail("answer == 42", "file.c", 1, "f"), "\\] answer == 42");
    EXPECT_DEATH(__wrap___assert_func("file.c", 1, "f", "count < 16"), "\\] count < 16");
}

TEST_F(ThreadTest, StdinReadsThroughTheCallback) {
    struct Input {
        std::string data;
        int calls = 0;
    } input{"q", 0};
    auto read = [](char* buffer, size_t size, uint32_t timeout, void* context) -> size_t {
        auto* in = static_cast<Input*>(context);
        in->calls++;
        EXPECT_EQ(timeout, VuxoWaitForever);
        // Hands out no more than is left, so it returns 0 once data is used up, which the
        // character read below reports as -1.
        size_t n = std::min(size, in->data.size());
        memcpy(buffer, in->data.data(), n);
        in->data.erase(0, n);
        return n;
    };
    run_and_join([&] {
        EXPECT_EQ(__wrap_fgetc(stdin), -1); // no callback: nothing to read
        vuxo_thread_set_stdin_callback(read, &input);
        EXPECT_EQ(__wrap_fgetc(stdin), 'q');
        EXPECT_EQ(__wrap_fgetc(stdin), -1);
        EXPECT_EQ(__wrap_fgetc(stdout), -1);
        char c;
        EXPECT_EQ(vuxo_thread_stdin_read(&c, 0, VuxoWaitForever), 0u); // still asks the callback
        return 0;
    });
    // The three calls are the read of 'q', the read that found nothing and the zero-length read.
    // The attempt before the callback was set and the one on stdout do not reach it.
    EXPECT_EQ(input.calls, 3);
}

/* ---- Thread flags ---- */

TEST_F(ThreadTest, FlagsWaitAllAcrossTwoNotifications) {
    const VuxoThreadId self = vuxo_thread_get_current_id();
    Body sender = [&] {
        // The first bit can wake the waiter with half of 0x3. It has to remember that bit and go
        // on waiting for the second, which comes 20 ms later.
        vuxo_thread_flags_set(self, 0x1);
        vuxo_delay_ms(20);
        vuxo_thread_flags_set(self, 0x2);
        return 0;
    };
    VuxoThread* thread = make_thread("Sender", &sender);
    const uint32_t start = vuxo_get_tick();
    vuxo_thread_start(thread);
    EXPECT_EQ(vuxo_thread_flags_wait(0x3, VuxoFlagWaitAll, 1000), 0x3u);
    // At 1000 ticks per second, 20 ms are 20 ticks. A shorter time would mean that the wait
    // returned on the first bit.
    EXPECT_GE(vuxo_get_tick() - start, 20u);
    vuxo_thread_join(thread);
    vuxo_thread_free(thread);
}

TEST_F(ThreadTest, FlagsTimeoutAndResource) {
    vuxo_thread_flags_set(vuxo_thread_get_current_id(), 0x1);
    const uint32_t start = vuxo_get_tick();
    // One of the two bits is pending, which must neither end the wait early nor count as success.
    EXPECT_EQ(vuxo_thread_flags_wait(0x3, VuxoFlagWaitAll, 100), VuxoFlagErrorTimeout);
    const uint32_t elapsed = vuxo_get_tick() - start;
    EXPECT_GE(elapsed, 100u);
    EXPECT_LT(elapsed, 1000u);

    EXPECT_EQ(vuxo_thread_flags_wait(0x4, VuxoFlagWaitAny, 0), VuxoFlagErrorResource);
    // Set again so that the poll below meets a half-filled mask, whatever the timed-out wait left
    // behind.
    vuxo_thread_flags_set(vuxo_thread_get_current_id(), 0x1);
    EXPECT_EQ(vuxo_thread_flags_wait(0x3, VuxoFlagWaitAll, 0), VuxoFlagErrorResource);
}

TEST_F(ThreadTest, FlagsSetBeforeTheWaitSatisfyIt) {
    const VuxoThreadId self = vuxo_thread_get_current_id();
    EXPECT_EQ(vuxo_thread_flags_set(self, 0x5), 0x5u);
    EXPECT_EQ(vuxo_thread_flags_set(self, 0x8), 0xDu); // the bits now pending
    // One notification brought three bits; each later wait still finds its own.
    EXPECT_EQ(vuxo_thread_flags_wait(0x1, VuxoFlagWaitAny, 0), 0xDu);
    // A wait returns the pending bits from before it clears, but clears just those it asked for.
    // Taking 0x1 turns 0xD into 0xC, and taking 0x4 turns that into 0x8. The NoClear wait leaves
    // 0x8 for the last one, after which nothing is pending.
    EXPECT_EQ(vuxo_thread_flags_wait(0x4, VuxoFlagWaitAny, 0), 0xCu);
    EXPECT_EQ(vuxo_thread_flags_wait(0x8, VuxoFlagWaitAny | VuxoFlagNoClear, 0), 0x8u);
    EXPECT_EQ(vuxo_thread_flags_wait(0x8, VuxoFlagWaitAll, 100), 0x8u);
    EXPECT_EQ(vuxo_thread_flags_wait(0xD, VuxoFlagWaitAny, 0), VuxoFlagErrorResource);
}

TEST_F(ThreadTest, FlagsParameterErrors) {
    EXPECT_EQ(vuxo_thread_flags_set(nullptr, 1), VuxoFlagErrorParameter);
    // Bit 31 is not a usable flag. Set and wait both refuse it, the wait even with a valid bit
    // beside it, while the lower 31 bits together are accepted.
    EXPECT_EQ(vuxo_thread_flags_set(vuxo_thread_get_current_id(), 0x80000000), VuxoFlagErrorParameter);
    EXPECT_EQ(vuxo_thread_flags_wait(0x80000001, VuxoFlagWaitAny, 0), VuxoFlagErrorParameter);
    EXPECT_EQ(vuxo_thread_flags_set(vuxo_thread_get_current_id(), 0x7FFFFFFF), 0x7FFFFFFFu);
}

/* ---- Signals ---- */

TEST_F(ThreadTest, SignalReachesTheCallback) {
    VuxoThread* thread = vuxo_thread_alloc();
    // With no callback set there is nobody to handle the signal, so the result is false and not a
    // halt.
    EXPECT_FALSE(vuxo_thread_signal(thread, VuxoSignalExit, nullptr));
    int context = 0;
    VuxoThreadSignalCallback callback = [](uint32_t signal, void* arg, void* ctx) {
        *static_cast<int*>(ctx) = static_cast<int>(signal) + *static_cast<int*>(arg);
        return signal == VuxoSignalCustom;
    };
    vuxo_thread_set_signal_callback(thread, callback, &context);
    EXPECT_EQ(vuxo_thread_get_signal_callback(thread), callback);
    int arg = 5;
    // The thread was never started, so the callback runs in the caller, and its effect can be
    // checked as soon as the call returns.
    EXPECT_TRUE(vuxo_thread_signal(thread, VuxoSignalCustom, &arg));
    // 105 is the custom signal's value of 100 plus the argument 5, which shows that signal,
    // argument and context all arrived.
    EXPECT_EQ(context, 105);
    // The callback did run, but its own return value is passed on, and it returns true for the
    // custom signal alone.
    EXPECT_FALSE(vuxo_thread_signal(thread, VuxoSignalAboutToExit, &arg));
    vuxo_thread_free(thread);
}

TEST_F(ThreadTest, ClearingTheSignalCallbackWaitsForACallInProgress) {
    // released is set by the owner once clearing has returned; saw_released is what the callback
    // finds at its very end. Both are atomic because two threads use them.
    struct Shared {
        VuxoThreadId owner = nullptr;
        std::atomic<bool> released{false};
        std::atomic<bool> saw_released{false};
    } shared;
    auto callback = [](uint32_t, void*, void* ctx) {
        auto* s = static_cast<Shared*>(ctx);
        vuxo_thread_flags_set(s->owner, 0x2); // the owner now tries to clear the callback
        // The pause gives the owner time to get through the clearing call. If that call did not
        // wait for this callback, released would already be true on the next line.
        vuxo_delay_ms(50);
        s->saw_released = s->released.load();
        return true;
    };
    const VuxoThreadId self = vuxo_thread_get_current_id();
    Body owner = [&] {
        vuxo_thread_set_signal_callback(vuxo_thread_get_current(), callback, &shared);
        // Tells the test thread that the callback is installed; a signal sent earlier would find
        // none and return false.
        vuxo_thread_flags_set(self, 0x1);
        vuxo_thread_flags_wait(0x2, VuxoFlagWaitAny, VuxoWaitForever);
        // This has to block until the callback running in the test thread has returned, because
        // the owner may free the callback's data right after it.
        vuxo_thread_set_signal_callback(vuxo_thread_get_current(), nullptr, nullptr);
        shared.released = true; // what an event loop's owner would free now
        return 0;
    };
    VuxoThread* thread = make_thread("Owner", &owner);
    // Stored before the start, so it is in place before the callback needs it to notify the owner.
    shared.owner = vuxo_thread_get_id(thread);
    vuxo_thread_start(thread);
    ASSERT_EQ(vuxo_thread_flags_wait(0x1, VuxoFlagWaitAny, 5000), 0x1u);
    EXPECT_TRUE(vuxo_thread_signal(thread, VuxoSignalExit, nullptr));
    vuxo_thread_join(thread);
    EXPECT_FALSE(shared.saw_released);
    // The callback was cleared, so a signal to the ended thread is reported as unhandled.
    EXPECT_FALSE(vuxo_thread_signal(thread, VuxoSignalExit, nullptr));
    vuxo_thread_free(thread);
}

/* ---- Delays ---- */

TEST_F(ThreadTest, Delays) {
    for(int i = 0; i < 5; i++) {
        const uint32_t start = vuxo_get_tick();
        vuxo_delay_ms(1);
        // One millisecond is one tick at 1000 ticks per second, but the current tick is already
        // partly over. A second tick is needed to guarantee the full time.
        EXPECT_GE(vuxo_get_tick() - start, 2u);
    }
    // Zero only yields: a block of even one tick always ends in a later tick. A loaded host may
    // let a yield cross a tick too, so one yield within a tick is enough.
    bool same_tick = false;
    for(int i = 0; i < 2000 && !same_tick; i++) {
        const uint32_t start = vuxo_get_tick();
        vuxo_delay_ms(0);
        same_tick = vuxo_get_tick() == start;
    }
    EXPECT_TRUE(same_tick);
    EXPECT_EQ(vuxo_ms_to_ticks(250), 250u);
    EXPECT_EQ(vuxo_kernel_get_tick_frequency(), 1000u);
}

/* ---- Enumeration ---- */

const VuxoThreadListItem* find_item(VuxoThreadList* list, VuxoThreadId id) {
    for(size_t i = 0; i < vuxo_thread_list_size(list); i++) {
        const VuxoThreadListItem* item = vuxo_thread_list_get_at(list, i);
        // The item remains the list's own. Look it up again after another enumeration, which can
        // drop items.
        if(item->thread == id) return item;
    }
    return nullptr;
}

// Lookup by name, used for the kernel's tasks. The first match wins, so the name should be unique
// in the list.
const VuxoThreadListItem* find_item(VuxoThreadList* list, const char* name) {
    for(size_t i = 0; i < vuxo_thread_list_size(list); i++) {
        const VuxoThreadListItem* item = vuxo_thread_list_get_at(list, i);
        if(strcmp(item->name, name) == 0) return item;
    }
    return nullptr;
}

TEST_F(ThreadTest, EnumerationSeesNewAndDropsEndedTasks) {
    VuxoThreadList* list = vuxo_thread_list_alloc();
    Body waiter = [] {
        // Keeps the thread alive during the first enumeration, until the test releases it with
        // this flag.
        vuxo_thread_flags_wait(0x1, VuxoFlagWaitAny, VuxoWaitForever);
        return 0;
    };
    VuxoThread* thread = make_thread("Enumerated", &waiter, 2048);
    vuxo_thread_start(thread);
    const VuxoThreadId id = vuxo_thread_get_id(thread);
    // Only a running thread is known as a VuxoThread by its task.
    while(vuxo_thread_get_state(thread) != VuxoThreadStateRunning) vuxo_delay_tick(1);

    ASSERT_TRUE(vuxo_thread_enumerate(list));
    const VuxoThreadListItem* item = find_item(list, id);
    ASSERT_NE(item, nullptr);
    EXPECT_STREQ(item->name, "Enumerated");
    EXPECT_STREQ(item->app_id, "driver");
    // A share needs two readings of the run-time counter, and this is the first time the list sees
    // the task.
    EXPECT_EQ(item->cpu, 0.0f);
    EXPECT_EQ(item->stack_size, 2048u);
    EXPECT_LE(item->stack_min_free, 2048u);
    EXPECT_EQ(item->priority, static_cast<uint32_t>(VuxoThreadPriorityNormal));
    EXPECT_EQ(item->heap, 0u);

    // The kernel's own tasks, on the storage the thread layer gives the kernel.
    const struct {
        const char* name;
        uint32_t stack;
    } kernel_tasks[] = {{"(-_-)", 512}, {"TimersSrv", 1024}};
    for(const auto& expected : kernel_tasks) {
        const VuxoThreadListItem* kernel_task = find_item(list, expected.name);
        ASSERT_NE(kernel_task, nullptr) << expected.name;
        EXPECT_STREQ(kernel_task->app_id, "system");
        EXPECT_EQ(kernel_task->stack_size, expected.stack);
    }
    const VuxoThreadListItem* self = find_item(list, vuxo_thread_get_current_id());
    ASSERT_NE(self, nullptr);
    // The task that does the enumerating is the one running at that moment.
    EXPECT_STREQ(self->state, "Running");
    const size_t seen = vuxo_thread_list_size(list);

    vuxo_thread_flags_set(id, 0x1);
    vuxo_thread_join(thread);
    vuxo_thread_free(thread);
    ASSERT_TRUE(vuxo_thread_enumerate(list));
    EXPECT_EQ(find_item(list, id), nullptr);
    // Exactly one task fewer: the ended thread is gone and the others are still listed. This
    // relies on no other task starting or ending in between.
    EXPECT_EQ(vuxo_thread_list_size(list), seen - 1);
    EXPECT_EQ(vuxo_thread_list_get_isr_time(list), 0.0f);

    // Valid positions run from 0 to size - 1, so the size itself is the first one that halts.
    EXPECT_DEATH(vuxo_thread_list_get_at(list, vuxo_thread_list_size(list)), "vuxo_check failed");
    EXPECT_DEATH(vuxo_thread_list_process(nullptr, 0, 0), "vuxo_assert failed");
    vuxo_thread_list_free(list);
}

TEST_F(ThreadTest, EnumerationMeasuresCpuShare) {
    std::atomic<bool> stop{false};
    Body spinner = [&] {
        while(!stop) vuxo_delay_us(1000);
        return 0;
    };
    VuxoThread* thread = make_thread("Spinner", &spinner);
    vuxo_thread_start(thread);
    VuxoThreadList* list = vuxo_thread_list_alloc();
    const VuxoThreadListItem* item = nullptr;
    // A loaded host may not run the spinner in a given window: enumerate until it has run, bounded.
    for(int i = 0; i < 200 && !(item && item->cpu > 0.0f); i++) {
        // Gives the spinner a window to run in. At least two rounds are needed, since the first
        // enumeration only sets the starting counter and shows 0.
        vuxo_delay_ms(30);
        vuxo_thread_enumerate(list);
        item = find_item(list, vuxo_thread_get_id(thread));
    }
    ASSERT_NE(item, nullptr);
    EXPECT_GT(item->cpu, 0.0f); // a real share, not a constant
    // 200 is the highest share the list shows; the last test of this file covers a value above it.
    EXPECT_LE(item->cpu, 200.0f);
    // The spinner leaves its loop on this alone, so it has to be set before the join.
    stop = true;
    vuxo_thread_join(thread);
    vuxo_thread_free(thread);
    vuxo_thread_list_free(list);
}

TEST(ThreadListTest, ProcessDropsUnseenItemsAndComputesShares) {
    VuxoThreadList* list = vuxo_thread_list_alloc();
    // Only the addresses matter: they stand in for thread ids, so the list can be tested with
    // invented counters and no real tasks.
    int a = 0, b = 0, c = 0;
    auto seen = [&](void* id, uint32_t counter, uint32_t tick) {
        VuxoThreadListItem* item = vuxo_thread_list_get_or_insert(list, id);
        // Does what an enumeration does for one task: the old counter moves to previous before the
        // new one is stored, and the tick marks the item as seen in this pass.
        item->counter_previous = item->counter_current;
        item->counter_current = counter;
        item->tick = tick;
    };
    seen(&a, 100, 1);
    seen(&b, 0, 1);
    seen(&c, 50, 1);
    // The arguments are the total run time and the tick of this pass. Items carrying another tick
    // count as ended.
    vuxo_thread_list_process(list, 1000, 1);
    EXPECT_EQ(vuxo_thread_list_size(list), 3u);
    for(size_t i = 0; i < 3; i++) EXPECT_EQ(vuxo_thread_list_get_at(list, i)->cpu, 0.0f); // first sight

    seen(&a, 350, 2); // 250 of 500: 50 %
    seen(&c, 50, 2);  // no change: 0 %
    // Total run time grew from 1000 to 1500, so shares are parts of 500. b still carries tick 1
    // and is dropped, which moves c up to position 1.
    vuxo_thread_list_process(list, 1500, 2);
    ASSERT_EQ(vuxo_thread_list_size(list), 2u); // b was not seen
    EXPECT_EQ(vuxo_thread_list_get_at(list, 0)->thread, &a);
    EXPECT_FLOAT_EQ(vuxo_thread_list_get_at(list, 0)->cpu, 50.0f);
    EXPECT_EQ(vuxo_thread_list_get_at(list, 1)->thread, &c);
    EXPECT_EQ(vuxo_thread_list_get_at(list, 1)->cpu, 0.0f);

    seen(&a, 1500, 3); // 1150 of 500: above 200 % shows 0
    // 1500 - 350 = 1150 of 500 would be 230 %, over the limit. c was not seen in this pass either,
    // so a is the one item left, still at position 0.
    vuxo_thread_list_process(list, 2000, 3);
    EXPECT_EQ(vuxo_thread_list_get_at(list, 0)->cpu, 0.0f);
    vuxo_thread_list_free(list);
}

} // namespace
