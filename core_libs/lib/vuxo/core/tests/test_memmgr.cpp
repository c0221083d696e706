/*
 * Checks the firmware's allocator through its wrapped entry points: block layout, splitting and
 * merging, clearing, per-thread accounting, and the halts on misuse. The fixture gives each test a
 * fresh heap over a static region, so addresses and sizes can be predicted exactly, and most tests
 * end by comparing the free figure with the one they started from. Expected sizes are built from
 * the header size, so they hold for 4-byte and 8-byte pointers alike. Misuse runs in child
 * processes, and the last tests use the system heap instead of the region.
 */
#include <vuxo/core/memmgr.h>
#include <vuxo/core/memmgr_heap.h>
#include <vuxo/core/thread.h>

#include <cjson/cJSON.h>
#include <kernel/kernel.h>
#include <test_support/boot.h>

#include <gtest/gtest.h>
#include <sanitizer/asan_interface.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

// The firmware's operators, by their bound names (size_t's mangling code differs per size).
extern "C" {
char* __wrap_strdup(const char* text);
char* __wrap_strndup(const char* text, size_t limit);
// The asm label ties this declaration to the wrapped operator's linker symbol, so a test calls it
// by a plain name and leaves the host's own operator new alone.
void* firmware_new(size_t size) __asm__("__wrap__Znw" MEMMGR_SIZE_T);
void firmware_delete(void* pointer) __asm__("__wrap__ZdlPv");
// The symbol takes a std::align_val_t, an enum whose underlying type is size_t, so a size_t is
// passed in its place.
void* firmware_new_aligned(size_t size, size_t alignment) __asm__("__wrap__Znw" MEMMGR_SIZE_T "St11align_val_t");
void firmware_delete_aligned(void* pointer, size_t alignment) __asm__("__wrap__ZdlPvSt11align_val_t");
}

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAsan = true;
#else
constexpr bool kAsan = false;
#endif

constexpr size_t kAllOnes = static_cast<size_t>(-1);
// The heap's layout: a block header is a link and a size, blocks are 8-byte aligned, and a block
// is split only when more than two headers would remain. 8, 8 and 16 on the device.
constexpr size_t kHeader = 2 * sizeof(void*);
constexpr size_t kAlign = 8;
constexpr size_t kSplitThreshold = 2 * kHeader;
constexpr size_t kInUseBit = 0x80000000u; // in a block's size while it is in use
constexpr size_t kRegionSize = 64 * 1024;
// The eight spare bytes let a test start at offset 3 and still use the full kRegionSize without
// leaving the array.
alignas(8) uint8_t region[kRegionSize + 8];

uintptr_t addr(const void* p) {
    return reinterpret_cast<uintptr_t>(p);
}

// The block a request of `n` bytes takes: header included, rounded to the alignment.
constexpr size_t block(size_t n) {
    // With 16-byte headers block(1) is (1 + 16 + 7) rounded down to a multiple of 8, which is 24,
    // and block(24) is 40.
    return (n + kHeader + kAlign - 1) & ~(kAlign - 1);
}

// Each call continues after the last address of the previous chunk, and a chunk that is not full
// ends the walk. 22 blocks take six calls, the last giving 2; an exact multiple of 4 needs one
// more call that gives 0.
std::vector<MemmgrHeapFreeBlock> free_blocks() {
    std::vector<MemmgrHeapFreeBlock> all;
    MemmgrHeapFreeBlock chunk[4]; // small on purpose: the chunked walk is what printing uses
    const void* after = nullptr;
    for(;;) {
        const size_t n = memmgr_heap_copy_free_blocks(chunk, 4, after);
        all.insert(all.end(), chunk, chunk + n);
        if(n < 4) return all;
        after = chunk[n - 1].address;
    }
}

bool all_zero(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    return std::all_of(b, b + n, [](uint8_t v) { return v == 0; });
}

// Exact layouts: every test gets a fresh heap of its own over `region`.
class TestHeap : public ::testing::Test {
protected:
    // Starts a new heap and drops whatever the old one held, so pointers from before the call must
    // not be used again. initial_free is taken here, before the first allocation, as the figure to
    // return to.
    void use(size_t offset, size_t size, bool passthrough = false) {
        memmgr_heap_test_use_region(region + offset, size, passthrough);
        initial_free = memmgr_get_free_heap();
    }
    void SetUp() override { use(0, kRegionSize); }
    void TearDown() override { memmgr_heap_test_use_region(nullptr, 0, false); }

    size_t initial_free = 0;
};

TEST_F(TestHeap, FreshLayoutAlignsTheStartAndPlacesTheEndMarker) {
    struct Case {
        size_t offset;
        size_t size;
        size_t start_skip; // bytes lost to aligning the start
        size_t free;
    };
    // An end marker of one header in the last aligned bytes; the bytes skipped to align the
    // start and those past the last aligned end are lost.
    const Case cases[] = {
        {0, kRegionSize, 0, kRegionSize - kHeader},
        {3, kRegionSize, 5, kRegionSize - 8 - kHeader},
        {0, kRegionSize - 3, 0, kRegionSize - 8 - kHeader},
    };
    // For offset 3 the start moves up 5 bytes to 8, and the end at 65539 moves down to 65536, so
    // 65528 bytes are left, less the end marker. For the size cut by 3, the end at 65533 moves
    // down to 65528, which costs 8 bytes as well.
    for(const Case& c : cases) {
        use(c.offset, c.size);
        SCOPED_TRACE(c.offset);
        EXPECT_EQ(memmgr_get_total_heap(), c.size);
        EXPECT_EQ(memmgr_get_total_heap_or_zero(), c.size);
        EXPECT_EQ(memmgr_get_free_heap(), c.free);
        EXPECT_EQ(memmgr_get_minimum_free_heap(), c.free);
        EXPECT_EQ(memmgr_heap_get_max_free_block(), c.free);
        const auto blocks = free_blocks();
        ASSERT_EQ(blocks.size(), 1u);
        EXPECT_EQ(addr(blocks[0].address), addr(region + c.offset + c.start_skip));
        EXPECT_EQ(blocks[0].size, c.free);
    }
}

TEST_F(TestHeap, FreshMallocOfOneByteTakesTheHeaderAndEightBytes) {
    auto* a = static_cast<uint8_t*>(__wrap_malloc(1));
    auto* b = static_cast<uint8_t*>(__wrap_malloc(1));
    EXPECT_EQ(addr(a), addr(region) + kHeader);
    EXPECT_EQ(addr(a) % 8, 0u);
    EXPECT_EQ(a[0], 0);
    EXPECT_EQ(memmgr_heap_get_block_size(a), kHeader + 8);
    EXPECT_EQ(b, a + kHeader + 8);
    EXPECT_EQ(memmgr_get_free_heap(), initial_free - 2 * (kHeader + 8));
    __wrap_free(a);
    __wrap_free(b);
    EXPECT_EQ(memmgr_get_free_heap(), initial_free);
    // The minimum is a low-water mark: it stays at the point where both blocks were held, although
    // they are free again.
    EXPECT_EQ(memmgr_get_minimum_free_heap(), initial_free - 2 * (kHeader + 8));
    EXPECT_EQ(free_blocks().size(), 1u);
}

TEST_F(TestHeap, BlockIsSplitOnlyWhenMoreThanTwoHeadersRemain) {
    constexpr size_t kHole = 128;
    struct Case {
        size_t surplus;
        bool split;
    };
    const Case cases[] = {
        {0, false}, {kAlign, false}, {kSplitThreshold, false}, {kSplitThreshold + kAlign, true}, {64, true},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.surplus);
        use(0, kRegionSize);
        void* hole = __wrap_malloc(kHole - kHeader);
        // Without the guard the freed hole would merge with the free tail, and its size would no
        // longer be kHole.
        void* guard = __wrap_malloc(8);
        __wrap_free(hole);

        // A surplus of 40 asks for an 88-byte block out of the 128. With 16-byte headers more than
        // 32 bytes remain, so the hole is split; a surplus of 32 leaves the caller with all 128.
        const size_t needed = kHole - c.surplus;
        void* p = __wrap_malloc(needed - kHeader);
        EXPECT_EQ(p, hole) << "first fit takes the hole";
        EXPECT_EQ(memmgr_heap_get_block_size(p), c.split ? needed : kHole);
        const auto blocks = free_blocks();
        if(c.split) {
            ASSERT_EQ(blocks.size(), 2u);
            EXPECT_EQ(addr(blocks[0].address), addr(hole) - kHeader + needed);
            EXPECT_EQ(blocks[0].size, c.surplus);
        } else {
            EXPECT_EQ(blocks.size(), 1u) << "only the tail is free";
        }
        __wrap_free(p);
        __wrap_free(guard);
        EXPECT_EQ(memmgr_get_free_heap(), initial_free);
    }
}

TEST_F(TestHeap, ThreeNeighboursFreedInAnyOrderBecomeOneBlock) {
    // next_permutation stops after the last order, so starting sorted is what makes the loop cover
    // all six.
    int order[] = {0, 1, 2};
    do {
        void* b[3];
        for(auto& p : b) p = __wrap_malloc(24); // blocks of block(24) bytes, 32 on the device
        void* guard = __wrap_malloc(24);        // keeps them apart from the free tail
        const size_t before = memmgr_get_free_heap();
        for(int i : order) __wrap_free(b[i]);

        const auto blocks = free_blocks();
        ASSERT_EQ(blocks.size(), 2u);
        EXPECT_EQ(addr(blocks[0].address), addr(b[0]) - kHeader);
        EXPECT_EQ(blocks[0].size, 3 * block(24));
        EXPECT_EQ(memmgr_get_free_heap(), before + 3 * block(24));
        __wrap_free(guard);
        EXPECT_EQ(free_blocks().size(), 1u) << "the guard joins both sides";
        EXPECT_EQ(memmgr_get_free_heap(), initial_free);
    } while(std::next_permutation(order, order + 3));
}

TEST_F(TestHeap, FreedSpaceIsAllZero) {
    if(kAsan) GTEST_SKIP() << "free space is poisoned";
    std::vector<void*> blocks;
    for(size_t i = 1; i <= 40; i++) {
        auto* p = static_cast<uint8_t*>(__wrap_malloc(i * 7));
        memset(p, 0xA5, i * 7);
        blocks.push_back(p);
    }
    // Free every other block, then the rest: blocks are cleared and merged headers too.
    for(size_t i = 0; i < blocks.size(); i += 2) __wrap_free(blocks[i]);
    // A free block's header holds its link and size, so only the bytes behind it are zero.
    for(const auto& f : free_blocks()) {
        EXPECT_TRUE(all_zero(static_cast<const uint8_t*>(f.address) + kHeader, f.size - kHeader)) << f.address;
    }
    for(size_t i = 1; i < blocks.size(); i += 2) __wrap_free(blocks[i]);
    const auto all = free_blocks();
    ASSERT_EQ(all.size(), 1u);
    // The forty requests add up to 5740 bytes, so these 4096 lie wholly in space that was in use,
    // including the old headers that merging removed.
    EXPECT_TRUE(all_zero(static_cast<const uint8_t*>(all[0].address) + kHeader, 4096));
}

TEST_F(TestHeap, ChunkedFreeListWalkSeesEveryBlockInOrder) {
    std::vector<void*> blocks;
    // The even blocks become holes and the odd ones keep them apart. Block 41 stays held, so the
    // last hole does not join the tail.
    for(int i = 0; i < 42; i++) blocks.push_back(__wrap_malloc(8));
    for(size_t i = 0; i < blocks.size(); i += 2) __wrap_free(blocks[i]);
    const auto all = free_blocks();
    ASSERT_EQ(all.size(), 22u); // 21 holes and the tail
    for(size_t i = 0; i + 1 < all.size(); i++) {
        EXPECT_EQ(addr(all[i].address), addr(blocks[2 * i]) - kHeader);
        EXPECT_LT(addr(all[i].address), addr(all[i + 1].address));
    }
    size_t largest = 0;
    for(const auto& f : all) largest = std::max(largest, f.size);
    EXPECT_EQ(memmgr_heap_get_max_free_block(), largest);
}

TEST_F(TestHeap, Realloc) {
    // A 10-byte block has 16 usable bytes; all of them move, the rest of the new block is zero.
    static_assert(block(10) - kHeader == 16);
    const size_t written = kAsan ? 10 : block(10) - kHeader; // the slack is poisoned under the sanitizer
    auto* p = static_cast<uint8_t*>(__wrap_malloc(10));
    memset(p, 0x5A, written);
    auto* q = static_cast<uint8_t*>(__wrap_realloc(p, 100));
    ASSERT_NE(q, nullptr);
    EXPECT_NE(q, p) << "no growing in place";
    EXPECT_EQ(std::count(q, q + written, 0x5A), static_cast<long>(written));
    EXPECT_TRUE(all_zero(q + written, 100 - written));

    auto* r = static_cast<uint8_t*>(__wrap_realloc(q, 4)); // shrinking keeps the first bytes
    EXPECT_EQ(std::count(r, r + 4, 0x5A), 4);

    // Size 0 frees the block and returns null, so r must not be used after this.
    EXPECT_EQ(__wrap_realloc(r, 0), nullptr);
    EXPECT_EQ(memmgr_get_free_heap(), initial_free) << "size 0 frees";

    auto* s = static_cast<uint8_t*>(__wrap_realloc(nullptr, 32));
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(all_zero(s, 32));
    EXPECT_EQ(memmgr_heap_get_block_size(s), block(32));
    __wrap_free(s);
    EXPECT_EQ(memmgr_get_free_heap(), initial_free);
}

TEST_F(TestHeap, CallocStrdupAndNew) {
    auto* c = static_cast<uint8_t*>(__wrap_calloc(4, 25));
    EXPECT_TRUE(all_zero(c, 100));
    EXPECT_EQ(memmgr_heap_get_block_size(c), block(100));

    char* d = __wrap_strdup("heap");
    EXPECT_STREQ(d, "heap");
    EXPECT_EQ(memmgr_heap_get_block_size(d), block(5));
    char* n = __wrap_strndup("heap", 2);
    EXPECT_STREQ(n, "he");
    char* whole = __wrap_strndup("heap", 99);
    EXPECT_STREQ(whole, "heap");

    void* zero = firmware_new(0); // C++ wants a distinct object even for 0 bytes
    EXPECT_NE(zero, nullptr);
    // Plain blocks promise an alignment of 8, so 16 and up need the aligned operators. The free
    // figure at the end shows that the aligned delete gives back everything.
    for(size_t alignment : {8u, 16u, 64u, 256u}) {
        void* a = firmware_new_aligned(24, alignment);
        EXPECT_EQ(addr(a) % alignment, 0u) << alignment;
        memset(a, 1, 24);
        firmware_delete_aligned(a, alignment);
    }
    for(void* p : {static_cast<void*>(c), static_cast<void*>(d), static_cast<void*>(n), static_cast<void*>(whole)}) {
        __wrap_free(p);
    }
    firmware_delete(zero);
    EXPECT_EQ(memmgr_get_free_heap(), initial_free);
}

TEST_F(TestHeap, ThreadTraceSumsTheBlocksStillHeld) {
    VuxoThreadId self = krn_task_current();
    // An untraced thread answers all ones, which keeps it apart from a traced thread that holds
    // nothing and answers 0.
    EXPECT_EQ(memmgr_heap_get_thread_memory(self), kAllOnes);

    memmgr_heap_enable_thread_trace(self);
    EXPECT_EQ(memmgr_heap_get_thread_memory(self), 0u);
    void* a = __wrap_malloc(10);
    void* b = __wrap_malloc(100);
    void* c = __wrap_malloc(1000);
    __wrap_free(b);
    // The trace maps' own blocks are not counted.
    EXPECT_EQ(memmgr_heap_get_thread_memory(self), block(10) + block(1000));
    EXPECT_EQ(memmgr_heap_get_thread_memory(region), kAllOnes) << "an untraced id";

    // a and c are still held when tracing ends, so freeing them afterwards must work without a
    // trace.
    memmgr_heap_disable_thread_trace(self);
    EXPECT_EQ(memmgr_heap_get_thread_memory(self), kAllOnes);
    __wrap_free(a);
    __wrap_free(c);
    EXPECT_EQ(memmgr_get_free_heap(), initial_free) << "the trace gave back all it took";
}

struct Handover {
    void* block;
    void* reused;
    std::atomic<bool> done;
};

// Runs in the timer task. The allocation follows the free at once, so first fit hands back the
// same address. done is set last: the waiting test reads reused as soon as it sees it.
void free_and_reuse_in_timer_task(void* param, uint32_t) {
    auto* h = static_cast<Handover*>(param);
    __wrap_free(h->block);
    h->reused = __wrap_malloc(1000);
    h->done = true;
}

TEST_F(TestHeap, BlockFreedByAnotherThreadNoLongerCounts) {
    VuxoThreadId self = krn_task_current();
    memmgr_heap_enable_thread_trace(self);
    Handover h{__wrap_malloc(1000), nullptr, {false}};
    EXPECT_EQ(memmgr_heap_get_thread_memory(self), block(1000));

    ASSERT_TRUE(krn_pend_function_call(free_and_reuse_in_timer_task, &h, 0, KRN_WAIT_FOREVER));
    while(!h.done) krn_task_delay(1);
    // The other thread's new block sits at the same address; it is not ours.
    EXPECT_EQ(h.reused, h.block);
    // Had the free by the other task left the old entry in place, the address would still be in
    // use and would count as block(1000) here.
    EXPECT_EQ(memmgr_heap_get_thread_memory(self), 0u);

    __wrap_free(h.reused);
    memmgr_heap_disable_thread_trace(self);
    EXPECT_EQ(memmgr_get_free_heap(), initial_free);
}

// In this mode blocks come from the host while the figures are kept as if they came from the
// arena. There is no free list, so the largest free block is simply all that is free.
TEST_F(TestHeap, PassthroughKeepsTheArenaFigures) {
    use(0, kRegionSize, true);
    EXPECT_EQ(memmgr_get_total_heap(), kRegionSize);
    EXPECT_EQ(memmgr_get_free_heap(), kRegionSize - kHeader);

    auto* p = static_cast<uint8_t*>(__wrap_malloc(1));
    auto* q = static_cast<uint8_t*>(__wrap_malloc(100));
    EXPECT_TRUE(addr(p) < addr(region) || addr(p) >= addr(region) + sizeof(region)) << "a host block";
    EXPECT_EQ(addr(p) % 8, 0u);
    EXPECT_TRUE(all_zero(q, 100));
    EXPECT_EQ(memmgr_heap_get_block_size(q), block(100));
    EXPECT_EQ(memmgr_get_free_heap(), initial_free - block(1) - block(100));
    EXPECT_EQ(memmgr_heap_get_max_free_block(), memmgr_get_free_heap());
    EXPECT_TRUE(free_blocks().empty());

    VuxoThreadId self = krn_task_current();
    memmgr_heap_enable_thread_trace(self);
    void* r = __wrap_realloc(q, 200);
    // q was allocated before tracing began, so only the new block counts.
    EXPECT_EQ(memmgr_heap_get_thread_memory(self), block(200));
    memmgr_heap_disable_thread_trace(self);

    __wrap_free(p);
    __wrap_free(r);
    EXPECT_EQ(memmgr_get_free_heap(), initial_free);
    // The new block is taken before the old one is freed, so for a moment all three are held: 24 +
    // 120 + 216 = 360 bytes with 16-byte headers. The trace may take more on top, hence no exact
    // match.
    EXPECT_LE(memmgr_get_minimum_free_heap(), initial_free - block(1) - block(100) - block(200))
        << "realloc holds both blocks";
}

using TestHeapDeathTest = TestHeap;

// run is a plain function pointer, so the table's lambdas cannot capture; text is a pattern looked
// for in the child's stderr.
struct Halt {
    const char* name;
    void (*run)();
    const char* text;
};

void in_isr(void (*fn)(void*)) {
    krn_run_in_isr(fn, nullptr, 16 + 3);
}

// Fake blocks outside any heap region: a header {link, size} and the user's first bytes.
alignas(8) uintptr_t foreign_in_use[4] = {0x1234, kInUseBit | 16, 0, 0};
// The link is zero here, as in a block really in use, so this one gets past the check that stops
// foreign_in_use with its link of 0x1234 and is caught by its address. Both are freed through
// element 2, just behind the two header words.
alignas(8) uintptr_t outside_region[4] = {0, kInUseBit | 16, 0, 0};

// Half the bits of size_t: two factors of this size overflow it.
constexpr size_t kHalfWord = size_t{1} << (4 * sizeof(size_t));

// Some sizes sit right at a limit. The largest request that fits is the free figure less a header;
// one byte more rounds up to a block 8 bytes too large. With a 64-bit size_t, SIZE_MAX / 8 + 2
// times 8 is 2^64 + 8, which wraps to 8, so without an overflow check calloc would hand out a tiny
// block.
const Halt halts[] = {
    {"malloc(0)", [] { __wrap_malloc(0); }, "malloc\\(0\\)"},
    {"calloc of zero", [] { __wrap_calloc(0, 8); }, "malloc\\(0\\)"},
    // The smallest request whose block is larger than what is free.
    {"more than is free", [] { __wrap_malloc(memmgr_get_free_heap() - kHeader + 1); }, "out of memory"},
    {"the in-use bit set", [] { __wrap_malloc(kInUseBit); }, "out of memory"},
    {"calloc product overflows", [] { __wrap_calloc(kHalfWord, kHalfWord + 1); }, "out of memory"},
    {"calloc product wraps to a small size", [] { __wrap_calloc(SIZE_MAX / 8 + 2, 8); }, "out of memory"},
    {"double free",
     [] {
         void* p = __wrap_malloc(16);
         __wrap_free(p);
         __wrap_free(p);
     },
     "FreeRTOS Assert"},
    {"realloc of a freed block",
     [] {
         void* p = __wrap_malloc(16);
         __wrap_free(p);
         __wrap_realloc(p, 32);
     },
     "FreeRTOS Assert"},
    {"not a block in use", [] { __wrap_free(&foreign_in_use[2]); }, "FreeRTOS Assert"},
    {"outside the region", [] { __wrap_free(&outside_region[2]); }, "vuxo_assert failed"},
    {"damaged size",
     [] {
         auto* p = static_cast<size_t*>(__wrap_malloc(16));
         // The header is poisoned under the sanitizer, which would otherwise stop the write below
         // before the allocator could judge the size.
         ASAN_UNPOISON_MEMORY_REGION(reinterpret_cast<uint8_t*>(p) - kHeader, kHeader);
         // The in-use bit stays set so that the block still passes as held; the size of 1 MiB is
         // what runs past the 64 KiB region.
         p[-1] = kInUseBit | (1u << 20); // the header's size: reaches past the end of the region
         __wrap_free(p);
     },
     "vuxo_assert failed"},
    {"malloc in an interrupt", [] { in_isr([](void*) { __wrap_malloc(16); }); }, "memmgt in ISR"},
    {"free in an interrupt", [] { in_isr([](void*) { __wrap_free(nullptr); }); }, "memmgt in ISR"},
    {"strdup of NULL", [] { __wrap_strdup(nullptr); }, "vuxo_check failed"},
    {"tracing a thread twice",
     [] {
         memmgr_heap_enable_thread_trace(krn_task_current());
         memmgr_heap_enable_thread_trace(krn_task_current());
     },
     "vuxo_check failed"},
    {"untracing an untraced thread", [] { memmgr_heap_disable_thread_trace(krn_task_current()); }, "vuxo_check failed"},
};

TEST_F(TestHeapDeathTest, MisuseHalts) {
    for(const Halt& h : halts) {
        SCOPED_TRACE(h.name);
        // Each entry runs in its own child, so its damage is gone with that process and the next
        // entry finds an intact heap.
        EXPECT_DEATH(h.run(), h.text);
    }
}

// --- The system heap itself ---

TEST(SystemHeap, IsTheDeviceSizedArena) {
    __wrap_free(__wrap_malloc(1)); // set up for sure
    const size_t total = memmgr_get_total_heap();
    EXPECT_EQ(total, memmgr_get_total_heap_or_zero());
    EXPECT_GE(total, 2275264u);
    EXPECT_LT(memmgr_get_free_heap(), total);
    EXPECT_LE(memmgr_get_minimum_free_heap(), memmgr_get_free_heap());
    EXPECT_LE(memmgr_heap_get_max_free_block(), memmgr_get_free_heap());

    // Repeating an allocation pattern leaves the free figure where it was.
    const size_t before = memmgr_get_free_heap();
    for(int i = 0; i < 100; i++) {
        void* a = __wrap_malloc(100);
        char* s = __wrap_strdup("repeat");
        // realloc releases the calloc block itself, so only b has to be freed.
        void* b = __wrap_realloc(__wrap_calloc(3, 50), 500);
        __wrap_free(a);
        __wrap_free(s);
        __wrap_free(b);
    }
    EXPECT_EQ(memmgr_get_free_heap(), before);
}

// Nothing in this program binds the JSON library itself: start-up has done it.
TEST(SystemHeap, HoldsTheJsonLibrarysTreesFromStartUp) {
    const size_t before = memmgr_get_free_heap();
    cJSON* tree = cJSON_Parse("{\"a\": [1, 2, 3], \"b\": \"text\"}");
    ASSERT_NE(tree, nullptr);
    // A drop in the free figure shows that the tree lives in this heap and not in the host's.
    EXPECT_LT(memmgr_get_free_heap(), before);
    char* text = cJSON_PrintUnformatted(tree);
    EXPECT_STREQ(text, "{\"a\":[1,2,3],\"b\":\"text\"}");
    cJSON_free(text);
    cJSON_Delete(tree);
    EXPECT_EQ(memmgr_get_free_heap(), before);
}

TEST(SystemHeap, PrintsFreeBlocksToTheThreadsOutput) {
    std::string out;
    vuxo_thread_set_stdout_callback(
        [](const char* data, size_t size, void* context) { static_cast<std::string*>(context)->append(data, size); },
        &out);
    memmgr_heap_printf_free_blocks();
    // Pushes out what the thread's output still buffers while the callback is in place. The
    // callback is then removed because it points at the local string.
    vuxo_thread_stdout_flush();
    vuxo_thread_set_stdout_callback(nullptr, nullptr);

    MemmgrHeapFreeBlock any;
    const bool arena = memmgr_heap_copy_free_blocks(&any, 1, nullptr) == 1; // pass-through has no list
    size_t lines = 0;
    uintptr_t last = 0;
    for(size_t at = 0; at < out.size(); lines++) {
        const size_t end = out.find("\r\n", at);
        ASSERT_NE(end, std::string::npos) << "every line ends in CR LF";
        const std::string text = out.substr(at, end - at);
        void* address = nullptr;
        unsigned long size = 0;
        char rest = 0;
        // The trailing %c catches anything after the size: a clean line converts two items, and
        // one with extra text would convert three.
        ASSERT_EQ(sscanf(text.c_str(), "A %p S %lu%c", &address, &size, &rest), 2) << text;
        EXPECT_GT(addr(address), last) << "address order";
        EXPECT_GE(size, block(1)) << "no block is smaller";
        last = addr(address);
        at = end + 2;
    }
    // An arena prints at least one free block, while pass-through prints nothing.
    EXPECT_EQ(lines > 0, arena);
}

} // namespace
