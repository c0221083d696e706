// Small helpers for the kernel's tests.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "kernel/kernel.h"

namespace krn_test {

// A task running `body`; once it is done it stays suspended until the object goes, which deletes
// it (wherever it is blocked by then).
class TestTask {
public:
    explicit TestTask(std::function<void()> body, const char* name = "helper", uint32_t priority = 16)
        : body_(std::move(body)) {
        handle_ = krn_task_create_static(&tcb_, entry, name, kStackWords, this, priority, stack_);
    }
    ~TestTask() { krn_task_delete(handle_); }
    TestTask(const TestTask&) = delete;
    TestTask& operator=(const TestTask&) = delete;

    KrnTask* handle() const { return handle_; }
    bool done() const { return done_.load(); }
    void wait_done() const {
        while(!done_.load()) krn_task_delay(1);
    }

private:
    static constexpr uint32_t kStackWords = 1024;
    static void entry(void* param) {
        auto* self = static_cast<TestTask*>(param);
        self->body_();
        self->done_.store(true);
        for(;;) krn_task_suspend(nullptr);
    }

    KrnTaskBuffer tcb_;
    uint32_t stack_[kStackWords];
    std::function<void()> body_;
    std::atomic<bool> done_{false};
    KrnTask* handle_ = nullptr;
};

// Runs fn in interrupt context on the kernel's dispatcher.
inline void in_isr(const std::function<void()>& fn, uint32_t exception = 40) {
    krn_run_in_isr([](void* ctx) { (*static_cast<const std::function<void()>*>(ctx))(); },
                   const_cast<std::function<void()>*>(&fn), exception);
}

// Waits until every command and pended call queued so far has been handled by the timer task.
inline void flush_timer_task() {
    KrnQueueBuffer buffer;
    KrnQueue* done = krn_semaphore_create_binary_static(&buffer);
    krn_pend_function_call([](void* sem, uint32_t) { krn_semaphore_give(static_cast<KrnQueue*>(sem)); }, done, 0,
                           KRN_WAIT_FOREVER);
    krn_semaphore_take(done, KRN_WAIT_FOREVER);
    krn_queue_delete(done);
}

// Polls until pred() holds, one tick at a time, for at most `ticks`.
inline bool eventually(const std::function<bool()>& pred, KrnTick ticks = 2000) {
    const KrnTick start = krn_tick_get();
    while(!pred()) {
        if(krn_tick_get() - start > ticks) return false;
        krn_task_delay(1);
    }
    return true;
}

// Recorded by main before krn_start.
struct PreStart {
    KrnTick tick = 1;
    KrnSchedulerState state = KrnSchedulerRunning;
    KrnSchedulerState state_in_first_task = KrnSchedulerNotStarted;
    KrnTask* current = nullptr;
    bool semaphore_given = false, semaphore_taken = false;
    bool mutex_taken = false, mutex_given = false;
    KrnTask* mutex_holder = nullptr;
    bool timer_queued = false;
    std::atomic<bool> timer_fired{false};
};
extern PreStart g_prestart;

// Slack allowed on tick counts: a loaded host (sanitizers, parallel builds) delays wake-ups by
// hundreds of ticks. Upper bounds are there to catch a wait that never ends or outlasts its time-out
// by far; results tell a release from a time-out.
constexpr KrnTick kSlack = 1000;

} // namespace krn_test
