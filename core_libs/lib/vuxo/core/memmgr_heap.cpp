#include "memmgr_heap.h"

#include "check.h"
#include "memmgr.h"

#include <containers/dict.h>
#include <kernel/kernel.h>
#include <vuxo_hal/vuxo_hal_memory.h>

#include <stdint.h>
#include <string.h>

#include <atomic>
#include <new>

#if MEMMGR_HEAP_ASAN
#include <sanitizer/asan_interface.h>
// The allocator reads and writes headers that are poisoned for everybody else.
#define HEAP_RAW __attribute__((no_sanitize_address))
#else
#define HEAP_RAW
#endif

// The host allocator, for pass-through mode.
extern "C" void* __real_malloc(size_t size);
extern "C" void __real_free(void* pointer);

namespace {

// A block header is a link and a size: 8 bytes on the device, 16 at 64 bits. Blocks are 8-byte
// aligned at both sizes (the build tells the compiler so: -faligned-new=8).
constexpr size_t kHeaderSize = MEMMGR_HEAP_HEADER_SIZE;
constexpr size_t kAlignMask = 7;
// A rest of this size or less stays with the allocated block: it could hold no useful block.
constexpr size_t kSplitThreshold = 2 * kHeaderSize;
constexpr size_t kAllocatedBit = 0x80000000u;
constexpr size_t kNotTraced = SIZE_MAX;

struct BlockLink {
    BlockLink* next; /* next free block; NULL while in use */
    size_t size;     /* header included; kAllocatedBit while in use */
};
static_assert(sizeof(BlockLink) == kHeaderSize, "a block header is a link and a size");

using MemmgrHeapAllocDict = tazu::DictAddr<uint32_t>;              // user pointer -> block size
using MemmgrHeapThreadDict = tazu::DictAddr<MemmgrHeapAllocDict*>; // thread id -> its blocks

[[noreturn]] void kernel_assert() {
    __vuxo_crash_implementation("FreeRTOS Assert");
}

inline uintptr_t address_of(const void* pointer) {
    return reinterpret_cast<uintptr_t>(pointer);
}

inline uintptr_t key_of(const void* pointer) {
    return address_of(pointer);
}

inline void poison(const void* start, size_t size) {
#if MEMMGR_HEAP_ASAN
    ASAN_POISON_MEMORY_REGION(start, size);
#else
    (void)start;
    (void)size;
#endif
}

inline void unpoison(const void* start, size_t size) {
#if MEMMGR_HEAP_ASAN
    ASAN_UNPOISON_MEMORY_REGION(start, size);
#else
    (void)start;
    (void)size;
#endif
}

// The heap's one guard: no other thread runs while it is held (interrupts still do).
class SchedulerGuard {
public:
    SchedulerGuard() { krn_suspend_all(); }
    ~SchedulerGuard() { krn_resume_all(); }
    SchedulerGuard(const SchedulerGuard&) = delete;
    SchedulerGuard& operator=(const SchedulerGuard&) = delete;
};

// First fit over one region. Every member function runs with the guard held by its caller.
class FirstFitHeap {
public:
    constexpr FirstFitHeap() = default;

    bool ready() const { return ready_.load(std::memory_order_acquire); }
    size_t total() const { return total_.load(std::memory_order_relaxed); }
    size_t free_bytes() const { return free_.load(std::memory_order_relaxed); }
    size_t minimum_free() const { return minimum_.load(std::memory_order_relaxed); }

    HEAP_RAW void set_up(uintptr_t start, size_t size, bool passthrough) {
        vuxo_check(start != 0 && size != 0);
        const uintptr_t aligned = (start + kAlignMask) & ~uintptr_t{kAlignMask};
        vuxo_check(size > (aligned - start) + 2 * kHeaderSize + kSplitThreshold);
        const size_t usable = size - (aligned - start);
        const uintptr_t end = (aligned + usable - kHeaderSize) & ~uintptr_t{kAlignMask};
        const size_t first_size = end - aligned;

        passthrough_ = passthrough;
        region_start_ = aligned;
        // Pass-through keeps the figures of the arena it stands for; the region is left unused.
        if(!passthrough) {
            // Free space is kept all zero from here on, so even the slack a block carries past
            // its requested size (which realloc moves) reads as zero.
            void* area = reinterpret_cast<void*>(aligned);
            unpoison(area, end + kHeaderSize - aligned);
            memset(area, 0, end + kHeaderSize - aligned);
            poison(area, end + kHeaderSize - aligned);
            end_ = reinterpret_cast<BlockLink*>(end);
            end_->next = nullptr;
            end_->size = 0;
            auto* first = reinterpret_cast<BlockLink*>(aligned);
            first->next = end_;
            first->size = first_size;
            start_.next = first;
            start_.size = 0;
        } else {
            end_ = reinterpret_cast<BlockLink*>(end);
        }
        total_.store(size, std::memory_order_relaxed);
        free_.store(first_size, std::memory_order_relaxed);
        minimum_.store(first_size, std::memory_order_relaxed);
        ready_.store(true, std::memory_order_release);
    }

    // The region it was set up on, to hand back to the sanitizer when a test heap is dropped.
    void forget_region() const {
        if(!passthrough_) {
            unpoison(reinterpret_cast<void*>(region_start_), address_of(end_) + kHeaderSize - region_start_);
        }
    }

    // Returns the user pointer, or NULL when no block can be given.
    HEAP_RAW void* allocate(size_t wanted) {
        if(wanted == 0 || (wanted & kAllocatedBit) != 0) {
            return nullptr;
        }
        const size_t needed = (wanted + kHeaderSize + kAlignMask) & ~kAlignMask;
        if(needed > free_bytes()) {
            return nullptr;
        }

        BlockLink* block;
        if(passthrough_) {
            block = static_cast<BlockLink*>(__real_malloc(needed));
            if(!block) {
                return nullptr;
            }
            block->size = needed;
        } else {
            BlockLink* previous = &start_;
            block = start_.next;
            while(block->size < needed && block->next != nullptr) {
                previous = block;
                block = block->next;
            }
            if(block == end_) {
                return nullptr;
            }
            previous->next = block->next;
            if(block->size - needed > kSplitThreshold) {
                auto* rest = reinterpret_cast<BlockLink*>(reinterpret_cast<uint8_t*>(block) + needed);
                if(address_of(rest) & kAlignMask) {
                    kernel_assert();
                }
                rest->size = block->size - needed;
                block->size = needed;
                insert_free(rest);
            }
        }

        const size_t left = free_bytes() - block->size;
        free_.store(left, std::memory_order_relaxed);
        if(left < minimum_free()) {
            minimum_.store(left, std::memory_order_relaxed);
        }
        const size_t size = block->size;
        block->size = size | kAllocatedBit;
        block->next = nullptr;

        uint8_t* user = reinterpret_cast<uint8_t*>(block) + kHeaderSize;
        if(passthrough_) {
            poison(block, kHeaderSize);
            poison(user + wanted, size - kHeaderSize - wanted);
        }
        unpoison(user, wanted);
        return user;
    }

    // The header of a block in use, or a halt: "FreeRTOS Assert" when the pointer is not a block
    // in use (double free, foreign pointer), "vuxo_assert failed" when it lies outside the region
    // or its size is damaged.
    HEAP_RAW BlockLink* checked_header(const void* user) const {
        BlockLink* block = header_of(user);
        if((block->size & kAllocatedBit) == 0 || block->next != nullptr) {
            kernel_assert();
        }
        const size_t size = block->size & ~kAllocatedBit;
        if(!passthrough_) {
            vuxo_assert(address_of(block) >= region_start_ && address_of(user) < address_of(end_));
        }
        vuxo_assert(size >= kHeaderSize);
        vuxo_assert(size - kHeaderSize < total());
        if(!passthrough_) {
            // A damaged size must not reach past the end marker into the list it would corrupt.
            vuxo_assert(size <= address_of(end_) - address_of(block));
        }
        return block;
    }

    static BlockLink* header_of(const void* user) {
        return reinterpret_cast<BlockLink*>(const_cast<uint8_t*>(static_cast<const uint8_t*>(user)) - kHeaderSize);
    }
    HEAP_RAW static size_t size_of(const BlockLink* block) { return block->size & ~kAllocatedBit; }

    HEAP_RAW void release(BlockLink* block) {
        block->size &= ~kAllocatedBit;
        const size_t size = block->size;
        free_.store(free_bytes() + size, std::memory_order_relaxed);

        uint8_t* user = reinterpret_cast<uint8_t*>(block) + kHeaderSize;
        unpoison(user, size - kHeaderSize);
        memset(user, 0, size - kHeaderSize);

        if(passthrough_) {
            unpoison(block, size);
            __real_free(block);
            return;
        }
        poison(block, size);
        insert_free(block);
    }

    HEAP_RAW size_t max_free_block() const {
        if(!ready()) {
            return 0;
        }
        if(passthrough_) {
            return free_bytes();
        }
        size_t largest = 0;
        for(const BlockLink* block = start_.next; block != end_; block = block->next) {
            if(block->size > largest) {
                largest = block->size;
            }
        }
        return largest;
    }

    HEAP_RAW size_t copy_free_blocks(MemmgrHeapFreeBlock* out, size_t capacity, uintptr_t after) const {
        if(!ready() || passthrough_) {
            return 0;
        }
        size_t count = 0;
        for(const BlockLink* block = start_.next; block != end_ && count < capacity; block = block->next) {
            if(address_of(block) > after) {
                out[count].address = block;
                out[count].size = block->size;
                count++;
            }
        }
        return count;
    }

    // --- Per-thread trace ---

    void trace_allocated(const void* user, size_t size) {
        if(trace_depth_ != 0 || thread_dict_.empty()) {
            return;
        }
        KrnTask* task = krn_task_current();
        if(!task) {
            return;
        }
        MemmgrHeapAllocDict** blocks = thread_dict_.get(key_of(task));
        if(!blocks) {
            return;
        }
        trace_depth_++;
        (*blocks)->set(key_of(user), static_cast<uint32_t>(size));
        trace_depth_--;
    }

    // A block leaves the trace of whichever thread recorded it, also when another thread frees
    // it: so every recorded pointer is a live block, and a later block at the same address
    // never counts for the wrong thread.
    void trace_released(const void* user) {
        if(trace_depth_ != 0 || thread_dict_.empty()) {
            return;
        }
        trace_depth_++;
        const uintptr_t key = key_of(user);
        KrnTask* task = krn_task_current();
        MemmgrHeapAllocDict** own = task ? thread_dict_.get(key_of(task)) : nullptr;
        if(!own || !(*own)->erase(key)) {
            for(auto& entry : thread_dict_) {
                if(entry.value->erase(key)) {
                    break;
                }
            }
        }
        trace_depth_--;
    }

    void trace_enable(VuxoThreadId thread_id) {
        trace_depth_++;
        vuxo_check(!thread_dict_.contains(key_of(thread_id)));
        void* storage = pvPortMalloc(sizeof(MemmgrHeapAllocDict));
        thread_dict_.set(key_of(thread_id), new(storage) MemmgrHeapAllocDict());
        trace_depth_--;
    }

    void trace_disable(VuxoThreadId thread_id) {
        trace_depth_++;
        MemmgrHeapAllocDict* blocks = nullptr;
        vuxo_check(thread_dict_.erase(key_of(thread_id), &blocks));
        blocks->~MemmgrHeapAllocDict();
        vPortFree(blocks);
        trace_depth_--;
    }

    size_t trace_sum(VuxoThreadId thread_id) {
        MemmgrHeapAllocDict** blocks = thread_dict_.get(key_of(thread_id));
        if(!blocks) {
            return kNotTraced;
        }
        size_t sum = 0;
        for(auto& entry : **blocks) {
            sum += entry.value;
        }
        return sum;
    }

private:
    HEAP_RAW void insert_free(BlockLink* block) {
        BlockLink* previous = &start_;
        while(address_of(previous->next) < address_of(block)) {
            previous = previous->next;
        }
        // Absorbed headers are cleared so that free space stays all zero.
        if(address_of(previous) + previous->size == address_of(block)) {
            previous->size += block->size;
            block->next = nullptr;
            block->size = 0;
            block = previous;
        }
        BlockLink* next = previous->next;
        if(next != end_ && address_of(block) + block->size == address_of(next)) {
            block->size += next->size;
            block->next = next->next;
            next->next = nullptr;
            next->size = 0;
        } else {
            block->next = next;
        }
        if(previous != block) {
            previous->next = block;
        }
    }

    BlockLink start_{nullptr, 0};
    BlockLink* end_ = nullptr;
    uintptr_t region_start_ = 0;
    bool passthrough_ = false;
    std::atomic<bool> ready_{false};
    std::atomic<size_t> total_{0};
    std::atomic<size_t> free_{0};
    std::atomic<size_t> minimum_{0};

    MemmgrHeapThreadDict thread_dict_;
    uint32_t trace_depth_ = 0; // non-zero while the trace maps change: their blocks are not traced
};

// Static storage that is never destroyed: blocks may be freed until the very end.
template <typename T> union Forever {
    constexpr Forever() : value() {}
    ~Forever() {}
    T value;
};

constinit Forever<FirstFitHeap> system_heap;
constinit Forever<FirstFitHeap> test_heap;
constinit std::atomic<FirstFitHeap*> active{&system_heap.value};

// With the guard held: the heap in use, set up on first use.
FirstFitHeap& heap_locked() {
    FirstFitHeap* heap = active.load(std::memory_order_relaxed);
    if(!heap->ready()) {
        const VuxoHalMemoryRegion region = vuxo_hal_memory_get_region(0);
        vuxo_check(region.size != 0);
        heap->set_up(region.start, region.size, vuxo_hal_memory_heap_passthrough());
    }
    return *heap;
}

const FirstFitHeap& heap_unlocked() {
    return *active.load(std::memory_order_relaxed);
}

} // namespace

extern "C" {

void* pvPortMalloc(size_t size) {
    if(krn_in_isr()) {
        __vuxo_crash_implementation("memmgt in ISR");
    }
    void* user;
    {
        SchedulerGuard guard;
        FirstFitHeap& heap = heap_locked();
        user = heap.allocate(size);
        if(user) {
            heap.trace_allocated(user, FirstFitHeap::size_of(FirstFitHeap::header_of(user)));
        }
    }
    if(!user) {
        __vuxo_crash_implementation(size == 0 ? "malloc(0)" : "out of memory");
    }
    if(address_of(user) & kAlignMask) {
        kernel_assert();
    }
    memset(user, 0, size);
    return user;
}

void vPortFree(void* pointer) {
    if(krn_in_isr()) {
        __vuxo_crash_implementation("memmgt in ISR");
    }
    if(!pointer) {
        return;
    }
    SchedulerGuard guard;
    FirstFitHeap& heap = heap_locked();
    BlockLink* block = heap.checked_header(pointer);
    heap.trace_released(pointer);
    heap.release(block);
}

size_t xPortGetFreeHeapSize(void) {
    return heap_unlocked().free_bytes();
}

size_t xPortGetTotalHeapSize(void) {
    const FirstFitHeap& heap = heap_unlocked();
    vuxo_assert(heap.ready());
    return heap.total();
}

size_t xPortGetMinimumEverFreeHeapSize(void) {
    return heap_unlocked().minimum_free();
}

size_t memmgr_heap_get_total_or_zero(void) {
    const FirstFitHeap& heap = heap_unlocked();
    return heap.ready() ? heap.total() : 0;
}

size_t memmgr_heap_get_block_size(const void* pointer) {
    vuxo_check(pointer);
    SchedulerGuard guard;
    return FirstFitHeap::size_of(heap_locked().checked_header(pointer));
}

size_t memmgr_heap_copy_free_blocks(MemmgrHeapFreeBlock* out, size_t capacity, const void* after) {
    vuxo_check(out || capacity == 0);
    SchedulerGuard guard;
    return heap_unlocked().copy_free_blocks(out, capacity, address_of(after));
}

size_t memmgr_heap_get_max_free_block(void) {
    SchedulerGuard guard;
    return heap_unlocked().max_free_block();
}

void memmgr_heap_enable_thread_trace(VuxoThreadId thread_id) {
    SchedulerGuard guard;
    heap_locked().trace_enable(thread_id);
}

void memmgr_heap_disable_thread_trace(VuxoThreadId thread_id) {
    SchedulerGuard guard;
    heap_locked().trace_disable(thread_id);
}

size_t memmgr_heap_get_thread_memory(VuxoThreadId thread_id) {
    SchedulerGuard guard;
    FirstFitHeap* heap = active.load(std::memory_order_relaxed);
    return heap->ready() ? heap->trace_sum(thread_id) : kNotTraced;
}

void memmgr_heap_test_use_region(void* start, size_t size, bool passthrough) {
    SchedulerGuard guard;
    FirstFitHeap* current = active.load(std::memory_order_relaxed);
    if(current == &test_heap.value) {
        current->forget_region();
    }
    if(!start) {
        active.store(&system_heap.value, std::memory_order_relaxed);
        return;
    }
    // Whatever the previous test heap held lives in its own region: drop it unseen.
    FirstFitHeap* heap = new(&test_heap.value) FirstFitHeap();
    heap->set_up(address_of(start), size, passthrough);
    active.store(heap, std::memory_order_relaxed);
}

} // extern "C"
