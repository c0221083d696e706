// The system heap: cost of a malloc/free pair by size, and of first fit over a fragmented list.
#include <benchmark/benchmark.h>

#include <test_support/boot.h>

#include <cstdint>
#include <vector>

namespace {

void BM_MallocFree(benchmark::State& state) {
    const size_t size = static_cast<size_t>(state.range(0));
    for(auto _ : state) {
        void* p = __wrap_malloc(size);
        benchmark::DoNotOptimize(p);
        __wrap_free(p);
    }
    // Both directions clear the block, so the cost grows with the size.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}
BENCHMARK(BM_MallocFree)->Arg(8)->Arg(64)->Arg(512)->Arg(4096)->Arg(65536);

// Leaves `holes` free 32-byte blocks below the free tail, each pinned by a block in use, so every
// request that fits no hole walks them all.
class Fragmented {
public:
    explicit Fragmented(size_t holes) {
        std::vector<void*> all;
        for(size_t i = 0; i < holes; i++) {
            all.push_back(__wrap_malloc(24));
            pinned_.push_back(__wrap_malloc(8));
        }
        for(void* p : all) __wrap_free(p);
    }
    ~Fragmented() {
        for(void* p : pinned_) __wrap_free(p);
    }

private:
    std::vector<void*> pinned_;
};

void BM_FirstFitPastHoles(benchmark::State& state) {
    Fragmented fragmented(static_cast<size_t>(state.range(0)));
    for(auto _ : state) {
        void* p = __wrap_malloc(64); // larger than every hole
        benchmark::DoNotOptimize(p);
        __wrap_free(p);
    }
}
BENCHMARK(BM_FirstFitPastHoles)->Arg(0)->Arg(16)->Arg(256)->Arg(2048);

// A mixed working set: blocks of varied sizes freed out of order and reallocated.
void BM_MixedChurn(benchmark::State& state) {
    constexpr size_t kSlots = 256;
    void* slots[kSlots] = {};
    uint32_t seed = 12345;
    auto next = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return seed >> 8;
    };
    for(auto _ : state) {
        const uint32_t r = next();
        void*& slot = slots[r % kSlots];
        __wrap_free(slot);
        slot = __wrap_malloc(16 + (r >> 8) % 1024);
        benchmark::DoNotOptimize(slot);
    }
    for(void*& slot : slots) __wrap_free(slot);
}
BENCHMARK(BM_MixedChurn);

} // namespace
