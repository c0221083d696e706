/*
 * Threads: kernel tasks with a name, an application id, a life-cycle state, signals, per-thread
 * standard streams and optional heap tracing. Misuse halts; only the flag functions return errors.
 */
#pragma once

#include "base.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    VuxoThreadStateStopped = 0,
    VuxoThreadStateStopping = 1,
    VuxoThreadStateStarting = 2,
    VuxoThreadStateRunning = 3,
} VuxoThreadState;

/* Any value 0 to 31 is accepted: the kernel has 32 levels. */
typedef enum {
    VuxoThreadPriorityIdle = 0,
    VuxoThreadPriorityInit = 4,
    VuxoThreadPriorityLowest = 14,
    VuxoThreadPriorityLow = 15,
    VuxoThreadPriorityNormal = 16,
    VuxoThreadPriorityHigh = 17,
    VuxoThreadPriorityHighest = 18,
    VuxoThreadPriorityIsr = 31,
} VuxoThreadPriority;

/* Signals: the meaning is agreed between sender and handler. */
typedef enum {
    VuxoSignalExit = 0,
    VuxoSignalAboutToExit = 1,
    VuxoSignalCustom = 100, /* first application-defined signal */
} VuxoSignal;

typedef struct VuxoThread VuxoThread;
typedef struct VuxoThreadList VuxoThreadList;

typedef int32_t (*VuxoThreadCallback)(void* context);
typedef void (*VuxoThreadStateCallback)(VuxoThread* thread, VuxoThreadState state, void* context);
/* Runs in the sender's thread; returns true when the signal was handled. */
typedef bool (*VuxoThreadSignalCallback)(uint32_t signal, void* arg, void* context);
typedef void (*VuxoThreadStdoutWriteCallback)(const char* data, size_t size, void* context);
typedef size_t (*VuxoThreadStdinReadCallback)(char* buffer, size_t size, uint32_t timeout, void* context);

/* Largest stack a (non-service) thread may have, in bytes. */
#define VUXO_THREAD_STACK_SIZE_MAX 262140U

/* ---- Life cycle ---- */
VuxoThread* vuxo_thread_alloc(void);
VuxoThread* vuxo_thread_alloc_ex(const char* name, uint32_t stack_size, VuxoThreadCallback callback, void* context);
/* For threads that live for ever: memory from the pool, stack size taken as is. */
VuxoThread* vuxo_thread_alloc_service(const char* name, uint32_t stack_size, VuxoThreadCallback callback,
                                      void* context);
void vuxo_thread_free(VuxoThread* thread);

/* ---- Setters: only while Stopped ---- */
void vuxo_thread_set_name(VuxoThread* thread, const char* name);
void vuxo_thread_set_appid(VuxoThread* thread, const char* appid);
void vuxo_thread_set_stack_size(VuxoThread* thread, size_t stack_size);
void vuxo_thread_set_callback(VuxoThread* thread, VuxoThreadCallback callback);
void vuxo_thread_set_context(VuxoThread* thread, void* context);
void vuxo_thread_set_priority(VuxoThread* thread, VuxoThreadPriority priority);
void vuxo_thread_set_state_callback(VuxoThread* thread, VuxoThreadStateCallback callback);
void vuxo_thread_set_state_context(VuxoThread* thread, void* context);
void vuxo_thread_enable_heap_trace(VuxoThread* thread);
void vuxo_thread_disable_heap_trace(VuxoThread* thread);
/* While Stopped, or in any state by the thread itself. */
void vuxo_thread_set_signal_callback(VuxoThread* thread, VuxoThreadSignalCallback callback, void* context);

/* ---- Getters ---- */
VuxoThreadSignalCallback vuxo_thread_get_signal_callback(const VuxoThread* thread);
VuxoThreadState vuxo_thread_get_state(const VuxoThread* thread);
VuxoThreadId vuxo_thread_get_id(const VuxoThread* thread);
int32_t vuxo_thread_get_return_code(const VuxoThread* thread); /* only while Stopped */
uint32_t vuxo_thread_get_heap_size(const VuxoThread* thread);  /* balance of a traced thread that ended */

/* ---- Running ---- */
void vuxo_thread_start(VuxoThread* thread);
/* Waits until the thread is Stopped; always true. */
bool vuxo_thread_join(VuxoThread* thread);
/* Calls the signal callback in the caller's thread; false when none is set. */
bool vuxo_thread_signal(const VuxoThread* thread, uint32_t signal, void* arg);

/* ---- The calling task and tasks by id ---- */
VuxoThread* vuxo_thread_get_current(void);
VuxoThreadId vuxo_thread_get_current_id(void);
void vuxo_thread_set_current_priority(VuxoThreadPriority priority);
void vuxo_thread_yield(void);
void vuxo_thread_suspend(VuxoThreadId thread_id);
const char* vuxo_thread_get_name(VuxoThreadId thread_id);
const char* vuxo_thread_get_appid(VuxoThreadId thread_id);
uint32_t vuxo_thread_get_stack_space(VuxoThreadId thread_id); /* bytes */

/* Slot 0 only; a NULL id means the calling task. */
void* vuxo_thread_local_storage_pointer_get(VuxoThreadId thread_id, uint32_t index);
void vuxo_thread_local_storage_pointer_set(VuxoThreadId thread_id, uint32_t index, void* value);

/* ---- Thread flags: 31 usable bits ---- */
uint32_t vuxo_thread_flags_set(VuxoThreadId thread_id, uint32_t flags);
uint32_t vuxo_thread_flags_wait(uint32_t flags, uint32_t options, uint32_t timeout);

/* ---- Standard streams of the calling thread ---- */
void vuxo_thread_set_stdout_callback(VuxoThreadStdoutWriteCallback callback, void* context);
void vuxo_thread_set_stdin_callback(VuxoThreadStdinReadCallback callback, void* context);
size_t vuxo_thread_stdout_write(const char* data, size_t size);
int32_t vuxo_thread_stdout_flush(void);
size_t vuxo_thread_stdin_read(char* buffer, size_t size, uint32_t timeout);

/* ---- Enumeration of every kernel task ---- */
bool vuxo_thread_enumerate(VuxoThreadList* list);

/* ---- Reaper ---- */
void vuxo_thread_init(void);
/* The reaper loop, run by the Init thread; never returns. */
void vuxo_thread_scrub(void) __attribute__((noreturn));
/* Reached only if a finished thread were resumed. */
void vuxo_thread_catch(void) __attribute__((noreturn));

/* ---- Storage of the kernel's idle ("(-_-)") and timer ("TimersSrv") tasks, for its hooks ---- */
struct KrnTaskBuffer;
void vuxo_thread_get_idle_task_memory(struct KrnTaskBuffer** tcb, uint32_t** stack, uint32_t* stack_words);
void vuxo_thread_get_timer_task_memory(struct KrnTaskBuffer** tcb, uint32_t** stack, uint32_t* stack_words);

#ifdef __cplusplus
}
#endif
