// Bus addresses: identity on a 32-bit host, windows over host memory at 64 bits.
//
// At 64 bits the 32-bit bus space is cut into 16 MiB slots; a slot maps one 16 MiB-aligned block
// of host memory, so alignment and offsets inside a block are kept. The lowest 256 MiB of the
// host are their own bus addresses (so NULL, the lowest megabyte and small addresses keep their
// values, in fault reports too); windows start above. A block is placed next to its mapped neighbour where that slot is free,
// and the block after it is mapped with it, so a buffer that crosses one block boundary still
// reads as one range. Slots are never taken back: the table only grows, and lookups need no lock.
#include <chip/chip.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace {
constexpr uint32_t kUnmapped = 0x100000; // the lowest megabyte holds no memory
}

#if UINTPTR_MAX == UINT32_MAX

uint32_t chip_bus_address(const void* pointer) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pointer));
}

void* chip_bus_pointer(uint32_t bus, uint32_t length) {
    (void)length;
    return bus < kUnmapped ? nullptr : reinterpret_cast<void*>(static_cast<uintptr_t>(bus));
}

#else

namespace {

constexpr unsigned kShift = 24;
constexpr uint64_t kBlock = uint64_t{1} << kShift;
constexpr uint32_t kSlots = 1u << (32 - kShift);
constexpr uint32_t kFirstSlot = 0x10;
constexpr uintptr_t kIdentity = uintptr_t{kFirstSlot} << kShift;

// Host block index + 1 per slot; 0 is free.
std::atomic<uint64_t> slot_block[kSlots];
std::mutex grow_lock;

int find_slot(uint64_t block) {
    for(uint32_t s = kFirstSlot; s < kSlots; s++) {
        if(slot_block[s].load(std::memory_order_acquire) == block + 1) return static_cast<int>(s);
    }
    return -1;
}

bool is_free(uint32_t s) {
    return s >= kFirstSlot && s < kSlots && slot_block[s].load(std::memory_order_relaxed) == 0;
}

void take(uint32_t s, uint64_t block) {
    slot_block[s].store(block + 1, std::memory_order_release);
}

uint32_t map_block(uint64_t block) {
    std::lock_guard<std::mutex> guard(grow_lock);
    int found = find_slot(block);
    if(found >= 0) return static_cast<uint32_t>(found);
    const int before = block > 0 ? find_slot(block - 1) : -1;
    const int after = find_slot(block + 1);
    if(before >= 0 && is_free(static_cast<uint32_t>(before) + 1)) {
        found = before + 1;
    } else if(after >= 0 && is_free(static_cast<uint32_t>(after) - 1)) {
        found = after - 1;
    } else {
        for(uint32_t s = kFirstSlot; s + 1 < kSlots && found < 0; s++) {
            if(is_free(s) && is_free(s + 1)) found = static_cast<int>(s);
        }
        for(uint32_t s = kFirstSlot; s < kSlots && found < 0; s++) {
            if(is_free(s)) found = static_cast<int>(s);
        }
    }
    if(found < 0) {
        fprintf(stderr, "chip: the 32-bit bus space is full: no window for host address 0x%llx\n",
                static_cast<unsigned long long>(block << kShift));
        abort();
    }
    take(static_cast<uint32_t>(found), block);
    if(after < 0 && is_free(static_cast<uint32_t>(found) + 1)) take(static_cast<uint32_t>(found) + 1, block + 1);
    return static_cast<uint32_t>(found);
}

} // namespace

uint32_t chip_bus_address(const void* pointer) {
    const auto host = reinterpret_cast<uintptr_t>(pointer);
    if(host < kIdentity) return static_cast<uint32_t>(host);
    const uint64_t block = host >> kShift;
    int slot = find_slot(block);
    const uint32_t s = slot >= 0 ? static_cast<uint32_t>(slot) : map_block(block);
    return (s << kShift) | static_cast<uint32_t>(host & (kBlock - 1));
}

void* chip_bus_pointer(uint32_t bus, uint32_t length) {
    if(bus < kUnmapped) return nullptr;
    const uint32_t first = bus >> kShift;
    if(first < kFirstSlot) {
        return static_cast<uint64_t>(bus) + length <= kIdentity ? reinterpret_cast<void*>(uintptr_t{bus}) : nullptr;
    }
    const uint64_t block = slot_block[first].load(std::memory_order_acquire);
    if(block == 0) return nullptr;
    // Every slot the range reaches must hold the next host block.
    const uint64_t last_byte = static_cast<uint64_t>(bus) + (length ? length - 1 : 0);
    if(last_byte >> 32) return nullptr;
    for(uint32_t s = first + 1; s <= static_cast<uint32_t>(last_byte >> kShift); s++) {
        if(slot_block[s].load(std::memory_order_acquire) != block + (s - first)) return nullptr;
    }
    return reinterpret_cast<void*>(((block - 1) << kShift) | (bus & (kBlock - 1)));
}

#endif
