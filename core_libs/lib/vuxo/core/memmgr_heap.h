/*
 * The system heap's allocator: first fit over one region, address-ordered free list with
 * coalescing, block headers of two words (8 bytes on the device), guarded by suspending the
 * scheduler.
 *
 * These are the heap's internal entry points (the names the kernel port uses). Firmware code
 * allocates through malloc/free/new; only the core calls these directly.
 */
#pragma once

#include "base.h"

/* A block's header: a link and a size, two words. */
#define MEMMGR_HEAP_HEADER_SIZE (2 * sizeof(void*))

/* size_t's code in C++ manglings (j: unsigned int on the device, m: unsigned long at 64 bits), for
 * the names the firmware's operator new and delete are bound to. */
#if SIZE_MAX == UINT32_MAX
#define MEMMGR_SIZE_T "j"
#else
#define MEMMGR_SIZE_T "m"
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Never returns NULL: no block halts ("malloc(0)" or "out of memory"). Interrupts: "memmgt in ISR". */
void* pvPortMalloc(size_t size);
/* NULL is ignored; anything but a block in use halts. */
void vPortFree(void* pointer);
size_t xPortGetFreeHeapSize(void);
/* The region size; halts before the heap is set up. */
size_t xPortGetTotalHeapSize(void);
size_t xPortGetMinimumEverFreeHeapSize(void);

/* The region size, or 0 while the heap is not set up. Never halts: for the crash report. */
size_t memmgr_heap_get_total_or_zero(void);

/* Size of an in-use block, header and rounding included (what the trace records). */
size_t memmgr_heap_get_block_size(const void* pointer);

typedef struct {
    const void* address; /* block header */
    size_t size;         /* header included */
} MemmgrHeapFreeBlock;

/* Copies, under the heap's guard, the free blocks whose header lies above `after` (NULL: from the
 * start), in address order, at most `capacity` of them. Returns the number copied. Lets callers
 * walk the list in bounded chunks without holding the guard while they work. In pass-through
 * mode there is no list and nothing is copied. */
size_t memmgr_heap_copy_free_blocks(MemmgrHeapFreeBlock* out, size_t capacity, const void* after);

/* Test support only. Runs every heap entry point on a fresh heap over [start, start + size)
 * (arena, or host blocks when `passthrough`), with its own trace, until called with start NULL,
 * which returns to the system heap. The caller makes sure no other thread uses the heap
 * meanwhile and frees every block of one heap before switching back to the other. */
void memmgr_heap_test_use_region(void* start, size_t size, bool passthrough);

#ifdef __cplusplus
}
#endif

/* AddressSanitizer build: the arena poisons headers, slack and free space. */
#if defined(TAZU_SANITIZE) && defined(__SANITIZE_ADDRESS__)
#define MEMMGR_HEAP_ASAN 1
#else
#define MEMMGR_HEAP_ASAN 0
#endif
