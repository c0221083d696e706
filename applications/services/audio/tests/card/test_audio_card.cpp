// The audio service on the card, as the device runs it: a state directory whose card image was
// partitioned by sfdisk, formatted by mkfs.fat and filled by mtools with the asset pack's sounds,
// the storage service on the SD card model, the audio service playing the card's files to the
// amplifier model's WAV file (read back with Python's wave module). A restart is a second run of
// this program on the same state directory, as the launcher starts the firmware again.
#include "audio_i.h"
#include "card_services.h"

#include "hal_boot.h"
#include <test_support/log_capture.h>
#include "wav_reader.h"

#include <board/host.h>
#include <board/test.h>
#include <gtest/gtest.h>
#include <services/storage/storage.h>
#include <vuxo/core/kernel.h>
#include <vuxo/core/log.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// A 64 MiB card: "/bkp" (8 MiB, FAT12 as mkfs.fat picks) from block 2048, "/ext" (FAT32) the rest.
constexpr uint32_t kBlocks = 131072;
constexpr uint32_t kBkpStart = 2048, kBkpBlocks = 16384;
constexpr uint32_t kExtStart = kBkpStart + kBkpBlocks, kExtBlocks = kBlocks - kExtStart;
constexpr const char* kSound = "/ext/sound/START/chime.snd";
constexpr const char* kRestartedEnv = "TAZU_AUDIO_CARD_RESTARTED";

std::string state_dir;

std::string quote(const std::string& s) {
    return "'" + s + "'";
}

// The command's exit status; its output is appended to `out`.
int run(const std::string& cmd, std::string* out = nullptr) {
    FILE* p = popen((cmd + " 2>&1").c_str(), "r");
    if(!p) return -1;
    char buf[512];
    size_t n;
    std::string text;
    while((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
    const int status = pclose(p);
    if(out) *out += text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string mtools_image(uint32_t start) {
    return quote(state_dir + "/card.img") + "@@" + std::to_string(uint64_t(start) * 512);
}

std::vector<uint8_t> host_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

void put_file(const std::string& path, const void* data, size_t size) {
    FILE* f = fopen(path.c_str(), "wb");
    if(!f) return;
    fwrite(data, 1, size, f);
    fclose(f);
}

// The card a person would prepare: partition table, two FAT file systems, the asset pack's
// files, and three bad sounds: one cut inside a sample, a WAV file named .snd, an empty one.
bool make_card(std::string* log) {
    const std::string img = quote(state_dir + "/card.img");
    const std::string chime = TAZU_ASSETS_DIR "/sound/START/chime.snd";
    const std::vector<uint8_t> samples = host_file(chime);
    if(samples.size() < 1000) return false;
    const std::string cut = state_dir + "/cut.snd", wav = state_dir + "/wave.snd", empty = state_dir + "/empty.snd";
    put_file(cut, samples.data(), samples.size() - 1);
    put_file(empty, "", 0);
    const std::string cmds[] = {
        "truncate -s " + std::to_string(uint64_t(kBlocks) * 512) + " " + img,
        "printf '" + std::to_string(kBkpStart) + "," + std::to_string(kBkpBlocks) + ",6\\n" +
            std::to_string(kExtStart) + ",,c\\n' | sfdisk -q " + img,
        "mkfs.fat -n TAZUBKP --offset " + std::to_string(kBkpStart) + " " + img + " " + std::to_string(kBkpBlocks / 2),
        "mkfs.fat -F 32 -n TAZUEXT --offset " + std::to_string(kExtStart) + " " + img + " " +
            std::to_string(kExtBlocks / 2),
        TAZU_PYTHON
            " -c \"import sys, wave; w = wave.open(sys.argv[2], 'wb'); w.setnchannels(1); "
            "w.setsampwidth(2); w.setframerate(44100); w.writeframes(open(sys.argv[1], 'rb').read()); w.close()\" " +
            quote(chime) + " " + quote(wav),
        "mcopy -s -i " + mtools_image(kExtStart) + " " + TAZU_ASSETS_DIR "/* ::/",
        "mcopy -i " + mtools_image(kExtStart) + " " + quote(cut) + " " + quote(wav) + " " + quote(empty) + " ::/sound/",
    };
    for(const std::string& cmd : cmds) {
        if(run(cmd, log) != 0) {
            *log += "failed: " + cmd;
            return false;
        }
    }
    const std::string json = "{\"type\": \"sd\", \"blocks\": " + std::to_string(kBlocks) + "}\n";
    put_file(state_dir + "/card.json", json.data(), json.size());
    return true;
}

Audio* service() {
    static Audio* audio = audio_card_services_start();
    return audio;
}

// The file's samples as the amplifier must hear them at `volume`: halves away from zero.
std::vector<int16_t> expected(float volume) {
    const std::vector<uint8_t> bytes = host_file(TAZU_ASSETS_DIR "/sound/START/chime.snd");
    std::vector<int16_t> out(bytes.size() / 2);
    memcpy(out.data(), bytes.data(), out.size() * 2);
    if(volume < 1.0f) {
        for(int16_t& s : out) s = static_cast<int16_t>(lroundf(s * volume));
    }
    return out;
}

// Plays the card's chime through to its end; what went wrong, or "".
std::string play_once(float volume) {
    Audio* audio = service();
    if(!audio_play_file(audio, kSound)) return "not played: " + log_tail();
    if(board_test::amplifier_mode() != 4u) return "the amplifier's mode";
    if(!wait_until([audio] { return !audio->playing && board_test::amplifier_mode() == 0; })) return "never stopped";
    // After the file: its last half zero-filled, then the silent half before the stop.
    return wav_difference(read_wav(board_test::audio_wav_path(), state_dir + "/frames.raw"), expected(volume), 0);
}

void play_and_check(float volume) {
    EXPECT_EQ(played_cleanly_once([volume] { return play_once(volume); }), "") << "at " << volume;
}

TEST(AudioOnCard, PlaysTheCardsSoundAtTheSetVolume) {
    for(float volume : {1.0f, 0.5f}) {
        audio_set_volume(service(), volume);
        play_and_check(volume);
    }
}

TEST(AudioOnCard, RefusesBadFilesAndPlaysNothing) {
    Audio* audio = service();
    struct Case {
        const char* path;
        const char* log;
    } cases[] = {
        {"/ext/sound/cut.snd", "Not a sound file (ends inside a sample): /ext/sound/cut.snd"},
        {"/ext/sound/wave.snd", "Not a sound file (a container format, not raw samples): /ext/sound/wave.snd"},
        {"/ext/sound/empty.snd", "Not a sound file (empty): /ext/sound/empty.snd"},
        {"/ext/sound/none.snd", "Failed to open file: /ext/sound/none.snd"},
    };
    for(const Case& c : cases) {
        const uint64_t frames = board_test::sai_frames();
        EXPECT_FALSE(audio_play_file(audio, c.path)) << c.path;
        EXPECT_TRUE(log_has(c.log)) << c.log;
        EXPECT_EQ(board_test::amplifier_mode(), 0u) << c.path;
        EXPECT_EQ(board_test::sai_frames(), frames) << c.path;
        EXPECT_FALSE(storage_file_is_open(audio->file)) << c.path;
    }
}

// The volume goes onto the card (mtools reads it there), and the firmware started again on the
// same state directory takes it up and plays at it.
TEST(AudioOnCard, VolumeSurvivesARestart) {
    audio_set_volume(service(), 0.35f);
    ASSERT_FLOAT_EQ(audio_get_volume(service()), 0.35f); // answered after the write
    std::string text;
    ASSERT_EQ(run("mtype -i " + mtools_image(kExtStart) + " ::/apps_data/audio/audio.json", &text), 0) << text;
    const size_t at = text.find("\"volume\"");
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_EQ(strtof(text.c_str() + text.find(':', at) + 1, nullptr), 0.35f) << text;

    char self[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    std::string child;
    const int status =
        run(std::string(kRestartedEnv) + "=1 " + quote(self) + " --gtest_filter='AudioAfterRestart.*'", &child);
    EXPECT_EQ(status, 0) << child;
    EXPECT_NE(child.find("[  PASSED  ] 1 test."), std::string::npos) << child;
}

// Runs only as the restarted firmware of the test above.
TEST(AudioAfterRestart, PlaysAtTheStoredVolume) {
    if(!getenv(kRestartedEnv)) GTEST_SKIP() << "the restart of AudioOnCard.VolumeSurvivesARestart";
    EXPECT_FLOAT_EQ(audio_get_volume(service()), 0.35f);
    play_and_check(0.35f);
}

// What the services wrote leaves both file systems sound for fsck.
TEST(AudioOnCard, CardPassesFsck) {
    audio_set_volume(service(), 0.8f);
    ASSERT_FLOAT_EQ(audio_get_volume(service()), 0.8f);
    struct Part {
        uint32_t start, blocks;
    } parts[] = {{kBkpStart, kBkpBlocks}, {kExtStart, kExtBlocks}};
    for(const Part& p : parts) {
        const std::string part = state_dir + "/part.img";
        std::string log;
        ASSERT_EQ(run("dd if=" + quote(state_dir + "/card.img") + " of=" + quote(part) + " bs=512 skip=" +
                          std::to_string(p.start) + " count=" + std::to_string(p.blocks) + " conv=sparse status=none",
                      &log),
                  0)
            << log;
        EXPECT_EQ(run("fsck.fat -n " + quote(part), &log), 0) << log;
        remove(part.c_str());
    }
}

void before_early() {
    vuxo_log_add_handler({log_capture, nullptr});
}

// The first run removes its state directory when every test passed (kept to look at otherwise).
void run_all(void*) {
    const int rc = RUN_ALL_TESTS();
    if(rc == 0 && !getenv(kRestartedEnv)) run("rm -rf " + quote(state_dir));
    fflush(stdout);
    fflush(stderr);
    _exit(rc);
}

} // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    // The restarted run inherits the state directory; the first makes it and its card.
    if(const char* dir = getenv("TAZU_STATE_DIR"); dir && getenv(kRestartedEnv)) {
        state_dir = dir;
    } else {
        char dir_template[] = "/tmp/tazu_audio_card_XXXXXX";
        if(!mkdtemp(dir_template)) return 1;
        state_dir = dir_template;
        std::string log;
        if(!make_card(&log)) {
            fprintf(stderr, "cannot make the card: %s\n", log.c_str());
            return 1;
        }
        setenv("TAZU_STATE_DIR", state_dir.c_str(), 1);
    }
    board_power_on();
    static const TazuHalTestBoot boot = {before_early, nullptr, run_all, nullptr};
    tazu_hal_test_boot(&boot);
}
