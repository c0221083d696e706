// The front LED matrix as the virtual board decodes it off the wires, for tests and the control
// socket. Host code.
#pragma once

#include <cstdint>
#include <vector>

namespace board_test {

struct FrontPanel {
    // PWM values as lit: rows top to bottom, columns left to right, red, green, blue.
    uint16_t pwm[16][72][3] = {};
    uint32_t frames = 0; // frames the chips have taken (their write pointer wrapped)
    uint32_t vsyncs = 0;
    uint64_t transfers = 0; // frame transfers ended
    uint16_t config[9][4] = {};
    bool outputs_on[9] = {};
    bool lit = false; // scanning with the grey-scale clock and at least one row selected
};

FrontPanel front_panel();
// Host times (board_time_us x 1000 base) of the last frame transfers' start, the scan's start and line.
std::vector<uint64_t> front_transfer_starts();
uint64_t front_scan_start_ns();
uint64_t front_line_ns();
uint64_t front_compare1_offset_ns();
// The frame transfer's bulk path on or off (off: beat by beat through the registers); the link's
// bytes so far, sent and dropped.
void front_bulk(bool on);
uint64_t front_link_bytes();
uint64_t front_link_dropped();
// The 8-bit value shown for a PWM value (the gamma curve at full brightness, inverted).
uint8_t front_pwm_to_8bit(uint16_t pwm);

} // namespace board_test
