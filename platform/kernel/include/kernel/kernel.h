/*
 * The kernel layer: the real-time kernel the firmware runs on, hosted on POSIX threads.
 *
 * One global recursive kernel lock stands for "interrupts masked", "critical section" and
 * "scheduler suspended". Tasks are host threads that block on a wait word of their own and
 * may block only at lock depth 1. Tasks created before krn_start() wait at a start gate.
 * The tick is 1 kHz and 0 before the scheduler starts. Interrupts run on a dispatcher thread that
 * holds the kernel lock and marks itself "in interrupt". Priorities are recorded and reported,
 * never enforced: no caller may rely on preemption.
 *
 * Every object is created in caller-supplied static storage (a *Buffer), and the handle returned
 * is the address of that storage. Timeouts are in ticks; KRN_WAIT_FOREVER never expires.
 *
 * Blocking (a wait that cannot be satisfied at once, a delay, a self-suspension) is a kernel
 * assertion in an interrupt, inside a critical section, with interrupts masked or the scheduler
 * suspended, in the idle task and before krn_start. Calls that may block or that need a calling
 * task assert on a host thread that is neither a task nor an interrupt dispatcher (after
 * krn_start: "kernel called from a foreign thread"); the ordinary blocking calls assert in an
 * interrupt even with timeout 0. Non-blocking calls (gives, notifications, setting bits, queries)
 * work from anywhere. Before krn_start the thread that will call it may make non-blocking calls.
 *
 * Each task runs on a host stack of 512 KiB (plus room for the thread's TLS) with a guard page
 * below it and an alternate signal stack of its own; its nominal stack is only recorded.
 *
 * This header is included by firmware code, so it names no host type.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t KrnTick;

#define KRN_WAIT_FOREVER 0xFFFFFFFFu
#define KRN_TICK_HZ 1000u
#define KRN_PRIORITIES 32u
#define KRN_TASK_NAME_LEN 32u /* 31 characters and the terminating zero */
#define KRN_TLS_SLOTS 2u
#define KRN_NOTIFY_SLOTS 3u
#define KRN_TIMER_QUEUE_LENGTH 16u
#define KRN_TIMER_TASK_PRIORITY 2u
#define KRN_TIMER_TASK_STACK 1024u /* bytes */
#define KRN_IDLE_TASK_STACK 512u   /* bytes */

/* Opaque static storage. Sizes are in pointer-sized words so a 64-bit build of the layer alone
 * (race tests) fits its larger host fields; the implementation checks them with static_assert. */
#define KRN_DECLARE_BUFFER(name, words) \
    typedef struct name {               \
        void* opaque[words];            \
    } __attribute__((aligned(8))) name

KRN_DECLARE_BUFFER(KrnTaskBuffer, 48);
KRN_DECLARE_BUFFER(KrnQueueBuffer, 24);
KRN_DECLARE_BUFFER(KrnEventGroupBuffer, 12);
KRN_DECLARE_BUFFER(KrnStreamBufferBuffer, 20);
KRN_DECLARE_BUFFER(KrnTimerBuffer, 16);

typedef struct KrnTask KrnTask;   /* == its KrnTaskBuffer */
typedef struct KrnQueue KrnQueue; /* queues, semaphores and mutexes */
typedef struct KrnEventGroup KrnEventGroup;
typedef struct KrnStreamBuffer KrnStreamBuffer;
typedef struct KrnTimer KrnTimer;

typedef void (*KrnTaskEntry)(void* param);
typedef void (*KrnTimerCallback)(KrnTimer* timer);
typedef void (*KrnPendedFunction)(void* param1, uint32_t param2);

/* ---- Hooks the layer above supplies (set once, before krn_start). Any may be NULL. ---- */
typedef struct {
    /* A kernel assertion failed (misuse, blocking where blocking is forbidden). Must not return. */
    void (*assert_failed)(const char* file, int line, const char* expression);
    /* Storage for the idle and the timer task (512 and 1024 bytes nominal). When NULL the kernel
     * uses its own static storage. */
    void (*get_idle_task_memory)(KrnTaskBuffer** tcb, uint32_t** stack, uint32_t* stack_words);
    void (*get_timer_task_memory)(KrnTaskBuffer** tcb, uint32_t** stack, uint32_t* stack_words);
    void (*idle)(void); /* called by the idle task on each pass: each time every task waits */
    void (*tick)(void); /* called in interrupt context at every tick */
    /* A task is switched in: it starts, or runs again after a wait or a suspension. Called on the
     * task's thread with the kernel lock held, with the lowest address of its nominal stack (the
     * device guards it against overflow at each switch). */
    void (*task_switched_in)(uint32_t* stack);
} KrnHooks;

void krn_set_hooks(const KrnHooks* hooks);

/* ---- Scheduler ---- */
typedef enum { KrnSchedulerNotStarted = 0, KrnSchedulerRunning = 1, KrnSchedulerSuspended = 2 } KrnSchedulerState;

/* Creates the idle ("(-_-)") and timer ("TimersSrv") tasks, opens the start gate, starts the tick
 * and turns the calling thread into the idle task. Never returns. */
void krn_start(void) __attribute__((noreturn));
/* State as seen by the caller: Suspended when the caller holds a scheduler suspension. */
KrnSchedulerState krn_scheduler_state(void);
void krn_suspend_all(void);
bool krn_resume_all(void); /* always false: nothing to switch to here */

/* ---- Tick ---- */
KrnTick krn_tick_get(void);
KrnTick krn_tick_get_from_isr(void);
/* The tick runs from a software source until an external one is chosen (before krn_start);
 * the external source calls krn_tick_increment() in interrupt context once per tick. */
void krn_use_external_tick(void);
bool krn_tick_increment(void); /* true when it woke a task; ignored before krn_start */

/* Tickless idle. While every task waits, the idle task stops the external source's interrupt
 * until the period that ends the nearest timed wait (for good when no wait is timed), before it
 * calls the idle hook (whose wait for an interrupt then sleeps through the stop). The periods
 * still count: the next interrupt, or the next kernel call of any thread, first adds the periods
 * that passed without their interrupt, so the tick, the timeouts and the timers read as if every
 * interrupt had run. Never while a tick hook is set (it asks for every tick) or with the software
 * tick. The source's interrupt must be the one that calls krn_tick_increment(). */
typedef struct {
    /* No interrupt for the next `periods` periods (KRN_WAIT_FOREVER: until resume); the one after
     * them comes as usual. False when it cannot (its interrupt is off): the tick runs on. */
    bool (*suppress)(void* ctx, KrnTick periods);
    /* Ends a suppression: the periods that passed whose interrupt did not and will not run. */
    KrnTick (*resume)(void* ctx);
    void* ctx;
} KrnTickSource;
/* NULL: the tick is never suppressed. Both calls are made with the kernel lock held (suppress by
 * the idle task or for it, see krn_idle_wait_for_interrupt; resume from any thread), so the
 * source makes no kernel call. */
void krn_set_tick_source(const KrnTickSource* source);

/* The idle task's wait for an interrupt, for a board's WFI in the idle hook whose only work it is.
 * On the device the idle task wakes after each interrupt, once the tasks it woke wait again (or at
 * once when it woke none), stops the tick and waits again: a pass. Here the idle task sleeps
 * through the passes and the kernel takes each one for it (the tick stops as above) in the thread
 * that makes it, so an idle device costs no host wake-up of the idle task per interrupt. Returns
 * when a task the idle task must reap has ended, or after `timeout_ms`; false at once, without
 * waiting, when the caller is not the idle task. Kernel lock not held. */
bool krn_idle_wait_for_interrupt(uint32_t timeout_ms);

/* ---- Critical sections and interrupt context ---- */
void krn_enter_critical(void); /* nesting counted */
void krn_exit_critical(void);
uint32_t krn_enter_critical_from_isr(void); /* returns the previous mask */
void krn_exit_critical_from_isr(uint32_t saved);
/* Global interrupt mask ("PRIMASK"). Takes the kernel lock while set; nests. */
void krn_irq_disable(void);
void krn_irq_enable(void);
bool krn_irq_masked(void);     /* the calling thread has interrupts masked */
bool krn_in_isr(void);         /* running on an interrupt dispatcher */
uint32_t krn_isr_number(void); /* exception number while in an interrupt, else 0 */

/* For interrupt dispatchers (the virtual board's NVIC): enter and leave interrupt context on the
 * calling host thread, which must not be a task. enter takes the kernel lock (and nests);
 * exception_number must not be 0. The software tick runs as exception 15 on its own thread. */
void krn_isr_enter(uint32_t exception_number);
void krn_isr_exit(void);
/* Runs fn(ctx) as interrupt `exception_number` on the kernel's own dispatcher thread and waits
 * until it has run. For tests and for code that has no board yet. Not callable in an interrupt. */
void krn_run_in_isr(void (*fn)(void* ctx), void* ctx, uint32_t exception_number);

/* Freezes the kernel for a crash report: takes the kernel lock for good, so every other task and
 * interrupt stops at its next kernel call. Callable from anywhere, also twice. The freezing thread
 * goes on using the kernel; any wait it makes ends at once as a timeout. */
void krn_freeze(void);
bool krn_frozen(void);

/* ---- Tasks ---- */
typedef enum {
    KrnTaskRunning = 0,
    KrnTaskReady = 1,
    KrnTaskBlocked = 2,
    KrnTaskSuspended = 3,
    KrnTaskDeleted = 4,
    KrnTaskInvalid = 5,
} KrnTaskState;

/* Creates a task in `tcb` with the nominal stack `stack` of `stack_words` 32-bit words (the host
 * runs it on a larger host stack of its own). The name is copied, at most 31 characters.
 * Returns the handle, which equals `tcb`. Before krn_start the task waits at the start gate. */
KrnTask* krn_task_create_static(KrnTaskBuffer* tcb, KrnTaskEntry entry, const char* name, uint32_t stack_words,
                                void* param, uint32_t priority, uint32_t* stack);
/* Deletes a task (NULL: the caller, which then never returns). A task blocked in the kernel ends
 * there; a running one ends at its next kernel call. Deleting another task returns once its host
 * thread is gone and its host stack released, so the task's storage may be freed right after;
 * that wait is blocking (see above). The idle and timer tasks cannot be deleted. */
void krn_task_delete(KrnTask* task);
/* NULL or the caller: waits until resumed. Another task: a blocked one stays blocked until
 * resumed (a wait that ends meanwhile returns only after the resume); a running one stops at its
 * next kernel call. */
void krn_task_suspend(KrnTask* task);
void krn_task_resume(KrnTask* task);
void krn_task_delay(KrnTick ticks); /* 0 yields; wakes at tick >= now + ticks */
void krn_task_delay_until(KrnTick* previous_wake, KrnTick increment);
void krn_yield(void);
KrnTask* krn_task_current(void);          /* NULL on threads that are not tasks */
const char* krn_task_name(KrnTask* task); /* NULL task: the caller */
uint32_t krn_task_priority_get(KrnTask* task);
void krn_task_priority_set(KrnTask* task, uint32_t priority);
KrnTaskState krn_task_state(KrnTask* task);
/* Smallest free nominal stack ever, in words: the nominal size less what the task ever touched of
 * its host stack, clamped to [0, nominal]. Indicative only (x86 code needs more than the device). */
uint32_t krn_task_stack_high_water(KrnTask* task);
/* For a SIGSEGV handler (run on the task's alternate signal stack): true when `address` lies in
 * the guard page below the calling task's host stack, i.e. the task overflowed its stack. */
bool krn_task_stack_guard_hit(const void* address);
void* krn_tls_get(KrnTask* task, uint32_t index); /* NULL task: the caller */
void krn_tls_set(KrnTask* task, uint32_t index, void* value);
KrnTask* krn_idle_task(void);
KrnTask* krn_timer_task(void);

/* ---- Enumeration ---- */
typedef struct {
    KrnTask* handle;
    const char* name; /* the kernel's copy, valid while the task exists */
    uint32_t number;  /* creation order, from 1 */
    KrnTaskState state;
    uint32_t current_priority;
    uint32_t base_priority;
    uint32_t runtime;          /* run-time counter: CPU time of the task in microseconds */
    uint32_t* stack_base;      /* lowest address of the nominal stack */
    uint32_t* stack_end;       /* address of the last word of the nominal stack */
    uint32_t stack_high_water; /* words */
} KrnTaskStatus;

uint32_t krn_task_count(void);
/* Fills at most `capacity` entries; returns the number filled (0 when capacity is too small,
 * as the original kernel does). `total_runtime` gets microseconds since krn_start. */
uint32_t krn_system_state(KrnTaskStatus* status, uint32_t capacity, uint32_t* total_runtime);
uint32_t krn_runtime_total(void);

/* ---- Task notifications: KRN_NOTIFY_SLOTS slots of {value, state} per task ---- */
typedef enum {
    KrnNotifyNoAction = 0,
    KrnNotifySetBits = 1,
    KrnNotifyIncrement = 2,
    KrnNotifySetValueWithOverwrite = 3,
    KrnNotifySetValueWithoutOverwrite = 4,
} KrnNotifyAction;

/* Returns false only for SetValueWithoutOverwrite on a slot already Received. `previous` (may be
 * NULL) gets the value before the action. The slot becomes Received and a task waiting on it
 * wakes. */
bool krn_notify(KrnTask* task, uint32_t index, uint32_t value, KrnNotifyAction action, uint32_t* previous);
bool krn_notify_from_isr(KrnTask* task, uint32_t index, uint32_t value, KrnNotifyAction action, uint32_t* previous,
                         bool* higher_priority_woken);
/* Waits until the slot is Received (returns at once when it already is). On entry the bits
 * `clear_on_entry` are cleared, but only when the slot is not Received yet. On a notification the
 * value (before `clear_on_exit` is applied) goes to *value (may be NULL), the bits are cleared and
 * the slot becomes NotWaiting. Returns false on timeout (then *value gets the current value). */
bool krn_notify_wait(uint32_t index, uint32_t clear_on_entry, uint32_t clear_on_exit, uint32_t* value, KrnTick timeout);
/* Counting use: waits for a non-zero value, returns it and then zeroes or decrements it. */
uint32_t krn_notify_take(uint32_t index, bool clear_to_zero, KrnTick timeout);
bool krn_notify_state_clear(KrnTask* task, uint32_t index);                    /* true if it was Received */
uint32_t krn_notify_value_clear(KrnTask* task, uint32_t index, uint32_t bits); /* returns value before */

/* ---- Queues ---- */
typedef enum { KrnQueueBack = 0, KrnQueueFront = 1, KrnQueueOverwrite = 2 } KrnQueuePosition;

/* `storage` holds length * item_size bytes (may be NULL when item_size is 0). */
KrnQueue* krn_queue_create_static(uint32_t length, uint32_t item_size, uint8_t* storage, KrnQueueBuffer* buffer);
void krn_queue_delete(KrnQueue* queue); /* asserts when a task waits on it */
bool krn_queue_send(KrnQueue* queue, const void* item, KrnTick timeout, KrnQueuePosition position);
bool krn_queue_send_from_isr(KrnQueue* queue, const void* item, KrnQueuePosition position, bool* higher_priority_woken);
bool krn_queue_receive(KrnQueue* queue, void* item, KrnTick timeout);
bool krn_queue_receive_from_isr(KrnQueue* queue, void* item, bool* higher_priority_woken);
bool krn_queue_peek(KrnQueue* queue, void* item, KrnTick timeout);
uint32_t krn_queue_messages_waiting(KrnQueue* queue); /* usable in an interrupt */
uint32_t krn_queue_spaces_available(KrnQueue* queue); /* usable in an interrupt */
void krn_queue_reset(KrnQueue* queue);                /* wakes one blocked sender */

/* ---- Semaphores and mutexes (queues without data) ---- */
KrnQueue* krn_semaphore_create_binary_static(KrnQueueBuffer* buffer); /* created empty */
KrnQueue* krn_semaphore_create_counting_static(uint32_t max_count, uint32_t initial, KrnQueueBuffer* buffer);
bool krn_semaphore_take(KrnQueue* semaphore, KrnTick timeout);
bool krn_semaphore_take_from_isr(KrnQueue* semaphore, bool* higher_priority_woken);
bool krn_semaphore_give(KrnQueue* semaphore); /* false when full */
bool krn_semaphore_give_from_isr(KrnQueue* semaphore, bool* higher_priority_woken);
uint32_t krn_semaphore_count(KrnQueue* semaphore); /* usable in an interrupt */

KrnQueue* krn_mutex_create_static(KrnQueueBuffer* buffer);
KrnQueue* krn_mutex_create_recursive_static(KrnQueueBuffer* buffer);
/* Take and give of a normal mutex; taking a normal mutex one already holds fails after the
 * timeout (it does not deadlock the host). Give fails when the caller is not the holder.
 * Holders inherit the priority of higher-priority waiters (recorded only). A take of a free
 * mutex and a give nobody waits for skip the kernel lock (they still stop a task that is being
 * suspended or deleted, and every task once the kernel is frozen). */
bool krn_mutex_take(KrnQueue* mutex, KrnTick timeout);
bool krn_mutex_give(KrnQueue* mutex);
bool krn_mutex_take_recursive(KrnQueue* mutex, KrnTick timeout);
bool krn_mutex_give_recursive(KrnQueue* mutex);
/* Usable in an interrupt. NULL when free, and for a mutex taken before krn_start. */
KrnTask* krn_mutex_holder(KrnQueue* mutex);

/* ---- Event groups: 24 usable bits ---- */
#define KRN_EVENT_BITS_MASK 0x00FFFFFFu

KrnEventGroup* krn_event_group_create_static(KrnEventGroupBuffer* buffer);
void krn_event_group_delete(KrnEventGroup* group); /* waiting tasks wake with their bits unmet */
/* Returns the bits at the time the call returns: waiters that were satisfied and asked for
 * clearing have already taken their bits. */
uint32_t krn_event_group_set_bits(KrnEventGroup* group, uint32_t bits);
uint32_t krn_event_group_clear_bits(KrnEventGroup* group, uint32_t bits); /* returns bits before */
/* From an interrupt the change is handed to the timer task; false when its queue is full. */
bool krn_event_group_set_bits_from_isr(KrnEventGroup* group, uint32_t bits, bool* higher_priority_woken);
bool krn_event_group_clear_bits_from_isr(KrnEventGroup* group, uint32_t bits);
uint32_t krn_event_group_get_bits(KrnEventGroup* group); /* usable in an interrupt */
/* Returns the bits at the moment the wait ended (before clearing); on timeout the current bits,
 * which then do not satisfy the condition. */
uint32_t krn_event_group_wait_bits(KrnEventGroup* group, uint32_t bits, bool clear_on_exit, bool wait_all,
                                   KrnTick timeout);

/* ---- Stream buffers: one writer and one reader ---- */
/* `storage` has `storage_size` bytes, of which storage_size - 1 can hold data.
 * A trigger level of 0 counts as 1. */
KrnStreamBuffer* krn_stream_buffer_create_static(size_t storage_size, size_t trigger_level, uint8_t* storage,
                                                 KrnStreamBufferBuffer* buffer);
void krn_stream_buffer_delete(KrnStreamBuffer* sb);
/* Waits up to `timeout` for room for all of `length` (for more than the capacity: for an empty
 * buffer); then writes what fits and returns it. The reader is woken when the bytes waiting reach
 * the trigger level. */
size_t krn_stream_buffer_send(KrnStreamBuffer* sb, const void* data, size_t length, KrnTick timeout);
size_t krn_stream_buffer_send_from_isr(KrnStreamBuffer* sb, const void* data, size_t length,
                                       bool* higher_priority_woken);
/* Blocks only while empty, until the trigger level is reached or the timeout runs out; then
 * takes what is there, up to `length`. */
size_t krn_stream_buffer_receive(KrnStreamBuffer* sb, void* data, size_t length, KrnTick timeout);
size_t krn_stream_buffer_receive_from_isr(KrnStreamBuffer* sb, void* data, size_t length, bool* higher_priority_woken);
size_t krn_stream_buffer_bytes_available(KrnStreamBuffer* sb);
size_t krn_stream_buffer_spaces_available(KrnStreamBuffer* sb);
bool krn_stream_buffer_reset(KrnStreamBuffer* sb);                           /* false while a task is blocked on it */
bool krn_stream_buffer_set_trigger_level(KrnStreamBuffer* sb, size_t level); /* false if > capacity */

/* ---- Software timers: one timer task applies commands in order and runs every callback ---- */
/* The period must be non-zero (asserts otherwise). Created dormant. */
KrnTimer* krn_timer_create_static(const char* name, KrnTick period, bool auto_reload, void* id,
                                  KrnTimerCallback callback, KrnTimerBuffer* buffer);
/* Commands go to the timer task's queue, waiting up to `timeout` for room (before krn_start: not
 * at all); false when they could not be queued. In the timer task itself (in a callback) they are
 * applied at once. A (re)start counts the period from when the command was issued. The timer task
 * applies queued commands before it runs any expiry, so once a delete has been applied the
 * callback never runs again, even when the timer was due in the same tick.
 * Reloads are drift-free: the next expiry is the previous expiry plus the period. A timer that
 * missed several periods (timer task held up) runs its callback once per missed period, back to
 * back, until it is on time again. */
bool krn_timer_start(KrnTimer* timer, KrnTick timeout);
bool krn_timer_stop(KrnTimer* timer, KrnTick timeout);
bool krn_timer_reset(KrnTimer* timer, KrnTick timeout);
bool krn_timer_change_period(KrnTimer* timer, KrnTick period, KrnTick timeout); /* also starts it */
bool krn_timer_delete(KrnTimer* timer, KrnTick timeout);
bool krn_timer_start_from_isr(KrnTimer* timer, bool* higher_priority_woken);
bool krn_timer_stop_from_isr(KrnTimer* timer, bool* higher_priority_woken);
bool krn_timer_reset_from_isr(KrnTimer* timer, bool* higher_priority_woken);
bool krn_timer_change_period_from_isr(KrnTimer* timer, KrnTick period, bool* higher_priority_woken);
bool krn_timer_is_active(KrnTimer* timer);
void* krn_timer_get_id(KrnTimer* timer);
void krn_timer_set_id(KrnTimer* timer, void* id);
KrnTick krn_timer_get_period(KrnTimer* timer);
KrnTick krn_timer_get_expiry(KrnTimer* timer);
const char* krn_timer_get_name(KrnTimer* timer);
/* Runs fn(param1, param2) in the timer task, in order with the timer commands. From the timer
 * task itself the call is queued without waiting. */
bool krn_pend_function_call(KrnPendedFunction fn, void* param1, uint32_t param2, KrnTick timeout);
bool krn_pend_function_call_from_isr(KrnPendedFunction fn, void* param1, uint32_t param2, bool* higher_priority_woken);

#ifdef __cplusplus
}
#endif
