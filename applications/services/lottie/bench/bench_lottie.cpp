// One Lottie frame of the timer's progress animation (41 x 16) against the GUI cycle of 8 ms
// (1.28 million instructions at 160 MHz), and a slot override (print, parse, model) against the
// same budget. Time is the host's; for the device's figure the program runs itself once more
// under callgrind (when valgrind is installed) and reports instructions per frame.
#include "lottie_test.h"

#include <benchmark/benchmark.h>
#include <test_support/callgrind.h>
#include <vuxo/core/memmgr.h>
#include <valgrind/callgrind.h>

#include <test_support/boot.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr double kTickInstructions = 8e-3 * 160e6;
constexpr const char* kChildEnv = "LOTTIE_BENCH_CHILD";

vg_lottie_t* progress_animation() {
    static vg_lottie_t* anim = [] {
        const std::string json =
            lottie_test::read_host(std::string(LOTTIE_ASSETS) + "/tazu/lottie/progress_tazu_41x16.json");
        return vg_lottie_load(json.data(), json.size());
    }();
    return anim;
}

void BM_LottieFrame(benchmark::State& state) {
    vg_lottie_t* anim = progress_animation();
    std::vector<uint32_t> buf(41 * 16);
    uint32_t frame = 0;
    vg_lottie_render(anim, frame, buf.data(), 41, 16, 41); // the renderer's first-use set-up
    CALLGRIND_START_INSTRUMENTATION;
    CALLGRIND_TOGGLE_COLLECT;
    for(auto _ : state) {
        vg_lottie_render(anim, frame, buf.data(), 41, 16, 41);
        frame = (frame + 1) % 60;
        benchmark::DoNotOptimize(buf.data());
    }
    CALLGRIND_TOGGLE_COLLECT;
    CALLGRIND_STOP_INSTRUMENTATION;
    // The figure once, from the run of 60 frames.
    if(getenv(kChildEnv) || state.max_iterations != 60) return;
    const double instructions =
        test_support::callgrind_child_instructions(kChildEnv, "frame", "BM_LottieFrame/iterations:60", 60);
    if(instructions > 0) {
        state.counters["instructions"] = instructions;
        state.counters["of_gui_cycle"] = instructions / kTickInstructions;
    }
}
BENCHMARK(BM_LottieFrame);
BENCHMARK(BM_LottieFrame)->Iterations(60);

void BM_LottieSlotOverride(benchmark::State& state) {
    const std::string json =
        lottie_test::read_host(std::string(LOTTIE_ASSETS) + "/tazu/lottie/progress_tazu_41x16.json");
    // The JSON work is on the firmware's heap, as on the device: its deepest use is the figure.
    const size_t free_before = memmgr_get_free_heap();
    int offset = 0;
    for(auto _ : state) {
        char slot[80];
        snprintf(slot, sizeof(slot), "{\"hor_offset\":{\"p\":{\"k\":[%d.00,0.00]}}}", offset++ % 38);
        char* text = lottie_slots_apply(json.c_str(), slot);
        vg_lottie_t* anim = vg_lottie_load(text, strlen(text));
        benchmark::DoNotOptimize(anim);
        vg_lottie_free(anim);
        __wrap_free(text);
    }
    const size_t low = memmgr_get_minimum_free_heap();
    if(low < free_before) state.counters["heap_peak_bytes"] = static_cast<double>(free_before - low);
}
BENCHMARK(BM_LottieSlotOverride);

} // namespace
