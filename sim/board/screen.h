// Both panels as PNG for the control socket's "screen" command, read off their models (the front
// matrix decoded off the LED driver chips, the back off the OLED controller's frame store). Host code.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace board {

enum class Screen : uint32_t { Front = 0, Back = 1 };

// The last frame of a display as PNG (front 72 x 16 colour, back 160 x 80 grey); empty before
// the first frame.
std::vector<uint8_t> screen_png(Screen which);
// Frames the panel took so far (the chips' frames, the controller's whole passes).
uint32_t screen_frame_count(Screen which);

} // namespace board
