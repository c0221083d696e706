/*
 * Converts display frames to packed RGB, stores and loads them as PNG through libspng, and checks
 * a frame against its stored reference. matches_golden() ties these together: in update mode it
 * writes the reference and succeeds at once; otherwise it loads the reference, compares sizes
 * first and then pixels, and turns the outcome into a test assertion.
 */
#include <test_support/golden.h>

#include <spng.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

namespace test_support {

namespace {

// unique_ptr skips its deleter for a null pointer, so a failed fopen() leads to no fclose().
struct FileCloser {
    void operator()(FILE* f) const { fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

struct CtxFree {
    void operator()(spng_ctx* c) const { spng_ctx_free(c); }
};
using Ctx = std::unique_ptr<spng_ctx, CtxFree>;

} // namespace

RgbImage rgb_from_bgr888(const uint8_t* frame, uint32_t width, uint32_t height) {
    RgbImage img{width, height, std::vector<uint8_t>(size_t{width} * height * 3)};
    for(size_t i = 0; i < size_t{width} * height; i++) {
        // Swaps the outer bytes: B,G,R of 10,20,30 becomes R,G,B of 30,20,10. The frame must be
        // tightly packed, as the index runs across rows without padding.
        img.rgb[i * 3] = frame[i * 3 + 2];
        img.rgb[i * 3 + 1] = frame[i * 3 + 1];
        img.rgb[i * 3 + 2] = frame[i * 3];
    }
    return img;
}

RgbImage rgb_from_l8(const uint8_t* frame, uint32_t width, uint32_t height) {
    RgbImage img{width, height, std::vector<uint8_t>(size_t{width} * height * 3)};
    for(size_t i = 0; i < size_t{width} * height; i++)
        img.rgb[i * 3] = img.rgb[i * 3 + 1] = img.rgb[i * 3 + 2] = frame[i];
    return img;
}

bool write_png(const std::string& path, const RgbImage& image) {
    File f(fopen(path.c_str(), "wb"));
    if(!f) return false;
    // Declared after the file, so it is destroyed first and the context never outlives the FILE it
    // uses.
    Ctx ctx(spng_ctx_new(SPNG_CTX_ENCODER));
    spng_set_png_file(ctx.get(), f.get());
    spng_ihdr ihdr{};
    ihdr.width = image.width;
    ihdr.height = image.height;
    ihdr.bit_depth = 8;
    ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR;
    spng_set_ihdr(ctx.get(), &ihdr);
    // A const image: the encoder only reads it.
    void* px = const_cast<uint8_t*>(image.rgb.data());
    return spng_encode_image(ctx.get(), px, image.rgb.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE) == 0;
}

bool read_png(const std::string& path, RgbImage& image) {
    File f(fopen(path.c_str(), "rb"));
    if(!f) return false;
    Ctx ctx(spng_ctx_new(0));
    spng_set_png_file(ctx.get(), f.get());
    spng_ihdr ihdr{};
    size_t size = 0;
    if(spng_get_ihdr(ctx.get(), &ihdr) != 0 || spng_decoded_image_size(ctx.get(), SPNG_FMT_RGB8, &size) != 0) {
        // The caller's image is still untouched here; a failure in the final decode leaves it
        // resized.
        return false;
    }
    image.rgb.resize(size);
    image.width = ihdr.width;
    image.height = ihdr.height;
    return spng_decode_image(ctx.get(), image.rgb.data(), size, SPNG_FMT_RGB8, 0) == 0;
}

bool updating_golden() {
    const char* update = getenv("TAZU_UPDATE_GOLDEN");
    // Only the first character is checked, so "10" also turns updating on.
    return update && update[0] == '1';
}

::testing::AssertionResult matches_golden(const std::string& dir, const std::string& name, const RgbImage& image) {
    const std::string base = dir + "/" + name;
    const std::string actual = base + ".actual.png";
    std::error_code ec; // a first reference may be the folder's first file
    std::filesystem::create_directories(dir, ec);
    if(updating_golden()) {
        if(!write_png(base + ".png", image)) return ::testing::AssertionFailure() << "cannot write " << base << ".png";
        return ::testing::AssertionSuccess();
    }
    RgbImage want;
    if(!read_png(base + ".png", want)) {
        write_png(actual, image);
        return ::testing::AssertionFailure() << "no reference " << base << ".png (actual written beside it)";
    }
    // Must come before the pixel loop, which uses one index for both images.
    if(want.width != image.width || want.height != image.height) {
        write_png(actual, image);
        return ::testing::AssertionFailure() << name << ": reference is " << want.width << "x" << want.height
                                             << ", frame is " << image.width << "x" << image.height;
    }
    uint32_t diffs = 0, first = 0;
    for(uint32_t i = 0; i < image.width * image.height; i++) {
        if(memcmp(&image.rgb[i * 3], &want.rgb[i * 3], 3) != 0) {
            if(!diffs) first = i;
            diffs++;
        }
    }
    if(!diffs) {
        // Clears away the output of an earlier failed run, so a passing test leaves no stale
        // picture.
        remove(actual.c_str());
        return ::testing::AssertionSuccess();
    }
    write_png(actual, image);
    // The index is turned back into x and y: in a frame 160 wide, pixel 165 is at (5, 1).
    return ::testing::AssertionFailure() << name << ": " << diffs << " pixels differ, first at (" << first % image.width
                                         << ", " << first / image.width << "); actual written to " << actual;
}

} // namespace test_support
