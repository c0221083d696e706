// The chain of nine LED driver chips behind the front matrix's two-wire link. Host code.
#pragma once

#include <cstdint>

namespace board {

// Each chip has a 16-bit shift register clocked by DCLK with SDI; chip 0 is nearest the
// controller and each chip's top bit moves into the next one, so the first word shifted ends
// in chip 8. LE is common: a command is the number of DCLK cycles with LE high, taken when LE
// falls (or when the link goes idle, which releases LE).
//
// Choices where the chips' behaviour is not stated: a configuration write or output enable is
// taken only right after a Preactive command (anything else clears it, and a refused command is
// counted); a Data Latch stores the shift register at the chip's write pointer, which a Vsync
// sets to 0 and which wraps after 384 words (one frame: the displayed memory is written in
// place, so no Vsync is needed once synchronised); word w is scan line w / 16, channel w % 16.
class LedChain {
public:
    static constexpr uint32_t kChips = 9, kChannels = 16, kLines = 24, kWords = kChannels * kLines;

    struct Chip {
        uint16_t shift = 0;
        uint16_t config[4] = {};
        bool configured[4] = {};
        bool outputs_on = false;
        bool preactive = false;
        uint32_t pointer = 0;
        uint16_t memory[kWords] = {};
    };

    // One DCLK cycle with the levels of SDI and LE (ignored without supply).
    void clock(bool sdi, bool le);
    // Four cycles from a byte of the link, most significant bit pair first: LE the odd bit,
    // SDI the even one. The same as four clock() calls.
    void byte(uint8_t value);
    // `count` bytes in order, the same as byte() on each (a frame's block in one call).
    void bytes(const uint8_t* values, uint32_t count);
    // The link stops: LE is released, so a command still held ends.
    void idle();
    void reset();
    // The matrix's supply: off clears every chip (registers, memory, outputs); counters stay.
    void set_powered(bool on);
    bool powered() const { return powered_; }

    const Chip& chip(uint32_t index) const { return chips_[index]; }
    uint32_t frames() const { return frames_; } // chip 0's write pointer wrapped
    uint32_t vsyncs() const { return vsyncs_; }
    uint32_t refused() const { return refused_; } // writes without a Preactive before them
    uint32_t commands(uint32_t n) const { return n < 17 ? commands_[n] : 0; }

private:
    void command(uint32_t cycles);
    Chip chips_[kChips];
    bool powered_ = true;
    uint32_t le_cycles_ = 0;
    uint32_t frames_ = 0, vsyncs_ = 0, refused_ = 0;
    uint32_t commands_[17] = {};
};

} // namespace board
