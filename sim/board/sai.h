// SAI1 block A: the audio serial stream to the amplifier, paced in host time. Host code.
#pragma once

#include "model.h"

#include <cstdint>

namespace board {

// While block A is enabled, one frame leaves every 256 x MCKDIV kernel clocks; each frame asks
// the DMA engine (request 36) for the next sample and hands it to the amplifier (both slots
// carry it in mono). A frame with no sample (DMA stopped or suspended) is an underrun and sends
// 0. Disabling takes effect at the next frame boundary. Choice: a pacing thread runs the frames
// owed every millisecond, at most 100 ms of them at once after a host stall.
class Sai : public RegisterFile {
public:
    static constexpr uint32_t kRequest = 36;
    uint32_t read(uint32_t offset) override;
    void write(uint32_t offset, uint32_t value) override;
    void reset_model();
    uint32_t rate_hz();     // frames a second from the kernel clock and the divider
    void run(uint64_t now); // the frames owed up to now
    bool enabled() const { return enabled_; }
    bool keep_pacing(); // the pacing thread ends once the block is disabled
    uint64_t frames() const { return frames_; }
    uint64_t underruns() const { return underruns_; }

private:
    uint64_t frame_ns();
    bool enabled_ = false;
    uint64_t next_frame_ = 0;
    uint64_t disable_at_ = 0; // a disable asked, effective at this frame boundary
    bool disabling_ = false;
    bool have_sample_ = false;
    int16_t sample_ = 0;
    uint64_t frames_ = 0, underruns_ = 0;
    bool thread_started_ = false;
    bool in_run_ = false;
};

} // namespace board
