// The reader against files made by the independent encoder (tools/anim_encode.py, through
// make_fixtures.py): pixel-exact playback, sections and flags, and a table of broken files.
#include "anim_file_i.h"

#include <toolbox_test.h>

#include <vuxo/core/record.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using toolbox_test::LogCapture;

constexpr uint32_t kNoChange = AnimFileFrameFlagNoChange;
constexpr uint32_t kLast = AnimFileFrameFlagLast;
constexpr uint32_t kError = AnimFileFrameFlagError;

std::string fixture(const std::string& name) {
    return toolbox_test::read_host(std::string(ANIM_FIXTURES) + "/" + name);
}

Storage* storage() {
    return static_cast<Storage*>(vuxo_record_open(RECORD_STORAGE));
}

// An open file with its output buffer, and the pictures each display frame must show.
struct Player {
    AnimFile* anim = nullptr;
    std::vector<uint8_t> out;
    std::vector<std::string> frames;

    explicit Player(const std::string& name) {
        storage_double_init();
        toolbox_test::put("/ext/a.anim", fixture(name + ".anim"));
        anim = anim_file_alloc(storage(), "/ext/a.anim");
        if(!anim) return;
        out.assign(anim_file_info(anim).out_buffer_size, 0xA5);
        anim_file_set_out_buf(anim, out.data());
        const std::string all = fixture(name + ".frames");
        for(size_t at = 0; at + out.size() <= all.size() && !out.empty(); at += out.size())
            frames.push_back(all.substr(at, out.size()));
    }
    ~Player() {
        if(anim) anim_file_free(anim);
        vuxo_record_close(RECORD_STORAGE);
    }
    std::string picture() const { return std::string(out.begin(), out.end()); }
    // One call; the picture must then be display frame `shown`.
    uint32_t step(size_t shown) {
        const uint32_t flags = anim_file_frame(anim).flags;
        EXPECT_EQ(picture(), frames.at(shown)) << "showing display frame " << shown;
        return flags;
    }
};

TEST(AnimFile, DefaultPlaysPixelExactAndFinishesOnce) {
    for(const char* name : {"colors", "colors_raw", "gray_odd", "gray_odd_raw"}) {
        SCOPED_TRACE(name);
        Player p(name);
        ASSERT_TRUE(p.anim);
        const size_t n = p.frames.size();
        ASSERT_EQ(anim_file_info(p.anim).frames, n);
        uint32_t last_flags = 0;
        for(size_t k = 0; k < n; k++) {
            last_flags = p.step(k);
            // The first frame reports the selection of "default" made on open.
            if(k + 1 < n) {
                EXPECT_EQ(last_flags & ~kNoChange, k == 0 ? uint32_t{AnimFileFrameFlagSwitchToRequested} : 0u)
                    << "call " << k;
            }
            // A repeated display frame reads nothing and says so.
            if(k > 0) {
                EXPECT_EQ((last_flags & kNoChange) != 0, p.frames[k] == p.frames[k - 1]) << "call " << k;
            }
        }
        EXPECT_EQ(last_flags & (kLast | AnimFileFrameFlagFinished), kLast | AnimFileFrameFlagFinished);
        // Held: Finished is not reported again.
        for(int i = 0; i < 3; i++) EXPECT_EQ(p.step(n - 1), kNoChange);
        // One read for each stored frame.
        EXPECT_EQ(p.anim->frame_reads, p.anim->meta.header.file_frame_count);
        // The raw 72 x 16 file is too long for a copy and reads its frames; the others play
        // from theirs, asking the storage about once a second of play.
        const bool copied = p.anim->meta.header.frames_chunk_length <= ANIM_FILE_CACHE_FILE_MAX;
        EXPECT_EQ(p.anim->cache.frames != nullptr, copied);
        EXPECT_EQ(copied, std::string(name) != "colors_raw");
        if(copied)
            EXPECT_LE(p.anim->storage_reads, n / p.anim->meta.header.fps);
        else
            EXPECT_GE(p.anim->storage_reads, 2 * p.anim->meta.header.file_frame_count);
    }
    EXPECT_EQ(anim_file_cached_bytes(), 0u);
}

// Copies are bounded one by one and together: of five open 6,920-byte files four are copied,
// the fifth reads from the file, and each plays the same; closed, they give their bytes back.
TEST(AnimFile, CopiesStayWithinTheTotal) {
    storage_double_init();
    const std::string frames = fixture("raw_pair.frames");
    std::vector<AnimFile*> open;
    std::vector<std::vector<uint8_t>> outs;
    for(int i = 0; i < 5; i++) {
        const std::string path = "/ext/p" + std::to_string(i) + ".anim";
        toolbox_test::put(path, fixture("raw_pair.anim"));
        AnimFile* a = anim_file_alloc(storage(), path.c_str());
        ASSERT_TRUE(a);
        outs.emplace_back(anim_file_info(a).out_buffer_size);
        anim_file_set_out_buf(a, outs.back().data());
        open.push_back(a);
    }
    const uint32_t chunk = open[0]->meta.header.frames_chunk_length;
    ASSERT_EQ(chunk, 6920u);
    EXPECT_EQ(anim_file_cached_bytes(), 4 * chunk);
    for(int i = 0; i < 5; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(open[i]->cache.frames != nullptr, i < 4);
        for(size_t k = 0; k < 2; k++) {
            EXPECT_EQ(anim_file_frame(open[i]).flags & kError, 0u);
            EXPECT_EQ(std::string(outs[i].begin(), outs[i].end()), frames.substr(k * outs[i].size(), outs[i].size()));
        }
        EXPECT_EQ(open[i]->storage_reads == 0, i < 4);
    }
    anim_file_free(open[0]);
    EXPECT_EQ(anim_file_cached_bytes(), 3 * chunk);
    for(int i = 1; i < 5; i++) anim_file_free(open[i]);
    EXPECT_EQ(anim_file_cached_bytes(), 0u);
    vuxo_record_close(RECORD_STORAGE);
}

TEST(AnimFile, Gray4NibblesAndOddLastPixel) {
    Player p("gray_odd");
    ASSERT_TRUE(p.anim);
    p.step(0);
    // Nibble 15 is 0xF0 in all three bytes; the 15th pixel has no nibble and is black.
    EXPECT_EQ(p.out[0], 0xF0);
    EXPECT_EQ(p.out[2], 0xF0);
    EXPECT_EQ(p.out[3], 0x00);
    EXPECT_EQ(p.out[14 * 3], 0x00);
    p.step(1);
    EXPECT_EQ(p.out[13 * 3], 0xF0);
    EXPECT_EQ(p.out[14 * 3 + 2], 0x00);
}

TEST(AnimFile, SectionsSwitchAtOnceOrAfterTheCurrentOne) {
    Player p("colors");
    ASSERT_TRUE(p.anim);
    EXPECT_FALSE(anim_file_set_section(p.anim, AnimFilePlayFlagNone, "nope"));
    // Finished: a request afterwards reports only SwitchToRequested, with its first frame.
    for(size_t k = 0; k < 7; k++) p.step(k);
    ASSERT_TRUE(anim_file_set_section(p.anim, AnimFilePlayFlagNone, "item-0"));
    EXPECT_EQ(p.step(2), uint32_t{AnimFileFrameFlagSwitchToRequested});
    EXPECT_EQ(p.step(3), kLast | AnimFileFrameFlagFinished);
    // FinishCurrent at the last display frame: at once.
    ASSERT_TRUE(anim_file_set_section(p.anim, AnimFilePlayFlagFinishCurrent, "tail"));
    EXPECT_EQ(p.step(6), kLast | AnimFileFrameFlagFinished | AnimFileFrameFlagSwitchToRequested);
    // FinishCurrent in the middle: "default" plays to its end, which reports the switch.
    ASSERT_TRUE(anim_file_set_section(p.anim, AnimFilePlayFlagNone, "default"));
    p.step(0);
    ASSERT_TRUE(anim_file_set_section(p.anim, AnimFilePlayFlagFinishCurrent, "right_to_left"));
    ASSERT_TRUE(anim_file_set_section(p.anim, AnimFilePlayFlagFinishCurrent | AnimFilePlayFlagLoop, "item-0"));
    for(size_t k = 1; k < 6; k++) EXPECT_EQ(p.step(k) & ~kNoChange, 0u);
    EXPECT_EQ(p.step(6), kLast | AnimFileFrameFlagSwitchToRequested); // the later request replaced the first
    EXPECT_EQ(p.step(2), 0u);
    EXPECT_EQ(p.step(3), kLast | AnimFileFrameFlagLooping);
    EXPECT_EQ(p.step(2), 0u);
}

TEST(AnimFile, DuplicateNamesUseTheLastAndOverridesShortenTheFirstFrame) {
    Player p("colors");
    ASSERT_TRUE(p.anim);
    ASSERT_TRUE(anim_file_set_section(p.anim, AnimFilePlayFlagNone, "dup"));
    EXPECT_EQ(p.step(4), uint32_t{AnimFileFrameFlagSwitchToRequested}); // 4-6, not 1-1
    // "right_to_left" starts at display frame 1, inside the first stored frame's span: that
    // frame is shown once, then the next one.
    ASSERT_TRUE(anim_file_set_section(p.anim, AnimFilePlayFlagNone, "right_to_left"));
    EXPECT_EQ(p.step(1), uint32_t{AnimFileFrameFlagSwitchToRequested});
    EXPECT_EQ(p.step(2), 0u);
    EXPECT_EQ(p.step(3), 0u);
    EXPECT_EQ(p.step(4), kLast | kNoChange | AnimFileFrameFlagFinished);
}

TEST(AnimFile, LoopsWhoseEndFallsOnOrInsideAStoredFrame) {
    {
        // The last stored frame lasts 1: Last and Looping on it, the first frame with the next call.
        Player p("loop3");
        ASSERT_TRUE(p.anim);
        ASSERT_TRUE(anim_file_set_section(p.anim, AnimFilePlayFlagLoop, "loop"));
        for(int round = 0; round < 3; round++) {
            EXPECT_EQ(p.step(0) & ~AnimFileFrameFlagSwitchToRequested, 0u);
            EXPECT_EQ(p.step(1), 0u);
            EXPECT_EQ(p.step(2), kLast | AnimFileFrameFlagLooping);
        }
    }
    {
        // "mid" (3-4) ends inside a stored frame of 3 display frames: reported on its last display
        // frame, and every round shows the frame for the range's two display frames.
        Player p("colors");
        ASSERT_TRUE(p.anim);
        ASSERT_TRUE(anim_file_set_section(p.anim, AnimFilePlayFlagLoop, "mid"));
        for(int round = 0; round < 3; round++) {
            EXPECT_EQ(p.step(3) & ~AnimFileFrameFlagSwitchToRequested, 0u);
            EXPECT_EQ(p.step(4), kLast | kNoChange | AnimFileFrameFlagLooping);
        }
        // A range of one display frame in the middle of a stored frame's span.
        ASSERT_TRUE(anim_file_set_section(p.anim, AnimFilePlayFlagLoop, "tail"));
        EXPECT_EQ(p.step(6), kLast | AnimFileFrameFlagSwitchToRequested | AnimFileFrameFlagLooping);
        EXPECT_EQ(p.step(6), kLast | AnimFileFrameFlagLooping);
    }
}

TEST(AnimFile, IndexIsTheDisplayFrameBeforeTheCallsAdvance) {
    Player p("loop3");
    ASSERT_TRUE(p.anim);
    std::vector<size_t> got;
    for(int i = 0; i < 4; i++) got.push_back(anim_file_frame(p.anim).index);
    EXPECT_EQ(got, (std::vector<size_t>{0, 0, 1, 2}));
}

TEST(AnimFile, RawFrameOfDurationZeroHolds) {
    storage_double_init();
    toolbox_test::put("/ext/h.anim", fixture("hold0.anim"));
    AnimFile* a = anim_file_alloc(storage(), "/ext/h.anim");
    ASSERT_TRUE(a);
    std::vector<uint8_t> out(anim_file_info(a).out_buffer_size);
    anim_file_set_out_buf(a, out.data());
    EXPECT_EQ(anim_file_frame(a).flags, uint32_t{AnimFileFrameFlagSwitchToRequested});
    for(int i = 0; i < 5; i++) EXPECT_EQ(anim_file_frame(a).flags, kNoChange);
    anim_file_free(a);
}

TEST(AnimFile, ChunkEndingInALoneNul) {
    Player p("nul_tail");
    ASSERT_TRUE(p.anim);
    ASSERT_TRUE(anim_file_set_section(p.anim, AnimFilePlayFlagNone, "x"));
    EXPECT_EQ(p.step(1), kLast | AnimFileFrameFlagSwitchToRequested | AnimFileFrameFlagFinished);
}

// Every broken file is refused on open, or opens and flags the broken frame Error with the
// picture left alone; each failure logs the reader's error. Reads stay inside the file (the
// double hands out nothing beyond it, and AddressSanitizer guards the buffers).
TEST(AnimFile, MalformedFiles) {
    std::istringstream table(fixture("malformed.txt"));
    std::string name, expect;
    int rows = 0;
    while(table >> name >> expect) {
        SCOPED_TRACE(name);
        rows++;
        LogCapture log;
        storage_double_init();
        toolbox_test::put("/ext/m.anim", fixture(name + ".anim"));
        AnimFile* a = anim_file_alloc(storage(), "/ext/m.anim");
        if(expect == "open") {
            EXPECT_EQ(a, nullptr);
            EXPECT_TRUE(log.contains("Load error"));
            EXPECT_EQ(storage_double_open_count(), 0u); // the handle was closed
            vuxo_record_close(RECORD_STORAGE);
            continue;
        }
        ASSERT_NE(a, nullptr);
        int error_at = 0;
        table >> error_at;
        std::vector<uint8_t> out(anim_file_info(a).out_buffer_size, 0x5A);
        anim_file_set_out_buf(a, out.data());
        for(int k = 0; k < error_at; k++) EXPECT_EQ(anim_file_frame(a).flags & kError, 0u) << "call " << k;
        EXPECT_FALSE(log.contains("Load error"));
        const std::vector<uint8_t> before = out;
        for(int again = 0; again < 2; again++) EXPECT_EQ(anim_file_frame(a).flags, kError);
        EXPECT_EQ(out, before);
        EXPECT_TRUE(log.contains("Load error"));
        anim_file_free(a);
        vuxo_record_close(RECORD_STORAGE);
    }
    EXPECT_GE(rows, 20);
}

TEST(AnimFile, MissingFileIsRefused) {
    storage_double_init();
    LogCapture log;
    EXPECT_EQ(anim_file_alloc(storage(), "/ext/none.anim"), nullptr);
    EXPECT_TRUE(log.contains("Load error"));
    vuxo_record_close(RECORD_STORAGE);
}

TEST(AnimFileDeathTest, MisuseHalts) {
    EXPECT_DEATH(
        {
            storage_double_init();
            anim_file_alloc(storage(), nullptr);
        },
        "vuxo_check failed");
    EXPECT_DEATH(
        {
            Player p("loop3");
            anim_file_set_out_buf(p.anim, p.out.data());
        },
        "vuxo_check failed");
    EXPECT_DEATH(
        {
            storage_double_init();
            toolbox_test::put("/ext/a.anim", fixture("loop3.anim"));
            anim_file_frame(anim_file_alloc(storage(), "/ext/a.anim"));
        },
        "vuxo_check failed");
}

} // namespace
