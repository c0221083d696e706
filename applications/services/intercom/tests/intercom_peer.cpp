/*
 * Plays the far end of the serial link from its own thread, with a mode that goes from Reset
 * through Waiting and Handshake to Frames. Each pass of run() takes a line change first, then the
 * board's bytes, which are echoed, gathered into frames or dropped according to the mode, and last
 * sends what is queued in out_. Credits in both directions are running byte totals, so a side may
 * send only up to the total the other has announced. The mutex m_ guards the link state, which
 * test threads reach through the public methods.
 */
#include "intercom_peer.h"

#include <frame.h>

#include <board/host.h>
#include <board/test.h>
#include <kernel/kernel.h>
#include <sim_wire/serial_wire.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

namespace intercom_test {

namespace {

constexpr uint32_t kBaud = 11250000;
// Integer division gives 888 ns, so 1024 bytes take 909312 ns, just under the exact 910222 ns.
constexpr uint64_t kByteNs = 10ull * 1000000000ull / kBaud; // 10 bits a byte
constexpr uint64_t kBootDelayNs = 20000000;                 // boot select sampled 20 ms after release
// CTS flapping: low 200 us of every 2 ms, computed by the board from time at each read, so host
// scheduling cannot stretch a low; 10 us samples can never count 100 more lows than highs.
constexpr uint64_t kFlapLowNs = 200000;
constexpr uint64_t kFlapPeriodNs = 2000000;

uint64_t now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

} // namespace

// SOCK_SEQPACKET keeps message borders, so one recv yields one header with its data. The thread
// starts last, once the booted state is in place; mode_ must leave Reset before grant(), which
// sends nothing in that mode.
Peer::Peer(const Options& options) : o_(options) {
    int usart[2], lines[2];
    socketpair(AF_UNIX, SOCK_SEQPACKET, 0, usart);
    socketpair(AF_UNIX, SOCK_SEQPACKET, 0, lines);
    wire_ = usart[1];
    lines_ = lines[1];
    board_test::attach_wires(usart[0], -1, lines[0]);
    if(o_.booted) {
        std::lock_guard<std::mutex> g(m_);
        lines_level_ = BOARD_WIRE_LINE_917_RST | BOARD_WIRE_LINE_917_SWO;
        mode_ = Mode::Handshake;
        grant();
        set_cts(true);
    }
    thread_ = std::thread([this] { run(); });
}

// Joining first means run() cannot start the flapping pattern again after it is cleared here. The
// wait is normally short, since ppoll returns after 100 us at the latest and stop_ is then read.
Peer::~Peer() {
    stop_ = true;
    if(thread_.joinable()) thread_.join();
    if(o_.cts_flap) board_test::gpio_drive_pattern(1, 4, 0, 0);
}

// The simulator's own codec builds the frames, independent of the firmware's.
std::vector<uint8_t> Peer::frame_bytes(uint8_t channel, const std::vector<uint8_t>& data) {
    const coproc::Frame f = coproc::frame_build(channel, data);
    return {f.begin(), f.end()};
}

void Peer::send_frame(uint8_t channel, const std::vector<uint8_t>& data) {
    send_raw(frame_bytes(channel, data));
}

// Bytes are only queued here; pump() sends them later from the thread. One lock over the whole
// insert keeps a frame from being cut by an echo or announcement queued at the same moment.
void Peer::send_raw(const std::vector<uint8_t>& bytes) {
    std::lock_guard<std::mutex> g(m_);
    out_.insert(out_.end(), bytes.begin(), bytes.end());
}

void Peer::withhold_credit(bool on) {
    std::lock_guard<std::mutex> g(m_);
    withhold_ = on;
}

bool Peer::wait_linked(int timeout_ms) {
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_for(l, std::chrono::milliseconds(timeout_ms), [&] { return linked_; });
}

// A timeout is no error here: the caller gets what has arrived and must check the size. The list
// is a copy of everything kept since the start, so frames are not consumed.
std::vector<PeerFrame> Peer::frames(size_t count, int timeout_ms) {
    std::unique_lock<std::mutex> l(m_);
    cv_.wait_for(l, std::chrono::milliseconds(timeout_ms), [&] { return frames_.size() >= count; });
    return frames_;
}

std::string Peer::echoed() const {
    std::lock_guard<std::mutex> g(m_);
    return echoed_;
}

void Peer::send_header(uint8_t type, uint8_t data_bits, uint32_t value) {
    BoardWireHeader h{};
    h.type = type;
    h.data_bits = data_bits;
    h.value = value;
    send(wire_, &h, sizeof h, MSG_NOSIGNAL);
}

void Peer::set_cts(bool low) {
    cts_low_ = low;
    send_header(BoardWireLines, 0, low ? 0 : BOARD_WIRE_LINE_RTS);
}

// A new grant goes out once half the window or less is left. With a window of 8192 the first total
// is 8192, and after 4096 bytes received the next is 12288. The signed difference keeps the
// comparison right when the 32-bit totals wrap.
void Peer::grant() {
    if(withhold_ || mode_ == Mode::Reset || mode_ == Mode::Waiting) return;
    if(static_cast<int32_t>(granted_ - received_) > static_cast<int32_t>(o_.window / 2)) return;
    granted_ = received_ + o_.window;
    send_header(BoardWireCredit, 0, granted_);
}

void Peer::pump() {
    const uint64_t now = now_ns();
    while(!out_.empty() && static_cast<int32_t>(board_credit_ - sent_) > 0) {
        // With pacing on, one call sends at most one message, because next_send_ns_ then lies
        // beyond the fixed now and ends the loop.
        if(o_.pace && now < next_send_ns_) return;
        const size_t n =
            std::min<size_t>({out_.size(), BOARD_WIRE_MAX_DATA, static_cast<size_t>(board_credit_ - sent_)});
        uint8_t message[sizeof(BoardWireHeader) + BOARD_WIRE_MAX_DATA];
        BoardWireHeader h{};
        h.type = BoardWireData;
        h.data_bits = 8;
        h.stop_bits = 2;
        h.baud = kBaud;
        memcpy(message, &h, sizeof h);
        for(size_t i = 0; i < n; i++) message[sizeof h + i] = out_[i];
        out_.erase(out_.begin(), out_.begin() + static_cast<long>(n));
        send(wire_, message, sizeof h + n, MSG_NOSIGNAL);
        sent_ += static_cast<uint32_t>(n);
        next_send_ns_ = std::max(now, next_send_ns_) + n * kByteNs;
    }
}

void Peer::handle_lines(uint32_t value) {
    lines_level_ = value;
    const bool rst_high = value & BOARD_WIRE_LINE_917_RST;
    if(rst_high_ && !rst_high) {
        // Sleeping with m_ held stops the whole peer, so the old CTS level and credit stay in
        // force until the late reset is handled.
        if(o_.reset_lag_ms) std::this_thread::sleep_for(std::chrono::milliseconds(o_.reset_lag_ms));
        // Reset: the link state restarts and CTS goes high until the firmware runs.
        mode_ = Mode::Reset;
        resets_++;
        out_.clear();
        partial_.clear();
        board_credit_ = sent_ = granted_ = received_ = 0;
        send_header(BoardWireCredit, BOARD_WIRE_CREDIT_RESET, 0);
        set_cts(false);
    } else if(!rst_high_ && rst_high) {
        mode_ = Mode::Waiting;
        release_at_ = now_ns() + kBootDelayNs;
        release_us_ = board_time_us();
        release_tick_ = krn_tick_get();
    }
    rst_high_ = rst_high;
}

void Peer::handle_wire(const uint8_t* message, size_t size) {
    if(size < sizeof(BoardWireHeader)) return;
    BoardWireHeader h;
    memcpy(&h, message, sizeof h);
    if(h.type == BoardWireCredit) {
        if(h.data_bits == BOARD_WIRE_CREDIT_RESET) {
            board_credit_ = sent_ = granted_ = received_ = 0;
            grant();
        } else {
            board_credit_ = h.value;
        }
        return;
    }
    if(h.type != BoardWireData) return;
    const uint8_t* data = message + sizeof h;
    const size_t n = size - sizeof h;
    received_ += static_cast<uint32_t>(n);
    for(size_t i = 0; i < n; i++) {
        const uint8_t byte = data[i];
        if(mode_ == Mode::Handshake) {
            // Bytes that do not match the next hash character are ignored without losing the
            // place. Matches beyond echo_limit still advance hash_pos_ but stay silent, and a
            // limit below the hash length keeps the mode in Handshake.
            if(hash_pos_ < o_.hash.size() && byte == static_cast<uint8_t>(o_.hash[hash_pos_])) {
                if(hash_pos_ < o_.echo_limit) {
                    out_.push_back(byte);
                    echoed_.push_back(static_cast<char>(byte));
                }
                hash_pos_++;
            }
            if(hash_pos_ == o_.hash.size() && o_.echo_limit >= o_.hash.size()) {
                mode_ = Mode::Frames;
                linked_ = true;
                for(uint8_t ch = 0; ch < 11; ch++) {
                    if(!(o_.announce_mask & (1u << ch))) continue;
                    // Payload byte 0 is the ready type, followed by the channel it is about; 11 is
                    // the meta channel itself.
                    const auto f = frame_bytes(11, {0, ch});
                    out_.insert(out_.end(), f.begin(), f.end());
                }
                cv_.notify_all();
            }
        } else if(mode_ == Mode::Frames) {
            partial_.push_back(byte);
            if(partial_.size() == 1024) {
                PeerFrame f;
                f.channel = partial_[0];
                // The clamp keeps the copy inside the payload: a size field of 1020 would
                // otherwise take in the first check byte.
                const size_t len = std::min<size_t>(partial_[1] | (partial_[2] << 8), 1019);
                f.data.assign(partial_.begin() + 3, partial_.begin() + 3 + static_cast<long>(len));
                f.raw = partial_;
                if(o_.echo_channel == f.channel) out_.insert(out_.end(), partial_.begin(), partial_.end());
                frame_count_++;
                if(o_.keep_frames) frames_.push_back(std::move(f));
                partial_.clear();
                cv_.notify_all();
            }
        }
    }
    grant();
}

void Peer::run() {
    uint8_t buffer[sizeof(BoardWireHeader) + BOARD_WIRE_MAX_DATA];
    while(!stop_) {
        pollfd fds[2] = {{wire_, POLLIN, 0}, {lines_, POLLIN, 0}};
        const timespec wait{0, 100000};
        ppoll(fds, 2, &wait, nullptr);
        std::lock_guard<std::mutex> g(m_);
        // One level change is taken per pass, so both edges of a pulse that is already queued are
        // handled in turn.
        if(fds[1].revents & POLLIN) {
            const ssize_t n = recv(lines_, buffer, sizeof buffer, MSG_DONTWAIT);
            if(n >= static_cast<ssize_t>(sizeof(BoardWireHeader))) {
                BoardWireHeader h;
                memcpy(&h, buffer, sizeof h);
                if(h.type == BoardWireLines) handle_lines(h.value);
            }
        }
        if(fds[0].revents & POLLIN) {
            ssize_t n;
            while((n = recv(wire_, buffer, sizeof buffer, MSG_DONTWAIT)) > 0)
                handle_wire(buffer, static_cast<size_t>(n));
        }
        const uint64_t now = now_ns();
        if(mode_ == Mode::Waiting && now >= release_at_ && (lines_level_ & BOARD_WIRE_LINE_917_SWO)) {
            // Boot select high: the firmware, on USART1.
            mode_ = Mode::Handshake;
            hash_pos_ = 0;
            // Room is granted even when the peer is set as not present; only CTS then stays high.
            grant();
            if(o_.present && !o_.cts_flap) set_cts(true);
        }
        if(mode_ != Mode::Reset && mode_ != Mode::Waiting && o_.cts_flap && flap_at_ == 0) {
            board_test::gpio_drive_pattern(1, 4, kFlapLowNs, kFlapPeriodNs); // PB4, this side's CTS
            flap_at_ = now;
        }
        pump();
    }
}

} // namespace intercom_test
