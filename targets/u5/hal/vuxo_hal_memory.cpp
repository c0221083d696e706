#include <vuxo_hal/vuxo_hal_memory.h>

#include <board/host.h>
#include <vuxo/core/check.h>

VuxoHalMemoryRegion vuxo_hal_memory_get_region(uint32_t index) {
    vuxo_check(index == 0);
    VuxoHalMemoryRegion region;
    board_heap_region(&region.start, &region.size);
    return region;
}

// There is no separate memory pool on this board: pool requests fall back to the heap.
void* vuxo_hal_memory_alloc(size_t size) {
    (void)size;
    return nullptr;
}

size_t vuxo_hal_memory_get_free(void) {
    return 0;
}

size_t vuxo_hal_memory_max_pool_block(void) {
    return 0;
}

VuxoHalMemoryHeapTrackMode vuxo_hal_memory_get_heap_track_mode(void) {
    return static_cast<VuxoHalMemoryHeapTrackMode>(board_heap_track_mode());
}

bool vuxo_hal_memory_heap_passthrough(void) {
    return board_heap_mode() == BoardHeapPassThrough;
}
