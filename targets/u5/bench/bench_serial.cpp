// The serial ports through the serial control, as a share of the line's rate (10 bits a byte):
// polled sending on a port the control hands out, at the intercom's rate and the highest one the
// driver takes, and the log that the control attaches to its port at the highest log rate. Also
// the control thread's own pace: acquire and release round trips.
#include <hal_boot.h>

#include <benchmark/benchmark.h>
#include <board/host.h>
#include <board/test.h>
#include <vuxo/core/log.h>
#include <vuxo_hal/vuxo_hal_serial.h>

#include <cstdio>
#include <string>
#include <unistd.h>

namespace {

void BM_PolledTx(benchmark::State& state) {
    VuxoHalSerialHandle* handle = vuxo_hal_serial_control_acquire(VuxoHalSerialIdUsart2);
    if(!handle) {
        state.SkipWithError("USART2 is owned");
        return;
    }
    vuxo_hal_serial_init(handle, static_cast<uint32_t>(state.range(0)));
    static uint8_t block[4096];
    for(size_t i = 0; i < sizeof block; i++) block[i] = static_cast<uint8_t>(i);
    const uint64_t start_us = board_time_us();
    for(auto _ : state) {
        if(vuxo_hal_serial_tx(handle, block, sizeof block, 2000) != static_cast<int32_t>(sizeof block))
            state.SkipWithError("time-out");
    }
    vuxo_hal_serial_tx_wait_complete(handle, 2000);
    const double seconds = static_cast<double>(board_time_us() - start_us) / 1e6;
    const double line_bytes = vuxo_hal_serial_get_baud_rate(handle) / 10.0;
    const double bytes = static_cast<double>(state.iterations()) * sizeof block;
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.counters["share_of_line_pct"] = seconds > 0 ? 100.0 * bytes / seconds / line_bytes : 0;
    vuxo_hal_serial_control_release(handle);
}
BENCHMARK(BM_PolledTx)->Arg(11250000)->Arg(20000000)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The log on USART2 (its wire goes nowhere here, so the bench's own output stays clean).
void BM_LogPort(benchmark::State& state) {
    const uint32_t baud = static_cast<uint32_t>(state.range(0));
    vuxo_hal_serial_control_set_logging_config(VuxoHalSerialIdUsart2, baud);
    const std::string text(100, 'x');
    const uint32_t sent_before = board_test::usart_data_sent(1);
    const uint64_t start_us = board_time_us();
    for(auto _ : state) VUXO_LOG_I("Bench", "%s", text.c_str());
    const double seconds = static_cast<double>(board_time_us() - start_us) / 1e6;
    const double bytes = static_cast<double>(board_test::usart_data_sent(1) - sent_before);
    const double line_bytes = board_test::usart_baud(1) / 10.0;
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.counters["share_of_line_pct"] = seconds > 0 ? 100.0 * bytes / seconds / line_bytes : 0;
    vuxo_hal_serial_control_set_logging_config(VuxoHalSerialIdMax, baud);
}
BENCHMARK(BM_LogPort)->Arg(4000000)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_AcquireRelease(benchmark::State& state) {
    for(auto _ : state) {
        VuxoHalSerialHandle* handle = vuxo_hal_serial_control_acquire(VuxoHalSerialIdUsart3);
        if(!handle) {
            state.SkipWithError("USART3 is owned");
            break;
        }
        vuxo_hal_serial_control_release(handle);
    }
}
BENCHMARK(BM_AcquireRelease)->UseRealTime()->Unit(benchmark::kMicrosecond);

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
