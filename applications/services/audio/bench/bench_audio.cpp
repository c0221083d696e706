// The firmware side of playing one second of sound: the refills of the double buffer from storage
// (the in-memory double here, so the figure is the service's own work, not the card's), with and
// without volume scaling. One iteration is one second of sound at the output's 44,643 Hz.
#include "audio_i.h"

#include <benchmark/benchmark.h>
#include <storage_double.h>
#include <vuxo/core/record.h>

#include <vector>

namespace {

constexpr uint32_t kRate = 44643;

void BM_OneSecondOfSound(benchmark::State& state) {
    storage_double_init();
    std::vector<int16_t> samples(kRate);
    for(uint32_t i = 0; i < kRate; i++) samples[i] = static_cast<int16_t>((i * 7919) & 0x7FFF);
    storage_double_put("/ext/one_second.snd", samples.data(), samples.size() * 2);
    Audio audio{};
    audio.storage = static_cast<Storage*>(vuxo_record_open(RECORD_STORAGE));
    audio.file = storage_file_alloc(audio.storage);
    std::vector<int16_t> buffer(AUDIO_BUFFER_SAMPLES);
    audio.buffer = buffer.data();
    audio.volume = static_cast<float>(state.range(0)) / 100.0f;
    for(auto _ : state) {
        storage_file_open(audio.file, "/ext/one_second.snd", FSAM_READ, FSOM_OPEN_EXISTING);
        audio_load_file_data(&audio, AudioBufferIndexBoth);
        // The output's events, alternating, until the file ends.
        uint32_t event = AudioBufferIndexPing;
        while(!audio.should_stop) {
            audio_buffer_event(&audio, event);
            event ^= AudioBufferIndexBoth;
        }
        audio.should_stop = false;
        storage_file_close(audio.file);
    }
    state.counters["refills_per_second"] = static_cast<double>(audio.refills) / static_cast<double>(state.iterations());
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kRate);
    storage_file_free(audio.file);
    vuxo_record_close(RECORD_STORAGE);
}
BENCHMARK(BM_OneSecondOfSound)->Arg(100)->Arg(50)->Unit(benchmark::kMicrosecond);

} // namespace
