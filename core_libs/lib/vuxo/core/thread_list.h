/*
 * A snapshot of every kernel task with its CPU share, filled by vuxo_thread_enumerate.
 * The list has no lock: its owner serialises its use.
 */
#pragma once

#include "base.h"
#include "thread.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    VuxoThreadId thread;
    const char* app_id; /* the item's own copies: valid after the task has gone */
    const char* name;
    uint32_t priority;
    uintptr_t stack_address; /* lowest address of the stack */
    size_t heap;             /* bytes held on the heap; 0 when not traced */
    uint32_t stack_size;     /* bytes */
    uint32_t stack_min_free; /* smallest free stack ever seen, bytes */
    const char* state;
    float cpu; /* percent */
    uint32_t counter_previous;
    uint32_t counter_current;
    uint32_t tick; /* tick of the latest enumeration that saw the task */
} VuxoThreadListItem;

VuxoThreadList* vuxo_thread_list_alloc(void);
void vuxo_thread_list_free(VuxoThreadList* instance);
size_t vuxo_thread_list_size(const VuxoThreadList* instance);
VuxoThreadListItem* vuxo_thread_list_get_at(VuxoThreadList* instance, size_t position);
VuxoThreadListItem* vuxo_thread_list_get_or_insert(VuxoThreadList* instance, VuxoThreadId thread);
/* Drops the tasks not seen at `tick` and computes the CPU shares. */
void vuxo_thread_list_process(VuxoThreadList* instance, uint32_t runtime, uint32_t tick);
/* Share of the run time spent in interrupts between the last two enumerations (a fraction). */
float vuxo_thread_list_get_isr_time(VuxoThreadList* instance);

#ifdef __cplusplus
}
#endif
