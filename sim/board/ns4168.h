// The class-D amplifier: its control line (PH3) and the audio stream it hears, written to a WAV
// file. Host code.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace board {

// The control line: each rising edge of a train counts; the line staying high 1 ms latches the
// mode (the number of pulses: 4 is the 65 Hz high-pass); low switches the amplifier off.
// Choice: edges are decoded in host time; since the host may hold the train's thread between
// pulses, a high latches from the train's next edge or from the stream only after 100 ms (the
// stream's samples meanwhile held back, then written), from a query after 1 ms. A train stretched
// past that latches early (logged as a malformed train when the count is not a known mode).
class Ns4168 {
public:
    void attach(); // follows PH3
    void line(bool high, uint64_t time_ns);
    bool on(uint64_t now, uint64_t latch_ns = 1000000);
    uint32_t mode() const { return mode_; }
    // A frame of the audio stream while the serial interface runs.
    void sample(int16_t value, uint64_t now);
    void set_state_dir(const std::string& dir) { dir_ = dir; }
    std::string wav_path() const { return path_; }
    uint64_t samples() const { return samples_; }
    uint32_t trains() const { return trains_; }
    void set_rate(uint32_t hz) { rate_ = hz; }
    void flush(); // the header's sizes follow the data written
    void close();

private:
    void open_sink();
    void write(int16_t value);
    bool high_ = false;
    uint32_t count_ = 0;
    uint64_t rose_ns_ = 0;
    bool latched_ = false;
    uint32_t mode_ = 0;
    uint32_t trains_ = 0;
    uint32_t rate_ = 44643;
    std::string dir_, path_;
    FILE* wav_ = nullptr;
    uint64_t samples_ = 0, flushed_ = 0;
    std::vector<int16_t> held_; // heard after the train's last pulse, before the latch
};

} // namespace board
