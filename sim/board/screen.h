// The displays' frames as the firmware hands them to the display path, kept for the control
// socket's "screen" command until the panels are modelled off their wires. Host code.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace board {

enum class Screen : uint32_t { Front = 0, Back = 1 };

// The last frame of a display as PNG (front 72 x 16 colour, back 160 x 80 grey); empty before
// the first frame.
std::vector<uint8_t> screen_png(Screen which);
// Frames handed on so far.
uint32_t screen_frame_count(Screen which);

} // namespace board
