// Host internals of the kernel, shared by its source files. Never included by firmware code.
#pragma once

#include "kernel/kernel.h"

#include <pthread.h>
#include <setjmp.h>
#include <time.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace krn {

constexpr uint32_t kTaskMagic = 0x6B54534Bu;
constexpr uint32_t kBootMagic = 0x6B42544Fu;
constexpr uint32_t kDeadMagic = 0x6B444541u;
constexpr uint32_t kQueueMagic = 0x6B51554Eu;
constexpr uint32_t kGroupMagic = 0x6B455647u;
constexpr uint32_t kStreamMagic = 0x6B53544Du;
constexpr uint32_t kTimerMagic = 0x6B544D52u;

// Host stack of every task: x86 code (and the sanitizers) need far more than the nominal stack.
constexpr size_t kHostStackBytes = 512u * 1024u;
// Part of the main thread's stack made zero when it becomes the idle task, for its figures.
constexpr size_t kIdlePaintBytes = 64u * 1024u;
// Per task, so that a SIGSEGV handler can still run after the stack ran into its guard page.
constexpr size_t kAltStackBytes = 64u * 1024u;

struct Tcb;

// FIFO of tasks waiting on one object; the links live in the waiting tasks.
struct WaitList {
    Tcb* head;
    Tcb* tail;
};

// What a task needs from the host. Kept out of KrnTaskBuffer (too big at 64 bits) and out of
// the caller's storage's lifetime: a self-deleted task's host part outlives its control block.
struct Host {
    pthread_t thread;
    // What the task sleeps on while it waits: a futex word bumped by each wake. Unlike a
    // condition variable, whose waiter takes the kernel lock back marked as contended (so that
    // every later unlock makes a system call), the woken task takes it as any caller does.
    std::atomic<uint32_t> wake_word;
    bool sleeping; // on wake_word now (lock held to read or change)
    // Wakes decided under the lock and made after it (see host_wake): the host part is not freed
    // while one is pending.
    std::atomic<uint32_t> wakes_pending;
    jmp_buf exit_jump;
    clockid_t cpu_clock;
    bool joinable; // false for the idle task: it is the thread that called krn_start
    uint8_t* map;  // alternate signal stack, guard page, stack: one mapping
    size_t map_size;
    uintptr_t guard;     // the guard page below the stack
    uintptr_t stack_low; // lowest byte the task's stack can reach
    uintptr_t stack_top; // frame address when the task began
    Host* zombie_next;
};

enum : uint8_t { kNotifyNotWaiting = 0, kNotifyWaiting = 1, kNotifyReceived = 2 };

struct Tcb {
    uint32_t magic;
    uint32_t number;
    char name[KRN_TASK_NAME_LEN];
    KrnTaskEntry entry;
    void* param;
    uint32_t* stack;
    uint32_t stack_words;
    // Read without the kernel lock by a task that gives a mutex nobody waits for.
    std::atomic<uint32_t> priority;
    std::atomic<uint32_t> base_priority;
    std::atomic<uint32_t> mutexes_held;
    Host* host;
    Tcb* reg_next;
    Tcb* reg_prev;
    // The wait in progress.
    WaitList* wait_list;
    Tcb* wait_next;
    Tcb* wait_prev;
    struct Queue* wait_mutex; // mutex whose holder inherited our priority
    KrnTick wait_start;
    KrnTick wait_ticks;
    uint32_t ev_bits;
    uint32_t ev_result;
    uint32_t notify_value[KRN_NOTIFY_SLOTS];
    uint8_t notify_state[KRN_NOTIFY_SLOTS];
    uint8_t notify_index; // slot the task waits on
    bool blocked;
    bool timed;
    bool timeout_signalled;
    bool woken;
    bool at_gate;
    // Set by other tasks; read without the lock where a call skips it (see may_skip_lock).
    std::atomic<bool> suspended;
    std::atomic<bool> delete_pending;
    bool deleted_by_other;
    bool ev_clear;
    bool ev_all;
    bool ev_done;
    void* tls[KRN_TLS_SLOTS];
};

enum class QueueKind : uint8_t { Queue, Binary, Counting, Mutex, Recursive };

struct Queue {
    uint32_t magic;
    QueueKind kind;
    uint32_t length;
    uint32_t item_size;
    uint32_t count;
    uint32_t head; // index of the oldest item
    uint8_t* storage;
    WaitList senders;
    WaitList receivers;
    // Mutexes: the holder's Tcb (0 when free), and kMutexWaiters while a task may wait. Taken
    // and given without the kernel lock as long as nobody waits; the bit sends the give to the
    // locked path that wakes the next waiter.
    std::atomic<uintptr_t> word;
    uint32_t recursion; // touched by the holder only
};

constexpr uintptr_t kMutexWaiters = 1u;
inline Tcb* mutex_holder(const Queue* q) {
    return reinterpret_cast<Tcb*>(q->word.load(std::memory_order_acquire) & ~kMutexWaiters);
}

struct Kernel {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    KrnHooks hooks{};
    std::atomic<void (*)(const char*, int, const char*)> assert_hook{nullptr}; // read from anywhere
    std::atomic<uint32_t> tick{0};
    std::atomic<bool> started{false};
    std::atomic<bool> frozen{false};
    bool external_tick = false;
    // Tickless idle: the source, and whether its interrupt is stopped now (read without the lock
    // by krn_tick_get, changed with it held).
    KrnTickSource tick_source{};
    std::atomic<bool> suppressed{false};
    // The idle task waits for the next time every task waits: a blocking task that sees it
    // bumps the count.
    bool idle_watching = false;
    bool tick_resumed = false; // a stop ended under the lock now held: see whether anyone woke
    // The idle task sleeps in its hook's wait for an interrupt: the passes meanwhile are the
    // kernel's (note_waiting).
    bool idle_in_wfi = false;
    uint64_t idle_passes = 0;
    Tcb* reg_head = nullptr;
    Tcb* reg_tail = nullptr;
    uint32_t task_count = 0;
    uint32_t next_number = 0;
    Tcb* idle = nullptr;
    Tcb* timer_task = nullptr;
    Host* zombies = nullptr;
    timespec start_time{};
    Tcb boot{}; // stands for the thread that calls the kernel before krn_start
};

extern Kernel g;

extern thread_local Tcb* t_current;
extern thread_local uint32_t t_depth;
extern thread_local uint32_t t_isr_depth;
extern thread_local uint32_t t_critical;
extern thread_local uint32_t t_irq_masked;
extern thread_local uint32_t t_sched_suspended;
extern thread_local bool t_freezer;

[[noreturn]] void fail(const char* file, int line, const char* text);
#define KRN_CHECK(cond, text)                                \
    do {                                                     \
        if(!(cond)) ::krn::fail(__FILE__, __LINE__, (text)); \
    } while(0)

// The kernel lock, recursive per thread over a plain mutex (so a task can sleep on its wait word
// at depth 1). Taking it at depth 0 is also where a task that was deleted or suspended
// by another one stops.
void lock();
void unlock();
struct Guard {
    Guard() { lock(); }
    ~Guard() { unlock(); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
};

// The calling task; before krn_start the boot placeholder; null on interrupt dispatchers and
// foreign threads.
Tcb* caller();
// For functions that may block or need a current task: asserts in an interrupt and on a foreign
// thread.
Tcb* task_context();
bool in_timer_task();

// Blocks the calling task (lock held at depth 1) until it is woken or, when `ticks` is not
// KRN_WAIT_FOREVER, until the tick reaches start + ticks. Returns false when the deadline passed
// (or the caller froze the kernel, so nothing could ever wake it). A task deleted meanwhile ends
// here.
bool block(Tcb* t, KrnTick start, KrnTick ticks);
// The layer above's switch-in hook for `t`, which runs again on its own thread (lock held).
void switched_in(Tcb* t);
// Lock held at depth 1: releases it until host_wake (or a spurious wake-up), then takes it back.
void host_sleep(Host* h);
// The same for at most `timeout_ns`.
void host_sleep_for(Host* h, uint64_t timeout_ns);
// Lock held. The system call that wakes the task is made once the caller has released the
// lock, so that the woken task does not find it held and sleep on it once more.
void host_wake(Host* h);
void wake(Tcb* t);
bool wake_first(WaitList* list); // the first waiter not woken yet; true when there was one
void list_push(WaitList* list, Tcb* t);
void list_remove(Tcb* t);
inline bool list_empty(const WaitList& list) {
    return list.head == nullptr;
}
// Lock held: every task but the idle one waits, none of them due to run.
bool all_tasks_wait();
// Lock held: a blocking task gives the idle task its pass when it is the last one to wait.
void note_waiting();
// Lock held: restarts a suppressed tick, counting the periods that passed.
void end_suppression();
// Lock held, every task waiting: stops the tick until the nearest timed wait's period (false when
// it runs on).
bool suppress_tick();
void signal_idle();
[[noreturn]] void end_task(Tcb* t); // on the task's own thread, lock held
void release_host(Host* h);         // after its thread has ended

inline bool expired(KrnTick start, KrnTick ticks) {
    return ticks != KRN_WAIT_FOREVER && g.tick.load(std::memory_order_relaxed) - start >= ticks;
}

// Waits on `list` until ready() holds (then returns true and the caller performs the operation
// under the same lock) or the timeout runs out.
template <class Ready, class OnBlock> bool wait_until(WaitList* list, KrnTick timeout, Ready ready, OnBlock on_block) {
    if(ready()) return true;
    if(timeout == 0) return false;
    Tcb* t = caller();
    const KrnTick start = g.tick.load(std::memory_order_relaxed);
    list_push(list, t);
    bool ok = false;
    for(;;) {
        on_block(t);
        const bool in_time = block(t, start, timeout);
        if(ready()) {
            ok = true;
            break;
        }
        if(!in_time || expired(start, timeout)) break;
    }
    list_remove(t);
    return ok;
}
template <class Ready> bool wait_until(WaitList* list, KrnTick timeout, Ready ready) {
    return wait_until(list, timeout, ready, [](Tcb*) {});
}

// Task registry (creation order) and task set-up.
void register_task(Tcb* t);
void unregister_task(Tcb* t);
Tcb* as_task(KrnTask* task);
// Makes the calling thread (the one that runs krn_start) the task in `buffer`.
Tcb* adopt_current_thread(KrnTaskBuffer* buffer, const char* name, uint32_t stack_words, uint32_t* stack);

// Queue internals, also used for the timer task's command queue (lock held).
Queue* as_queue(KrnQueue* queue);
bool queue_send_locked(Queue* q, const void* item, KrnTick timeout, KrnQueuePosition position);
bool queue_send_from_isr_locked(Queue* q, const void* item, KrnQueuePosition position, bool* woken);
bool queue_receive_locked(Queue* q, void* item, KrnTick timeout);

// Mutex priority inheritance (recorded only).
void inherit_priority(Queue* mutex, Tcb* waiter);
void disinherit_after_timeout(Queue* mutex);
// Lock held, after a waiter left the mutex's list: keeps kMutexWaiters true to the list, and
// hands a free mutex on to the next waiter.
void settle_mutex_waiters(Queue* mutex);

// Nothing asks the caller to stop at its next kernel call (a freeze, a suspension or a deletion
// by another task): a call may then skip the kernel lock.
inline bool may_skip_lock(const Tcb* t) {
    return !g.frozen.load(std::memory_order_relaxed) && !t->suspended.load(std::memory_order_relaxed) &&
        !t->delete_pending.load(std::memory_order_relaxed);
}

// Timer task.
void timer_task_entry(void*);
void timers_init_locked();

} // namespace krn
