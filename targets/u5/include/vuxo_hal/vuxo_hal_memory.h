#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    uintptr_t start;
    size_t size;
} VuxoHalMemoryRegion;

typedef enum {
    VuxoHalMemoryHeapTrackModeNone = 0,
    VuxoHalMemoryHeapTrackModeMain = 1,
    VuxoHalMemoryHeapTrackModeTree = 2,
    VuxoHalMemoryHeapTrackModeAll = 3,
} VuxoHalMemoryHeapTrackMode;

VuxoHalMemoryRegion vuxo_hal_memory_get_region(uint32_t index);
void* vuxo_hal_memory_alloc(size_t size);
size_t vuxo_hal_memory_get_free(void);
size_t vuxo_hal_memory_max_pool_block(void);
VuxoHalMemoryHeapTrackMode vuxo_hal_memory_get_heap_track_mode(void);
/* Host build: the heap hands blocks to the host allocator so sanitizers see every overflow. */
bool vuxo_hal_memory_heap_passthrough(void);

#ifdef __cplusplus
}
#endif
