// The network co-processor as the firmware sees it over its wires: the reset and boot-select
// lines, the intercom port (presence, handshake echo, frames, flow control by credits, pacing),
// the channel handlers, the fault injections and a control channel (JSON, one object a message).
#pragma once

#include "channels.h"
#include "frame.h"

#include <sim_wire/json.h>
#include <sim_wire/serial_wire.h>

#include <atomic>
#include <bitset>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace coproc {

struct Options {
    int usart1 = -1;  // intercom wire (SOCK_SEQPACKET, BoardWireHeader messages)
    int usart2 = -1;  // ROM bootloader port
    int lines = -1;   // PA4 (reset, bit 0) and PC7 (boot select, bit 1) as the board sees them
    int control = -1; // JSON requests and replies; end of file stops the simulator
    std::string hash = "00000000";
    bool pacing = true;
    bool quiet = false; // no event lines on stderr
    WifiOptions wifi;
    TlsCryptoOptions tls;
};

enum class Mode { Reset, Booting, Bootloader, Firmware, Frames };

class Coproc : public ChannelContext {
public:
    explicit Coproc(Options options);

    // Serves the wires until the control channel closes or `stop` becomes true.
    void run(const std::atomic<bool>* stop = nullptr);

    // One request of the control channel; the reply as JSON, with the request's "id" if it has one.
    std::string control(const std::string& request);

    // ChannelContext
    bool send(uint8_t channel, std::span<const uint8_t> payload) override;
    void after(uint32_t delay_ms, std::function<void()> fn) override;
    bool link_up() const override { return mode_ == Mode::Frames; }
    bool device_ready(uint8_t channel) const override { return channel < kChannelCount && device_ready_[channel]; }
    void set_device_ready(uint8_t channel) override;

    static constexpr uint32_t kBaud = 11250000;
    static constexpr uint32_t kRxRoom = 1024; // receive room granted to the board
    static constexpr uint32_t kHandshakeRoom = 8;
    static constexpr uint32_t kBootSampleMs = 20; // PC7 is sampled this long after the reset release
    static constexpr size_t kRecordedPerChannel = 64;

private:
    struct TxItem {
        std::vector<uint8_t> bytes;
        size_t offset = 0;
        bool frame = false;
        uint64_t not_before = 0;
    };
    struct Timer {
        uint64_t when;
        uint64_t generation;
        std::function<void()> fn;
    };
    struct Faults {
        unsigned corrupt = 0, drop = 0, drop_byte = 0; // frames still to be hit
        uint64_t slow_ns = 0;
        bool no_presence = false, cts_flap = false;
        bool silent_at_link_up = false; // falls silent as the next handshake ends
        int partial_echo = -1;          // characters echoed; -1: all
    };

    void say(const char* format, ...) __attribute__((format(printf, 2, 3)));
    uint64_t now() const;
    uint64_t poll_timeout_ns(uint64_t now, bool bounded); // UINT64_MAX: no limit
    void run_timers(uint64_t now);

    // Wires.
    void send_message(int fd, uint8_t type, uint32_t value, const uint8_t* data, size_t size, uint8_t data_bits = 8);
    void read_usart1();
    void read_usart2();
    void read_lines();
    void read_control();
    void on_data(const BoardWireHeader& h, const uint8_t* data, size_t size);
    void on_peer_reset();
    void grant(uint32_t bytes);
    void set_cts(bool high);

    // Lines and modes.
    void on_lines(uint32_t value);
    void enter_reset(bool self);
    void boot();
    void flap_cts(bool low, uint64_t until);
    void on_byte(uint8_t byte);
    void on_handshake_done();
    void on_frame();

    // Sending.
    void queue_frame(Frame frame);
    void pump(uint64_t now);

    // Control.
    sim_json::Object answer(const sim_json::Object& request);
    sim_json::Object status() const;
    sim_json::Object fault(const sim_json::Object& request);
    sim_json::Object send_raw(const sim_json::Object& request);
    sim_json::Object received(const sim_json::Object& request);

    Options opt_;
    ChannelTable channels_;
    Mode mode_ = Mode::Reset;
    uint64_t generation_ = 0; // counts resets: timers of an earlier one do not fire
    bool pa4_ = true, pc7_ = true;
    bool cts_high_ = true;
    bool board_rts_high_ = false;
    bool silent_ = false;
    uint32_t withheld_ = 0; // room not granted while silent
    Faults faults_;

    // Flow control (running totals, wrapping).
    uint32_t tx_sent_ = 0, tx_credit_ = 0, rx_granted_ = 0;
    uint64_t next_tx_ns_ = 0;
    std::deque<TxItem> tx_;
    uint64_t wake_ns_ = 0; // the pump waits for this time (0: for credit or nothing)

    unsigned flaps_ = 0;
    bool flapping_ = false;
    size_t handshake_at_ = 0;
    Frame rx_{};
    size_t rx_len_ = 0;

    std::vector<Timer> timers_;
    std::bitset<kChannelCount> device_ready_, announced_;
    std::array<std::deque<std::vector<uint8_t>>, kChannelCount> recorded_;
    std::array<unsigned, kChannelCount> recorded_dropped_{};
    std::array<unsigned, kChannelCount> frames_in_{}, frames_out_{};

    struct Counters {
        unsigned frames_sent = 0, frames_received = 0, bad_frames = 0, unknown_channel = 0;
        unsigned long long bytes_sent = 0, bytes_received = 0, bytes_discarded = 0, usart2_bytes = 0;
        unsigned line_errors = 0, breaks = 0, resets = 0, self_resets = 0, peer_resets = 0, link_ups = 0;
        unsigned dropped = 0, corrupted = 0, echoed = 0;
    } n_;
};

} // namespace coproc
