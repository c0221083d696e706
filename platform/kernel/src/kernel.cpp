// Kernel core: the kernel lock, waiting and waking, interrupt context, the tick, start and freeze.
#include "internal.h"

#include <linux/futex.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace krn {

Kernel g;

thread_local Tcb* t_current = nullptr;
thread_local uint32_t t_depth = 0;
thread_local uint32_t t_isr_depth = 0;
thread_local uint32_t t_critical = 0;
thread_local uint32_t t_irq_masked = 0;
thread_local uint32_t t_sched_suspended = 0;
thread_local bool t_freezer = false;

namespace {

constexpr uint32_t kMaxIsrNesting = 16;
constexpr uint32_t kMaxDeferredWakes = 8;
thread_local Host* t_wakes[kMaxDeferredWakes];
thread_local uint32_t t_wake_count = 0;

// A 32-bit build keeps a 64-bit time_t: its timespec is the one the time64 call reads (the old
// call would read a zero timeout off it and return at once).
#if defined(SYS_futex_time64)
constexpr long kFutex = sizeof(time_t) > sizeof(long) ? SYS_futex_time64 : SYS_futex;
#else
constexpr long kFutex = SYS_futex;
#endif

void futex_wake(Host* h) {
    syscall(kFutex, reinterpret_cast<uint32_t*>(&h->wake_word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

void unlock_and_wake() {
    // A stop of the tick that ended without waking a task: the idle task stops it again.
    if(g.tick_resumed) {
        g.tick_resumed = false;
        note_waiting();
    }
    const uint32_t n = t_wake_count;
    t_wake_count = 0;
    pthread_mutex_unlock(&g.mutex);
    for(uint32_t i = 0; i < n; ++i) {
        futex_wake(t_wakes[i]);
        t_wakes[i]->wakes_pending.fetch_sub(1, std::memory_order_release);
    }
}
thread_local uint32_t t_isr_numbers[kMaxIsrNesting];
thread_local uint32_t t_basepri = 0;

void check_can_block(const Tcb* t) {
    KRN_CHECK(t_isr_depth == 0, "blocking call in an interrupt");
    KRN_CHECK(t != nullptr, "kernel called from a foreign thread");
    KRN_CHECK(t != &g.boot && g.started.load(), "blocking before the scheduler started");
    KRN_CHECK(t != g.idle, "the idle task must not block");
    KRN_CHECK(t_sched_suspended == 0, "blocking with the scheduler suspended");
    KRN_CHECK(t_irq_masked == 0, "blocking with interrupts masked");
    KRN_CHECK(t_depth == 1, "blocking inside a critical section");
}

// A task suspended by another one stays here until resumed (or deleted). Reached only from
// lock() at depth 1, so the task holds nothing; also at the start gate, before krn_start.
void park(Tcb* t) {
    while(t->suspended) {
        if(t->delete_pending) end_task(t);
        host_sleep(t->host);
    }
    if(t->delete_pending) end_task(t);
}

void leave_wait(Tcb* t) {
    if(WaitList* list = t->wait_list) {
        const bool was_woken = t->woken;
        list_remove(t);
        // It was chosen to take what was given; pass that on.
        if(was_woken) wake_first(list);
    }
    if(Queue* mutex = t->wait_mutex) {
        t->wait_mutex = nullptr;
        disinherit_after_timeout(mutex);
        settle_mutex_waiters(mutex);
    }
}

} // namespace

void fail(const char* file, int line, const char* text) {
    if(auto hook = g.assert_hook.load()) hook(file, line, text);
    std::fprintf(stderr, "kernel assertion failed: %s (%s:%d)\n", text, file, line);
    std::fflush(stderr);
    std::abort();
}

void lock() {
    if(t_depth++ > 0) return;
    pthread_mutex_lock(&g.mutex);
    Tcb* t = t_current;
    // Whoever comes in while the tick is stopped may read it or wake a task: count it first.
    if(g.suppressed.load(std::memory_order_relaxed) && t != g.idle) end_suppression();
    if(t != nullptr && (t->delete_pending || t->suspended)) {
        if(t->delete_pending) end_task(t);
        park(t);
        switched_in(t);
    }
}

void unlock() {
    KRN_CHECK(t_depth > 0, "kernel lock released but not held");
    if(t_depth == 1 && t_freezer) return; // the freezer keeps it for good
    if(--t_depth == 0) unlock_and_wake();
}

Tcb* caller() {
    if(t_current != nullptr) return t_current;
    if(t_isr_depth > 0 || g.started.load()) return nullptr;
    return &g.boot;
}

Tcb* task_context() {
    KRN_CHECK(t_isr_depth == 0, "blocking call in an interrupt");
    Tcb* t = caller();
    KRN_CHECK(t != nullptr, "kernel called from a foreign thread");
    return t;
}

bool in_timer_task() {
    return t_current != nullptr && t_current == g.timer_task;
}

bool block(Tcb* t, KrnTick start, KrnTick ticks) {
    if(t_freezer) return false; // nothing else runs any more
    check_can_block(t);
    t->woken = false;
    t->blocked = true;
    t->timed = ticks != KRN_WAIT_FOREVER;
    t->wait_start = start;
    t->wait_ticks = ticks;
    t->timeout_signalled = false;
    note_waiting();
    bool in_time = true;
    for(;;) {
        if(t->delete_pending) end_task(t);
        if(!t->suspended) {
            if(t->woken) break;
            if(t->timed && g.tick.load(std::memory_order_relaxed) - start >= ticks) {
                in_time = false;
                break;
            }
        }
        host_sleep(t->host);
    }
    t->blocked = false;
    t->timed = false;
    switched_in(t);
    return in_time;
}

void switched_in(Tcb* t) {
    if(g.hooks.task_switched_in != nullptr) g.hooks.task_switched_in(t->stack);
}

namespace {
void sleep_on_word(Host* h, const timespec* timeout) {
    const uint32_t seen = h->wake_word.load(std::memory_order_relaxed);
    h->sleeping = true;
    unlock_and_wake();
    // Returns at once when a wake came since `seen`.
    syscall(kFutex, reinterpret_cast<uint32_t*>(&h->wake_word), FUTEX_WAIT_PRIVATE, seen, timeout, nullptr, 0);
    pthread_mutex_lock(&g.mutex);
    h->sleeping = false;
}
} // namespace

void host_sleep(Host* h) {
    sleep_on_word(h, nullptr);
}

void host_sleep_for(Host* h, uint64_t timeout_ns) {
    const timespec timeout = {static_cast<time_t>(timeout_ns / 1000000000u),
                              static_cast<long>(timeout_ns % 1000000000u)};
    sleep_on_word(h, &timeout);
}

void host_wake(Host* h) {
    h->wake_word.fetch_add(1, std::memory_order_relaxed);
    if(!h->sleeping) return;
    // The freezer never releases the lock; a full list wakes at once.
    if(t_freezer || t_wake_count == kMaxDeferredWakes) {
        futex_wake(h);
        return;
    }
    for(uint32_t i = 0; i < t_wake_count; ++i) {
        if(t_wakes[i] == h) return;
    }
    h->wakes_pending.fetch_add(1, std::memory_order_relaxed);
    t_wakes[t_wake_count++] = h;
}

void wake(Tcb* t) {
    t->woken = true;
    if(t->host != nullptr) host_wake(t->host);
}

bool wake_first(WaitList* list) {
    for(Tcb* t = list->head; t != nullptr; t = t->wait_next) {
        if(!t->woken && !t->suspended) {
            wake(t);
            return true;
        }
    }
    return false;
}

void list_push(WaitList* list, Tcb* t) {
    t->wait_list = list;
    t->wait_next = nullptr;
    t->wait_prev = list->tail;
    if(list->tail != nullptr) {
        list->tail->wait_next = t;
    } else {
        list->head = t;
    }
    list->tail = t;
}

void list_remove(Tcb* t) {
    WaitList* list = t->wait_list;
    if(list == nullptr) return;
    if(t->wait_prev != nullptr) {
        t->wait_prev->wait_next = t->wait_next;
    } else {
        list->head = t->wait_next;
    }
    if(t->wait_next != nullptr) {
        t->wait_next->wait_prev = t->wait_prev;
    } else {
        list->tail = t->wait_prev;
    }
    t->wait_list = nullptr;
    t->wait_next = nullptr;
    t->wait_prev = nullptr;
}

void end_task(Tcb* t) {
    leave_wait(t);
    Host* h = t->host;
    if(!t->deleted_by_other) {
        // Deleted itself: nobody waits for the thread, the idle task reaps it.
        unregister_task(t);
        t->magic = kDeadMagic;
        h->zombie_next = g.zombies;
        g.zombies = h;
        signal_idle();
    }
    // From here on the control block belongs to the caller again.
    t_current = nullptr;
    t_depth = 0;
    t_critical = 0;
    t_irq_masked = 0;
    t_sched_suspended = 0;
    unlock_and_wake();
    longjmp(h->exit_jump, 1);
}

bool all_tasks_wait() {
    const KrnTick now = g.tick.load(std::memory_order_relaxed);
    for(Tcb* t = g.reg_head; t != nullptr; t = t->reg_next) {
        if(t == g.idle) continue;
        if(t->delete_pending) return false;
        if(t->at_gate || t->blocked) {
            if(t->suspended) continue;
            if(t->at_gate || t->woken || t->timeout_signalled) return false;
            if(t->timed && now - t->wait_start >= t->wait_ticks) return false;
            continue;
        }
        return false; // running, or stopping at its next kernel call
    }
    return true;
}

void note_waiting() {
    if(!g.idle_watching || !all_tasks_wait()) return;
    ++g.idle_passes;
    // The idle task sleeps through the passes of its wait for an interrupt: what it would do on
    // waking, stopping the tick, is done here instead.
    if(g.idle_in_wfi) {
        suppress_tick();
        return;
    }
    g.idle_watching = false;
    signal_idle();
}

void signal_idle() {
    if(g.idle != nullptr) host_wake(g.idle->host);
}

namespace {

// Timed waits whose deadline the tick has reached are told so once.
bool signal_expired(KrnTick now) {
    bool woke = false;
    for(Tcb* t = g.reg_head; t != nullptr; t = t->reg_next) {
        if(t->blocked && t->timed && !t->timeout_signalled && now - t->wait_start >= t->wait_ticks) {
            t->timeout_signalled = true;
            host_wake(t->host);
            woke = true;
        }
    }
    return woke;
}

} // namespace

void end_suppression() {
    g.suppressed.store(false, std::memory_order_relaxed);
    const KrnTick skipped = g.tick_source.resume(g.tick_source.ctx);
    if(skipped != 0) {
        const KrnTick now = g.tick.load(std::memory_order_relaxed) + skipped;
        g.tick.store(now, std::memory_order_relaxed);
        signal_expired(now);
    }
    // The idle task sleeps on until the tasks this woke all wait again, or, when it woke none,
    // until the lock is released: one wake-up of it for each stop.
    g.tick_resumed = true;
}

// Lock held, every task waiting: stops the tick until the period that ends the nearest timed
// wait. Not worth it when that is the next period.
bool suppress_tick() {
    if(g.suppressed.load(std::memory_order_relaxed)) return true; // stopped already: keep its count
    if(g.tick_source.suppress == nullptr || !g.external_tick || g.hooks.tick != nullptr || g.frozen.load())
        return false;
    const KrnTick now = g.tick.load(std::memory_order_relaxed);
    KrnTick nearest = KRN_WAIT_FOREVER;
    for(Tcb* t = g.reg_head; t != nullptr; t = t->reg_next) {
        if(t != g.idle && t->blocked && t->timed && !t->suspended)
            nearest = std::min(nearest, t->wait_ticks - (now - t->wait_start));
    }
    if(nearest < 2) return false;
    if(!g.tick_source.suppress(g.tick_source.ctx, nearest == KRN_WAIT_FOREVER ? nearest : nearest - 1)) return false;
    g.suppressed.store(true, std::memory_order_relaxed);
    return true;
}

void release_host(Host* h) {
    // A thread that woke the task may still be making the system call on its word.
    while(h->wakes_pending.load(std::memory_order_acquire) != 0) sched_yield();
    if(h->map != nullptr) munmap(h->map, h->map_size);
    std::free(h);
}

} // namespace krn

using namespace krn;

// ---- Hooks and scheduler ----

void krn_set_hooks(const KrnHooks* hooks) {
    Guard guard;
    g.hooks = hooks != nullptr ? *hooks : KrnHooks{};
    g.assert_hook.store(g.hooks.assert_failed);
}

KrnSchedulerState krn_scheduler_state(void) {
    if(!g.started.load()) return KrnSchedulerNotStarted;
    return t_sched_suspended > 0 ? KrnSchedulerSuspended : KrnSchedulerRunning;
}

void krn_suspend_all(void) {
    lock();
    ++t_sched_suspended;
}

bool krn_resume_all(void) {
    KRN_CHECK(t_sched_suspended > 0, "krn_resume_all without krn_suspend_all");
    --t_sched_suspended;
    unlock();
    return false;
}

// ---- Critical sections and interrupt context ----

void krn_enter_critical(void) {
    lock();
    ++t_critical;
}

void krn_exit_critical(void) {
    KRN_CHECK(t_critical > 0, "krn_exit_critical without krn_enter_critical");
    --t_critical;
    unlock();
}

uint32_t krn_enter_critical_from_isr(void) {
    lock();
    const uint32_t saved = t_basepri;
    t_basepri = 1;
    return saved;
}

void krn_exit_critical_from_isr(uint32_t saved) {
    t_basepri = saved;
    unlock();
}

void krn_irq_disable(void) {
    lock();
    ++t_irq_masked;
}

void krn_irq_enable(void) {
    KRN_CHECK(t_irq_masked > 0, "krn_irq_enable without krn_irq_disable");
    --t_irq_masked;
    unlock();
}

bool krn_irq_masked(void) {
    return t_irq_masked > 0;
}
bool krn_in_isr(void) {
    return t_isr_depth > 0;
}
uint32_t krn_isr_number(void) {
    return t_isr_depth > 0 ? t_isr_numbers[t_isr_depth - 1] : 0;
}

void krn_isr_enter(uint32_t exception_number) {
    KRN_CHECK(t_current == nullptr, "interrupt entered on a task's thread");
    KRN_CHECK(exception_number != 0, "interrupt without an exception number");
    lock();
    KRN_CHECK(t_isr_depth < kMaxIsrNesting, "interrupts nested too deeply");
    t_isr_numbers[t_isr_depth++] = exception_number;
}

void krn_isr_exit(void) {
    KRN_CHECK(t_isr_depth > 0, "krn_isr_exit outside an interrupt");
    // An interrupt that woke nobody is a pass of the idle task's wait for one (the last of the
    // tasks another one woke makes the pass when it waits again: note_waiting).
    if(--t_isr_depth == 0 && g.idle_in_wfi) note_waiting();
    unlock();
}

namespace {

// The kernel's own interrupt dispatcher, for krn_run_in_isr. Its handshake uses leaf locks only:
// the handler itself runs under the kernel lock, taken by krn_isr_enter.
struct Dispatcher {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t cv = PTHREAD_COND_INITIALIZER;
    pthread_mutex_t callers = PTHREAD_MUTEX_INITIALIZER;
    pthread_once_t once = PTHREAD_ONCE_INIT;
    void (*fn)(void*) = nullptr;
    void* ctx = nullptr;
    uint32_t number = 0;
    uint64_t requested = 0;
    uint64_t done = 0;
};
Dispatcher d;

void* dispatcher_main(void*) {
    pthread_mutex_lock(&d.mutex);
    for(;;) {
        while(d.done == d.requested) pthread_cond_wait(&d.cv, &d.mutex);
        void (*fn)(void*) = d.fn;
        void* ctx = d.ctx;
        const uint32_t number = d.number;
        pthread_mutex_unlock(&d.mutex);
        krn_isr_enter(number);
        fn(ctx);
        krn_isr_exit();
        pthread_mutex_lock(&d.mutex);
        ++d.done;
        pthread_cond_broadcast(&d.cv);
    }
    return nullptr;
}

void start_dispatcher() {
    pthread_t thread;
    KRN_CHECK(pthread_create(&thread, nullptr, dispatcher_main, nullptr) == 0,
              "cannot create the interrupt dispatcher");
    pthread_detach(thread);
}

} // namespace

void krn_run_in_isr(void (*fn)(void* ctx), void* ctx, uint32_t exception_number) {
    KRN_CHECK(fn != nullptr && exception_number != 0, "krn_run_in_isr without handler or number");
    KRN_CHECK(t_isr_depth == 0, "krn_run_in_isr called in an interrupt");
    KRN_CHECK(t_depth == 0, "krn_run_in_isr called with the kernel lock held");
    pthread_once(&d.once, start_dispatcher);
    pthread_mutex_lock(&d.callers);
    pthread_mutex_lock(&d.mutex);
    d.fn = fn;
    d.ctx = ctx;
    d.number = exception_number;
    const uint64_t ticket = ++d.requested;
    pthread_cond_broadcast(&d.cv);
    while(d.done < ticket) pthread_cond_wait(&d.cv, &d.mutex);
    pthread_mutex_unlock(&d.mutex);
    pthread_mutex_unlock(&d.callers);
}

void krn_freeze(void) {
    if(t_freezer) return;
    // No stop point here: the crash path must go on even in a task that was being deleted.
    if(t_depth++ == 0) pthread_mutex_lock(&g.mutex);
    t_freezer = true;
    g.frozen.store(true);
}

bool krn_frozen(void) {
    return g.frozen.load();
}

// ---- Tick ----

KrnTick krn_tick_get(void) {
    if(g.suppressed.load(std::memory_order_relaxed) && t_depth == 0) {
        Guard guard; // counts the periods the stopped tick skipped
    }
    return g.tick.load(std::memory_order_relaxed);
}
KrnTick krn_tick_get_from_isr(void) {
    return g.tick.load(std::memory_order_relaxed);
}

void krn_set_tick_source(const KrnTickSource* source) {
    Guard guard;
    KRN_CHECK(source == nullptr || (source->suppress != nullptr && source->resume != nullptr),
              "tick source without its calls");
    g.tick_source = source != nullptr ? *source : KrnTickSource{};
}

void krn_use_external_tick(void) {
    Guard guard;
    KRN_CHECK(!g.started.load(), "tick source chosen after krn_start");
    g.external_tick = true;
}

bool krn_tick_increment(void) {
    KRN_CHECK(t_isr_depth > 0, "krn_tick_increment outside an interrupt");
    Guard guard;
    if(!g.started.load()) return false;
    const KrnTick now = g.tick.load(std::memory_order_relaxed) + 1;
    g.tick.store(now, std::memory_order_relaxed);
    const bool woke = signal_expired(now);
    if(g.hooks.tick != nullptr) g.hooks.tick();
    return woke;
}

// ---- Start ----

namespace {

constexpr uint32_t kTickException = 15; // SysTick

uint64_t ns_since(const timespec& from) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec - from.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec) -
        static_cast<uint64_t>(from.tv_nsec);
}

// Absolute deadlines, and missed ticks caught up one by one, so the tick tracks elapsed time.
void* tick_main(void*) {
    const timespec start = g.start_time;
    uint64_t done = 0;
    for(;;) {
        const uint64_t at = static_cast<uint64_t>(start.tv_nsec) + (done + 1) * 1000000u;
        timespec when;
        when.tv_sec = start.tv_sec + static_cast<time_t>(at / 1000000000u);
        when.tv_nsec = static_cast<long>(at % 1000000000u);
        while(clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &when, nullptr) == EINTR) {}
        const uint64_t elapsed_ms = ns_since(start) / 1000000u;
        while(done < elapsed_ms) {
            krn_isr_enter(kTickException);
            krn_tick_increment();
            krn_isr_exit();
            ++done;
        }
    }
    return nullptr;
}

alignas(8) KrnTaskBuffer s_idle_tcb;
uint32_t s_idle_stack[KRN_IDLE_TASK_STACK / 4];
alignas(8) KrnTaskBuffer s_timer_tcb;
uint32_t s_timer_stack[KRN_TIMER_TASK_STACK / 4];

// Lock held. The idle task runs when every task waits, as on the device, instead of looking
// every so often: until then it sleeps, and while they all wait the tick sleeps too.
void idle_wait() {
    Host* h = g.idle->host;
    if(g.zombies != nullptr) return;
    const uint64_t passes = g.idle_passes;
    if(all_tasks_wait()) suppress_tick();
    g.idle_watching = true;
    while(g.idle_passes == passes && g.zombies == nullptr) host_sleep(h);
    g.idle_watching = false;
}

[[noreturn]] void idle_loop() {
    for(;;) {
        lock();
        Host* zombies = g.zombies;
        g.zombies = nullptr;
        void (*idle_hook)(void) = g.hooks.idle;
        // The tick stops before the hook, whose wait for an interrupt (the device's WFI) would
        // otherwise end at the next period only to stop it then.
        if(idle_hook != nullptr && zombies == nullptr && all_tasks_wait()) suppress_tick();
        unlock();
        while(zombies != nullptr) {
            Host* next = zombies->zombie_next;
            pthread_join(zombies->thread, nullptr);
            release_host(zombies);
            zombies = next;
        }
        if(idle_hook != nullptr) idle_hook();
        lock();
        idle_wait();
        unlock();
    }
}

// Zeroes the stack area below the caller's frame, which the idle loop's frames then reuse, so
// that its high-water mark can be measured like a task's.
__attribute__((noinline)) uintptr_t paint_stack() {
    uint8_t area[kIdlePaintBytes];
    std::memset(area, 0, sizeof area);
    __asm__ volatile("" : : "r"(area) : "memory");
    return reinterpret_cast<uintptr_t>(&area[0]);
}

[[noreturn]] __attribute__((noinline)) void become_idle(Host* h) {
    const uintptr_t top = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    const uintptr_t low = paint_stack();
    {
        Guard guard;
        h->stack_top = top;
        h->stack_low = (low + 3u) & ~uintptr_t{3};
        switched_in(t_current);
    }
    idle_loop();
}

} // namespace

bool krn_idle_wait_for_interrupt(uint32_t timeout_ms) {
    Guard guard;
    if(t_current == nullptr || t_current != g.idle) return false;
    Host* h = g.idle->host;
    const uint64_t limit = static_cast<uint64_t>(timeout_ms) * 1000000u;
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    g.idle_in_wfi = true;
    for(;;) {
        const uint64_t elapsed = ns_since(start);
        if(g.zombies != nullptr || elapsed >= limit) break;
        g.idle_watching = true;
        host_sleep_for(h, limit - elapsed);
    }
    g.idle_watching = false;
    g.idle_in_wfi = false;
    return true;
}

void krn_start(void) {
    KRN_CHECK(t_isr_depth == 0 && t_current == nullptr, "krn_start called from a task or an interrupt");
    KrnHooks hooks;
    {
        Guard guard;
        KRN_CHECK(!g.started.load(), "krn_start called twice");
        hooks = g.hooks;
    }

    KrnTaskBuffer* tcb = &s_idle_tcb;
    uint32_t* stack = s_idle_stack;
    uint32_t words = KRN_IDLE_TASK_STACK / 4;
    if(hooks.get_idle_task_memory != nullptr) hooks.get_idle_task_memory(&tcb, &stack, &words);
    Tcb* idle = adopt_current_thread(tcb, "(-_-)", words, stack);

    tcb = &s_timer_tcb;
    stack = s_timer_stack;
    words = KRN_TIMER_TASK_STACK / 4;
    if(hooks.get_timer_task_memory != nullptr) hooks.get_timer_task_memory(&tcb, &stack, &words);
    KrnTask* timer =
        krn_task_create_static(tcb, timer_task_entry, "TimersSrv", words, nullptr, KRN_TIMER_TASK_PRIORITY, stack);
    bool external;
    {
        Guard guard;
        g.idle = idle;
        g.timer_task = reinterpret_cast<Tcb*>(timer);
        timers_init_locked();
        clock_gettime(CLOCK_MONOTONIC, &g.start_time);
        g.started.store(true);
        for(Tcb* t = g.reg_head; t != nullptr; t = t->reg_next) {
            if(t->at_gate) host_wake(t->host);
        }
        external = g.external_tick;
    }
    if(!external) {
        pthread_t thread;
        KRN_CHECK(pthread_create(&thread, nullptr, tick_main, nullptr) == 0, "cannot create the tick thread");
        pthread_detach(thread);
    }
    t_current = idle;
    become_idle(idle->host);
}
