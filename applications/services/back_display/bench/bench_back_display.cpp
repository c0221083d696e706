// What a back frame costs the GUI thread: one 12800-byte to 6400-byte pass under the buffers'
// mutex and a custom event to the service (back_display_draw), and the pass alone. At 160 MHz
// the GUI's 8 ms tick is 1.28 million cycles.
#include "back_display_i.h"

#include <hal_boot.h>

#include <benchmark/benchmark.h>
#include <board/host.h>
#include <vuxo/core/record.h>
#include <vuxo/core/thread.h>

#include <cstdio>
#include <unistd.h>
#include <vector>

namespace {

std::vector<uint8_t> frame() {
    std::vector<uint8_t> f(BACK_DISPLAY_WIDTH * BACK_DISPLAY_HEIGHT);
    for(size_t i = 0; i < f.size(); i++) f[i] = static_cast<uint8_t>(i * 7);
    return f;
}

void BM_Pack(benchmark::State& state) {
    const std::vector<uint8_t> in = frame();
    std::vector<uint8_t> out(BACK_DISPLAY_FRAME_BYTES);
    for(auto _ : state) {
        buffer_l8_to_l4(in.data(), out.data(), in.size());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_Pack);

BackDisplaySrv* srv;

void BM_Draw(benchmark::State& state) {
    const std::vector<uint8_t> in = frame();
    for(auto _ : state) back_display_draw(srv, in.data());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_Draw)->UseRealTime();

int32_t service(void*) {
    return back_display_srv(nullptr);
}

void run_all(void*) {
    VuxoThread* thread = vuxo_thread_alloc_ex("BackDisplaySrv", 4096, service, nullptr);
    vuxo_thread_start(thread);
    srv = static_cast<BackDisplaySrv*>(vuxo_record_open(RECORD_BACK_DISPLAY));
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
