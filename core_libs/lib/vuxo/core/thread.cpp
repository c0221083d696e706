/*
 * Wraps each thread object around a statically allocated kernel task and drives it through
 * Stopped, Starting, Running, Stopping and back to Stopped. Starting a thread creates the task;
 * its body runs the user callback, records the result and queues the thread for the reaper loop,
 * which deletes the task and publishes Stopped. Joining, freeing and reconfiguring rely on that
 * last step, because until then the kernel may still use the task storage and stack inside the
 * object. The reaper queue must therefore exist before the first thread ends. Task-local slot 1
 * leads from a kernel task back to its thread object, and slot 2 holds the flag bits.
 */
#include <vuxo/core/thread.h>

#include <stdlib.h>
#include <string.h>

#include <kernel/kernel.h>
#include <vuxo/core/check.h>
#include <vuxo/core/kernel.h>
#include <vuxo/core/log.h>
#include <vuxo/core/memmgr.h>
#include <vuxo/core/memmgr_heap.h>
#include <vuxo/core/message_queue.h>
#include <vuxo/core/string.h>
#include <vuxo/core/thread_list.h>
#include <vuxo_hal/vuxo_hal_memory.h>

#include "thread_i.h"

#define TAG "VuxoThread"

namespace {

constexpr uint32_t kTlsThread = 1;   // slot 0 belongs to users
constexpr uint32_t kNotifyFlags = 1; // slot 2 is the event loop's
// With eight finished threads waiting to be reaped, the ninth blocks in the put until the reaper
// takes one.
constexpr uint32_t kReaperQueueLength = 8;
constexpr uint32_t kJoinPollTicks = 2;
constexpr uint32_t kHeapBalanceDelayMs = 33;
constexpr uint32_t kIdleStackBytes = KRN_IDLE_TASK_STACK;
constexpr uint32_t kTimerStackBytes = KRN_TIMER_TASK_STACK;

// Carries pointers to finished threads from thread_body to vuxo_thread_scrub; null until
// vuxo_thread_init has run.
VuxoMessageQueue* reaper_queue = nullptr;

// The control block is embedded in the thread, so the task handle is known before the task exists.
// Ids also depend on this: vuxo_thread_get_id returns the thread pointer where the kernel returns
// a task handle, so container has to stay at offset 0.
KrnTask* task_of(const VuxoThread* thread) {
    return reinterpret_cast<KrnTask*>(const_cast<KrnTaskBuffer*>(&thread->container));
}

// The copy belongs to the caller. Null gives null, so passing null to the name or appid setter
// clears the text.
char* copy_text(const char* text) {
    if(text == nullptr) return nullptr;
    size_t size = strlen(text) + 1;
    char* copy = static_cast<char*>(malloc(size));
    memcpy(copy, text, size);
    return copy;
}

// The state is read by other threads (join, the thread list) while its own thread or the reaper
// changes it: every access is atomic, a change released and a read acquired.
VuxoThreadState state_of(const VuxoThread* thread) {
    return __atomic_load_n(&thread->state, __ATOMIC_ACQUIRE);
}

void store_state(VuxoThread* thread, VuxoThreadState state) {
    __atomic_store_n(&thread->state, state, __ATOMIC_RELEASE);
}

// The callback runs in whichever thread makes the change: Starting in the caller of
// vuxo_thread_start, Running and Stopping in the thread itself, Stopped in the reaper. A slow
// Stopped callback therefore delays the reaping of other threads.
void set_state(VuxoThread* thread, VuxoThreadState state) {
    // The callback is read first: once Stopped is seen, a joiner may free the thread at once.
    const VuxoThreadStateCallback callback = thread->state_callback;
    void* const context = thread->state_context;
    store_state(thread, state);
    if(callback) {
        callback(thread, state, context);
    }
}

// Held around every set, get and call of the signal callback. In an interrupt no lock is
// taken: the interrupt excludes the setter's critical section for as long as it runs.
class SignalLock {
public:
    // The mutex is recursive, so a signal handler may read the callback of the thread it is
    // handling without blocking on itself. Before the scheduler starts no lock is taken either,
    // and mutex_ stays null so the destructor gives nothing back.
    explicit SignalLock(const VuxoThread* thread) {
        if(!krn_in_isr() && krn_scheduler_state() != KrnSchedulerNotStarted) {
            mutex_ = thread->signal_lock;
            vuxo_check(krn_mutex_take_recursive(mutex_, KRN_WAIT_FOREVER));
        }
    }
    ~SignalLock() {
        if(mutex_) vuxo_check(krn_mutex_give_recursive(mutex_));
    }
    SignalLock(const SignalLock&) = delete;
    SignalLock& operator=(const SignalLock&) = delete;

private:
    KrnQueue* mutex_ = nullptr;
};

void init_object(VuxoThread* thread) {
    // Zeroing comes first: the setters free the old name, appid or stack before storing a new one,
    // and freeing null does nothing.
    memset(thread, 0, sizeof(VuxoThread));
    store_state(thread, VuxoThreadStateStopped);
    thread->output.buffer = vuxo_string_alloc();
    thread->input.unread_buffer = vuxo_string_alloc();
    thread->signal_lock = krn_mutex_create_recursive_static(&thread->signal_lock_buffer);
    vuxo_check(thread->signal_lock);

    const bool started = krn_scheduler_state() != KrnSchedulerNotStarted;
    // Stays null when the creator is a kernel task without a thread object; the appid then becomes
    // "unknown" and tree tracking is off.
    VuxoThread* parent = started ? vuxo_thread_get_current() : nullptr;
    if(!started) {
        thread->appid = copy_text("driver");
    } else if(parent && parent->appid) {
        thread->appid = copy_text(parent->appid);
    } else {
        thread->appid = copy_text("unknown");
    }

    thread->priority = VuxoThreadPriorityNormal;

    switch(vuxo_hal_memory_get_heap_track_mode()) {
    case VuxoHalMemoryHeapTrackModeAll: thread->heap_trace_enabled = true; break;
    // Tree mode passes tracing down from creator to created thread, so enabling it on one thread
    // covers the threads it allocates afterwards.
    case VuxoHalMemoryHeapTrackModeTree:
        thread->heap_trace_enabled = parent ? parent->heap_trace_enabled : false;
        break;
    default: thread->heap_trace_enabled = false; break;
    }
}

void stdout_sink(VuxoThread* thread, const char* data, size_t size) {
    if(thread->output.write_callback) {
        thread->output.write_callback(data, size, thread->output.context);
    } else {
        vuxo_log_tx(reinterpret_cast<const uint8_t*>(data), size);
    }
}

// The buffer is emptied after the sink has returned, since the sink reads straight from the
// buffer's own storage.
void stdout_flush(VuxoThread* thread) {
    VuxoString* buffer = thread->output.buffer;
    if(vuxo_string_size(buffer) > 0) {
        stdout_sink(thread, vuxo_string_get_cstr(buffer), vuxo_string_size(buffer));
        vuxo_string_reset(buffer);
    }
}

// Halts in an interrupt and in tasks that have no thread object, so the stream functions can't be
// used there.
VuxoThread* current_checked() {
    VuxoThread* thread = vuxo_thread_get_current();
    vuxo_check(thread);
    return thread;
}

void thread_body(void* param) {
    vuxo_check(param);
    VuxoThread* thread = static_cast<VuxoThread*>(param);
    // A new task must arrive with an empty slot; from the next line on, vuxo_thread_get_current
    // works in this task.
    vuxo_check(krn_tls_get(nullptr, kTlsThread) == nullptr);
    krn_tls_set(nullptr, kTlsThread, thread);

    vuxo_check(state_of(thread) == VuxoThreadStateStarting);
    set_state(thread, VuxoThreadStateRunning);

    if(thread->heap_trace_enabled) {
        memmgr_heap_enable_thread_trace(thread);
    }

    thread->ret = thread->callback(thread->context);

    // Service threads are refused by join and free and their memory comes from the pool, so there
    // is no path that could clean up after one that ends.
    if(thread->is_service) {
        vuxo_crash("Service threads MUST NOT return");
    }

    if(thread->heap_trace_enabled) {
        // Let blocks handed to other threads come back first.
        vuxo_delay_ms(kHeapBalanceDelayMs);
        // The balance is read before tracing is switched off below, and kept in the object so it
        // can be queried after the thread has ended. Anything but zero is logged as an error.
        thread->heap_size = memmgr_heap_get_thread_memory(thread);
        const char* name = thread->name ? thread->name : "Thread";
        if(thread->heap_size) {
            VUXO_LOG_E(TAG, "%s allocation balance: %zu", name, thread->heap_size);
        } else {
            VUXO_LOG_I(TAG, "%s allocation balance: %zu", name, thread->heap_size);
        }
        memmgr_heap_disable_thread_trace(thread);
    }

    vuxo_check(state_of(thread) == VuxoThreadStateRunning);
    // Text without a final newline is still in the buffer; it is sent while the thread is Running,
    // ahead of the Stopping callback.
    stdout_flush(thread);
    set_state(thread, VuxoThreadStateStopping);

    vuxo_check(reaper_queue);
    // The queue holds pointers, so the address of the local variable is passed and the pointer
    // itself is what travels. From here on the reaper may delete this task at any moment.
    vuxo_check(vuxo_message_queue_put(reaper_queue, &thread, VuxoWaitForever) == VuxoStatusOk);
    // The reaper deletes the task; it ends here.
    krn_task_suspend(nullptr);
    vuxo_thread_catch();
}

} // namespace

extern "C" {

/* ---- Life cycle ---- */

VuxoThread* vuxo_thread_alloc(void) {
    VuxoThread* thread = static_cast<VuxoThread*>(malloc(sizeof(VuxoThread)));
    init_object(thread);
    return thread;
}

VuxoThread* vuxo_thread_alloc_ex(const char* name, uint32_t stack_size, VuxoThreadCallback callback, void* context) {
    VuxoThread* thread = vuxo_thread_alloc();
    vuxo_thread_set_name(thread, name);
    vuxo_thread_set_stack_size(thread, stack_size);
    vuxo_thread_set_callback(thread, callback);
    vuxo_thread_set_context(thread, context);
    return thread;
}

// The stack is set directly instead of through vuxo_thread_set_stack_size, so neither the maximum
// nor the multiple-of-4 check applies. Setting is_service makes later stack changes, join and free
// halt.
VuxoThread* vuxo_thread_alloc_service(const char* name, uint32_t stack_size, VuxoThreadCallback callback,
                                      void* context) {
    VuxoThread* thread = static_cast<VuxoThread*>(memmgr_alloc_from_pool(sizeof(VuxoThread)));
    init_object(thread);
    vuxo_thread_set_name(thread, name);
    thread->stack_buffer = static_cast<uint32_t*>(memmgr_alloc_from_pool(stack_size));
    thread->stack_size = stack_size;
    vuxo_thread_set_callback(thread, callback);
    vuxo_thread_set_context(thread, context);
    thread->is_service = true;
    return thread;
}

void vuxo_thread_free(VuxoThread* thread) {
    vuxo_check(thread);
    vuxo_check(!thread->is_service);
    // Stopped is published after the task has been deleted, so the kernel no longer uses the stack
    // and control block released here. A thread that was never started passes too.
    vuxo_check(state_of(thread) == VuxoThreadStateStopped);

    free(thread->name);
    free(thread->appid);
    free(thread->stack_buffer);
    vuxo_string_free(thread->output.buffer);
    vuxo_string_free(thread->input.unread_buffer);
    // The mutex lives in a buffer inside the thread, so it must be deleted before the object is
    // freed.
    krn_queue_delete(thread->signal_lock);
    free(thread);
}

/* ---- Setters ---- */

void vuxo_thread_set_name(VuxoThread* thread, const char* name) {
    vuxo_check(thread);
    vuxo_check(state_of(thread) == VuxoThreadStateStopped);
    free(thread->name);
    thread->name = copy_text(name);
}

void vuxo_thread_set_appid(VuxoThread* thread, const char* appid) {
    vuxo_check(thread);
    vuxo_check(state_of(thread) == VuxoThreadStateStopped);
    free(thread->appid);
    thread->appid = copy_text(appid);
}

// The size is in bytes and becomes words at start: 4096 gives 1024 words, while 4098 halts because
// it is not a multiple of 4. The maximum, 262140 bytes, is 65535 words.
void vuxo_thread_set_stack_size(VuxoThread* thread, size_t stack_size) {
    vuxo_check(thread);
    vuxo_check(state_of(thread) == VuxoThreadStateStopped);
    vuxo_check(!thread->is_service);
    vuxo_check(stack_size > 0);
    vuxo_check(stack_size <= VUXO_THREAD_STACK_SIZE_MAX);
    vuxo_check(stack_size % 4 == 0);
    free(thread->stack_buffer);
    thread->stack_buffer = static_cast<uint32_t*>(malloc(stack_size));
    thread->stack_size = stack_size;
}

void vuxo_thread_set_callback(VuxoThread* thread, VuxoThreadCallback callback) {
    vuxo_check(thread);
    vuxo_check(state_of(thread) == VuxoThreadStateStopped);
    thread->callback = callback;
}

void vuxo_thread_set_context(VuxoThread* thread, void* context) {
    vuxo_check(thread);
    vuxo_check(state_of(thread) == VuxoThreadStateStopped);
    thread->context = context;
}

void vuxo_thread_set_priority(VuxoThread* thread, VuxoThreadPriority priority) {
    vuxo_check(thread);
    vuxo_check(state_of(thread) == VuxoThreadStateStopped);
    // The cast turns a negative value into a very large one, so a single comparison rejects both
    // ends of the range.
    vuxo_check(static_cast<uint32_t>(priority) < KRN_PRIORITIES);
    thread->priority = priority;
}

void vuxo_thread_set_state_callback(VuxoThread* thread, VuxoThreadStateCallback callback) {
    vuxo_check(thread);
    vuxo_check(state_of(thread) == VuxoThreadStateStopped);
    thread->state_callback = callback;
}

void vuxo_thread_set_state_context(VuxoThread* thread, void* context) {
    vuxo_check(thread);
    vuxo_check(state_of(thread) == VuxoThreadStateStopped);
    thread->state_context = context;
}

void vuxo_thread_enable_heap_trace(VuxoThread* thread) {
    vuxo_check(thread);
    vuxo_check(state_of(thread) == VuxoThreadStateStopped);
    thread->heap_trace_enabled = true;
}

void vuxo_thread_disable_heap_trace(VuxoThread* thread) {
    vuxo_check(thread);
    vuxo_check(state_of(thread) == VuxoThreadStateStopped);
    thread->heap_trace_enabled = false;
}

void vuxo_thread_set_signal_callback(VuxoThread* thread, VuxoThreadSignalCallback callback, void* context) {
    vuxo_check(thread);
    // A running thread may change its own handler, but not that of another running thread.
    vuxo_check(state_of(thread) == VuxoThreadStateStopped || thread == vuxo_thread_get_current());
    SignalLock lock(thread);
    // Interrupts skip the mutex, so the critical section keeps them from seeing a new callback
    // paired with the old context.
    vuxo::CriticalSection critical;
    thread->signal_callback = callback;
    thread->signal_context = context;
}

/* ---- Getters ---- */

VuxoThreadSignalCallback vuxo_thread_get_signal_callback(const VuxoThread* thread) {
    vuxo_check(thread);
    SignalLock lock(thread);
    return thread->signal_callback;
}

VuxoThreadState vuxo_thread_get_state(const VuxoThread* thread) {
    vuxo_check(thread);
    return state_of(thread);
}

VuxoThreadId vuxo_thread_get_id(const VuxoThread* thread) {
    vuxo_check(thread);
    return const_cast<VuxoThread*>(thread);
}

// Requires Stopped because ret is written by the thread itself. A thread that has never run gives
// 0 from the initial zeroing.
int32_t vuxo_thread_get_return_code(const VuxoThread* thread) {
    vuxo_check(thread);
    vuxo_check(state_of(thread) == VuxoThreadStateStopped);
    return thread->ret;
}

uint32_t vuxo_thread_get_heap_size(const VuxoThread* thread) {
    vuxo_check(thread);
    return thread->heap_size;
}

/* ---- Running ---- */

void vuxo_thread_start(VuxoThread* thread) {
    vuxo_check(thread);
    vuxo_check(thread->callback);
    vuxo_check(state_of(thread) == VuxoThreadStateStopped);
    vuxo_check(thread->stack_size);

    // Must precede task creation: the new task may run at once, and thread_body halts unless it
    // finds Starting.
    set_state(thread, VuxoThreadStateStarting);

    KrnTask* task = krn_task_create_static(&thread->container, thread_body, thread->name ? thread->name : "",
                                           static_cast<uint32_t>(thread->stack_size / 4), thread, thread->priority,
                                           thread->stack_buffer);
    // Creation from static storage has to return the embedded control block; a different handle
    // would break every lookup that treats the thread as its task.
    vuxo_check(task == task_of(thread));
}

// Polls the state every two ticks, so it can return slightly after the thread has stopped. A
// thread that was never started returns at once. The reaper's thread must not wait here for a
// thread that is still running, since its own loop is what sets Stopped.
bool vuxo_thread_join(VuxoThread* thread) {
    vuxo_check(thread);
    vuxo_check(!thread->is_service);
    // A thread waiting for itself could never reach Stopped.
    vuxo_check(krn_task_current() != task_of(thread));
    while(state_of(thread) != VuxoThreadStateStopped) {
        vuxo_delay_tick(kJoinPollTicks);
    }
    return true;
}

// The lock is held while the handler runs, so another thread that sets, reads or calls this
// thread's handler waits until it returns.
bool vuxo_thread_signal(const VuxoThread* thread, uint32_t signal, void* arg) {
    vuxo_check(thread);
    SignalLock lock(thread);
    if(thread->signal_callback) {
        return thread->signal_callback(signal, arg, thread->signal_context);
    }
    return false;
}

/* ---- The calling task and tasks by id ---- */

VuxoThread* vuxo_thread_get_current(void) {
    // The task that happens to be interrupted is not the caller, so an interrupt gets null.
    if(krn_in_isr()) return nullptr;
    KrnTask* task = krn_task_current();
    if(task == nullptr) return nullptr;
    return static_cast<VuxoThread*>(krn_tls_get(task, kTlsThread));
}

VuxoThreadId vuxo_thread_get_current_id(void) {
    return krn_task_current();
}

// Changes the kernel task and leaves thread->priority alone, so a later restart uses the
// configured value again.
void vuxo_thread_set_current_priority(VuxoThreadPriority priority) {
    vuxo_check(static_cast<uint32_t>(priority) < KRN_PRIORITIES);
    krn_task_priority_set(krn_task_current(), priority);
}

void vuxo_thread_yield(void) {
    vuxo_check(!krn_in_isr());
    krn_yield();
}

void vuxo_thread_suspend(VuxoThreadId thread_id) {
    vuxo_check(thread_id);
    krn_task_suspend(static_cast<KrnTask*>(thread_id));
}

// Asks the kernel, so it also works for tasks that have no thread object.
const char* vuxo_thread_get_name(VuxoThreadId thread_id) {
    if(krn_in_isr() || thread_id == nullptr) return nullptr;
    return krn_task_name(static_cast<KrnTask*>(thread_id));
}

// The returned text still belongs to the thread and becomes invalid when the thread is freed.
const char* vuxo_thread_get_appid(VuxoThreadId thread_id) {
    if(krn_in_isr() || thread_id == nullptr) return "system";
    // A task is a VuxoThread when its slot 1 points back at it.
    void* slot = krn_tls_get(static_cast<KrnTask*>(thread_id), kTlsThread);
    if(slot != thread_id) return "system";
    return static_cast<VuxoThread*>(slot)->appid;
}

uint32_t vuxo_thread_get_stack_space(VuxoThreadId thread_id) {
    if(krn_in_isr() || thread_id == nullptr) return 0;
    // The kernel counts in words: a low mark of 50 words gives 200 bytes.
    return krn_task_stack_high_water(static_cast<KrnTask*>(thread_id)) * 4;
}

void* vuxo_thread_local_storage_pointer_get(VuxoThreadId thread_id, uint32_t index) {
    // Slots 1 and 2 carry the thread pointer and the event loop's data, so callers are kept out of
    // them.
    vuxo_check(index == 0);
    return krn_tls_get(static_cast<KrnTask*>(thread_id), index);
}

void vuxo_thread_local_storage_pointer_set(VuxoThreadId thread_id, uint32_t index, void* value) {
    vuxo_check(index == 0);
    krn_tls_set(static_cast<KrnTask*>(thread_id), index, value);
}

/* ---- Thread flags ---- */

uint32_t vuxo_thread_flags_set(VuxoThreadId thread_id, uint32_t flags) {
    if(thread_id == nullptr || (flags & VuxoFlagError)) return VuxoFlagErrorParameter;
    KrnTask* task = static_cast<KrnTask*>(thread_id);
    uint32_t previous = 0;
    if(krn_in_isr()) {
        // Nothing to switch to on return: the host kernel has no preemption.
        bool woken = false;
        krn_notify_from_isr(task, kNotifyFlags, flags, KrnNotifySetBits, &previous, &woken);
    } else {
        krn_notify(task, kNotifyFlags, flags, KrnNotifySetBits, &previous);
    }
    return previous | flags;
}

uint32_t vuxo_thread_flags_wait(uint32_t flags, uint32_t options, uint32_t timeout) {
    if(krn_in_isr()) return VuxoFlagErrorISR;
    if(flags & VuxoFlagError) return VuxoFlagErrorParameter;

    const bool wait_all = options & VuxoFlagWaitAll;
    // Bits that were not asked for stay in the slot for a later wait.
    const uint32_t clear = (options & VuxoFlagNoClear) ? 0 : flags;
    // With flags of 0, waiting for all is met at once, while waiting for any is never met.
    auto satisfied = [&](uint32_t value) { return wait_all ? (value & flags) == flags : (value & flags) != 0; };

    KrnTask* self = krn_task_current();
    vuxo_check(self);

    // Bits already in the slot count, also when the notification that brought them was taken
    // by an earlier wait.
    {
        // Testing and clearing must be one step; a bit set in between could be cleared without
        // being reported.
        vuxo::CriticalSection critical;
        // Clearing no bits is simply a read of the current value.
        uint32_t pending = krn_notify_value_clear(self, kNotifyFlags, 0);
        if(satisfied(pending)) {
            krn_notify_value_clear(self, kNotifyFlags, clear);
            // Drops the notification that goes with the bits just taken, so that the next wait
            // doesn't wake for it.
            krn_notify_state_clear(self, kNotifyFlags);
            // The value from before clearing, including bits outside flags.
            return pending;
        }
    }

    const uint32_t start = krn_tick_get();
    uint32_t remaining = timeout;
    uint32_t result = 0;
    for(;;) {
        uint32_t received = 0;
        if(!krn_notify_wait(kNotifyFlags, 0, clear, &received, remaining)) {
            // A zero timeout is a poll, and an unmet poll reports a resource error instead of a
            // timeout.
            return timeout ? VuxoFlagErrorTimeout : VuxoFlagErrorResource;
        }
        // Collects bits over several wake-ups, since each wait removes the requested ones from the
        // slot. Waiting for all of 0x3, a first wake with 0x1 is kept, and a later 0x2 completes
        // it to 0x3. Unrequested bits from earlier rounds are dropped in favour of the latest
        // value.
        result = (result & flags) | received;
        if(satisfied(result)) return result;
        if(timeout == 0) return VuxoFlagErrorResource;
        if(timeout != VuxoWaitForever) {
            // Time is measured from the first wait, so unrelated wake-ups don't extend it: timeout
            // 100, start 950 and now 980 leave 70. Unsigned subtraction stays right when the tick
            // counter wraps.
            const uint32_t elapsed = krn_tick_get() - start;
            remaining = elapsed < timeout ? timeout - elapsed : 0;
        }
    }
}

/* ---- Standard streams ---- */

void vuxo_thread_set_stdout_callback(VuxoThreadStdoutWriteCallback callback, void* context) {
    VuxoThread* thread = current_checked();
    // Text buffered so far goes to the old callback before the new one takes over.
    stdout_flush(thread);
    thread->output.write_callback = callback;
    thread->output.context = context;
}

void vuxo_thread_set_stdin_callback(VuxoThreadStdinReadCallback callback, void* context) {
    VuxoThread* thread = current_checked();
    thread->input.read_callback = callback;
    thread->input.context = context;
}

size_t vuxo_thread_stdout_write(const char* data, size_t size) {
    VuxoThread* thread = current_checked();
    // An empty write acts as a flush.
    if(size == 0 || data == nullptr) {
        stdout_flush(thread);
        return 0;
    }
    if(data[size - 1] == '\n') {
        // A whole line: no need to copy it through the buffer.
        stdout_flush(thread);
        stdout_sink(thread, data, size);
    } else {
        // Complete lines go out as they are found and the rest waits: "ab\ncd" sends "ab\n" and
        // keeps "cd" for a later write or flush.
        for(size_t i = 0; i < size; i++) {
            vuxo_string_push_back(thread->output.buffer, data[i]);
            if(data[i] == '\n') stdout_flush(thread);
        }
    }
    return size;
}

int32_t vuxo_thread_stdout_flush(void) {
    stdout_flush(current_checked());
    return 0;
}

// Serves unread text first, then asks the callback for the rest. With 5 unread characters and a
// size of 3, it copies 3 and leaves 2 for the next call; the callback is still called, with a size
// of 0, and must accept that.
size_t vuxo_thread_stdin_read(char* buffer, size_t size, uint32_t timeout) {
    VuxoThread* thread = current_checked();
    VuxoString* unread = thread->input.unread_buffer;
    size_t from_unread = vuxo_string_size(unread);
    if(from_unread > size) from_unread = size;
    if(from_unread) memcpy(buffer, vuxo_string_get_cstr(unread), from_unread);

    size_t total = from_unread;
    if(thread->input.read_callback) {
        total += thread->input.read_callback(buffer + from_unread, size - from_unread, timeout, thread->input.context);
    }
    if(from_unread) vuxo_string_right(unread, from_unread);
    return total;
}

/* ---- Enumeration ---- */

bool vuxo_thread_enumerate(VuxoThreadList* list) {
    vuxo_check(list);
    vuxo_check(!krn_in_isr());

    // No task may start or disappear while its handle, name and stack are being read, so the
    // scheduler stays suspended until the list has been processed.
    krn_suspend_all();
    const uint32_t tick = vuxo_get_tick();
    const uint32_t capacity = krn_task_count();
    auto* status = static_cast<KrnTaskStatus*>(pvPortMalloc(sizeof(KrnTaskStatus) * capacity));
    uint32_t total_runtime = 0;
    const uint32_t count = krn_system_state(status, capacity, &total_runtime);

    for(uint32_t i = 0; i < count; i++) {
        const KrnTaskStatus& task = status[i];
        VuxoThreadId id = task.handle;
        // Entries are found again by id, so the counters of the previous enumeration survive and
        // usage can be worked out from the difference.
        VuxoThreadListItem* item = vuxo_thread_list_get_or_insert(list, id);
        size_t heap = memmgr_heap_get_thread_memory(id);
        vuxo::detail::thread_list_item_set_texts(item, vuxo_thread_get_appid(id), task.name);
        item->priority = task.current_priority;
        item->stack_address = reinterpret_cast<uintptr_t>(task.stack_base);
        // The heap reports -1 for a task it has no figure for; the list shows that as 0.
        item->heap = heap == static_cast<size_t>(-1) ? 0 : heap;
        // stack_end is taken as the address of the last word, hence the extra 4: base 0x1000 and
        // end 0x13FC give 0x3FC + 4 = 1024 bytes.
        item->stack_size = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(task.stack_end) -
                                                 reinterpret_cast<uintptr_t>(task.stack_base)) +
            4;
        item->stack_min_free = vuxo_thread_get_stack_space(id);
        item->state = vuxo::detail::thread_list_state_text(task.state);
        // The old reading must be moved before the new one overwrites it.
        item->counter_previous = item->counter_current;
        item->counter_current = task.runtime;
        item->tick = tick;
    }

    vPortFree(status);
    vuxo_thread_list_process(list, total_runtime, tick);
    krn_resume_all();
    return true;
}

/* ---- Reaper ---- */

void vuxo_thread_init(void) {
    vuxo_check(reaper_queue == nullptr);
    reaper_queue = vuxo_message_queue_alloc(kReaperQueueLength, sizeof(VuxoThread*));
}

void vuxo_thread_scrub(void) {
    vuxo_check(reaper_queue);
    for(;;) {
        VuxoThread* thread = nullptr;
        vuxo_check(vuxo_message_queue_get(reaper_queue, &thread, VuxoWaitForever) == VuxoStatusOk);
        KrnTask* task = task_of(thread);
        // Confirms that the queued pointer still matches the task it is about to delete.
        vuxo_check(krn_tls_get(task, kTlsThread) == thread);
        // Returns once the task's host thread is gone, so its storage may be reused.
        krn_task_delete(task);
        // Last: the Stopped callback may free the thread.
        set_state(thread, VuxoThreadStateStopped);
    }
}

// Keeps thread_body from returning should its suspended task ever be woken.
void vuxo_thread_catch(void) {
    vuxo_crash("Finished thread was resumed");
}

/* ---- Kernel hooks: storage of the kernel's own tasks ---- */

void vuxo_thread_get_idle_task_memory(KrnTaskBuffer** tcb, uint32_t** stack, uint32_t* stack_words) {
    *tcb = static_cast<KrnTaskBuffer*>(memmgr_alloc_from_pool(sizeof(KrnTaskBuffer)));
    *stack = static_cast<uint32_t*>(memmgr_alloc_from_pool(kIdleStackBytes));
    *stack_words = kIdleStackBytes / 4;
}

// The memory comes from the pool for good, and the stack size is handed over in words, so the byte
// constant is divided by 4.
void vuxo_thread_get_timer_task_memory(KrnTaskBuffer** tcb, uint32_t** stack, uint32_t* stack_words) {
    *tcb = static_cast<KrnTaskBuffer*>(memmgr_alloc_from_pool(sizeof(KrnTaskBuffer)));
    *stack = static_cast<uint32_t*>(memmgr_alloc_from_pool(kTimerStackBytes));
    *stack_words = kTimerStackBytes / 4;
}

} // extern "C"
