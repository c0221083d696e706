// SAI1 block A and its pacing.
#include "sai.h"

#include "board.h"
#include "control.h"

#include <chrono>
#include <thread>

namespace board {

namespace {
constexpr uint32_t kConfig1 = BOARD_OFF(ChipSai, a_config1);
constexpr uint32_t kConfig2 = BOARD_OFF(ChipSai, a_config2);
constexpr uint32_t kStatus = BOARD_OFF(ChipSai, a_status);
constexpr uint32_t kClear = BOARD_OFF(ChipSai, a_clear);
constexpr uint32_t kData = BOARD_OFF(ChipSai, a_data);
// 100 ms, the most that run() makes up in one go.
constexpr uint64_t kMaxBacklogNs = 100000000;
constexpr uint32_t kPortA = 0, kSaiAf = 13;

// Runs while the block is enabled; the next enable starts it again, so an idle board has no
// thread waking every millisecond.
void pacing_main() {
    prepare_thread();
    for(;;) {
        // Sleeps before taking the lock, so the board is free for others between passes.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        Guard guard(lock());
        Board& b = the();
        b.sai1.run(now_ns());
        b.amplifier.flush();
        // Asked while the lock is still held, so the decision to end and the work of this pass
        // belong together.
        if(!b.sai1.keep_pacing()) return;
    }
}
} // namespace

bool Sai::keep_pacing() {
    if(enabled_) return true;
    // Cleared just before the thread ends, so the next enable starts a new one and two never pace
    // at once.
    thread_started_ = false;
    return false;
}

// A kernel clock of 12,288,000 Hz gives 48,000 frames a second with divider 0 or 1 and 24,000 with
// 2. A stopped clock gives 0.
uint32_t Sai::rate_hz() {
    const uint32_t c1 = at(kConfig1);
    const uint32_t div = chip_get(c1, ChipSai::Config1DividerShift, ChipSai::Config1DividerWidth);
    const uint64_t clk = the().rcc.pll1_p();
    if(clk == 0) return 0;
    const uint64_t per_frame = 256ull * ((c1 & ChipSai::Config1NoDivider) || div == 0 ? 1 : div);
    return static_cast<uint32_t>(clk / per_frame);
}

uint64_t Sai::frame_ns() {
    const uint32_t rate = rate_hz();
    // With no rate, the step is so long that no further frame falls due, yet small enough to be
    // added to a time without overflow.
    return rate ? 1000000000ull / rate : UINT64_MAX / 4;
}

// Leaves thread_started_ alone: a pacing thread still alive finds the block disabled on its next
// pass and clears it itself.
void Sai::reset_model() {
    enabled_ = disabling_ = have_sample_ = false;
    clear();
}

void Sai::run(uint64_t now) {
    if(!enabled_ || in_run_) return; // the DMA's write of a sample comes back through write()
    in_run_ = true;
    const uint64_t step = frame_ns();
    // After a longer stall the oldest frames are skipped, neither sent nor counted. With 250 ms
    // owed, the run starts 100 ms before now.
    if(now > next_frame_ + kMaxBacklogNs) next_frame_ = now - kMaxBacklogNs;
    Board& b = the();
    // The pins decide only whether the amplifier hears the stream; frames, DMA requests and
    // underruns go on without them.
    const bool streaming = b.gpio.connected(kPortA, 10, kSaiAf) && b.gpio.connected(kPortA, 9, kSaiAf) &&
        b.gpio.connected(kPortA, 8, kSaiAf);
    while(enabled_ && next_frame_ <= now) {
        const uint64_t t = next_frame_;
        next_frame_ += step;
        // Frames due before the disable are still sent; the first boundary at or after it stops
        // the block and clears the enable bit.
        if(disabling_ && t >= disable_at_) {
            enabled_ = disabling_ = false;
            at(kConfig1) &= ~ChipSai::Config1Enable;
            break;
        }
        // Cleared before the request, because the DMA's write to the data register sets it again
        // during the call. That is how the loop tells a fresh sample from an underrun.
        have_sample_ = false;
        if(at(kConfig1) & ChipSai::Config1DmaEnable) b.dma.request(kRequest);
        if(!have_sample_) {
            underruns_++;
            // The flag stays set until firmware clears it through the clear register.
            at(kStatus) |= ChipSai::StatusUnderrun;
        }
        frames_++;
        if(streaming) b.amplifier.sample(have_sample_ ? sample_ : 0, t);
    }
    in_run_ = false;
}

uint32_t Sai::read(uint32_t offset) {
    run(now_ns());
    if(offset == kConfig1) {
        // The enable bit reads as set until the last frame has ended, so firmware can poll it
        // after a disable.
        uint32_t v = at(kConfig1) & ~ChipSai::Config1Enable;
        return v | (enabled_ ? ChipSai::Config1Enable : 0);
    }
    return RegisterFile::read(offset);
}

void Sai::write(uint32_t offset, uint32_t value) {
    const uint64_t now = now_ns();
    // Frames already owed are run with the old settings before the write changes them.
    run(now);
    switch(offset) {
    case kConfig1: {
        const bool enable = value & ChipSai::Config1Enable;
        at(kConfig1) = value;
        if(enable && !enabled_) {
            enabled_ = true;
            disabling_ = false;
            // The first frame is due at once.
            next_frame_ = now;
            the().amplifier.set_rate(rate_hz());
            if(!thread_started_) {
                thread_started_ = true;
                std::thread(pacing_main).detach();
            }
        } else if(!enable && enabled_) {
            disabling_ = true;
            disable_at_ = now; // the frame in progress ends first
            // Put back because the value just stored has it cleared, while the block runs on to
            // the frame boundary.
            at(kConfig1) |= ChipSai::Config1Enable;
        }
        return;
    }
    case kConfig2:
        at(offset) = value & ~ChipSai::Config2Flush;
        // A flush discards the waiting sample; the flush bit itself is not stored.
        if(value & ChipSai::Config2Flush) have_sample_ = false;
        return;
    case kClear: at(kStatus) &= ~(value & ChipSai::ClearUnderrun); return;
    case kData:
        // The low 16 bits are a signed sample, so 0xFFFF is -1.
        sample_ = static_cast<int16_t>(value & 0xFFFF);
        have_sample_ = true;
        return;
    case kStatus: return;
    default: RegisterFile::write(offset, value);
    }
}

// ---- Control commands ----

namespace {

std::string audio(Board& b, const sim_json::Object&, sim_json::Object& reply) {
    // Runs the owed frames and flushes the amplifier first, so the counters and the sound file are
    // up to date in the reply.
    b.sai1.run(now_ns());
    b.amplifier.flush();
    const bool amp_on = b.amplifier.on(now_ns());
    reply.set("wav", b.amplifier.wav_path()).set("playing", b.sai1.enabled() && amp_on);
    reply.set("amplifier_on", amp_on).set("mode", b.amplifier.mode());
    reply.set("rate", b.sai1.rate_hz()).set("samples", static_cast<double>(b.amplifier.samples()));
    reply.set("frames", static_cast<double>(b.sai1.frames())).set("underruns", static_cast<double>(b.sai1.underruns()));
    return "";
}

constexpr ControlCommand kCommands[] = {{"audio", {}, audio}};

} // namespace

std::span<const ControlCommand> audio_control_commands() {
    return kCommands;
}

} // namespace board
