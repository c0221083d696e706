// The front matrix per frame against its 16 ms refresh: the encode (1152 table lookups into the
// link's bit pairs) and the whole path from a GUI frame to the panel the board decodes (copy,
// encode, the scan-synchronised transfer, the chips' latching and the load done), through the
// service as the GUI calls it.
#include "front_display_driver_i.h"
#include "front_display_i.h"

#include <benchmark/benchmark.h>
#include <board/front_panel.h>
#include <board/host.h>
#include <hal_boot.h>
#include <vuxo/core/kernel.h>
#include <vuxo/core/record.h>
#include <vuxo/core/thread.h>

#include <cstdio>
#include <random>
#include <unistd.h>
#include <vector>

namespace {

constexpr double kRefreshUs = 16000.0;

std::vector<uint8_t> random_frame(uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<uint8_t> frame(FRONT_DISPLAY_FRAME_SIZE);
    for(uint8_t& b : frame) b = static_cast<uint8_t>(random());
    return frame;
}

void BM_Encode(benchmark::State& state) {
    front_display_index_lut_generate(led_driver.index_lut);
    front_display_gamma_lut_generate(led_driver.gamma_lut, 100);
    const std::vector<uint8_t> frame = random_frame(1);
    static uint8_t out[FRONT_DISPLAY_SPI_BUF_SIZE];
    const uint64_t start = board_time_us();
    for(auto _ : state) {
        led_driver_encode_buffer(out, frame.data());
        benchmark::DoNotOptimize(out[0]);
    }
    const double per_frame = double(board_time_us() - start) / double(state.iterations());
    state.counters["share_of_refresh_pct"] = 100.0 * per_frame / kRefreshUs;
}
BENCHMARK(BM_Encode)->Unit(benchmark::kMicrosecond);

// A frame drawn as the GUI does, until the panel shows it.
void BM_GuiFrameToPanel(benchmark::State& state) {
    static FrontDisplaySrv* srv = [] {
        static int power_record;
        vuxo_record_create(RECORD_POWER, &power_record);
        VuxoThread* thread = vuxo_thread_alloc_ex("FrontDisplaySrv", 4096, front_display_srv, nullptr);
        vuxo_thread_start(thread);
        return static_cast<FrontDisplaySrv*>(vuxo_record_open(RECORD_FRONT_DISPLAY));
    }();
    std::vector<uint8_t> frames[2] = {random_frame(2), random_frame(3)};
    frames[0][0] = frames[1][0] = 0; // pixel (0, 0)'s blue channel tells them apart
    frames[1][0] = 255;
    uint32_t i = 0;
    const uint64_t start = board_time_us();
    for(auto _ : state) {
        const auto& frame = frames[++i % 2];
        front_display_draw(srv, frame.data());
        const uint16_t want = frame[0] ? 65535 : 0;
        for(uint32_t n = 0; n < 20000 && board_test::front_panel().pwm[0][0][2] != want; n++) vuxo_delay_us(100);
    }
    const double per_frame = double(board_time_us() - start) / double(state.iterations());
    state.counters["share_of_refresh_pct"] = 100.0 * per_frame / kRefreshUs;
}
BENCHMARK(BM_GuiFrameToPanel)->UseRealTime()->Unit(benchmark::kMicrosecond);

void run_all(void*) {
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    fflush(stdout);
    fflush(stderr);
    _exit(0);
}

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if(benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    board_power_on();
    static const TazuHalTestBoot boot = {nullptr, nullptr, run_all, nullptr};
    tazu_hal_test_boot(&boot);
}
