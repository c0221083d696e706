// Shared by the view modules' tests (host code): the displays' Main roots, keys straight into a
// widget, pixel probes, small .bin images in the storage double, and a fixture that frees what
// a test built even when it fails.
#pragma once

#include "gui_test.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace module_test {

Widget* main_root(GuiDisplayId id);
// widget_input with a Short (or the given type) event; call under the GUI lock.
bool key(Widget* widget, InputKey key, InputType type = InputTypeShort);

// Frame pixels under the GUI lock: front 0xRRGGBB, back a grey level.
uint32_t pixel(GuiDisplayId id, int32_t x, int32_t y);
// The brightest value of each channel inside an object's box (as pixel() packs it).
uint32_t brightest(GuiDisplayId id, const gfx_obj_t* obj);
// Whether any pixel inside the object's box is not black.
bool lit(GuiDisplayId id, const gfx_obj_t* obj);

// A w x h RGB888 ".bin" image of one colour (0xRRGGBB) in the storage double.
void put_bin_image(const std::string& path, uint32_t width, uint32_t height, uint32_t rgb);

// The animation player's test file "player.anim" (4 x 2, 10 fps, a red, green, blue and white
// frame, looped) at that card path, made by the fixtures script with the encoder of tools/.
void put_player_anim(const std::string& path);

// Builds under the lock, frees every widget it was given in TearDown (under the lock).
class ModuleTest : public ::testing::Test {
protected:
    template <typename T> T* keep(T* module, Widget* base) {
        kept_.push_back(base);
        return module;
    }
    void TearDown() override;
    // A new frame of both displays, then fn under the lock.
    void after_frame(const std::function<void()>& fn);

private:
    std::vector<Widget*> kept_;
};

} // namespace module_test
