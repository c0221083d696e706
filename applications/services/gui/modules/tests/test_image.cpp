// Image: files made by tools/bin_image.py read back through the module, the load-error picture
// for missing and malformed files, and the uncached path for a file changed on storage.
#include "pics_test.h"

#include <services/gui/modules/image.h>

#include <gtest/gtest.h>

#include <cstring>

using namespace gui_test;
using namespace pics_test;

namespace {

// A 4 x 2 picture of six distinct colours: red, green, blue, white / black, grey, red, green.
const std::vector<uint8_t> kPicture = {
    0xFF, 0, 0, 0, 0xFF, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0x80, 0x80, 0x80, 0xFF, 0, 0, 0, 0xFF, 0,
};

uint32_t expected(size_t i) {
    return static_cast<uint32_t>(kPicture[i * 3]) << 16 | kPicture[i * 3 + 1] << 8 | kPicture[i * 3 + 2];
}

// Shows the file at the front's top left; returns whether the module accepted it.
bool show(const char* path, Image** out) {
    bool ok = false;
    locked([&](Gui* g) {
        *out = image_alloc(root(g, GuiDisplayIdFront));
        ok = image_set_source(*out, path);
    });
    wait_frames(service());
    return ok;
}

void release(Image* image) {
    locked([&](Gui*) { image_free(image); });
}

TEST(ImageModule, FilesOfEveryColourFormatTheEncoderWritesShowTheirPixels) {
    // Every colour of the picture survives these formats exactly; rgb565 keeps only the top bits.
    const struct {
        const char* cf;
        uint32_t mask;
    } cases[] = {{"rgb888", 0xFFFFFF}, {"argb8888", 0xFFFFFF}, {"xrgb8888", 0xFFFFFF},
                 {"i4", 0xFFFFFF},     {"i8", 0xFFFFFF},       {"rgb565", 0xF8FCF8}};
    for(const auto& c : cases) {
        const std::vector<uint8_t> bin = encode_bin(4, 2, kPicture, c.cf);
        const std::string path = std::string("/ext/pics/picture_") + c.cf + ".bin";
        storage_double_put(path.c_str(), bin.data(), bin.size());
        Image* image = nullptr;
        ASSERT_TRUE(show(path.c_str(), &image)) << c.cf;
        locked([&](Gui* g) {
            for(size_t i = 0; i < 8; i++) {
                const uint32_t got =
                    pixel(g, GuiDisplayIdFront, static_cast<int32_t>(i % 4), static_cast<int32_t>(i / 4));
                EXPECT_EQ(got & c.mask, expected(i) & c.mask) << c.cf << " pixel " << i;
            }
            EXPECT_EQ(widget_get_width(image_get_base(image)), 4) << c.cf;
            EXPECT_EQ(widget_get_height(image_get_base(image)), 2) << c.cf;
        });
        release(image);
    }
}

TEST(ImageModule, AMissingFileShowsTheLoadErrorPictureOnBothDisplays) {
    for(GuiDisplayId id : {GuiDisplayIdFront, GuiDisplayIdBack}) {
        Image* image = nullptr;
        bool ok = true;
        locked([&](Gui* g) {
            image = image_alloc(root(g, id));
            widget_set_align(image_get_base(image), AlignCenter);
            ok = image_set_source(image, "/ext/pics/none.bin");
        });
        EXPECT_FALSE(ok);
        EXPECT_TRUE(matches_golden(id == GuiDisplayIdFront ? "image_load_error_front" : "image_load_error_back", id));
        locked([&](Gui*) {
            EXPECT_EQ(widget_get_width(image_get_base(image)), 9);
            image_free(image);
        });
    }
}

// Malformed files are refused before a pixel is read: a short buffer on the heap, so a read past
// it would be a heap overflow (the sanitizer build reports it).
TEST(ImageModule, MalformedFilesAreRefusedWithTheLoadErrorPicture) {
    const std::vector<uint8_t> good = encode_bin(4, 2, kPicture, "rgb888");
    ASSERT_EQ(good.size(), 12u + 4 * 3 * 2);
    auto with = [&](size_t offset, uint16_t value) {
        std::vector<uint8_t> f = good;
        f[offset] = static_cast<uint8_t>(value);
        f[offset + 1] = static_cast<uint8_t>(value >> 8);
        return f;
    };
    std::vector<uint8_t> truncated(good.begin(), good.end() - 1);
    const struct {
        const char* name;
        std::vector<uint8_t> file;
    } cases[] = {
        {"stride below a row", with(8, 11)},
        {"stride past the data", with(8, 13)},
        {"truncated rows", truncated},
        {"header only", std::vector<uint8_t>(good.begin(), good.begin() + 12)},
        {"half a header", std::vector<uint8_t>(good.begin(), good.begin() + 6)},
        {"huge width", with(4, 0xFFFF)},
        {"huge size with a matching stride", with(6, 0xFFFF)},
        {"zero width", with(4, 0)},
        {"compressed", with(2, 0x0008)},
        {"unknown format", with(0, 0x7F19)},
        {"bad magic", with(0, 0x0F18)},
    };
    for(const auto& c : cases) {
        storage_double_put("/ext/pics/bad.bin", c.file.data(), c.file.size());
        Image* image = nullptr;
        EXPECT_FALSE(show("/ext/pics/bad.bin", &image)) << c.name;
        locked([&](Gui* g) {
            // The picture's magenta corner, not the file's red.
            EXPECT_EQ(pixel(g, GuiDisplayIdFront, 0, 0), 0xFF00FFu) << c.name;
            EXPECT_EQ(widget_get_width(image_get_base(image)), 9) << c.name;
        });
        release(image);
    }
}

TEST(ImageModule, OnlyTheUncachedSourceShowsAFileChangedInPlace) {
    std::vector<uint8_t> bin = encode_bin(4, 2, kPicture, "rgb888");
    storage_double_put("/ext/pics/changing.bin", bin.data(), bin.size());
    Image* image = nullptr;
    ASSERT_TRUE(show("/ext/pics/changing.bin", &image));
    // Same header, same size: only the first pixel changes, from red to blue.
    bin[12] = 0xFF;
    bin[14] = 0x00;
    storage_double_put("/ext/pics/changing.bin", bin.data(), bin.size());
    locked([&](Gui*) { EXPECT_TRUE(image_set_source(image, "/ext/pics/changing.bin")); });
    wait_frames(service());
    locked([&](Gui* g) { EXPECT_EQ(pixel(g, GuiDisplayIdFront, 0, 0), 0xFF0000u); });
    locked([&](Gui*) { EXPECT_TRUE(image_set_source_no_cache(image, "/ext/pics/changing.bin")); });
    wait_frames(service());
    locked([&](Gui* g) { EXPECT_EQ(pixel(g, GuiDisplayIdFront, 0, 0), 0x0000FFu); });
    release(image);
}

// The asset pack's images are what the encoder makes of their PNG sources (a stale `.bin` would
// otherwise go unnoticed), and the firmware takes them.
TEST(ImageModule, TheAssetPackImagesAreTheEncodersOutputOfTheirSources) {
    for(const char* name : {"active_indicator_left_28x7", "active_indicator_right_28x7"}) {
        const std::string out = std::string("/tmp/pics_asset_") + name + ".bin";
        const std::string cmd = TAZU_PYTHON " " + repo_top() + "/tools/bin_image.py --cf argb8888 " + repo_top() +
            "/assets/src/images/" + name + ".png " + out;
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
        std::ifstream in(out, std::ios::binary);
        const std::vector<uint8_t> made{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        std::remove(out.c_str());
        const std::string card = std::string("/ext/apps_assets/shared/images/") + name + ".bin";
        EXPECT_EQ(made, repo_file("assets" + card)) << name << ": run tools/bin_image.py --assets";
        put_asset(card);
        Image* image = nullptr;
        EXPECT_TRUE(show(card.c_str(), &image)) << name;
        release(image);
    }
}

} // namespace
