/*
 * The system heap: one region shared by all threads. It never returns NULL (running out halts
 * with a crash report), clears memory when handing a block out and when taking it back, and can
 * record which blocks a thread still holds.
 *
 * The firmware's malloc family, strdup and operator new/delete are bound to it at link time.
 */
#pragma once

#include "base.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Free bytes now (block headers included). */
size_t memmgr_get_free_heap(void);
/* The heap region's size; halts before the heap is set up. */
size_t memmgr_get_total_heap(void);
/* Same, but 0 while the heap is not set up: safe in the crash report. */
size_t memmgr_get_total_heap_or_zero(void);
/* Lowest free figure since start. */
size_t memmgr_get_minimum_free_heap(void);

/* Largest free block (header included); 0 when nothing is free. */
size_t memmgr_heap_get_max_free_block(void);
/* Prints "A <header address> S <block size>" for each free block, in address order, to the
 * calling thread's standard output. */
void memmgr_heap_printf_free_blocks(void);

/* For objects that live for ever: the hardware layer's pool when it has room, else the heap. */
void* memmgr_alloc_from_pool(size_t size);
size_t memmgr_pool_get_free(void);
size_t memmgr_pool_get_max_block(void);

/* Per-thread trace: enabling a thread that is traced, or disabling one that is not, halts. */
void memmgr_heap_enable_thread_trace(VuxoThreadId thread_id);
void memmgr_heap_disable_thread_trace(VuxoThreadId thread_id);
/* Bytes (headers and rounding included) of the blocks the thread allocated while traced and that
 * are still in use; all bits set when the thread is not traced. */
size_t memmgr_heap_get_thread_memory(VuxoThreadId thread_id);

#ifdef __cplusplus
}
#endif
