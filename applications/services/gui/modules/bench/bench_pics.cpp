// The picture modules' work inside one GUI cycle: a capture of the front frame with two blur
// passes (strength 255) and a dim, set against the 8 ms GUI tick (1.28 million cycles at 160 MHz).
//
// Time is the host's. For the device's figure the program runs itself once more under callgrind
// (when valgrind is installed) and reports the instructions of one capture.
#include "gui_test.h"

#include <services/gui/modules/snap_image.h>

#include <benchmark/benchmark.h>
#include <test_support/callgrind.h>
#include <valgrind/callgrind.h>

#include <cstdlib>
#include <cstring>

namespace {

constexpr double kTickInstructions = 8e-3 * 160e6;

Gui* gui;
SnapImage* snap;

void build() {
    if(gui) return;
    gui = gui_test::service();
    gui_lock(gui);
    Widget* root = gui_layer_get_root_widget(gui_get_layer(gui, GuiLayerIdTop), GuiDisplayIdFront);
    snap = snap_image_alloc(root);
    widget_set_visible(snap_image_get_base(snap), false);
    snap_image_set_effect(snap, SnapImageEffectBlur, 255);
    snap_image_set_effect(snap, SnapImageEffectDim, 160);
    gui_unlock(gui);
}

void capture() {
    gui_lock(gui);
    snap_image_capture_display(snap);
    gui_unlock(gui);
}

void counters(benchmark::State& state, double instructions) {
    if(instructions > 0) {
        state.counters["instr_per_op"] = instructions;
        state.counters["pct_of_8ms_tick"] = 100.0 * instructions / kTickInstructions;
    }
    state.counters["op_us"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                 benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_SnapImageBlurTwoPasses72x16(benchmark::State& state) {
    build();
    for(auto _ : state) capture();
    static const double measured =
        test_support::callgrind_child_instructions("PICS_BENCH_CHILD", "blur", "BM_CallgrindChild", 10);
    counters(state, measured);
}
BENCHMARK(BM_SnapImageBlurTwoPasses72x16)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Run under callgrind by the ones above: counts ten operations.
void BM_CallgrindChild(benchmark::State& state) {
    build();
    capture(); // warm
    for(auto _ : state) {
        CALLGRIND_START_INSTRUMENTATION;
        CALLGRIND_TOGGLE_COLLECT;
        for(int i = 0; i < 10; i++) capture();
        CALLGRIND_TOGGLE_COLLECT;
        CALLGRIND_STOP_INSTRUMENTATION;
        break;
    }
}
const bool child_registered =
    getenv("PICS_BENCH_CHILD") && benchmark::RegisterBenchmark("BM_CallgrindChild", BM_CallgrindChild)->Iterations(1);

} // namespace
