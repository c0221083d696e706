// The back display's controller: command parser, display memory, FR.
#include "ssd1320.h"

#include "board.h"

#include <chrono>
#include <pthread.h>
#include <thread>

namespace board {

namespace {
// Bytes from SPI enter at byte(), where the D/C pin sends each one to the display memory or to the
// command parser, which gathers a code with its arguments, then journals and applies it. The first
// display-on starts a single detached thread that toggles FR under the model lock, which it gives
// up while it sleeps or rests. A data pass notes the FR edge count at its start and compares it at
// its end, which is how a torn frame is found.
constexpr uint32_t kPortA = 0, kPortC = 2, kCsPin = 6, kDcPin = 4, kSupplyPin = 0, kFrPin = 5;

// Argument bytes of each command; -1: not a command of this controller's set.
int arguments_of(uint8_t code) {
    switch(code) {
    case 0xAE:
    case 0xAF:
    case 0xA0:
    case 0xA1:
    case 0xC0:
    case 0xC8:
    case 0xA4:
    case 0xA5:
    case 0xA6:
    case 0xA7: return 0;
    case 0xD5:
    case 0xA8:
    case 0xD3:
    case 0xA2:
    case 0xDA:
    case 0x81:
    case 0xBC:
    case 0xD9:
    case 0xDB:
    case 0xAD:
    case 0x20: return 1;
    case 0x21:
    case 0x22: return 2;
    case 0xD8: return 3;
    case 0xBE: return 15;
    default: return -1;
    }
}
} // namespace

void Ssd1320::command_done() {
    const uint8_t code = pending_[0];
    // pending_ holds the code first and its arguments behind it; the cases below read the
    // arguments from this journal entry, not from pending_.
    commands_.push_back({code, std::vector<uint8_t>(pending_.begin() + 1, pending_.end())});
    const auto& a = commands_.back().args;
    Gpio& g = the().gpio;
    switch(code) {
    case 0xAF:
        on_ = ever_on_ = true;
        if(!g.level(kPortC, kSupplyPin)) dark_on_++;
        if(!fr_thread_) {
            fr_thread_ = true;
            g.unjournaled(kPortC, kFrPin);
            the().exti.watch_settings([](void* context) { static_cast<Ssd1320*>(context)->fr_listen_.notify_all(); },
                                      this);
            std::thread thread([] {
                prepare_thread();
                using Clock = std::chrono::steady_clock;
                const auto half = std::chrono::nanoseconds(1000000000 / (2 * kFrHz));
                auto next = Clock::now();
                for(;;) {
                    next += half;
                    std::this_thread::sleep_until(next);
                    // A half period is 5 ms, so after a delay of over 50 ms the missed toggles are
                    // dropped; a shorter delay is caught up by sleeps that return at once.
                    if(Clock::now() > next + 10 * half) next = Clock::now(); // the host stalled: no burst
                    std::unique_lock<std::recursive_mutex> guard(lock());
                    Ssd1320& panel = the().back_display;
                    if(!the().exti.listens(kPortC, kFrPin)) {
                        panel.fr_rest(guard);
                        // Restarts the schedule; otherwise a rest shorter than 50 ms would be
                        // followed by a burst of catch-up toggles.
                        next = Clock::now();
                        continue;
                    }
                    panel.fr_half_period();
                }
            });
            pthread_setname_np(thread.native_handle(), "board-fr");
            thread.detach();
        }
        break;
    case 0xAE: on_ = false; break;
    case 0x81: contrast_ = a[0]; break;
    case 0x21:
        // Setting the window also moves the pointer to its start. A column such as 200 becomes 79,
        // which keeps the index into ram_ in range.
        col_start_ = col_ = a[0] < 80 ? a[0] : 79;
        col_end_ = a[1] < 80 ? a[1] : 79;
        break;
    case 0x22:
        row_start_ = row_ = a[0] < 160 ? a[0] : 159;
        row_end_ = a[1] < 160 ? a[1] : 159;
        break;
    default: break;
    }
    pending_.clear();
    need_ = -1;
}

void Ssd1320::data(uint8_t value) {
    data_bytes_++;
    if(row_ == row_start_ && col_ == col_start_) frame_started_at_edge_ = fr_edges_;
    ram_[row_][col_] = value;
    if(col_ < col_end_) {
        col_++;
        return;
    }
    col_ = col_start_;
    // Reached only after a row's last column: with the full 80 columns from row 0, byte 6400 (80 x
    // 80) completes the frame, while a window of fewer rows completes it at row_end_.
    if(row_ == row_start_ + 79 || row_ == row_end_) {
        frames_++;
        if(fr_edges_ != frame_started_at_edge_) torn_++;
    }
    row_ = row_ < row_end_ ? row_ + 1 : row_start_;
}

void Ssd1320::byte(uint8_t value) {
    Gpio& g = the().gpio;
    if(g.level(kPortA, kCsPin)) return; // not selected
    if(g.level(kPortC, kDcPin)) {
        data(value);
        return;
    }
    // Arguments still owed come first, so an argument that equals a command code is not taken for
    // a new command.
    if(need_ > 0) {
        pending_.push_back(value);
        if(--need_ == 0) command_done();
        return;
    }
    const int n = arguments_of(value);
    if(n < 0) {
        unknown_++;
        return;
    }
    pending_.assign(1, value);
    need_ = n;
    if(n == 0) command_done();
}

std::vector<uint8_t> Ssd1320::visible() const {
    std::vector<uint8_t> out;
    out.reserve(80 * 80);
    for(int r = 0; r < 80; r++) out.insert(out.end(), ram_[r], ram_[r] + 80);
    return out;
}

std::vector<uint8_t> Ssd1320::levels() const {
    std::vector<uint8_t> out;
    out.reserve(160 * 80);
    for(int r = 0; r < 80; r++) {
        for(int c = 0; c < 80; c++) {
            // The low nibble is the even pixel and goes first: 0xA3 gives 3, then 10.
            out.push_back(ram_[r][c] & 0x0F);
            out.push_back(ram_[r][c] >> 4);
        }
    }
    return out;
}

void Ssd1320::fr_drive(bool high) {
    if(high && !fr_level_) fr_edges_++;
    fr_level_ = high;
    the().gpio.drive(kPortC, kFrPin, high);
}

uint64_t Ssd1320::fr_edges() const {
    // Driven by hand, FR has only the edges the test pulses, resting or not.
    if(fr_rest_since_ns_ == 0 || fr_by_hand_) return fr_edges_;
    // A rest of 250 ms so far at 100 Hz adds 25 edges.
    return fr_edges_ + (now_ns() - fr_rest_since_ns_) * kFrHz / 1000000000u;
}

void Ssd1320::fr_rest(std::unique_lock<std::recursive_mutex>& guard) {
    Exti& exti = the().exti;
    fr_rest_since_ns_ = now_ns();
    fr_listen_.wait(guard, [&] { return exti.listens(kPortC, kFrPin); });
    // Adds the edges of the rest while fr_rest_since_ns_ is still set; were it cleared first,
    // fr_edges() would return the old count and those edges would be lost.
    fr_edges_ = fr_edges();
    fr_rest_since_ns_ = 0;
}

void Ssd1320::fr_half_period() {
    if(fr_by_hand_ || fr_stuck_) return;
    fr_drive(!fr_level_);
}

void Ssd1320::fr_edge() {
    fr_drive(true);
    fr_drive(false);
}

} // namespace board
