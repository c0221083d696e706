// Golden frames for display tests (host code): frames as PNG files, compared pixel by pixel with a
// reference kept beside the test. A failing comparison writes <name>.actual.png next to the
// reference, so the two can be looked at side by side; TAZU_UPDATE_GOLDEN=1 in the environment
// rewrites the references instead.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace test_support {

// An image as rows of 8-bit R,G,B.
struct RgbImage {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> rgb;
};

// From a display's frame: RGB888 frames hold B,G,R per pixel; L8 frames one grey level.
RgbImage rgb_from_bgr888(const uint8_t* frame, uint32_t width, uint32_t height);
RgbImage rgb_from_l8(const uint8_t* frame, uint32_t width, uint32_t height);

bool write_png(const std::string& path, const RgbImage& image);
bool read_png(const std::string& path, RgbImage& image); // any PNG, decoded to RGB8

// True when references are being rewritten (TAZU_UPDATE_GOLDEN=1).
bool updating_golden();

// Compares `image` with <dir>/<name>.png.
::testing::AssertionResult matches_golden(const std::string& dir, const std::string& name, const RgbImage& image);

} // namespace test_support
