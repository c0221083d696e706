// Tasks: creation on host threads, deletion, suspension, delays, enumeration, notifications.
#include "internal.h"

#include <link.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace krn {

// Each task runs on a host thread of its own, with its state in a control block inside the
// caller's buffer. Creation maps a host stack, registers the task and starts the thread, which
// waits at a gate until the kernel has started and the task is not suspended, then calls the entry
// function. Resuming, deleting and notifying change the target's fields under the kernel lock and
// wake its thread if needed, which then checks its own condition again. A task deleted by another
// is joined before its host data is released.
static_assert(sizeof(Tcb) <= sizeof(KrnTaskBuffer), "KrnTaskBuffer too small for the control block");
static_assert(alignof(Tcb) <= alignof(KrnTaskBuffer), "KrnTaskBuffer under-aligned");

// Called with the lock held. Appending at the tail makes krn_system_state list tasks in the order
// they were registered, and numbers are not given back when a task goes.
void register_task(Tcb* t) {
    t->number = ++g.next_number;
    t->reg_next = nullptr;
    t->reg_prev = g.reg_tail;
    if(g.reg_tail != nullptr) {
        g.reg_tail->reg_next = t;
    } else {
        g.reg_head = t;
    }
    g.reg_tail = t;
    ++g.task_count;
}

// A missing neighbour means the task was at that end of the list, so the head or tail in `g` moves
// instead. This works for a sole task too, leaving both null.
void unregister_task(Tcb* t) {
    if(t->reg_prev != nullptr) {
        t->reg_prev->reg_next = t->reg_next;
    } else {
        g.reg_head = t->reg_next;
    }
    if(t->reg_next != nullptr) {
        t->reg_next->reg_prev = t->reg_prev;
    } else {
        g.reg_tail = t->reg_prev;
    }
    t->reg_next = nullptr;
    t->reg_prev = nullptr;
    --g.task_count;
}

Tcb* as_task(KrnTask* task) {
    Tcb* t = reinterpret_cast<Tcb*>(task);
    KRN_CHECK(t != nullptr && t->magic == kTaskMagic, "not a task");
    return t;
}

namespace {

Tcb* init_tcb(KrnTaskBuffer* buffer, KrnTaskEntry entry, const char* name, uint32_t stack_words, void* param,
              uint32_t priority, uint32_t* stack) {
    KRN_CHECK(buffer != nullptr, "task without storage");
    KRN_CHECK(priority < KRN_PRIORITIES, "task priority out of range");
    Tcb* t = new(buffer) Tcb();
    t->magic = kTaskMagic;
    if(name != nullptr) {
        // At most KRN_TASK_NAME_LEN - 1 characters are copied, so a longer name is cut and the
        // last byte stays as the constructor left it, as terminator.
        std::strncpy(t->name, name, KRN_TASK_NAME_LEN - 1);
    }
    t->entry = entry;
    t->param = param;
    t->stack = stack;
    t->stack_words = stack_words;
    t->priority = priority;
    // Equal priorities mean nothing is lent; krn_task_priority_set relies on this comparison.
    t->base_priority = priority;
    return t;
}

int add_tls(dl_phdr_info* info, size_t, void* total) {
    for(int i = 0; i < info->dlpi_phnum; ++i) {
        // The alignment is added to the size as room for the padding each TLS segment may need.
        if(info->dlpi_phdr[i].p_type == PT_TLS) {
            *static_cast<size_t*>(total) += info->dlpi_phdr[i].p_memsz + info->dlpi_phdr[i].p_align;
        }
    }
    // A return of 0 makes dl_iterate_phdr go on to the next loaded object.
    return 0;
}

// glibc keeps a thread's static TLS at the top of a stack it is given, and a sanitizer's can be
// large (hundreds of KiB): the host stack gets room for it on top of what the task may use.
size_t host_stack_bytes() {
    static pthread_once_t once = PTHREAD_ONCE_INIT;
    static size_t bytes;
    pthread_once(&once, [] {
        size_t tls = 0;
        dl_iterate_phdr(add_tls, &tls);
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        // The sum is rounded up to whole pages, which the mapping and guard page need. With 5000
        // bytes of TLS and 4096-byte pages, 5000 + 65536 = 70536 becomes 18 pages, 73728 bytes, on
        // top of kHostStackBytes.
        bytes = kHostStackBytes + (tls + 64 * 1024 + page - 1) / page * page;
    });
    return bytes;
}

Host* new_host() {
    // Zeroed memory matters: a guard or stack_low of 0 later means that the thread has no stack
    // mapped here.
    Host* h = static_cast<Host*>(std::calloc(1, sizeof(Host)));
    KRN_CHECK(h != nullptr, "out of host memory for a task");
    return h;
}

// The caller of the target: a task, or the boot placeholder before krn_start.
Tcb* target(KrnTask* task) {
    if(task != nullptr) return as_task(task);
    Tcb* t = caller();
    KRN_CHECK(t != nullptr, "kernel called from a foreign thread");
    return t;
}

// Kept out of line so that its frame, and those of the task, lie below `top`, the frame address of
// trampoline from which stack use is measured.
[[noreturn]] __attribute__((noinline)) void run_task(Tcb* t, uintptr_t top) {
    lock();
    t->host->stack_top = top;
    // The start gate; a task suspended before it opens stays here until resumed.
    t->at_gate = true;
    while(!g.started.load() || t->suspended) {
        // A task deleted before its entry function ran is woken by krn_task_delete and ends here.
        if(t->delete_pending) end_task(t);
        host_sleep(t->host);
    }
    t->at_gate = false;
    switched_in(t);
    // The lock must be free before the entry function runs, or no other task could enter the
    // kernel.
    unlock();
    t->entry(t->param);
    fail(__FILE__, __LINE__, "task entry function returned");
}

void* trampoline(void* arg) {
    Tcb* const t = static_cast<Tcb*>(arg);
    Host* const h = t->host;
    // Set before run_task, since kernel calls find the calling task through t_current.
    t_current = t;
    // The task's name on the host thread, for ps and /proc (the host keeps 15 characters).
    char name[16] = {};
    memcpy(name, t->name, std::min(sizeof name - 1, strnlen(t->name, sizeof t->name)));
    pthread_setname_np(pthread_self(), name);
    // Unless a sanitizer already gave the thread one (it would also unmap it at thread exit).
    stack_t current;
    if(sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) != 0) {
        stack_t alt{};
        // The signal stack is the lowest part of the mapping, below the guard page, so a handler
        // can still run when the task's own stack is used up.
        alt.ss_sp = h->map;
        alt.ss_size = kAltStackBytes;
        sigaltstack(&alt, nullptr);
    }
    // The jump target is in this function because its frame stays alive for as long as the task
    // runs. The first pass returns 0 and starts the task; a jump back ends the thread.
    if(setjmp(h->exit_jump) == 0) {
        run_task(t, reinterpret_cast<uintptr_t>(__builtin_frame_address(0)));
    }
    return nullptr; // deleted: the host thread ends here
}

// The magic is tested first, as the other fields mean nothing in a dead or foreign block. Only the
// calling task counts as running; others that run on their host threads at the same moment read as
// ready.
KrnTaskState state_locked(const Tcb* t) {
    if(t->magic == kDeadMagic) return KrnTaskDeleted;
    if(t->magic != kTaskMagic) return KrnTaskInvalid;
    if(t == t_current) return KrnTaskRunning;
    if(t->suspended) return KrnTaskSuspended;
    // A wait without a deadline is reported as suspended, just like a task stopped by
    // krn_task_suspend.
    if(t->blocked) return t->timed ? KrnTaskBlocked : KrnTaskSuspended;
    return KrnTaskReady;
}

// Bytes of the host stack ever used: the stack starts zero-filled, so the lowest non-zero word
// marks the deepest point reached. Reads other threads' stacks, hence uninstrumented.
__attribute__((no_sanitize("address", "thread"))) uintptr_t stack_used_bytes(const Host* h) {
    // An adopted thread has no mapped stack, and a new task has no stack_top until it reaches
    // run_task; both count as 0 bytes used.
    if(h == nullptr || h->stack_low == 0 || h->stack_top <= h->stack_low) return 0;
    const uint32_t* p = reinterpret_cast<const uint32_t*>(h->stack_low);
    const uint32_t* const end = reinterpret_cast<const uint32_t*>(h->stack_top);
    constexpr int kChunk = 16;
    // Untouched stack is skipped 16 words at a time, then the loop below finds the exact word. If
    // the lowest non-zero word is 8000 bytes above the low end of a 65536-byte range, 57536 bytes
    // were used.
    while(end - p >= kChunk) {
        uint32_t any = 0;
        for(int i = 0; i < kChunk; ++i) any |= p[i];
        if(any != 0) break;
        p += kChunk;
    }
    while(p < end && *p == 0) ++p;
    return h->stack_top - reinterpret_cast<uintptr_t>(p);
}

// Use is rounded up to whole words: 1001 bytes make 251 words, leaving 773 of 1024. Host frames
// can need more than the task's nominal size, and the result is then 0 instead of wrapping.
uint32_t high_water_locked(const Tcb* t) {
    const uintptr_t used_words = (stack_used_bytes(t->host) + 3u) / 4u;
    return used_words >= t->stack_words ? 0 : t->stack_words - static_cast<uint32_t>(used_words);
}

// The cut to 32 bits wraps after about 71 minutes of processor time. A clock that cannot be read
// gives 0.
uint32_t cpu_micros(const Host* h) {
    if(h == nullptr) return 0;
    timespec ts;
    if(clock_gettime(h->cpu_clock, &ts) != 0) return 0;
    return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000000u +
                                 static_cast<uint64_t>(ts.tv_nsec) / 1000u);
}

} // namespace

// The calling thread becomes a task without an entry function and with priority 0. It keeps the
// stack it already has, so no mapping or guard page is recorded for it.
Tcb* adopt_current_thread(KrnTaskBuffer* buffer, const char* name, uint32_t stack_words, uint32_t* stack) {
    Tcb* t = init_tcb(buffer, nullptr, name, stack_words, nullptr, 0, stack);
    Host* h = new_host();
    h->thread = pthread_self();
    pthread_getcpuclockid(h->thread, &h->cpu_clock);
    t->host = h;
    Guard guard;
    register_task(t);
    return t;
}

} // namespace krn

using namespace krn;

KrnTask* krn_task_create_static(KrnTaskBuffer* tcb, KrnTaskEntry entry, const char* name, uint32_t stack_words,
                                void* param, uint32_t priority, uint32_t* stack) {
    KRN_CHECK(t_isr_depth == 0, "task created in an interrupt");
    KRN_CHECK(entry != nullptr, "task without an entry function");
    // Held throughout: the new thread starts by taking it, so it finds itself registered.
    Guard guard;
    Tcb* t = init_tcb(tcb, entry, name, stack_words, param, priority, stack);
    Host* h = new_host();
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t stack_bytes = host_stack_bytes();
    // From low to high the mapping holds the signal stack, the guard page and the task's stack.
    // The stack grows down, so an overflow meets the guard page before it reaches the signal
    // stack.
    h->map_size = kAltStackBytes + page + stack_bytes;
    // Anonymous pages start zero-filled, which stack_used_bytes depends on, and MAP_NORESERVE
    // avoids reserving swap for stack that is never touched.
    void* map = mmap(nullptr, h->map_size, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    KRN_CHECK(map != MAP_FAILED, "cannot map a task's host stack");
    h->map = static_cast<uint8_t*>(map);
    uint8_t* guard_page = h->map + kAltStackBytes;
    KRN_CHECK(mprotect(guard_page, page, PROT_NONE) == 0, "cannot protect a task's stack guard page");
    h->guard = reinterpret_cast<uintptr_t>(guard_page);
    h->stack_low = reinterpret_cast<uintptr_t>(guard_page + page);
    h->joinable = true;
    t->host = h;

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // pthread_attr_setstack takes the lowest address of the stack, hence the byte just above the
    // guard page.
    pthread_attr_setstack(&attr, guard_page + page, stack_bytes);
    register_task(t);
    KRN_CHECK(pthread_create(&h->thread, &attr, trampoline, t) == 0, "cannot create a task's host thread");
    // The new thread cannot get past the lock held here, so it has not ended and its handle is
    // still valid for this call.
    pthread_getcpuclockid(h->thread, &h->cpu_clock);
    pthread_attr_destroy(&attr);
    return reinterpret_cast<KrnTask*>(tcb);
}

void krn_task_delete(KrnTask* task) {
    KRN_CHECK(t_isr_depth == 0, "task deleted in an interrupt");
    Tcb* self = t_current;
    // as_task is not used, because it would fail on a task that is already deleted, which is
    // accepted below and ignored.
    Tcb* t = task != nullptr ? reinterpret_cast<Tcb*>(task) : self;
    KRN_CHECK(t != nullptr, "kernel called from a foreign thread");
    lock();
    if(t->magic == kDeadMagic) { // already deleted
        unlock();
        return;
    }
    KRN_CHECK(t->magic == kTaskMagic, "not a task");
    KRN_CHECK(t != g.idle && t != g.timer_task, "the idle and timer tasks cannot be deleted");
    if(t == self) {
        // A depth of 1 is the lock taken just above; anything more means the caller was already
        // inside a critical section.
        KRN_CHECK(t_depth == 1, "task deleted itself inside a critical section");
        end_task(t);
    }
    // Waiting for the host thread to end is blocking, and that thread needs the lock to end.
    KRN_CHECK(self != nullptr || !g.started.load(), "kernel called from a foreign thread");
    KRN_CHECK(t_depth == 1, "task deleted inside a critical section");
    // Taken off the list before the lock is dropped, so no enumeration can find the task while its
    // thread is still ending.
    unregister_task(t);
    t->magic = kDeadMagic;
    t->deleted_by_other = true;
    t->delete_pending = true;
    Host* h = t->host;
    // The thread may be asleep in a wait or at the start gate, and has to wake up to see
    // delete_pending.
    host_wake(h);
    unlock();
    pthread_join(h->thread, nullptr);
    // Only after the join, because the thread runs on the stack recorded in its Host until it
    // ends.
    release_host(h);
}

void krn_task_suspend(KrnTask* task) {
    Guard guard;
    Tcb* t = task != nullptr ? as_task(task) : task_context();
    // Passing the caller's own handle has the same effect as null.
    if(task == nullptr || t == t_current) {
        t->suspended = true;
        // Tested again after each wake, so a wake for another reason does not let a suspended task
        // run on.
        while(t->suspended) {
            if(!block(t, 0, KRN_WAIT_FOREVER)) break; // only when the caller froze the kernel
        }
        return;
    }
    KRN_CHECK(t != g.idle, "the idle task cannot be suspended");
    // A blocked task stays blocked until resumed; a running one stops at its next kernel call.
    t->suspended = true;
}

void krn_task_resume(KrnTask* task) {
    Guard guard;
    Tcb* t = as_task(task);
    if(!t->suspended) return;
    // Cleared before the wake, so the task finds itself free to run when it looks.
    t->suspended = false;
    wake(t); // a wait it was in re-checks its condition and deadline
}

void krn_task_delay(KrnTick ticks) {
    Tcb* t = task_context();
    if(ticks == 0) {
        krn_yield();
        return;
    }
    Guard guard;
    const KrnTick start = g.tick.load(std::memory_order_relaxed);
    // A wake before the deadline, such as from krn_task_resume, blocks again against the same
    // start, so the delay is neither cut short nor begun anew.
    while(block(t, start, ticks)) {}
}

void krn_task_delay_until(KrnTick* previous_wake, KrnTick increment) {
    Tcb* t = task_context();
    KRN_CHECK(previous_wake != nullptr && increment > 0, "krn_task_delay_until with bad arguments");
    Guard guard;
    const KrnTick now = g.tick.load(std::memory_order_relaxed);
    // With a previous wake of 100, an increment of 10 and the tick at 104, 4 ticks have passed and
    // the task waits 6 more, until 110. At tick 115 it returns at once. Either way *previous_wake
    // becomes 110, so periods do not drift.
    const KrnTick since = now - *previous_wake;
    *previous_wake += increment;
    if(since >= increment) return; // already late
    const KrnTick ticks = increment - since;
    while(block(t, now, ticks)) {}
}

void krn_yield(void) {
    task_context();
    lock(); // stop point
    unlock();
    // Called after unlocking, so that another thread given the processor can enter the kernel.
    sched_yield();
}

KrnTask* krn_task_current(void) {
    return reinterpret_cast<KrnTask*>(t_current);
}

// The pointer leads into the control block and is good only as long as that buffer is. A thread
// that is no task gets null.
const char* krn_task_name(KrnTask* task) {
    if(task == nullptr) {
        Tcb* t = t_current;
        return t != nullptr ? t->name : nullptr;
    }
    return as_task(task)->name;
}

uint32_t krn_task_priority_get(KrnTask* task) {
    Guard guard;
    return target(task)->priority;
}

void krn_task_priority_set(KrnTask* task, uint32_t priority) {
    KRN_CHECK(priority < KRN_PRIORITIES, "task priority out of range");
    Guard guard;
    Tcb* t = target(task);
    // While a higher priority is lent, lowering the base must not take it away. With base 2 and a
    // lent 5, setting 3 changes only the base, and setting 7 raises both.
    const bool inherited = t->priority != t->base_priority;
    t->base_priority = priority;
    if(!inherited || priority > t->priority) t->priority = priority;
}

KrnTaskState krn_task_state(KrnTask* task) {
    if(task == nullptr) return t_current != nullptr ? KrnTaskRunning : KrnTaskInvalid;
    Guard guard;
    // The handle is not checked first, so a deleted or invalid one yields a state instead of a
    // failure.
    return state_locked(reinterpret_cast<const Tcb*>(task));
}

uint32_t krn_task_stack_high_water(KrnTask* task) {
    Guard guard;
    return high_water_locked(target(task));
}

void* krn_tls_get(KrnTask* task, uint32_t index) {
    KRN_CHECK(index < KRN_TLS_SLOTS, "thread-local slot out of range");
    Guard guard;
    return target(task)->tls[index];
}

void krn_tls_set(KrnTask* task, uint32_t index, void* value) {
    KRN_CHECK(index < KRN_TLS_SLOTS, "thread-local slot out of range");
    Guard guard;
    target(task)->tls[index] = value;
}

// Looks only at the calling thread's own task and takes no lock. An adopted thread has a guard of
// 0 and gets false.
bool krn_task_stack_guard_hit(const void* address) {
    const Tcb* t = t_current;
    if(t == nullptr || t->host == nullptr || t->host->guard == 0) return false;
    const uintptr_t a = reinterpret_cast<uintptr_t>(address);
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    return a >= t->host->guard && a < t->host->guard + page;
}

KrnTask* krn_idle_task(void) {
    Guard guard;
    return reinterpret_cast<KrnTask*>(g.idle);
}

KrnTask* krn_timer_task(void) {
    Guard guard;
    return reinterpret_cast<KrnTask*>(g.timer_task);
}

// ---- Enumeration ----

uint32_t krn_task_count(void) {
    Guard guard;
    return g.task_count;
}

uint32_t krn_runtime_total(void) {
    if(!g.started.load()) return 0;
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The nanosecond difference may be negative and still adds up: from 1.9 s to 2.1 s it is
    // 1000000 - 800000 = 200000 microseconds. The 32-bit result wraps after about 71 minutes.
    const int64_t us =
        static_cast<int64_t>(now.tv_sec - g.start_time.tv_sec) * 1000000 + (now.tv_nsec - g.start_time.tv_nsec) / 1000;
    return static_cast<uint32_t>(us);
}

uint32_t krn_system_state(KrnTaskStatus* status, uint32_t capacity, uint32_t* total_runtime) {
    Guard guard;
    if(total_runtime != nullptr) *total_runtime = krn_runtime_total();
    // Too small an array gets nothing rather than part of the list, but the total runtime is
    // written all the same.
    if(status == nullptr || capacity < g.task_count) return 0;
    uint32_t n = 0;
    for(Tcb* t = g.reg_head; t != nullptr; t = t->reg_next, ++n) {
        KrnTaskStatus& s = status[n];
        s.handle = reinterpret_cast<KrnTask*>(t);
        s.name = t->name;
        s.number = t->number;
        s.state = state_locked(t);
        s.current_priority = t->priority;
        s.base_priority = t->base_priority;
        s.runtime = cpu_micros(t->host);
        s.stack_base = t->stack;
        // The end is the last word of the stack, not one past it; without a size it equals the
        // base.
        s.stack_end = t->stack != nullptr && t->stack_words > 0 ? t->stack + t->stack_words - 1 : t->stack;
        s.stack_high_water = high_water_locked(t);
    }
    return n;
}

// ---- Notifications ----

namespace {

// Returns false only when refused (SetValueWithoutOverwrite on a Received slot).
bool notify_locked(Tcb* t, uint32_t index, uint32_t value, KrnNotifyAction action, uint32_t* previous, bool* woke) {
    KRN_CHECK(index < KRN_NOTIFY_SLOTS, "notification slot out of range");
    uint32_t& v = t->notify_value[index];
    // Written before the action, so the caller gets the old value even when the notification is
    // refused.
    if(previous != nullptr) *previous = v;
    const uint8_t old = t->notify_state[index];
    switch(action) {
    case KrnNotifyNoAction: break;
    case KrnNotifySetBits: v |= value; break;
    case KrnNotifyIncrement: ++v; break;
    case KrnNotifySetValueWithOverwrite: v = value; break;
    case KrnNotifySetValueWithoutOverwrite:
        if(old == kNotifyReceived) return false;
        v = value;
        break;
    default: fail(__FILE__, __LINE__, "unknown notification action");
    }
    t->notify_state[index] = kNotifyReceived;
    // The task is woken only if it sleeps on this very slot. A notification to slot 1 while it
    // waits on slot 0 is recorded as received and found by a later wait.
    if(old == kNotifyWaiting && t->blocked && t->notify_index == index) {
        wake(t);
        *woke = true;
    }
    return true;
}

} // namespace

bool krn_notify(KrnTask* task, uint32_t index, uint32_t value, KrnNotifyAction action, uint32_t* previous) {
    Guard guard;
    Tcb* t = as_task(task);
    bool woke = false;
    return notify_locked(t, index, value, action, previous, &woke);
}

bool krn_notify_from_isr(KrnTask* task, uint32_t index, uint32_t value, KrnNotifyAction action, uint32_t* previous,
                         bool* higher_priority_woken) {
    Guard guard;
    Tcb* t = as_task(task);
    bool woke = false;
    const bool ok = notify_locked(t, index, value, action, previous, &woke);
    // Only set, never cleared, so one flag can gather the results of several calls.
    if(woke && higher_priority_woken != nullptr) *higher_priority_woken = true;
    return ok;
}

bool krn_notify_wait(uint32_t index, uint32_t clear_on_entry, uint32_t clear_on_exit, uint32_t* value,
                     KrnTick timeout) {
    KRN_CHECK(index < KRN_NOTIFY_SLOTS, "notification slot out of range");
    Tcb* t = task_context();
    Guard guard;
    uint8_t& state = t->notify_state[index];
    uint32_t& v = t->notify_value[index];
    // A notification already received skips the wait and clear_on_entry as well, so its bits are
    // not lost before the caller sees them.
    if(state != kNotifyReceived) {
        v &= ~clear_on_entry;
        state = kNotifyWaiting;
        // With a timeout of 0 the entry bits are still cleared, but the call returns without
        // blocking.
        if(timeout != 0) {
            t->notify_index = static_cast<uint8_t>(index);
            const KrnTick start = g.tick.load(std::memory_order_relaxed);
            while(state != kNotifyReceived) {
                if(!block(t, start, timeout)) break;
            }
        }
    }
    const bool received = state == kNotifyReceived;
    // The value is handed out before clear_on_exit applies, and also on a timeout. A value of 6
    // with exit bits 2 gives the caller 6 and leaves 4; without a notification nothing is cleared
    // on exit.
    if(value != nullptr) *value = v;
    if(received) v &= ~clear_on_exit;
    state = kNotifyNotWaiting;
    return received;
}

// Uses the slot as a counting semaphore and goes by the value, not the state, so a count left from
// earlier is taken without waiting.
uint32_t krn_notify_take(uint32_t index, bool clear_to_zero, KrnTick timeout) {
    KRN_CHECK(index < KRN_NOTIFY_SLOTS, "notification slot out of range");
    Tcb* t = task_context();
    Guard guard;
    uint8_t& state = t->notify_state[index];
    uint32_t& v = t->notify_value[index];
    if(v == 0 && timeout != 0) {
        t->notify_index = static_cast<uint8_t>(index);
        const KrnTick start = g.tick.load(std::memory_order_relaxed);
        while(v == 0) {
            state = kNotifyWaiting; // again after a notification that left the count at 0
            if(!block(t, start, timeout)) break;
        }
    }
    const uint32_t taken = v;
    // From a count of 3 the caller gets 3 and the slot keeps 2, or 0 with clear_to_zero. After a
    // timeout it stays 0 and is not decremented, which would wrap.
    if(taken != 0) v = clear_to_zero ? 0 : taken - 1;
    state = kNotifyNotWaiting;
    return taken;
}

bool krn_notify_state_clear(KrnTask* task, uint32_t index) {
    KRN_CHECK(index < KRN_NOTIFY_SLOTS, "notification slot out of range");
    Guard guard;
    Tcb* t = target(task);
    // Only a received notification is dropped; a task waiting on the slot keeps its waiting state
    // and can still be woken.
    if(t->notify_state[index] != kNotifyReceived) return false;
    t->notify_state[index] = kNotifyNotWaiting;
    return true;
}

uint32_t krn_notify_value_clear(KrnTask* task, uint32_t index, uint32_t bits) {
    KRN_CHECK(index < KRN_NOTIFY_SLOTS, "notification slot out of range");
    Guard guard;
    Tcb* t = target(task);
    // The value from before the clearing is returned, and the state is left alone, so a pending
    // notification stays pending.
    const uint32_t before = t->notify_value[index];
    t->notify_value[index] &= ~bits;
    return before;
}
