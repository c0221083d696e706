#include <vuxo_hal/vuxo_hal_memory.h>

#include <chip/chip.h>
#include <vuxo/core/check.h>

namespace {
constexpr uint32_t kHeapOffset = 0x43840; // the first address after the program's static data
constexpr uint32_t kTopReserve = 0x1000;  // the last 4 KiB of SRAM stay out of the heap
} // namespace

VuxoHalMemoryRegion vuxo_hal_memory_get_region(uint32_t index) {
    vuxo_check(index == 0);
    VuxoHalMemoryRegion region;
    region.start = chip_sram_base() + kHeapOffset;
    region.size = chip_sram_size() - kHeapOffset - kTopReserve;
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

// None, as on the device, unless the host option TAZU_HEAP_TRACK asks for more.
VuxoHalMemoryHeapTrackMode vuxo_hal_memory_get_heap_track_mode(void) {
    return static_cast<VuxoHalMemoryHeapTrackMode>(chip_heap_track_mode());
}

bool vuxo_hal_memory_heap_passthrough(void) {
    return chip_heap_passthrough();
}
