// Shared by the front display's tests: the power answer they control and bounded waits.
#pragma once

#include "power_answer.h"

#include <board/front_panel.h>
#include <vuxo/core/kernel.h>

#include <cstdint>
#include <vector>

namespace front_test {

constexpr uint32_t kWaitMs = 3000; // bound of every wait

// Waits (bounded, kWaitMs unless given) until `done()`; its last answer.
template <typename Fn> bool wait_for(Fn done, uint32_t ms = kWaitMs) {
    for(uint32_t i = 0; i < ms; i++) {
        if(done()) return true;
        vuxo_delay_ms(1);
    }
    return done();
}

// PWM of the frame's byte for colour c (0 red, 1 green, 2 blue) at (x, y) as the panel shows it.
inline uint16_t shown(const board_test::FrontPanel& panel, uint32_t x, uint32_t y, uint32_t c) {
    return panel.pwm[y][x][c];
}

// The frame's byte for colour c at (x, y): bytes are blue, green, red.
inline uint8_t byte_of(const std::vector<uint8_t>& frame, uint32_t x, uint32_t y, uint32_t c) {
    return frame[(y * 72 + x) * 3 + (2 - c)];
}

} // namespace front_test
