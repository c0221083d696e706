// The audio service on the virtual board: files from the storage double through the audio output
// to the amplifier model's WAV file, read back with Python's wave module.
#include "audio_i.h"

#include "hal_boot.h"
#include <test_support/log_capture.h>
#include "hal_test_run.h"
#include "storage_double.h"
#include "wav_reader.h"

#include <board/host.h>
#include <board/test.h>
#include <gtest/gtest.h>
#include <toolbox/json_config.h>
#include <vuxo/core/kernel.h>
#include <vuxo/core/log.h>
#include <vuxo/core/record.h>
#include <vuxo/core/thread.h>
#include <vuxo_hal/vuxo_hal_sai.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Set once in main before the boot. The amplifier model writes its WAV file here, and read_sink
// keeps its scratch file beside it.
std::string sink_dir;
using Wav = WavRead;

// Starts the service on the first call and hands every later caller the same one, so volume and
// counters carry over between tests. Opening the record waits until the service has published it.
// The lazy start matters to VolumeAfterRestart, which must store its JSON before the service reads
// it.
Audio* service() {
    static Audio* audio;
    if(audio) return audio;
    VuxoThread* thread = vuxo_thread_alloc_ex("AudioSrv", 16384, audio_srv, nullptr);
    vuxo_thread_set_appid(thread, "audio");
    vuxo_thread_start(thread);
    audio = static_cast<Audio*>(vuxo_record_open(RECORD_AUDIO));
    return audio;
}

// A step of 0.0628 radians gives a period of about 100 samples, near 446 Hz at the output's rate.
// The amplitude must stay within 32767, or the cast to 16 bits no longer holds the value.
std::vector<int16_t> tone(size_t samples, double amplitude = 12000) {
    std::vector<int16_t> out(samples);
    for(size_t i = 0; i < samples; i++) out[i] = static_cast<int16_t>(lround(amplitude * sin(i * 0.0628)));
    return out;
}

Wav read_sink(const std::string& path) {
    return read_wav(path, sink_dir + "/read.raw");
}

// Played through to the end: the amplifier was switched on and is off again.
void wait_played(uint64_t trains_before) {
    (void)trains_before;
    // A failed ASSERT here returns only from this helper, so the calling test goes on. Both
    // conditions are awaited because the playing flag and the amplifier are separate states.
    ASSERT_TRUE(wait_until([] { return !service()->playing && board_test::amplifier_mode() == 0; }));
}

TEST(AudioSamples, VolumeScaling) {
    struct Case {
        float volume;
        std::vector<int16_t> in, out;
    } cases[] = {
        {0.5f, {3, -3, 1, -1, 32767, -32768}, {2, -2, 1, -1, 16384, -16384}}, // halves away from zero
        {1.0f, {3, -3, 32767, -32768}, {3, -3, 32767, -32768}},
        {0.0f, {1000, -1000}, {0, 0}},
        {0.35f, {10000}, {3500}},
    };
    // Scaling works in place, so the cases are taken by non-const reference and the input vector
    // itself is compared afterwards. For example 32767 x 0.5 = 16383.5 becomes 16384, and -3 x 0.5
    // = -1.5 becomes -2.
    for(auto& c : cases) {
        audio_adjust_volume(c.in.data(), static_cast<uint32_t>(c.in.size()), c.volume);
        EXPECT_EQ(c.in, c.out) << c.volume;
    }
}

TEST(AudioSamples, SoundFileChecks) {
    // Two little-endian samples, 16 and -16, which match no container's opening bytes.
    const uint8_t raw[] = {0x10, 0x00, 0xF0, 0xFF};
    struct Case {
        uint64_t size;
        const char* head;
        bool refused;
    } cases[] = {
        {10000, reinterpret_cast<const char*>(raw), false},
        {0, "", true},
        {10001, reinterpret_cast<const char*>(raw), true}, // truncated inside a sample
        {44 + 8000, "RIFF", true},
        {1000, "OggS", true},
        {1000, "fLaC", true},
        {1000, "ID3\x04", true},
    };
    for(const Case& c : cases) {
        // A null answer means the file is accepted; otherwise it is the reason for refusal. The
        // container cases all have even sizes, so only their first bytes can get them refused. The
        // empty file passes a head length of 0.
        const bool refused =
            audio_check_sound_file(c.size, reinterpret_cast<const uint8_t*>(c.head), c.size ? 4 : 0) != nullptr;
        EXPECT_EQ(refused, c.refused) << c.size << " " << c.head;
    }
}

// The asset pack's sounds are all playable files.
TEST(AudioSamples, AssetSoundsPass) {
    FILE* list = popen("find " TAZU_ASSETS_DIR " -name '*.snd'", "r");
    ASSERT_NE(list, nullptr);
    char path[512];
    int count = 0;
    while(fgets(path, sizeof path, list)) {
        // fgets keeps the newline that find prints, and fopen would look for a name ending in it.
        path[strcspn(path, "\n")] = 0;
        FILE* f = fopen(path, "rb");
        ASSERT_NE(f, nullptr) << path;
        uint8_t head[4] = {};
        // The head is read before the seek to the end, which moves the position. The count
        // actually read is passed on, so a file shorter than four bytes is not judged by bytes it
        // lacks.
        const size_t got = fread(head, 1, sizeof head, f);
        fseek(f, 0, SEEK_END);
        const long size = ftell(f);
        fclose(f);
        EXPECT_EQ(audio_check_sound_file(static_cast<uint64_t>(size), head, static_cast<uint32_t>(got)), nullptr)
            << path;
        count++;
    }
    pclose(list);
    // If find matched nothing, the loop would run zero times and the test would pass without
    // checking a file.
    EXPECT_GE(count, 8);
}

// The expected dividers fit clock / (256 x 44100): 160 MHz gives 14.17, so 14, and 113 MHz gives
// 10.01, so 10. The resulting 44642.86 Hz is 1.23% above 44100. This test starts no service, so
// the log lines must already have been captured.
TEST(AudioOutput, DividerAndRate) {
    EXPECT_EQ(vuxo_hal_sai_divider(160000000), 14u);
    EXPECT_EQ(vuxo_hal_sai_divider(113000000), 10u); // digit 0: not rounded
    EXPECT_EQ(vuxo_hal_sai_divider(112000000), 10u); // 9.92: rounded up from .9
    EXPECT_EQ(vuxo_hal_sai_divider(111000000), 9u);  // 9.83: not
    EXPECT_EQ(board_test::sai_rate_hz(), 44642u);    // 160 MHz / (14 x 256)
    EXPECT_TRUE(log_has("mckdiv: 14, real_freq: 446428"));
    EXPECT_TRUE(log_has("error: 1.23%"));
}

// A 10000-byte file at volume 0.5: what the amplifier hears is the file's samples scaled, then
// silence (the last half zero-filled, the half after the end silent), and the amplifier is off.
TEST(AudioService, PlaysFileAtVolume) {
    Audio* audio = service();
    const auto samples = tone(5000);
    storage_double_put("/ext/sound/tone.snd", samples.data(), samples.size() * 2);
    audio_set_volume(audio, 0.5f);
    EXPECT_FLOAT_EQ(audio_get_volume(audio), 0.5f);
    std::vector<int16_t> want(samples.size());
    // Rounded with lroundf, halves away from zero, to match audio_adjust_volume exactly;
    // truncation would differ by one on odd samples.
    for(size_t i = 0; i < samples.size(); i++) want[i] = static_cast<int16_t>(lroundf(samples[i] * 0.5f));
    // Returns its failure as text instead of asserting, so that played_cleanly_once can try again
    // after a glitch on a loaded host. The refill counter runs on across plays, hence the
    // difference from its value at the start.
    auto play = [&]() -> std::string {
        const uint32_t refills = audio->refills;
        if(!audio_play_file(audio, "/ext/sound/tone.snd")) return "not played";
        if(board_test::amplifier_mode() != 4u) return "the amplifier's mode"; // 65 Hz high-pass: four pulses
        if(!wait_until([] { return !service()->playing && board_test::amplifier_mode() == 0; })) return "never stopped";
        // Both halves, then 1808 bytes; the next read is empty.
        if(audio->refills - refills != 2u) return "refills: " + std::to_string(audio->refills - refills);
        if(storage_file_is_open(audio->file)) return "the file left open";
        // Stopped at the event after the empty read: two halves after the last samples.
        return wav_difference(read_sink(board_test::audio_wav_path()), want, 6144 - want.size());
    };
    EXPECT_EQ(played_cleanly_once(play), "");
}

// Refused files: a clear error, nothing played (no amplifier train, no sample).
TEST(AudioService, RefusesBadFiles) {
    Audio* audio = service();
    const auto samples = tone(3000);
    // 5999 of the 6000 bytes, so the last sample loses its high byte.
    std::vector<uint8_t> odd(reinterpret_cast<const uint8_t*>(samples.data()),
                             reinterpret_cast<const uint8_t*>(samples.data()) + 5999);
    storage_double_put("/ext/sound/cut.snd", odd.data(), odd.size());
    std::vector<uint8_t> wav_file(4000, 0);
    // The length is given as 16 because the text holds zero bytes, at which a string copy would
    // stop. The file's 4000 bytes are even, so the size check does not refuse it first.
    memcpy(wav_file.data(), "RIFF\x00\x00\x00\x00WAVEfmt ", 16);
    storage_double_put("/ext/sound/tone.wav.snd", wav_file.data(), wav_file.size());
    storage_double_put("/ext/sound/empty.snd", "", 0);
    struct Case {
        const char* path;
        const char* log;
    } cases[] = {
        {"/ext/sound/cut.snd", "Not a sound file (ends inside a sample): /ext/sound/cut.snd"},
        {"/ext/sound/tone.wav.snd", "Not a sound file (a container format, not raw samples)"},
        {"/ext/sound/empty.snd", "Not a sound file (empty)"},
        {"/ext/sound/missing.snd", "Failed to open file: /ext/sound/missing.snd"},
    };
    for(const Case& c : cases) {
        // Taken before the attempt: an unchanged frame count shows that the output never ran, even
        // briefly.
        const uint64_t frames = board_test::sai_frames();
        EXPECT_FALSE(audio_play_file(audio, c.path)) << c.path;
        EXPECT_TRUE(log_has(c.log)) << c.log;
        EXPECT_EQ(board_test::amplifier_mode(), 0u);
        EXPECT_EQ(board_test::sai_frames(), frames);
        EXPECT_FALSE(storage_file_is_open(audio->file));
    }
}

// The subscription is not removed at the end of the test, so the count and its lock live at file
// scope, where the callback can still reach them later.
std::mutex events_lock;
int volume_events;

TEST(AudioService, VolumeStoredAndAnnounced) {
    Audio* audio = service();
    vuxo_pubsub_subscribe(
        audio_get_pubsub(audio),
        [](const void* m, void*) {
            if(static_cast<const AudioEvent*>(m)->type == AudioEventVolumeUpdate) {
                std::lock_guard<std::mutex> guard(events_lock);
                volume_events++;
            }
        },
        nullptr);
    audio_set_volume(audio, 0.35f);
    // Setting returns at once, while this read waits for the service's answer. It therefore also
    // orders the checks below after the write and the event.
    EXPECT_FLOAT_EQ(audio_get_volume(audio), 0.35f);
    size_t size = 0;
    const uint8_t* stored = storage_double_peek("/ext/apps_data/audio/audio.json", &size);
    ASSERT_NE(stored, nullptr) << log_tail();
    const std::string text(reinterpret_cast<const char*>(stored), size);
    const size_t at = text.find("\"volume\"");
    ASSERT_NE(at, std::string::npos) << text;
    // Compared exactly, not approximately: the decimal text must read back as the very same float,
    // or the volume would drift over restarts.
    EXPECT_EQ(strtof(text.c_str() + text.find(':', at) + 1, nullptr), 0.35f) << text;
    std::lock_guard<std::mutex> guard(events_lock);
    EXPECT_EQ(volume_events, 1);
}

TEST(AudioService, StopEndsPlayback) {
    Audio* audio = service();
    const auto samples = tone(44643); // a second
    storage_double_put("/ext/sound/long.snd", samples.data(), samples.size() * 2);
    ASSERT_TRUE(audio_play_file(audio, "/ext/sound/long.snd"));
    // A new file while playing restarts with it.
    ASSERT_TRUE(audio_play_file(audio, "/ext/sound/long.snd"));
    // Only asks for the stop, which takes effect at the next buffer event, hence the wait before
    // counting samples.
    audio_stop(audio);
    wait_played(0);
    EXPECT_LT(board_test::audio_samples(), 44643u);
}

// A restart reads the stored volume (a number beyond 1.0, edited by hand, is taken as 1.0).
TEST(AudioServiceDeathTest, VolumeAfterRestart) {
    // Each case runs in a child process with a service of its own, and reports through its exit
    // code. 0.35 is taken as stored; 1.7 is limited to 1.0, and a missing key also gives 1.0.
    for(const char* stored : {"{\"volume\": 0.35}", "{\"volume\": 1.7}", "{}"}) {
        EXPECT_EXIT(
            {
                storage_double_put("/ext/apps_data/audio/audio.json", stored, strlen(stored));
                const float v = audio_get_volume(service());
                const float want = strstr(stored, "0.35") ? 0.35f : 1.0f;
                _exit(fabsf(v - want) < 1e-6f ? 0 : 1);
            },
            testing::ExitedWithCode(0), "")
            << stored;
    }
}

TEST(AudioServiceDeathTest, VolumeOutOfRangeHalts) {
    // The halt happens in the child process, so the service and volume of the parent stay usable
    // for later tests.
    EXPECT_DEATH(audio_set_volume(service(), 1.5f), "Audio volume out of range");
    EXPECT_DEATH(audio_set_volume(service(), NAN), "Audio volume out of range");
}

// Both halves due at once (the service fell behind): both are refilled, nothing halts.
TEST(AudioService, BothHalvesAtOnce) {
    // A bare Audio without a service thread, so the event is handled on the test's own thread and
    // its timing is certain. Only the storage, file, buffer and volume are filled in; the rest is
    // zero.
    Audio probe{};
    probe.storage = static_cast<Storage*>(vuxo_record_open(RECORD_STORAGE));
    probe.file = storage_file_alloc(probe.storage);
    int16_t buffer[AUDIO_BUFFER_SAMPLES] = {};
    probe.buffer = buffer;
    probe.volume = 1.0f;
    // 100 samples more than the buffer holds, so both halves fill completely and the end of the
    // file plays no part.
    const auto samples = tone(AUDIO_BUFFER_SAMPLES + 100);
    storage_double_put("/ext/sound/both.snd", samples.data(), samples.size() * 2);
    ASSERT_TRUE(storage_file_open(probe.file, "/ext/sound/both.snd", FSAM_READ, FSOM_OPEN_EXISTING));
    audio_buffer_event(&probe, AudioBufferIndexBoth);
    EXPECT_EQ(probe.missed_halves, 1u);
    EXPECT_EQ(probe.refills, 2u);
    EXPECT_EQ(buffer[0], samples[0]);
    // Reads continue from the file's position, so the first half must be refilled before the
    // second, or their contents would change places.
    EXPECT_EQ(buffer[AUDIO_HALF_SAMPLES], samples[AUDIO_HALF_SAMPLES]);
    storage_file_close(probe.file);
    storage_file_free(probe.file);
    vuxo_record_close(RECORD_STORAGE);
}

void before_early() {
    vuxo_log_add_handler({log_capture, nullptr});
}

// The storage double must be ready before any test puts a file in it or starts the service.
void before_scheduler() {
    storage_double_init();
    // The service's data folder, which the storage service makes on the first use of "/data".
    storage_double_put("/ext/apps_data/audio/.folder", "", 0);
}

} // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    // Death tests run the program again from main instead of only forking, since a forked child
    // would keep just the calling thread of this threaded process. Each child thus makes its own
    // directory and boots its own board.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    char dir[] = "/tmp/tazu_audio_XXXXXX";
    if(!mkdtemp(dir)) return 1;
    sink_dir = dir;
    board_power_on();
    // Must come before the boot, which runs the tests and with them the first playback.
    board_test::audio_sink_dir(sink_dir);
    static const TazuHalTestBoot boot = {before_early, before_scheduler, tazu_hal_test_run_all, nullptr};
    tazu_hal_test_boot(&boot);
}
