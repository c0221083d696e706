// Test support: a controlled clock, two displays like the device's, a file system in memory,
// `.bin` builders and golden-frame comparison against PNG files.
#pragma once

#include <gfx/gfx.h>
#include <gtest/gtest.h>
#include <vuxo/core/memmgr.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// The firmware heap's free, for memory the library handed out.
extern "C" void __wrap_free(void* p);

namespace gfxtest {

// The library runs on the core's port with the tick taken from here.
void init_library();
void set_tick(uint32_t ms);
void advance(uint32_t ms); // moves the clock and runs the timer handler every 1 ms step

// In-memory drive 'C' (also the default drive).
std::map<std::string, std::vector<uint8_t>>& files();
extern uint32_t open_count;

std::vector<uint8_t> make_bin(uint8_t cf, uint16_t w, uint16_t h, uint16_t stride, const std::vector<uint8_t>& body,
                              uint16_t flags = 0);
std::vector<uint8_t> make_png_rgba(uint32_t w, uint32_t h, const std::vector<uint8_t>& rgba);

// Renders the display now (layout, draw, flush).
void refresh(gfx_display_t* d);

// Compares a display with tests/golden/<name>.png; writes <name>.actual.png beside it when they
// differ (TAZU_UPDATE_GOLDEN=1 rewrites the reference instead).
::testing::AssertionResult matches_golden(const char* name, gfx_display_t* d);

// Front (72 x 16 RGB888) and back (160 x 80 L8) displays with black screens.
class Displays : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    gfx_display_t* front = nullptr;
    gfx_display_t* back = nullptr;
    std::vector<uint8_t> front_buf, back_buf;
    uint32_t flushes = 0;
    size_t heap_before = 0;

    // Pixel readers: front as 0xRRGGBB, back as a grey level.
    uint32_t front_px(int x, int y) const;
    uint8_t back_px(int x, int y) const;
    gfx_obj_t* front_screen() const { return gfx_display_get_screen_active(front); }
    gfx_obj_t* back_screen() const { return gfx_display_get_screen_active(back); }
};

} // namespace gfxtest
