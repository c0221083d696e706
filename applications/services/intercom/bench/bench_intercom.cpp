// The intercom link against a paced co-processor (10 bits a byte at 11.25 Mbaud): sustained
// payload throughput as a fraction of the line rate, and the round trip of one small frame
// against the wire time of its two frames (one each way).
#include "intercom_peer.h"

#include <hal_boot.h>
#include <intercom_i.h>

#include <benchmark/benchmark.h>
#include <board/host.h>
#include <version.h>
#include <vuxo/core/log.h>
#include <vuxo/core/record.h>
#include <vuxo/core/semaphore.h>
#include <vuxo/core/thread.h>

#include <cstdio>
#include <unistd.h>

using intercom_test::Peer;

namespace {

constexpr double kWireBytesPerSecond = 11250000.0 / 10.0;
constexpr double kFrameWireUs = INTERCOM_FRAME_SIZE / kWireBytesPerSecond * 1e6;

Peer* peer = nullptr;
Intercom* intercom = nullptr;
IntercomChannel* data_channel = nullptr;
IntercomChannel* echo_channel = nullptr;
VuxoSemaphore* echoed = nullptr;

// The waiter sleeps: a spinning one would take a host core from the link's own threads.
void on_echo(const void*, size_t, void*) {
    vuxo_semaphore_release(echoed);
}

void on_data(const void*, size_t, void*) {}

void link_up() {
    if(intercom) return;
    Peer::Options o;
    o.hash = version_get_githash(nullptr);
    o.echo_channel = IntercomChannelIdDebug;
    o.keep_frames = false;
    peer = new Peer(o);
    echoed = vuxo_semaphore_alloc(1, 0);
    VuxoThread* thread = vuxo_thread_alloc_ex("IntercomSrv", 2048, intercom_srv, nullptr);
    vuxo_thread_start(thread);
    intercom = static_cast<Intercom*>(vuxo_record_open(INTERCOM_RECORD));
    data_channel = intercom_channel_open(intercom, IntercomChannelIdWifiData, on_data, nullptr);
    echo_channel = intercom_channel_open(intercom, IntercomChannelIdDebug, on_echo, nullptr);
}

void BM_Throughput(benchmark::State& state) {
    link_up();
    static uint8_t payload[INTERCOM_FRAME_DATA_MAX];
    const uint64_t start_frames = peer->frames_received();
    const uint64_t start_us = board_time_us();
    for(auto _ : state) {
        if(intercom_tx(data_channel, payload, sizeof payload, 2000) != sizeof payload) state.SkipWithError("link lost");
    }
    const double seconds = static_cast<double>(board_time_us() - start_us) / 1e6;
    const double bytes = static_cast<double>(peer->frames_received() - start_frames) * INTERCOM_FRAME_DATA_MAX;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * INTERCOM_FRAME_DATA_MAX);
    state.counters["of_line_rate"] = seconds > 0 ? bytes / seconds / kWireBytesPerSecond : 0;
}
// Sustained: a second of frames, so that the link's start and the last frame still on the wire
// weigh little in the figure whatever minimum time the run asks for.
BENCHMARK(BM_Throughput)->UseRealTime()->MinTime(1.0)->Unit(benchmark::kMicrosecond);

void BM_RoundTrip(benchmark::State& state) {
    link_up();
    static uint8_t payload[64];
    const uint64_t start_us = board_time_us();
    for(auto _ : state) {
        if(intercom_tx(echo_channel, payload, sizeof payload, 2000) != sizeof payload ||
           vuxo_semaphore_acquire(echoed, 2000) != VuxoStatusOk) {
            state.SkipWithError("link lost");
            break;
        }
    }
    const double us = static_cast<double>(board_time_us() - start_us) / static_cast<double>(state.iterations());
    state.counters["rtt_over_wire"] = us / (2 * kFrameWireUs);
}
BENCHMARK(BM_RoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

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
