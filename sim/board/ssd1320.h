// The back display's controller on SPI1 (chip select PA6, D/C PC4, supply PC0, FR PC5). Host code.
#pragma once

#include "buses.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

namespace board {

// A command parser with the argument counts of the commands the firmware sends (any other
// command is counted as an error and its bytes ignored until the next command byte); a 4-bit
// display memory of 160 rows x 80 byte columns with the column and row window and a pointer that
// runs across the window (horizontal addressing). A byte counts only while chip select is low.
// Choices: FR is a 100 Hz square wave driven on PC5 by a model thread (real edges, so EXTI sees
// them) from the first display-on, and it keeps running while the display is off (sleep): the
// controller's timing runs on, only the panel is dark. While no EXTI line listens to PC5 the
// thread rests instead of toggling a line nobody sees (an idle device's host stays idle); the
// edges of the rest are counted all the same, and the wave goes on from the level it had. A frame is a completed pass over the
// window's first 80 rows; a frame whose pass spans an FR rising edge counts as torn. A
// display-on while the panel supply is off is counted as a warning.
class Ssd1320 : public SpiDevice {
public:
    void byte(uint8_t value) override;
    struct Command {
        uint8_t code;
        std::vector<uint8_t> args;
    };
    std::vector<Command> commands() const { return commands_; }
    void clear_journal() { commands_.clear(); }
    uint32_t unknown_commands() const { return unknown_; }
    uint32_t dark_display_on() const { return dark_on_; }
    uint32_t data_bytes() const { return data_bytes_; }
    uint32_t frames() const { return frames_; }
    bool display_on() const { return on_; }
    uint8_t contrast() const { return contrast_; }
    bool asleep() const { return ever_on_ && !on_; }
    uint32_t torn_frames() const { return torn_; }
    uint64_t fr_edges() const;
    static constexpr uint32_t kFrHz = 100;
    // The visible 80 rows, 80 bytes each (the low nibble the even pixel).
    std::vector<uint8_t> visible() const;
    // The visible frame store as one grey level (0-15) a pixel, 160 x 80, top row first.
    std::vector<uint8_t> levels() const;
    // FR by hand (tests): the free-running edges stop; each edge() is one rising and one falling
    // edge. false: free-running again.
    void fr_by_hand(bool by_hand) { fr_by_hand_ = by_hand; }
    void fr_edge();
    void fr_stuck(bool stuck) { fr_stuck_ = stuck; } // fault: the line stops where it is
    void fr_half_period();                           // the model thread's step
    // The model thread's wait while nobody listens to FR (model lock held once, by `guard`).
    void fr_rest(std::unique_lock<std::recursive_mutex>& guard);

private:
    void command_done();
    void data(uint8_t value);
    std::vector<uint8_t> pending_;
    int need_ = -1; // argument bytes the command in progress still takes; -1: none in progress
    std::vector<Command> commands_;
    uint8_t ram_[160][80] = {};
    uint8_t col_start_ = 0, col_end_ = 79, row_start_ = 0, row_end_ = 159;
    uint8_t col_ = 0, row_ = 0;
    uint32_t unknown_ = 0, dark_on_ = 0, data_bytes_ = 0, frames_ = 0, torn_ = 0;
    bool on_ = false, ever_on_ = false;
    void fr_drive(bool high);
    bool fr_level_ = false, fr_by_hand_ = false, fr_stuck_ = false, fr_thread_ = false;
    uint64_t fr_edges_ = 0, frame_started_at_edge_ = 0;
    uint64_t fr_rest_since_ns_ = 0; // host time the rest began; 0: running
    std::condition_variable_any fr_listen_;
    uint8_t contrast_ = 0x7F;
};

} // namespace board
