/* The thread object; private to the core. */
#pragma once

#include <kernel/kernel.h>
#include <vuxo/core/string.h>
#include <vuxo/core/thread.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    VuxoThreadStdoutWriteCallback write_callback;
    VuxoString* buffer;
    void* context;
} VuxoThreadStdout;

typedef struct {
    VuxoThreadStdinReadCallback read_callback;
    VuxoString* unread_buffer;
    void* context;
} VuxoThreadStdin;

struct VuxoThread {
    /* First member: the kernel's handle of the task is the thread's own address. */
    KrnTaskBuffer container;
    uint32_t* stack_buffer;
    volatile VuxoThreadState state;
    int32_t ret;

    VuxoThreadCallback callback;
    void* context;

    VuxoThreadStateCallback state_callback;
    void* state_context;

    VuxoThreadSignalCallback signal_callback;
    void* signal_context;

    char* name;
    char* appid;

    VuxoThreadPriority priority;

    size_t stack_size;
    size_t heap_size;

    VuxoThreadStdout output;
    VuxoThreadStdin input;

    bool is_service;
    bool heap_trace_enabled;

    /* Guards the signal callback: a sender calls it while the owner may be clearing it. */
    KrnQueueBuffer signal_lock_buffer;
    KrnQueue* signal_lock;
};

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#include <vuxo/core/thread_list.h>

namespace vuxo::detail {
// The item keeps its own copies of the texts: the task may be gone when they are read.
void thread_list_item_set_texts(VuxoThreadListItem* item, const char* app_id, const char* name);
const char* thread_list_state_text(KrnTaskState state);
} // namespace vuxo::detail
#endif
