// An animated menu's transition frame as the GUI cycle runs it: a key moves the menu (the
// transition section is selected), then one player step decodes the frame and the front display
// is redrawn and flushed. Set against the 8 ms GUI tick (1.28 million cycles at 160 MHz); the
// instructions are counted under callgrind when valgrind is installed.
#include "anim_player_i.h"
#include "gui_test.h"
#include "tests/pics_test.h"

#include <services/gui/modules/anim_menu.h>

#include <benchmark/benchmark.h>
#include <test_support/callgrind.h>
#include <valgrind/callgrind.h>

#include <cstdlib>

namespace {

constexpr double kTickInstructions = 8e-3 * 160e6;

Gui* gui;
AnimMenu* menu;
InputKey next_key = InputKeyUp;

void build() {
    if(gui) return;
    // Under callgrind the library renders on the redrawing thread, so that every instruction
    // counted is the frame's; the service's own start then finds the library started.
    static gfx_os_port_t port = *gfx_os_port_vuxo();
    if(getenv("ANIM_MENU_BENCH_CHILD")) {
        port.thread_create = nullptr;
        gfx_init(&port);
    }
    pics_test::put_anim_fixtures("/ext/bench/");
    gui = gui_test::service();
    gui_lock(gui);
    gfx_timer_pause(gfx_display_get_refr_timer(gui->displays[GuiDisplayIdFront].lv_display));
    menu = anim_menu_alloc(pics_test::root(gui, GuiDisplayIdFront));
    anim_menu_set_source(menu, "/ext/bench/menu3_72x16.anim", 3);
    gfx_timer_pause(anim_menu_get_player(menu)->timer); // stepped here instead
    gui_unlock(gui);
}

// Up, Down, Up, ...: every step is a transition's first frame.
void transition_frame() {
    gui_lock(gui);
    const InputEvent e = {next_key, InputTypeShort, 0, 0};
    widget_input(anim_menu_get_base(menu), &e);
    next_key = next_key == InputKeyUp ? InputKeyDown : InputKeyUp;
    AnimPlayer* p = anim_menu_get_player(menu);
    anim_file_frame(p->file);
    gfx_obj_invalidate(p->canvas);
    gfx_display_refresh(gui->displays[GuiDisplayIdFront].lv_display);
    gui_unlock(gui);
}

void BM_AnimMenuTransitionFrame(benchmark::State& state) {
    build();
    for(auto _ : state) transition_frame();
    static const double measured =
        test_support::callgrind_child_instructions("ANIM_MENU_BENCH_CHILD", "menu", "BM_AnimMenuCallgrindChild", 10);
    if(measured > 0) {
        state.counters["instr_per_frame"] = measured;
        state.counters["pct_of_8ms_tick"] = 100.0 * measured / kTickInstructions;
    }
    state.counters["frame_us"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_AnimMenuTransitionFrame)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_AnimMenuCallgrindChild(benchmark::State& state) {
    build();
    transition_frame(); // warm
    for(auto _ : state) {
        CALLGRIND_START_INSTRUMENTATION;
        CALLGRIND_TOGGLE_COLLECT;
        for(int i = 0; i < 10; i++) transition_frame();
        CALLGRIND_TOGGLE_COLLECT;
        CALLGRIND_STOP_INSTRUMENTATION;
        break;
    }
}
const bool child_registered = getenv("ANIM_MENU_BENCH_CHILD") &&
    benchmark::RegisterBenchmark("BM_AnimMenuCallgrindChild", BM_AnimMenuCallgrindChild)->Iterations(1);

} // namespace
