// The co-processor's side of the intercom in a host thread of the test program: it sits on the far
// ends of the board's wires (USART1 with credits, the reset and boot-select lines), answers the
// reset, holds CTS low, echoes the handshake and exchanges 1024-byte frames. Host code.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace intercom_test {

struct PeerFrame {
    uint8_t channel;
    std::vector<uint8_t> data;
    std::vector<uint8_t> raw; // all 1024 bytes
};

class Peer {
public:
    struct Options {
        std::string hash;               // the build hash it echoes
        bool present = true;            // holds CTS low after its reset
        bool cts_flap = false;          // short lows between long highs: never present
        size_t echo_limit = 8;          // echoes only this many characters
        uint32_t announce_mask = 0x7FF; // channels announced after the handshake (bit per id)
        uint32_t window = 8192;         // receive room granted ahead
        bool pace = true;               // 10 bits a byte at 11.25 Mbaud
        int echo_channel = -1;          // frames on this channel go straight back
        bool keep_frames = true;        // false: only counted (benchmarks)
        bool booted = false;            // already running (CTS low, room granted) when the firmware starts
        uint32_t reset_lag_ms = 0;      // sees its reset this late, as a co-processor held off the host's CPU
    };
    explicit Peer(const Options& options);
    ~Peer();

    // Frames as they would leave the co-processor.
    void send_frame(uint8_t channel, const std::vector<uint8_t>& data);
    void send_raw(const std::vector<uint8_t>& bytes); // any bytes, no framing
    static std::vector<uint8_t> frame_bytes(uint8_t channel, const std::vector<uint8_t>& data);
    void withhold_credit(bool on);

    bool wait_linked(int timeout_ms);
    // Frames received from the board, oldest first, waiting until `count` have come.
    std::vector<PeerFrame> frames(size_t count, int timeout_ms);
    std::string echoed() const;
    uint64_t release_time_us() const { return release_us_; } // PA4's last rising edge
    uint32_t release_tick() const { return release_tick_; }  // the same, on the firmware's clock
    int resets() const { return resets_; }
    uint64_t frames_received() const { return frame_count_; }

private:
    void run();
    void handle_wire(const uint8_t* message, size_t size);
    void handle_lines(uint32_t value);
    void send_header(uint8_t type, uint8_t data_bits, uint32_t value);
    void set_cts(bool low);
    void pump();
    void grant();
    Options o_;
    int wire_ = -1, lines_ = -1;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    mutable std::mutex m_;
    std::condition_variable cv_;
    // link state
    enum class Mode { Reset, Waiting, Handshake, Frames } mode_ = Mode::Reset;
    bool rst_high_ = true;
    uint32_t lines_level_ = 0;
    uint64_t release_at_ = 0;
    std::atomic<uint64_t> release_us_{0};
    std::atomic<uint32_t> release_tick_{0};
    std::atomic<int> resets_{0};
    size_t hash_pos_ = 0;
    std::string echoed_;
    std::deque<uint8_t> out_;
    uint32_t board_credit_ = 0, sent_ = 0, granted_ = 0, received_ = 0;
    bool withhold_ = false;
    std::vector<uint8_t> partial_;
    std::vector<PeerFrame> frames_;
    bool linked_ = false;
    std::atomic<uint64_t> frame_count_{0};
    uint64_t next_send_ns_ = 0;
    bool cts_low_ = false;
    uint64_t flap_at_ = 0;
};

} // namespace intercom_test
