#include "memmgr.h"

#include "check.h"
#include "memmgr_heap.h"

#include <vuxo_hal/vuxo_hal_memory.h>

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#if MEMMGR_HEAP_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace {

constexpr size_t kHeaderSize = MEMMGR_HEAP_HEADER_SIZE;
constexpr size_t kNaturalAlignment = 8; // every heap block is 8-byte aligned
constexpr size_t kPrintChunk = 16;      // free blocks copied per guarded pass while printing

void* reallocate(void* pointer, size_t size) {
    if(size == 0) {
        vPortFree(pointer);
        return nullptr;
    }
    // The old block is checked before the new one is taken: a stale pointer could otherwise
    // name the very block just handed out.
    const size_t usable = pointer ? memmgr_heap_get_block_size(pointer) - kHeaderSize : 0;
    void* fresh = pvPortMalloc(size);
    if(pointer) {
        const size_t keep = size < usable ? size : usable;
#if MEMMGR_HEAP_ASAN
        // The slack behind the size once asked for is poisoned; the old block goes anyway.
        ASAN_UNPOISON_MEMORY_REGION(pointer, keep);
#endif
        memcpy(fresh, pointer, keep);
        vPortFree(pointer);
    }
    return fresh;
}

void* callocate(size_t count, size_t size) {
    size_t bytes;
    if(__builtin_mul_overflow(count, size, &bytes)) {
        __vuxo_crash_implementation("out of memory");
    }
    return pvPortMalloc(bytes);
}

// C++ wants a distinct object even for zero bytes, so new never asks for a 0-byte block.
void* new_block(size_t size) {
    return pvPortMalloc(size ? size : 1);
}

// Alignments above the heap's own: over-allocate, align, and keep the real block pointer in the
// word right below the object so that delete finds it.
void* new_aligned(size_t size, size_t alignment) {
    if(alignment <= kNaturalAlignment) {
        return new_block(size);
    }
    vuxo_check((alignment & (alignment - 1)) == 0);
    size_t bytes;
    if(__builtin_add_overflow(size, alignment, &bytes)) {
        __vuxo_crash_implementation("out of memory");
    }
    auto* block = static_cast<uint8_t*>(pvPortMalloc(bytes));
    const uintptr_t object = (reinterpret_cast<uintptr_t>(block) + sizeof(void*) + alignment - 1) & ~(alignment - 1);
    reinterpret_cast<void**>(object)[-1] = block;
    return reinterpret_cast<void*>(object);
}

void delete_aligned(void* pointer, size_t alignment) {
    if(!pointer || alignment <= kNaturalAlignment) {
        vPortFree(pointer);
        return;
    }
    vPortFree(static_cast<void**>(pointer)[-1]);
}

} // namespace

extern "C" {

// --- Figures ---

size_t memmgr_get_free_heap(void) {
    return xPortGetFreeHeapSize();
}

size_t memmgr_get_total_heap(void) {
    return xPortGetTotalHeapSize();
}

size_t memmgr_get_total_heap_or_zero(void) {
    return memmgr_heap_get_total_or_zero();
}

size_t memmgr_get_minimum_free_heap(void) {
    return xPortGetMinimumEverFreeHeapSize();
}

void memmgr_heap_printf_free_blocks(void) {
    // Printing may block and allocate, so the list is copied in bounded chunks under the guard
    // and printed outside it; each chunk resumes above the last block printed.
    MemmgrHeapFreeBlock chunk[kPrintChunk];
    const void* after = nullptr;
    for(;;) {
        const size_t count = memmgr_heap_copy_free_blocks(chunk, kPrintChunk, after);
        for(size_t i = 0; i < count; i++) {
            printf("A %p S %lu\r\n", chunk[i].address, static_cast<unsigned long>(chunk[i].size));
        }
        if(count < kPrintChunk) {
            break;
        }
        after = chunk[count - 1].address;
    }
}

// --- Pool ---

void* memmgr_alloc_from_pool(size_t size) {
    void* block = vuxo_hal_memory_alloc(size);
    return block ? block : pvPortMalloc(size);
}

size_t memmgr_pool_get_free(void) {
    return vuxo_hal_memory_get_free();
}

size_t memmgr_pool_get_max_block(void) {
    return vuxo_hal_memory_max_pool_block();
}

// --- The C library's allocation functions, bound here by the firmware link ---

void* __wrap_malloc(size_t size) {
    return pvPortMalloc(size);
}

void __wrap_free(void* pointer) {
    vPortFree(pointer);
}

void* __wrap_calloc(size_t count, size_t size) {
    return callocate(count, size);
}

void* __wrap_realloc(void* pointer, size_t size) {
    return reallocate(pointer, size);
}

char* __wrap_strdup(const char* text) {
    vuxo_check(text);
    const size_t length = strlen(text);
    auto* copy = static_cast<char*>(pvPortMalloc(length + 1));
    memcpy(copy, text, length + 1);
    return copy;
}

char* __wrap_strndup(const char* text, size_t limit) {
    vuxo_check(text);
    const size_t length = strnlen(text, limit);
    auto* copy = static_cast<char*>(pvPortMalloc(length + 1));
    memcpy(copy, text, length);
    copy[length] = '\0';
    return copy;
}

// Re-entrant entry points: the re-entrancy argument is not needed.
void* __wrap__malloc_r(void* reent, size_t size) {
    (void)reent;
    return pvPortMalloc(size);
}

void __wrap__free_r(void* reent, void* pointer) {
    (void)reent;
    vPortFree(pointer);
}

void* __wrap__calloc_r(void* reent, size_t count, size_t size) {
    (void)reent;
    return callocate(count, size);
}

void* __wrap__realloc_r(void* reent, void* pointer, size_t size) {
    (void)reent;
    return reallocate(pointer, size);
}

// --- operator new and delete; the heap never fails, so nothrow is the same ---
// The sealing step binds the firmware's operators to these symbols. Their manglings hold size_t's
// own code, j (unsigned int) on the device and m (unsigned long) at 64 bits, so the symbol names
// are given as assembler labels.

#define MEMMGR_WRAP(name) __asm__("__wrap__" name)

void* memmgr_new(size_t size) MEMMGR_WRAP("Znw" MEMMGR_SIZE_T);
void* memmgr_new_array(size_t size) MEMMGR_WRAP("Zna" MEMMGR_SIZE_T);
void* memmgr_new_nothrow(size_t size, const void* nothrow) MEMMGR_WRAP("Znw" MEMMGR_SIZE_T "RKSt9nothrow_t");
void* memmgr_new_array_nothrow(size_t size, const void* nothrow) MEMMGR_WRAP("Zna" MEMMGR_SIZE_T "RKSt9nothrow_t");
void memmgr_delete(void* pointer) MEMMGR_WRAP("ZdlPv");
void memmgr_delete_array(void* pointer) MEMMGR_WRAP("ZdaPv");
void memmgr_delete_sized(void* pointer, size_t size) MEMMGR_WRAP("ZdlPv" MEMMGR_SIZE_T);
void memmgr_delete_array_sized(void* pointer, size_t size) MEMMGR_WRAP("ZdaPv" MEMMGR_SIZE_T);
void* memmgr_new_aligned(size_t size, size_t alignment) MEMMGR_WRAP("Znw" MEMMGR_SIZE_T "St11align_val_t");
void* memmgr_new_array_aligned(size_t size, size_t alignment) MEMMGR_WRAP("Zna" MEMMGR_SIZE_T "St11align_val_t");
void memmgr_delete_aligned(void* pointer, size_t alignment) MEMMGR_WRAP("ZdlPvSt11align_val_t");
void memmgr_delete_array_aligned(void* pointer, size_t alignment) MEMMGR_WRAP("ZdaPvSt11align_val_t");
void memmgr_delete_sized_aligned(void* pointer, size_t size, size_t alignment)
    MEMMGR_WRAP("ZdlPv" MEMMGR_SIZE_T "St11align_val_t");
void memmgr_delete_array_sized_aligned(void* pointer, size_t size, size_t alignment)
    MEMMGR_WRAP("ZdaPv" MEMMGR_SIZE_T "St11align_val_t");

void* memmgr_new(size_t size) {
    return new_block(size);
}

void* memmgr_new_array(size_t size) {
    return new_block(size);
}

void* memmgr_new_nothrow(size_t size, const void* nothrow) {
    (void)nothrow;
    return new_block(size);
}

void* memmgr_new_array_nothrow(size_t size, const void* nothrow) {
    (void)nothrow;
    return new_block(size);
}

void memmgr_delete(void* pointer) {
    vPortFree(pointer);
}

void memmgr_delete_array(void* pointer) {
    vPortFree(pointer);
}

void memmgr_delete_sized(void* pointer, size_t size) {
    (void)size;
    vPortFree(pointer);
}

void memmgr_delete_array_sized(void* pointer, size_t size) {
    (void)size;
    vPortFree(pointer);
}

void* memmgr_new_aligned(size_t size, size_t alignment) {
    return new_aligned(size, alignment);
}

void* memmgr_new_array_aligned(size_t size, size_t alignment) {
    return new_aligned(size, alignment);
}

void memmgr_delete_aligned(void* pointer, size_t alignment) {
    delete_aligned(pointer, alignment);
}

void memmgr_delete_array_aligned(void* pointer, size_t alignment) {
    delete_aligned(pointer, alignment);
}

void memmgr_delete_sized_aligned(void* pointer, size_t size, size_t alignment) {
    (void)size;
    delete_aligned(pointer, alignment);
}

void memmgr_delete_array_sized_aligned(void* pointer, size_t size, size_t alignment) {
    (void)size;
    delete_aligned(pointer, alignment);
}

} // extern "C"
