// Shared by the GUI service's tests and benchmark (host code): one service for the program, on
// the display stand-ins and the storage double, with the key hub made here.
#pragma once

#include "gui_i.h"

#include <back_display_double.h>
#include <front_display_double.h>
#include <services/front_display/front_display.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace gui_test {

Gui* service(); // started on first use
void publish(InputKey key, InputType type);
void settle();                         // every event published so far has been routed
void wait_frames(Gui* gui);            // a new frame of each display, drawn after this call
uint32_t frame_count(GuiDisplayId id); // frames the display service took
// A display's frame as PNG (front colour, back grey); true when written.
bool write_png(const std::string& path, const uint8_t* frame, GuiDisplayId id);
// Draws a new frame of both displays and compares display `id`'s with GUI_GOLDEN_DIR/<name>.png
// (test_support/golden.h: the actual frame is written beside the reference on a difference).
::testing::AssertionResult matches_golden(const std::string& name, GuiDisplayId id);

// Calls fn(gui) under the GUI lock.
template <typename Fn> void locked(Fn fn) {
    Gui* gui = service();
    gui_lock(gui);
    fn(gui);
    gui_unlock(gui);
}

} // namespace gui_test
