// The OS port on the core runtime: kernel threads, a non-recursive mutex that also waits with a
// limit, a one-waiter signal on thread flag 1, the millisecond tick and delay.
#include <gfx/gfx.h>

#include <vuxo/core/check.h>
#include <vuxo/core/kernel.h>
#include <vuxo/core/mutex.h>
#include <vuxo/core/thread.h>

#include <stdlib.h>

namespace {

// Indexed by the library's priority value, so the order must follow gfx_thread_prio_t from lowest
// to highest.
constexpr VuxoThreadPriority lv_prio_map[] = {
    VuxoThreadPriorityLowest, VuxoThreadPriorityLow,     VuxoThreadPriorityNormal,
    VuxoThreadPriorityHigh,   VuxoThreadPriorityHighest,
};

// Packs the body and its argument into the single context pointer that a kernel thread takes.
struct ThreadStart {
    void (*body)(void*);
    void* user_data;
};

int32_t thread_entry(void* context) {
    auto* start = static_cast<ThreadStart*>(context);
    start->body(start->user_data);
    return 0;
}

void* thread_create(const char* name, gfx_thread_prio_t prio, uint32_t stack_size, void (*body)(void*),
                    void* user_data) {
    vuxo_check(body);
    auto* start = static_cast<ThreadStart*>(malloc(sizeof(ThreadStart)));
    *start = {body, user_data};
    VuxoThread* thread = vuxo_thread_alloc_ex(name, stack_size, thread_entry, start);
    // A priority above the highest falls back to the middle one, which keeps the index inside the
    // table.
    vuxo_thread_set_priority(thread, lv_prio_map[prio <= GFX_THREAD_PRIO_HIGHEST ? prio : GFX_THREAD_PRIO_MID]);
    vuxo_thread_start(thread);
    return thread;
}

void thread_delete(void*) {
    vuxo_crash("VuxoOsal: Cannot delete threads");
}

void* mutex_create(void) {
    return vuxo_mutex_alloc(VuxoMutexTypeNormal);
}
void mutex_delete(void* mutex) {
    vuxo_mutex_free(static_cast<VuxoMutex*>(mutex));
}

// Returns false when the limit passes first; the caller then does not hold the lock and must not
// release it.
bool mutex_lock_timeout(void* mutex, uint32_t ms) {
    auto* m = static_cast<VuxoMutex*>(mutex);
    // The lock is not recursive: taking it again would wait for ever.
    if(vuxo_mutex_get_owner(m) == vuxo_thread_get_current_id()) vuxo_crash("gfx: lock taken again by its owner");
    return vuxo_mutex_acquire(m, ms) == VuxoStatusOk;
}
bool mutex_lock(void* mutex) {
    return mutex_lock_timeout(mutex, VuxoWaitForever);
}
bool mutex_unlock(void* mutex) {
    return vuxo_mutex_release(static_cast<VuxoMutex*>(mutex)) == VuxoStatusOk;
}

// A signal either wakes the registered waiter or, with none, sets pending for the next wait.
// Signals are not counted: three before a wait release just one.
struct Sync {
    VuxoThreadId waiter;
    bool pending;
};

// The flag belongs to the waiting thread, not to a Sync, so other code on that thread must not use
// it for its own purposes.
constexpr uint32_t sync_flag = 1;

void* sync_create(void) {
    return calloc(1, sizeof(Sync));
}

bool sync_wait(void* sync) {
    auto* s = static_cast<Sync*>(sync);
    bool pending;
    {
        // Testing pending and registering the waiter must be one step: a signal between them would
        // find no waiter, and the thread would then sleep although it had been signalled.
        vuxo::CriticalSection cs;
        pending = s->pending;
        s->pending = false;
        if(!pending) s->waiter = vuxo_thread_get_current_id();
    }
    if(pending) return true;
    return !(vuxo_thread_flags_wait(sync_flag, VuxoFlagWaitAny, VuxoWaitForever) & VuxoFlagError);
}

bool sync_signal(void* sync) {
    auto* s = static_cast<Sync*>(sync);
    VuxoThreadId waiter;
    {
        vuxo::CriticalSection cs;
        waiter = s->waiter;
        // Cleared along with the read, so a second signal before the next wait becomes pending
        // instead of waking the same waiter twice.
        s->waiter = nullptr;
        if(!waiter) s->pending = true;
    }
    if(waiter) vuxo_thread_flags_set(waiter, sync_flag);
    return true;
}

void sync_delete(void*) {
    // Nothing is freed: a waiter may still be on its way out.
}

uint32_t tick_get(void) {
    return vuxo_get_tick();
}
void delay_ms(uint32_t ms) {
    vuxo_delay_ms(ms);
}

// Filled by position, so the order must match the members of gfx_os_port_t.
constexpr gfx_os_port_t port = {
    thread_create, thread_delete, mutex_create, mutex_delete, mutex_lock, mutex_lock_timeout, mutex_unlock,
    sync_create,   sync_wait,     sync_signal,  sync_delete,  tick_get,   delay_ms,
};

} // namespace

extern "C" const gfx_os_port_t* gfx_os_port_vuxo(void) {
    return &port;
}
