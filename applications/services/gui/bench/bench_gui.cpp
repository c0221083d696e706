// A full redraw of each display with a busy scene through the GUI service: its displays, themes
// and flush routines, and the hand-off to the display services, set against the 16 ms refresh
// period and the 8 ms GUI tick (at 160 MHz: 2.56 and 1.28 million cycles).
//
// Time is the host's. For the device's figure the program runs itself once more under callgrind
// (when valgrind is installed) and reports the instructions of one redraw; there the library
// renders on the redrawing thread, so that every instruction counted is the redraw's.
#include "gui_test.h"

#include <benchmark/benchmark.h>
#include <test_support/callgrind.h>
#include <valgrind/callgrind.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

constexpr double kTickInstructions = 8e-3 * 160e6;
constexpr double kRefreshInstructions = 16e-3 * 160e6;

const gfx_obj_class_t kMenuClass = {
    &widget_lvgl_class, "widget-menu", nullptr, nullptr, nullptr, sizeof(Widget), 0, 0, false};
const gfx_obj_class_t kMenuItemClass = {&gfx_obj_class,    "menu-item", nullptr, nullptr, nullptr,
                                        sizeof(gfx_obj_t), 0,           0,       false};
const gfx_obj_class_t kSublabelClass = {&gfx_label_class, "menu-sublabel", nullptr, nullptr, nullptr, 0, 0, 0, false};
const gfx_obj_class_t kBarClass = {
    &gfx_obj_class, "widget-progress-bar", nullptr, nullptr, nullptr, sizeof(gfx_obj_t), 0, 0, false};
const gfx_obj_class_t kFillClass = {
    &gfx_obj_class, "widget-progress-bar-fill", nullptr, nullptr, nullptr, sizeof(gfx_obj_t), 0, 0, false};

gfx_obj_t* make(const gfx_obj_class_t* k, gfx_obj_t* parent) {
    gfx_obj_t* o = gfx_obj_class_create_obj(k, parent);
    gfx_obj_class_init_obj(o);
    return o;
}

gfx_obj_t* root(Gui* gui, GuiLayerId layer, GuiDisplayId id) {
    return &gui_layer_get_root_widget(gui_get_layer(gui, layer), id)->base;
}

Gui* gui;

void build_scenes() {
    if(gui) return;
    static gfx_os_port_t port = *gfx_os_port_vuxo();
    // Under callgrind the library renders on the redrawing thread; the service's own start then
    // finds the library started.
    if(getenv("GUI_BENCH_CHILD")) {
        port.thread_create = nullptr;
        gfx_init(&port);
    }
    gui = gui_test::service();
    gui_lock(gui);
    for(GuiDisplayId id : {GuiDisplayIdFront, GuiDisplayIdBack})
        gfx_timer_pause(gfx_display_get_refr_timer(gui->displays[id].lv_display));
    // Back: a themed menu of seven rows with icons and values, the focused one inverted, the
    // scroll bar, the status bar column on the System layer.
    static gfx_image_dsc_t icon;
    static uint8_t icon_px[11 * 11];
    for(size_t i = 0; i < sizeof(icon_px); i++) icon_px[i] = static_cast<uint8_t>(i * 3);
    icon.header = {GFX_IMAGE_HEADER_MAGIC, GFX_COLOR_FORMAT_L8, 0, 11, 11, 11, 0};
    icon.data = icon_px;
    icon.data_size = sizeof(icon_px);
    gfx_obj_t* menu = make(&kMenuClass, root(gui, GuiLayerIdMain, GuiDisplayIdBack));
    gfx_obj_set_flex_flow(menu, GFX_FLEX_FLOW_COLUMN);
    gfx_obj_set_scrollbar_mode(menu, GFX_SCROLLBAR_MODE_ON);
    for(int i = 0; i < 7; i++) {
        gfx_obj_t* row = make(&kMenuItemClass, menu);
        gfx_obj_set_size(row, GFX_PCT(100), GFX_SIZE_CONTENT);
        gfx_obj_set_flex_flow(row, GFX_FLEX_FLOW_ROW);
        gfx_image_set_src(gfx_image_create(row), &icon);
        gfx_obj_t* t = gfx_label_create(row);
        gfx_label_set_text(t, "Setting name");
        gfx_obj_set_flex_grow(t, 1);
        gfx_label_set_text(make(&kSublabelClass, row), "Value");
        if(i == 1) gfx_obj_add_state(row, GFX_STATE_FOCUSED);
    }
    gfx_obj_t* status = gfx_obj_create(root(gui, GuiLayerIdSystem, GuiDisplayIdBack));
    gfx_obj_set_pos(status, 148, 0);
    gfx_obj_set_size(status, 12, 80);
    gfx_obj_set_style_bg_opa(status, GFX_OPA_COVER, GFX_PART_MAIN);
    gfx_obj_t* battery = gfx_obj_create(status);
    gfx_obj_set_pos(battery, 2, 68);
    gfx_obj_set_size(battery, 8, 10);
    gfx_obj_set_style_radius(battery, 2, GFX_PART_MAIN);
    gfx_obj_set_style_bg_color(battery, gfx_color_white(), GFX_PART_MAIN);
    gfx_obj_set_style_bg_opa(battery, GFX_OPA_COVER, GFX_PART_MAIN);
    // Front: a themed progress bar with its gradient fill, a big clock text, an additive overlay.
    gfx_obj_t* front = root(gui, GuiLayerIdMain, GuiDisplayIdFront);
    gfx_obj_t* bar = make(&kBarClass, front);
    gfx_obj_set_size(bar, 72, 16);
    gfx_obj_t* fill = make(&kFillClass, bar);
    gfx_obj_set_size(fill, 50, 16);
    gfx_obj_t* clock = gfx_label_create(front);
    gfx_label_set_text(clock, "25:00");
    gfx_obj_set_style_text_font(clock, &gfx_font_ark_numerals_regular_10, GFX_PART_MAIN);
    gfx_obj_set_style_text_color(clock, gfx_color_white(), GFX_PART_MAIN);
    gfx_obj_align(clock, GFX_ALIGN_RIGHT_MID, -2, 0);
    gfx_obj_t* overlay = gfx_obj_create(root(gui, GuiLayerIdTop, GuiDisplayIdFront));
    gfx_obj_set_size(overlay, 72, 16);
    gfx_obj_set_style_bg_color(overlay, gfx_color_hex(0x202020), GFX_PART_MAIN);
    gfx_obj_set_style_bg_opa(overlay, GFX_OPA_COVER, GFX_PART_MAIN);
    gfx_obj_set_style_blend_mode(overlay, GFX_BLEND_MODE_ADDITIVE, GFX_PART_MAIN);
    gfx_obj_set_style_opa(overlay, GFX_OPA_50, GFX_PART_MAIN);
    gfx_obj_update_layout(menu);
    gui_unlock(gui);
}

GuiDisplayId display_of(const char* which) {
    return strcmp(which, "front") == 0 ? GuiDisplayIdFront : GuiDisplayIdBack;
}

// Everything dirty, rendered, flushed to the display service; as the GUI's refresh does it.
void full_redraw(GuiDisplayId id) {
    gui_lock(gui);
    gfx_display_invalidate(gui->displays[id].lv_display);
    gfx_display_refresh(gui->displays[id].lv_display);
    gui_unlock(gui);
}

double measure_instructions(const char* which) {
    // The child measures ten redraws.
    return test_support::callgrind_child_instructions("GUI_BENCH_CHILD", which, "BM_CallgrindChild", 10);
}

void run(benchmark::State& state, const char* which) {
    build_scenes();
    const GuiDisplayId id = display_of(which);
    const uint32_t frames_before = gui_test::frame_count(id);
    for(auto _ : state) full_redraw(id);
    if(gui_test::frame_count(id) == frames_before) state.SkipWithError("no frame reached the display service");
    static double measured[2] = {0, 0};
    if(measured[id] == 0) measured[id] = measure_instructions(which);
    if(measured[id] > 0) {
        state.counters["instr_per_frame"] = measured[id];
        state.counters["pct_of_8ms_tick"] = 100.0 * measured[id] / kTickInstructions;
        state.counters["pct_of_16ms_refresh"] = 100.0 * measured[id] / kRefreshInstructions;
    }
    state.counters["frame_us"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_GuiFullRedrawFront(benchmark::State& state) {
    run(state, "front");
}
BENCHMARK(BM_GuiFullRedrawFront)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_GuiFullRedrawBack(benchmark::State& state) {
    run(state, "back");
}
BENCHMARK(BM_GuiFullRedrawBack)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Run under callgrind by the two above: counts ten redraws of one display.
void BM_CallgrindChild(benchmark::State& state) {
    const GuiDisplayId id = display_of(getenv("GUI_BENCH_CHILD"));
    build_scenes();
    full_redraw(id); // warm: caches, first layout
    for(auto _ : state) {
        CALLGRIND_START_INSTRUMENTATION;
        CALLGRIND_TOGGLE_COLLECT;
        for(int i = 0; i < 10; i++) full_redraw(id);
        CALLGRIND_TOGGLE_COLLECT;
        CALLGRIND_STOP_INSTRUMENTATION;
        break;
    }
}
const bool child_registered =
    getenv("GUI_BENCH_CHILD") && benchmark::RegisterBenchmark("BM_CallgrindChild", BM_CallgrindChild)->Iterations(1);

} // namespace
