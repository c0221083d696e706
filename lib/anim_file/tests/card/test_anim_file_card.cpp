// The reader on the storage service over a provisioned card (exFAT through our FAT layer), not
// the double: the encoder's files play pixel-exact through real seeks and reads, files cut
// short or running past their end are refused there too, and a file's copy in the heap never
// shows frames the card no longer has.
#include <anim_file/anim_file.h>
#include <anim_file/anim_file_i.h>

#include <storage_test_card.h>

#include <vuxo/core/record.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

std::string fixture(const std::string& name) {
    std::ifstream f(std::string(ANIM_FIXTURES) + "/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

class AnimFileCard : public testing::Test {
protected:
    AnimFileCard() : card_(320ull << 20) {
        card_.provision();
        card_.install();
    }
    void SetUp() override {
        service_ = std::make_unique<TestService>();
        vuxo_record_create(RECORD_STORAGE, service_->storage());
    }
    void TearDown() override {
        vuxo_record_destroy(RECORD_STORAGE);
        service_.reset();
    }
    void put(const char* path, const std::string& data) {
        ASSERT_TRUE(storage_simply_write_entire_file(service_->storage(), path, data.data(), data.size()));
    }
    TestCard card_;
    std::unique_ptr<TestService> service_;
};

TEST_F(AnimFileCard, PlaysFromTheCard) {
    storage_simply_mkdir(service_->storage(), "/ext/animations");
    for(const char* name : {"colors", "gray_odd"}) {
        SCOPED_TRACE(name);
        const std::string path = std::string("/ext/animations/") + name + ".anim";
        put(path.c_str(), fixture(std::string(name) + ".anim"));
        AnimFile* anim = anim_file_alloc(service_->storage(), path.c_str());
        ASSERT_NE(anim, nullptr);
        const AnimFileInfo info = anim_file_info(anim);
        std::vector<uint8_t> out(info.out_buffer_size);
        anim_file_set_out_buf(anim, out.data());
        const std::string frames = fixture(std::string(name) + ".frames");
        ASSERT_EQ(frames.size(), info.frames * out.size());
        // Twice through: "default" once, then looping back over the card's file.
        ASSERT_TRUE(anim_file_set_section(anim, AnimFilePlayFlagLoop, "default"));
        for(size_t k = 0; k < 2 * info.frames; k++) {
            const AnimFileFrameInfo f = anim_file_frame(anim);
            EXPECT_EQ(f.flags & AnimFileFrameFlagError, 0u) << "call " << k;
            const size_t shown = k % info.frames;
            EXPECT_EQ(std::string(out.begin(), out.end()), frames.substr(shown * out.size(), out.size()))
                << "call " << k;
        }
        anim_file_free(anim);
    }
}

// The copy is played only while the open handle holds the file: the service refuses to replace
// or remove it meanwhile, a format makes the handle stale and the frames fail within a second of
// play (as reads from the file do at once), and the file written after the close plays anew.
TEST_F(AnimFileCard, TheCopyNeverOutlivesTheFile) {
    Storage* storage = service_->storage();
    put("/ext/s.anim", fixture("loop3.anim"));
    AnimFile* anim = anim_file_alloc(storage, "/ext/s.anim");
    ASSERT_NE(anim, nullptr);
    std::vector<uint8_t> out(anim_file_info(anim).out_buffer_size);
    anim_file_set_out_buf(anim, out.data());
    ASSERT_NE(anim->cache.frames, nullptr);
    ASSERT_TRUE(anim_file_set_section(anim, AnimFilePlayFlagLoop, "loop"));
    const std::string loop3 = fixture("loop3.frames");
    for(size_t k = 0; k < 6; k++) {
        EXPECT_EQ(anim_file_frame(anim).flags & AnimFileFrameFlagError, 0u);
        EXPECT_EQ(std::string(out.begin(), out.end()), loop3.substr(k % 3 * out.size(), out.size())) << "call " << k;
    }
    const std::string other = fixture("colors.anim");
    EXPECT_FALSE(storage_simply_write_entire_file(storage, "/ext/s.anim", other.data(), other.size()));
    EXPECT_EQ(storage_common_remove(storage, "/ext/s.anim"), FSE_ALREADY_OPEN);

    // Formatted under it: the volume is mounted anew and the open handle is stale.
    ASSERT_EQ(storage_sd_format(storage, "/ext"), FSE_OK);
    const size_t fps = anim_file_info(anim).fps;
    size_t good = 0;
    while(good <= fps && !(anim_file_frame(anim).flags & AnimFileFrameFlagError)) good++;
    EXPECT_LT(good, fps) << "frames from the copy after the remount";
    EXPECT_EQ(anim->cache.frames, nullptr);
    EXPECT_EQ(anim_file_cached_bytes(), 0u);
    EXPECT_EQ(anim_file_frame(anim).flags, uint32_t{AnimFileFrameFlagError});
    anim_file_free(anim);

    put("/ext/s.anim", other);
    anim = anim_file_alloc(storage, "/ext/s.anim");
    ASSERT_NE(anim, nullptr);
    out.assign(anim_file_info(anim).out_buffer_size, 0);
    anim_file_set_out_buf(anim, out.data());
    EXPECT_EQ(anim_file_frame(anim).flags & AnimFileFrameFlagError, 0u);
    EXPECT_EQ(std::string(out.begin(), out.end()), fixture("colors.frames").substr(0, out.size()));
    anim_file_free(anim);
}

TEST_F(AnimFileCard, BrokenFilesOnTheCard) {
    put("/ext/long.anim", fixture("one_byte_longer.anim"));
    put("/ext/short.anim", fixture("truncated.anim"));
    put("/ext/past.anim", fixture("frame_beyond_file.anim"));
    EXPECT_EQ(anim_file_alloc(service_->storage(), "/ext/long.anim"), nullptr);
    EXPECT_EQ(anim_file_alloc(service_->storage(), "/ext/short.anim"), nullptr);
    EXPECT_EQ(anim_file_alloc(service_->storage(), "/ext/missing.anim"), nullptr);
    AnimFile* anim = anim_file_alloc(service_->storage(), "/ext/past.anim");
    ASSERT_NE(anim, nullptr);
    std::vector<uint8_t> out(anim_file_info(anim).out_buffer_size);
    anim_file_set_out_buf(anim, out.data());
    EXPECT_EQ(anim_file_frame(anim).flags & AnimFileFrameFlagError, 0u);
    EXPECT_EQ(anim_file_frame(anim).flags, uint32_t{AnimFileFrameFlagError});
    anim_file_free(anim);
}

} // namespace
