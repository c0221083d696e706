// The cost of a full refresh of each display with a busy scene, against the device's budget of
// one 8 ms GUI cycle at 160 MHz (1.28 million cycles).
//
// Time is the host's. For the device's figure the benchmark runs itself once more under
// callgrind (when valgrind is installed) and reports the instructions of one full refresh.
#include <benchmark/benchmark.h>
#include <gfx/gfx.h>
#include <test_support/callgrind.h>
#include <valgrind/callgrind.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr double budget_instructions = 8e-3 * 160e6;

uint8_t front_buf[72 * 16 * 3];
uint8_t back_buf[160 * 80];
uint8_t canvas_buf[40 * 16 * 3];
gfx_display_t* front;
gfx_display_t* back;

void flush(gfx_display_t* d, const gfx_area_t*, uint8_t*) {
    gfx_display_flush_ready(d);
}

gfx_obj_t* box(gfx_obj_t* parent, int32_t x, int32_t y, int32_t w, int32_t h, uint32_t rgb) {
    gfx_obj_t* o = gfx_obj_create(parent);
    gfx_obj_set_pos(o, x, y);
    gfx_obj_set_size(o, w, h);
    gfx_obj_set_style_bg_color(o, gfx_color_hex(rgb), GFX_PART_MAIN);
    gfx_obj_set_style_bg_opa(o, 255, GFX_PART_MAIN);
    return o;
}

void build_scenes() {
    if(front) return;
    static gfx_os_port_t port = *gfx_os_port_vuxo();
    // Under callgrind every instruction must be on the measured thread: no render thread.
    if(getenv("GFX_BENCH_CHILD")) port.thread_create = nullptr;
    gfx_init(&port);
    front = gfx_display_create(72, 16);
    gfx_display_set_color_format(front, GFX_COLOR_FORMAT_RGB888);
    gfx_display_set_buffer(front, front_buf, sizeof(front_buf));
    gfx_display_set_flush_cb(front, flush);
    back = gfx_display_create(160, 80);
    gfx_display_set_color_format(back, GFX_COLOR_FORMAT_L8);
    gfx_display_set_buffer(back, back_buf, sizeof(back_buf));
    gfx_display_set_flush_cb(back, flush);
    for(gfx_display_t* d : {front, back}) {
        gfx_timer_pause(gfx_display_get_refr_timer(d));
        gfx_obj_t* s = gfx_display_get_screen_active(d);
        gfx_obj_set_style_bg_opa(s, 255, GFX_PART_MAIN);
        gfx_obj_set_style_bg_color(s, gfx_color_black(), GFX_PART_MAIN);
    }
    // Front: gradient backdrop, an RGB888 canvas (an animation frame), texts, an additive overlay.
    gfx_obj_t* fs = gfx_display_get_screen_active(front);
    gfx_obj_t* bg = box(fs, 0, 0, 72, 16, 0x104224);
    gfx_obj_set_style_bg_grad_color(bg, gfx_color_hex(0x16A34A), GFX_PART_MAIN);
    gfx_obj_set_style_bg_grad_dir(bg, GFX_GRAD_DIR_HOR, GFX_PART_MAIN);
    for(size_t i = 0; i < sizeof(canvas_buf); i++) canvas_buf[i] = static_cast<uint8_t>(i * 7);
    gfx_obj_t* canvas = gfx_canvas_create(fs);
    gfx_canvas_set_buffer(canvas, canvas_buf, 40, 16, GFX_COLOR_FORMAT_RGB888);
    gfx_obj_t* l = gfx_label_create(fs);
    gfx_label_set_text(l, "25:00");
    gfx_obj_set_style_text_font(l, &gfx_font_ark_numerals_regular_10, GFX_PART_MAIN);
    gfx_obj_set_style_text_color(l, gfx_color_white(), GFX_PART_MAIN);
    gfx_obj_align(l, GFX_ALIGN_RIGHT_MID, -2, 0);
    gfx_obj_t* overlay = box(fs, 0, 0, 72, 16, 0x202020);
    gfx_obj_set_style_blend_mode(overlay, GFX_BLEND_MODE_ADDITIVE, GFX_PART_MAIN);
    gfx_obj_set_style_opa(overlay, 127, GFX_PART_MAIN);
    // Back: a menu of rows with rounded focus, labels, values, icons and a scroll bar.
    gfx_obj_t* bs = gfx_display_get_screen_active(back);
    gfx_obj_t* list = gfx_obj_create(bs);
    gfx_obj_set_size(list, 148, 80);
    gfx_obj_set_flex_flow(list, GFX_FLEX_FLOW_COLUMN);
    gfx_obj_set_style_pad_row(list, 2, GFX_PART_MAIN);
    gfx_obj_set_style_pad_all(list, 2, GFX_PART_MAIN);
    gfx_obj_set_style_bg_color(list, gfx_color_white(), GFX_PART_SCROLLBAR);
    gfx_obj_set_style_bg_opa(list, 255, GFX_PART_SCROLLBAR);
    gfx_obj_set_style_width(list, 3, GFX_PART_SCROLLBAR);
    static gfx_image_dsc_t icon;
    static uint8_t icon_px[11 * 11];
    for(size_t i = 0; i < sizeof(icon_px); i++) icon_px[i] = static_cast<uint8_t>(i * 3);
    icon.header = {GFX_IMAGE_HEADER_MAGIC, GFX_COLOR_FORMAT_L8, 0, 11, 11, 11, 0};
    icon.data = icon_px;
    icon.data_size = sizeof(icon_px);
    for(int i = 0; i < 7; i++) {
        gfx_obj_t* row = gfx_obj_create(list);
        gfx_obj_set_size(row, GFX_PCT(100), GFX_SIZE_CONTENT);
        gfx_obj_set_flex_flow(row, GFX_FLEX_FLOW_ROW);
        gfx_obj_set_flex_align(row, GFX_FLEX_ALIGN_START, GFX_FLEX_ALIGN_CENTER, GFX_FLEX_ALIGN_CENTER);
        gfx_obj_set_style_pad_column(row, 4, GFX_PART_MAIN);
        gfx_obj_set_style_radius(row, 4, GFX_PART_MAIN);
        gfx_obj_set_style_bg_opa(row, i == 1 ? 255 : 0, GFX_PART_MAIN);
        gfx_obj_set_style_bg_color(row, gfx_color_white(), GFX_PART_MAIN);
        gfx_obj_set_style_text_color(row, gfx_color_hex(i == 1 ? 0 : 0xAAAAAA), GFX_PART_MAIN);
        gfx_obj_set_style_text_font(row, &gfx_font_ark_regular_10, GFX_PART_MAIN);
        gfx_obj_t* img = gfx_image_create(row);
        gfx_image_set_src(img, &icon);
        gfx_obj_t* t = gfx_label_create(row);
        gfx_label_set_text(t, "Setting name");
        gfx_obj_set_flex_grow(t, 1);
        gfx_obj_t* v = gfx_label_create(row);
        gfx_label_set_text(v, "Value >");
    }
    gfx_obj_t* status = box(gfx_display_get_layer_sys(back), 148, 0, 12, 80, 0x000000);
    gfx_obj_t* battery = box(status, 2, 68, 8, 10, 0xFFFFFF);
    gfx_obj_set_style_radius(battery, 2, GFX_PART_MAIN);
    gfx_obj_update_layout(list);
}

void full_refresh(gfx_display_t* d) {
    gfx_display_invalidate(d);
    gfx_display_refresh(d);
}

// The instructions of one full refresh, measured by running this program under callgrind.
double measure_instructions(const char* which);

double callgrind_instructions(const char* which) {
    // Measured once per display: the benchmark body runs several times.
    static double front_ir = 0, back_ir = 0;
    double& slot = strcmp(which, "front") == 0 ? front_ir : back_ir;
    if(slot == 0) slot = measure_instructions(which);
    return slot;
}

double measure_instructions(const char* which) {
    // The child measures ten refreshes.
    return test_support::callgrind_child_instructions("GFX_BENCH_CHILD", which, "BM_CallgrindChild", 10);
}

void report(benchmark::State& state, const char* which) {
    double ir = callgrind_instructions(which);
    if(ir > 0) {
        state.counters["instr_per_frame"] = ir;
        state.counters["pct_of_8ms_at_160MHz"] = 100.0 * ir / budget_instructions;
    }
    state.counters["frame_us"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_FullRefreshFront(benchmark::State& state) {
    build_scenes();
    for(auto _ : state) full_refresh(front);
    report(state, "front");
}
BENCHMARK(BM_FullRefreshFront)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_FullRefreshBack(benchmark::State& state) {
    build_scenes();
    for(auto _ : state) full_refresh(back);
    report(state, "back");
}
BENCHMARK(BM_FullRefreshBack)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Run under callgrind by the two above: counts ten refreshes of one display.
void BM_CallgrindChild(benchmark::State& state) {
    const char* which = getenv("GFX_BENCH_CHILD");
    build_scenes();
    gfx_display_t* d = strcmp(which, "front") == 0 ? front : back;
    full_refresh(d); // warm: caches, first layout
    for(auto _ : state) {
        CALLGRIND_START_INSTRUMENTATION;
        CALLGRIND_TOGGLE_COLLECT;
        for(int i = 0; i < 10; i++) full_refresh(d);
        CALLGRIND_TOGGLE_COLLECT;
        CALLGRIND_STOP_INSTRUMENTATION;
        break;
    }
}
// Registered only in the child, so that a plain run does not list it.
const bool child_registered =
    getenv("GFX_BENCH_CHILD") && benchmark::RegisterBenchmark("BM_CallgrindChild", BM_CallgrindChild)->Iterations(1);

} // namespace
