/*
 * Plays the co-processor's end of the wires from a single poll loop. Each pass fires due timers,
 * sends what credit and pacing allow, sleeps in ppoll, then dispatches what arrived. Line edges
 * drive the mode from reset through a delayed boot-select sample to either the ROM bootloader or
 * the handshake, and a complete handshake switches the byte stream to fixed-size frames. Received
 * frames go to channel handlers, which answer through one transmit queue shared with the echoes.
 * Control requests run in the same loop, so the state needs no locks. A reset raises a generation
 * number that cancels earlier timers.
 */
#include "coproc.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

namespace coproc {

namespace {

using sim_json::Object;

// At 10 bits a byte and 11,250,000 baud a byte takes 8000/9 ns, so a full chunk stands for about
// 228 microseconds of line time.
constexpr size_t kChunk = 256; // bytes per Data message while pacing
// CTS flapping: short lows far apart, so that the firmware's count of low samples minus high
// ones never reaches 100 (few lows, so that a host stall inside one is unlikely).
constexpr uint64_t kFlapLowNs = 100000;
// One low and one high make 5.1 ms, so 3 s of flapping holds at most about 588 cycles. Timers that
// fire late lower the count, because each level is timed from when the previous one was really
// set.
constexpr uint64_t kFlapHighNs = 5000000;
constexpr uint64_t kFlapForNs = 3000000000; // then CTS rests high
constexpr uint64_t kMaxPollNs = 100000000;  // how often a stop flag is looked at
constexpr uint8_t kResetMark = 0xFF;        // Credit with data_bits 0xFF: totals restart at 0
constexpr size_t kMaxMessage = sizeof(BoardWireHeader) + BOARD_WIRE_MAX_DATA;

Object error(const std::string& text) {
    return Object().set("ok", false).set("error", text);
}

// Gives the text that status reports as "link"; note that Firmware reads "handshake" and Frames
// reads "up". The switch has no default, so a compiler can warn when a new Mode lacks a case.
const char* mode_name(Mode m) {
    switch(m) {
    case Mode::Reset: return "reset";
    case Mode::Booting: return "booting";
    case Mode::Bootloader: return "bootloader";
    case Mode::Firmware: return "handshake";
    case Mode::Frames: return "up";
    }
    return "?";
}

// Builds a JSON array as text for set_raw: bits 0 and 3 give "[0,3]", an empty set gives "[]". A
// length above 1 means that a number already follows the bracket, so a comma is due.
std::string id_list(const std::bitset<kChannelCount>& set) {
    std::string out = "[";
    for(unsigned i = 0; i < kChannelCount; i++) {
        if(!set[i]) continue;
        if(out.size() > 1) out += ",";
        out += std::to_string(i);
    }
    return out + "]";
}

using sim_json::kTakesBool, sim_json::kTakesNumber, sim_json::kTakesString;

// The members the commands take, and the kinds of value each takes: a wrong kind is refused,
// never read as the member's default.
constexpr sim_json::Member kMembers[] = {
    {"key", "key", kTakesString},
    {"key", "action", kTakesString},
    {"key", "ms", kTakesNumber},
    {"switch", "position", kTakesNumber | kTakesString},
    {"switch", "step_ms", kTakesNumber},
    {"coproc_send", "channel", kTakesNumber},
    {"coproc_send", "data_hex", kTakesString},
    {"coproc_received", "channel", kTakesNumber},
    {"coproc_received", "clear", kTakesBool},
    {"coproc_pacing", "on", kTakesBool},
    {"coproc_fault", "fault", kTakesString},
    {"coproc_fault", "count", kTakesNumber},
    {"coproc_fault", "ms", kTakesNumber},
    {"coproc_fault", "on", kTakesBool},
    {"coproc_fault", "at_link_up", kTakesBool},
    {"coproc_fault", "channel", kTakesNumber},
    {"coproc_fault", "value", kTakesString},
    {"wifi_network", "ssid", kTakesString},
    {"wifi_network", "security", kTakesString},
    {"wifi_network", "passphrase", kTakesString},
    {"wifi_network", "rssi", kTakesNumber},
    {"wifi_network", "channel", kTakesNumber},
    {"wifi_network", "dhcp", kTakesBool},
    {"wifi_network", "remove", kTakesBool},
    {"wifi_fault", "scan_count", kTakesNumber},
    {"wifi_fault", "drop_responses", kTakesNumber},
    {"tls_crypto_fault", "delay_ms", kTakesNumber},
    {"tls_crypto_fault", "count", kTakesNumber},
    {"tls_crypto_fault", "drop", kTakesNumber},
    {"tls_crypto_fault", "corrupt", kTakesNumber},
    {"tls_crypto_fault", "status", kTakesNumber},
};

// A request that leaves out "on" switches the thing on; only an explicit false switches it off.
bool on_flag(const Object& request) {
    return request.boolean("on", true);
}

} // namespace

// channels_ is built from opt_, not from the parameter, which has been moved from by then. This
// relies on opt_ being declared before channels_, as members are initialised in declaration order.
Coproc::Coproc(Options options) : opt_(std::move(options)), channels_(make_channels(opt_.wifi, opt_.tls)) {}

void Coproc::say(const char* format, ...) {
    if(opt_.quiet) return;
    va_list args;
    va_start(args, format);
    fprintf(stderr, "coproc: ");
    vfprintf(stderr, format, args);
    fprintf(stderr, "\n");
    va_end(args);
}

// The monotonic clock keeps timers and pacing unaffected when the wall clock is set.
uint64_t Coproc::now() const {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// The timer belongs to the current generation, so a reset before it is due cancels it. The delay
// is widened before multiplying: 5000 ms is 5,000,000,000 ns, more than 32 bits hold.
void Coproc::after(uint32_t delay_ms, std::function<void()> fn) {
    timers_.push_back({now() + uint64_t{delay_ms} * 1000000u, generation_, std::move(fn)});
}

// Fires everything due at t, earliest first, and in order of insertion for equal times. The search
// starts again after each call because a callback may add timers or cause a reset.
void Coproc::run_timers(uint64_t t) {
    for(;;) {
        auto due = std::min_element(timers_.begin(), timers_.end(),
                                    [](const Timer& a, const Timer& b) { return a.when < b.when; });
        if(due == timers_.end() || due->when > t) return;
        // The timer is moved out and erased before its callback runs: a callback that adds a timer
        // may reallocate the vector and leave `due` dangling.
        Timer timer = std::move(*due);
        timers_.erase(due);
        // Timers from before a reset stay in the list until they are due and are then dropped here
        // without being called.
        if(timer.generation == generation_) timer.fn();
    }
}

// Takes the nearest of the timers, the pump's wake-up time and, if bounded, the stop-flag
// interval.
uint64_t Coproc::poll_timeout_ns(uint64_t t, bool bounded) {
    uint64_t until = bounded ? t + kMaxPollNs : UINT64_MAX;
    for(const Timer& timer : timers_) until = std::min(until, timer.when);
    if(wake_ns_) until = std::min(until, wake_ns_);
    if(until == UINT64_MAX) return UINT64_MAX;
    // A time already past gives 0, so the poll returns at once instead of the unsigned subtraction
    // wrapping to a huge wait.
    return until > t ? until - t : 0;
}

void Coproc::run(const std::atomic<bool>* stop) {
    // Power-on: out of reset with the boot select high (its pull-up), as after a release.
    say("started (build %s)", opt_.hash.c_str());
    // This must come before the boot timer is added, since it raises the generation and would
    // cancel the timer. It leaves the mode at Reset, hence the assignment that follows.
    enter_reset(false);
    mode_ = Mode::Booting;
    timers_.push_back({now() + kBootSampleMs * 1000000ull, generation_, [this] { boot(); }});
    while(!(stop && stop->load())) {
        // Timers run before the pump, so that frames they queue can leave in the same pass.
        const uint64_t t = now();
        run_timers(t);
        pump(t);
        // Only a stop flag needs a wake-up of its own: alone, the simulator sleeps until a
        // message or its next timer.
        uint64_t wait = poll_timeout_ns(now(), stop != nullptr);
        // The dispatch below relies on this order: 0 and 1 are the USARTs, 2 the lines, 3 the
        // control channel. A closed wire is -1 here, which poll ignores and reports with no
        // events.
        std::vector<pollfd> fds = {
            {opt_.usart1, POLLIN, 0}, {opt_.usart2, POLLIN, 0}, {opt_.lines, POLLIN, 0}, {opt_.control, POLLIN, 0}};
        // The channels' own descriptors follow, each channel's in one run.
        std::array<size_t, kChannelCount + 1> first{};
        // first[id] to first[id + 1] delimits a channel's descriptors; the extra last entry closes
        // the final run. A channel that adds none gets an empty span.
        for(size_t id = 0; id < kChannelCount; id++) {
            first[id] = fds.size();
            uint64_t limit_ms = UINT64_MAX;
            channels_[id]->poll_prepare(*this, &fds, &limit_ms);
            if(limit_ms != UINT64_MAX) wait = std::min(wait, limit_ms * 1000000u);
        }
        first[kChannelCount] = fds.size();
        timespec ts{static_cast<time_t>(wait / 1000000000u), static_cast<long>(wait % 1000000000u)};
        const int polled = ppoll(fds.data(), fds.size(), wait == UINT64_MAX ? nullptr : &ts, nullptr);
        // Handlers are told of the poll's end before its failure is examined, so each prepare is
        // paired with a done even when a signal interrupts the wait.
        for(size_t id = 0; id < kChannelCount; id++) {
            channels_[id]->poll_done(*this, std::span(fds).subspan(first[id], first[id + 1] - first[id]), polled < 0);
        }
        if(polled < 0) {
            if(errno == EINTR) continue;
            say("poll failed: %s", strerror(errno));
            return;
        }
        // Lines are read before the intercom, so when a reset edge and bytes are both waiting, the
        // bytes meet the state after the reset.
        if(fds[2].revents) read_lines();
        if(fds[0].revents) read_usart1();
        if(fds[1].revents) read_usart2();
        if(fds[3].revents) {
            read_control();
            // Only read_control can have cleared the descriptor here. A simulator started without
            // a control channel sees no events on it and runs on.
            if(opt_.control < 0) return;
        }
    }
}

// ---- wires ----

void Coproc::send_message(int fd, uint8_t type, uint32_t value, const uint8_t* data, size_t size, uint8_t data_bits) {
    // A wire that has closed is -1, so callers need not check before sending.
    if(fd < 0) return;
    uint8_t message[kMaxMessage];
    BoardWireHeader h{};
    h.type = type;
    h.data_bits = data_bits;
    h.parity = 0;
    h.stop_bits = 2; // one stop bit, in half bits
    h.baud = kBaud;
    h.value = value;
    memcpy(message, &h, sizeof h);
    // Precondition: size is at most BOARD_WIRE_MAX_DATA, the room left behind the header.
    if(size) memcpy(message + sizeof h, data, size);
    // The board reads all the time and data goes only against its credit: a full wire means
    // the board is gone (the firmware is restarting) and what was sent is lost, as on a cable.
    if(::send(fd, message, sizeof h + size, MSG_DONTWAIT | MSG_NOSIGNAL) < 0 && errno != EAGAIN && errno != EPIPE) {
        say("cannot send on the wire: %s", strerror(errno));
    }
}

// Credit travels as a running total, not as an increment: after an initial 1024, taking in 10
// bytes sends 1034. The total may wrap, as unsigned arithmetic does.
void Coproc::grant(uint32_t bytes) {
    rx_granted_ += bytes;
    send_message(opt_.usart1, BoardWireCredit, rx_granted_, nullptr, 0);
}

// The level is remembered so that on_peer_reset can repeat it to a board that has just powered on.
// Low means ready to receive.
void Coproc::set_cts(bool high) {
    cts_high_ = high;
    send_message(opt_.usart1, BoardWireLines, high ? 1 : 0, nullptr, 0);
}

// Drains the socket until recv has nothing more. The wire is a SOCK_SEQPACKET socket, so each recv
// yields one whole message and no reassembly is needed.
void Coproc::read_usart1() {
    uint8_t buffer[kMaxMessage];
    for(;;) {
        const ssize_t n = recv(opt_.usart1, buffer, sizeof buffer, MSG_DONTWAIT);
        // Zero means that the other end closed. Setting -1 stops both the polling and the sending
        // on this wire.
        if(n == 0) {
            say("the intercom wire closed");
            opt_.usart1 = -1;
            return;
        }
        if(n < 0) return;
        // Too short to hold a header: the message is skipped and the drain goes on.
        if(static_cast<size_t>(n) < sizeof(BoardWireHeader)) continue;
        BoardWireHeader h;
        // Copied out because the byte buffer need not be aligned for the struct.
        memcpy(&h, buffer, sizeof h);
        switch(h.type) {
        case BoardWireData: on_data(h, buffer + sizeof h, static_cast<size_t>(n) - sizeof h); break;
        case BoardWireCredit:
            // An ordinary Credit replaces the total instead of adding to it, so receiving the same
            // one twice changes nothing.
            if(h.data_bits == kResetMark)
                on_peer_reset();
            else
                tx_credit_ = h.value;
            break;
        case BoardWireLines: board_rts_high_ = h.value & 1; break;
        case BoardWireBreak: n_.breaks++; break;
        default: break;
        }
    }
}

void Coproc::on_peer_reset() {
    // The board powered on: its counters start again, and what was in flight is lost.
    n_.peer_resets++;
    // Both ends must count from the same zero. With no credit left, the pump sends nothing until
    // the board grants room again.
    tx_sent_ = tx_credit_ = rx_granted_ = 0;
    tx_.clear();
    rx_len_ = 0;
    // Room is granted anew only in the modes that take in bytes, and not while silent.
    if((mode_ == Mode::Firmware || mode_ == Mode::Frames) && !silent_) grant(kRxRoom);
    // The board lost the level when it restarted, so it is sent again although it has not changed.
    set_cts(cts_high_);
}

void Coproc::on_data(const BoardWireHeader& h, const uint8_t* data, size_t size) {
    n_.bytes_received += size;
    // Stop bits are counted in half bits, so 2 or more means at least one full stop bit.
    const bool settings_match =
        board_wire_baud_matches(h.baud, kBaud) && h.data_bits == 8 && h.parity == 0 && h.stop_bits >= 2;
    // Counts messages with wrong settings, not the bytes in them.
    if(!settings_match) n_.line_errors++;
    // Garbling still delivers a byte, only a wrong one: 0x41 becomes 0xE4. So it takes up its
    // place in a frame and its credit.
    for(size_t i = 0; i < size; i++) {
        // A byte at another rate or format arrives garbled.
        on_byte(settings_match ? data[i] : static_cast<uint8_t>(data[i] ^ 0xA5));
    }
    // Tested after the loop on purpose: a byte of this very message may have ended the handshake
    // and made the device silent, and then the room for the whole message is withheld.
    if(silent_)
        withheld_ += static_cast<uint32_t>(size);
    else
        grant(static_cast<uint32_t>(size));
}

// Drains the bootloader port as read_usart1 does; message types other than Data are ignored.
void Coproc::read_usart2() {
    uint8_t buffer[kMaxMessage];
    for(;;) {
        const ssize_t n = recv(opt_.usart2, buffer, sizeof buffer, MSG_DONTWAIT);
        if(n == 0) {
            opt_.usart2 = -1;
            return;
        }
        if(n < 0) return;
        BoardWireHeader h;
        if(static_cast<size_t>(n) < sizeof h) continue;
        memcpy(&h, buffer, sizeof h);
        // The ROM bootloader's menu comes with the flashing issue; bytes are counted for now.
        if(h.type == BoardWireData) n_.usart2_bytes += static_cast<size_t>(n) - sizeof h;
    }
}

// Handles every waiting message in order, so a low and a high queued together are still seen as
// two edges, a reset and its release.
void Coproc::read_lines() {
    uint8_t buffer[kMaxMessage];
    for(;;) {
        const ssize_t n = recv(opt_.lines, buffer, sizeof buffer, MSG_DONTWAIT);
        if(n == 0) {
            opt_.lines = -1;
            return;
        }
        if(n < 0) return;
        BoardWireHeader h;
        if(static_cast<size_t>(n) < sizeof h) continue;
        memcpy(&h, buffer, sizeof h);
        if(h.type == BoardWireLines) on_lines(h.value);
    }
}

void Coproc::read_control() {
    char buffer[65536];
    // Takes one request per call. Further ones keep the descriptor readable, so the next poll
    // returns at once for them.
    const ssize_t n = recv(opt_.control, buffer, sizeof buffer, 0);
    if(n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
        opt_.control = -1;
        return;
    }
    // An interrupted or empty read is no failure; the next poll tries again.
    if(n < 0) return;
    std::string request(buffer, static_cast<size_t>(n));
    while(!request.empty() && (request.back() == '\n' || request.back() == '\r')) request.pop_back();
    const std::string reply = control(request);
    ::send(opt_.control, reply.data(), reply.size(), MSG_NOSIGNAL);
}

// ---- lines and modes ----

void Coproc::on_lines(uint32_t value) {
    // A value of 3 is both lines high; 2 is reset held low with the boot select high.
    const bool pa4 = value & 1, pc7 = value & 2;
    const bool was = pa4_;
    // Both levels are stored even when PA4 has no edge, because boot() looks at them when its
    // timer fires, not at the time of the edge.
    pa4_ = pa4;
    pc7_ = pc7;
    if(was && !pa4) {
        // The new generation also cancels a boot sample still pending from an earlier release, so
        // a short release followed by another low does not boot.
        n_.resets++;
        enter_reset(false);
    } else if(!was && pa4) {
        // Out of reset: the boot select is read a little later.
        timers_.push_back({now() + kBootSampleMs * 1000000ull, generation_, [this] { boot(); }});
        mode_ = Mode::Booting;
    }
}

// Brings everything that a reset loses back to its start. The armed injections in faults_ are
// kept, so a fault set beforehand still acts on the next boot; only the current silence ends.
void Coproc::enter_reset(bool self) {
    // Raised first, so that every timer set until now lapses, including those of the flapping and
    // of the channel handlers.
    generation_++;
    mode_ = Mode::Reset;
    flapping_ = false;
    tx_.clear();
    wake_ns_ = 0;
    rx_len_ = 0;
    handshake_at_ = 0;
    silent_ = false;
    withheld_ = 0;
    device_ready_.reset();
    announced_.reset();
    // Handlers drop their state here; on_link_up starts them again after the next handshake.
    for(auto& c : channels_) c->on_reset();
    // Our totals restart: the board restarts its own on this mark.
    tx_sent_ = tx_credit_ = rx_granted_ = 0;
    send_message(opt_.usart1, BoardWireCredit, 0, nullptr, 0, kResetMark);
    set_cts(true);
    // A self reset moves no line, so on_lines sees no edge and the boot has to be scheduled here.
    // The timer is added after the generation was raised and therefore stays valid.
    if(self) {
        n_.self_resets++;
        say("resetting itself");
        mode_ = Mode::Booting;
        timers_.push_back({now() + kBootSampleMs * 1000000ull, generation_, [this] { boot(); }});
    }
}

void Coproc::boot() {
    if(!pa4_) return; // still held in reset
    // The boot select counts only at this moment; moving it later has no effect until the next
    // boot.
    if(!pc7_) {
        // Boot select low: the ROM bootloader on USART2; the intercom stays quiet (CTS high).
        mode_ = Mode::Bootloader;
        say("in its ROM bootloader");
        return;
    }
    mode_ = Mode::Firmware;
    handshake_at_ = 0;
    // About to hang: room for the handshake's single bytes only, so that what the device sends
    // next cannot even fill its transmit FIFO and DMA.
    grant(faults_.silent_at_link_up ? kHandshakeRoom : kRxRoom);
    // CTS keeps the high level set by the reset, so the board sees no presence, although the mode
    // is already Firmware.
    if(faults_.no_presence) return;
    if(faults_.cts_flap) {
        say("CTS flapping");
        flap_cts(true, now() + kFlapForNs);
        return;
    }
    // Low CTS is the sign of presence; it comes after the grant, so the room is announced first.
    set_cts(false);
}

// Each call sets one level and schedules the opposite one: low for 0.1 ms, then high for 5 ms,
// until the end time passes or the fault is cleared. A reset stops the chain through the
// generation.
void Coproc::flap_cts(bool low, uint64_t until) {
    const uint64_t t = now();
    if(t >= until || !faults_.cts_flap) {
        say("CTS flapping ends after %u toggles", flaps_);
        flapping_ = false;
        set_cts(faults_.cts_flap); // rests high; low at once if the fault was cleared meanwhile
        return;
    }
    set_cts(!low);
    // While this is set, on_byte discards the handshake's bytes.
    flapping_ = true;
    flaps_++;
    timers_.push_back(
        {t + (low ? kFlapLowNs : kFlapHighNs), generation_, [this, low, until] { flap_cts(!low, until); }});
}

void Coproc::on_byte(uint8_t byte) {
    // Silence outranks the mode: bytes are counted and dropped, so neither the handshake nor a
    // partly received frame advances.
    if(silent_) {
        n_.bytes_discarded++;
        return;
    }
    switch(mode_) {
    case Mode::Firmware: {
        // A co-processor whose CTS flaps is not ready: it answers nothing.
        if(flapping_) {
            n_.bytes_discarded++;
            return;
        }
        // Each byte that is the next character of our build is echoed; others get no answer.
        const size_t limit = faults_.partial_echo >= 0 ? static_cast<size_t>(faults_.partial_echo) : opt_.hash.size();
        // A wrong byte does not restart the match: for the build "1a2b3c4d" the input 1, x, a
        // echoes 1 and a. With partial_echo at 4, the characters 1, a, 2, b are echoed and the 3
        // is discarded.
        if(handshake_at_ < opt_.hash.size() && handshake_at_ < limit &&
           byte == static_cast<uint8_t>(opt_.hash[handshake_at_])) {
            // Queued as a non-frame item, so the slow fault does not delay it and frames_sent does
            // not count it.
            tx_.push_back({{byte}, 0, false, 0});
            handshake_at_++;
            n_.echoed++;
            if(handshake_at_ == opt_.hash.size()) on_handshake_done();
        } else {
            n_.bytes_discarded++;
        }
        return;
    }
    case Mode::Frames:
        // Frame boundaries come from counting bytes alone, so a byte lost or added on the wire
        // shifts all that follows until rx_len_ is zeroed by a reset.
        rx_[rx_len_++] = byte;
        if(rx_len_ == kFrameSize) {
            rx_len_ = 0;
            on_frame();
        }
        return;
    default: n_.bytes_discarded++; return;
    }
}

void Coproc::on_handshake_done() {
    // The mode changes first because send() refuses everything outside Frames, and the
    // announcements below go through it.
    mode_ = Mode::Frames;
    rx_len_ = 0;
    n_.link_ups++;
    say("link up (%u)", n_.link_ups);
    if(faults_.silent_at_link_up) {
        // Hangs right after its last echo: no announcements, and the room for the device's
        // first frame is never granted in full.
        faults_.silent_at_link_up = false;
        // The last echo is still in the queue, and the pump sends nothing once silent_ is set;
        // hence this call before it.
        pump(now());
        silent_ = true;
        return;
    }
    // Announces each served channel with the Meta payload {0, id}; Meta itself is left out.
    for(uint8_t id = 0; id < kChannelCount; id++) {
        if(id == ChannelMeta || !channels_[id]->served()) continue;
        const uint8_t ready[2] = {0, id};
        send(ChannelMeta, ready);
        announced_[id] = true;
    }
    // Called after the announcements, so frames that handlers send here queue behind them.
    for(auto& c : channels_) c->on_link_up(*this);
}

void Coproc::set_device_ready(uint8_t channel) {
    if(channel >= kChannelCount || device_ready_[channel]) return;
    // Marked before the handler is called, so repeated announcements, or a nested one, call it
    // only once per reset.
    device_ready_[channel] = true;
    channels_[channel]->on_device_ready(*this);
}

void Coproc::on_frame() {
    n_.frames_received++;
    const FrameView v = frame_parse(rx_);
    // Bad frames are counted and dropped without an answer, before the channel number is used as
    // an index.
    if(v.verdict != FrameView::Verdict::Ok) {
        n_.bad_frames++;
        say("bad frame from the device (%s, channel %u, size %u)",
            v.verdict == FrameView::Verdict::BadSize ? "size" : "check", v.channel, v.size);
        return;
    }
    if(v.channel >= kChannelCount) {
        n_.unknown_channel++;
        return;
    }
    frames_in_[v.channel]++;
    auto& list = recorded_[v.channel];
    list.emplace_back(v.payload.begin(), v.payload.end());
    // Keeps the newest 64 payloads: the 65th pushes out the oldest, and the loss is counted for
    // coproc_received.
    if(list.size() > kRecordedPerChannel) {
        list.pop_front();
        recorded_dropped_[v.channel]++;
    }
    channels_[v.channel]->on_receive(*this, v.payload);
}

// ---- sending ----

bool Coproc::send(uint8_t channel, std::span<const uint8_t> payload) {
    // True means accepted, not delivered: an armed drop fault may still swallow the frame. Without
    // a link nothing is queued for later.
    if(mode_ != Mode::Frames || payload.size() > kMaxPayload) return false;
    if(channel < kChannelCount) frames_out_[channel]++;
    queue_frame(frame_build(channel, payload));
    return true;
}

void Coproc::queue_frame(Frame frame) {
    // Drop is tried first and ends the matter, so a dropped frame uses up no other fault: with
    // drop 1 and corrupt 1, the first frame vanishes and the second is corrupted.
    if(faults_.drop) {
        faults_.drop--;
        n_.dropped++;
        return;
    }
    if(faults_.corrupt) {
        faults_.corrupt--;
        n_.corrupted++;
        // A flipped byte inside the covered range (the check itself when there is no payload).
        const size_t size = static_cast<size_t>(frame[1] | (frame[2] << 8));
        // The payload starts at index 3 and its middle byte is hit: size 4 gives 3 + 3/2 = 4, size
        // 1019 gives 512. The min keeps the index inside the frame when an oversized length was
        // injected.
        frame[size ? 3 + (std::min(size, kMaxPayload) - 1) / 2 : kCheckOffset] ^= 0x5A;
    }
    TxItem item{{frame.begin(), frame.end()}, 0, true, 0};
    if(faults_.drop_byte) {
        faults_.drop_byte--;
        // The item is now one byte short, so a receiver that counts fixed-size frames loses its
        // alignment.
        item.bytes.erase(item.bytes.begin() + kFrameSize / 2);
    }
    tx_.push_back(std::move(item));
}

// Sends from the front of the queue until it is empty or something holds it back. For a time limit
// it leaves wake_ns_ set, which shortens the next poll; for missing credit it leaves 0.
void Coproc::pump(uint64_t t) {
    wake_ns_ = 0;
    if(silent_ || (mode_ != Mode::Firmware && mode_ != Mode::Frames)) return;
    while(!tx_.empty()) {
        TxItem& item = tx_.front();
        // The delay starts when a frame reaches the front, not when it is queued: with 100 ms,
        // three waiting frames start about 100 ms apart. Zero marks a delay not yet set.
        if(item.frame && item.offset == 0 && faults_.slow_ns && !item.not_before) item.not_before = t + faults_.slow_ns;
        if(t < item.not_before) {
            wake_ns_ = item.not_before;
            return;
        }
        // Each chunk books its line time, 256 bytes about 227,555 ns. The next slot is counted
        // from the later of t and the old one, so idle time is not saved up for a burst.
        if(opt_.pacing && t < next_tx_ns_) {
            wake_ns_ = next_tx_ns_;
            return;
        }
        // The signed difference survives wrapping: credit 5 with 0xFFFFFFFB sent gives a room of
        // 10.
        const int32_t room = static_cast<int32_t>(tx_credit_ - tx_sent_);
        if(room <= 0) return; // the next Credit message wakes us
        size_t n = std::min(item.bytes.size() - item.offset, static_cast<size_t>(room));
        n = std::min(n, opt_.pacing ? kChunk : size_t{BOARD_WIRE_MAX_DATA});
        send_message(opt_.usart1, BoardWireData, 0, item.bytes.data() + item.offset, n);
        tx_sent_ += static_cast<uint32_t>(n);
        n_.bytes_sent += n;
        item.offset += n;
        // 10 bits a byte at the port's rate.
        if(opt_.pacing) next_tx_ns_ = std::max(t, next_tx_ns_) + n * 8000u / 9u;
        // A frame counts as sent once its last byte has gone out. `item` refers into the queue and
        // must not be used after the pop.
        if(item.offset == item.bytes.size()) {
            if(item.frame) n_.frames_sent++;
            tx_.pop_front();
        }
    }
}

// ---- control ----

std::string Coproc::control(const std::string& line) {
    Object request;
    // A line that does not parse has no id to return, so this reply goes without one.
    if(!Object::parse(line, &request)) return error("not a JSON object").dump();
    Object reply = answer(request);
    // The launcher tells a late answer from the one it waits for by the id.
    if(const sim_json::Value* id = request.find("id")) reply.set("id", *id);
    return reply.dump();
}

Object Coproc::answer(const Object& request) {
    const std::string cmd = request.str("cmd");
    // Types are checked before any command runs, so a mistyped member changes no state.
    if(const std::string wrong = sim_json::mistyped(request, kMembers); !wrong.empty()) return error(wrong);
    if(cmd == "coproc_status") return status();
    if(cmd == "coproc_fault") return fault(request);
    if(cmd == "coproc_send") return send_raw(request);
    if(cmd == "coproc_received") return received(request);
    if(cmd == "coproc_pacing") {
        opt_.pacing = on_flag(request);
        return Object().set("ok", true).set("pacing", opt_.pacing);
    }
    // Commands not handled above are offered to each channel in turn; the first to return true
    // supplies the reply.
    for(auto& c : channels_) {
        Object reply;
        if(c->command(*this, cmd, request, &reply)) return reply;
    }
    return error("unknown command \"" + cmd + "\"");
}

Object Coproc::status() const {
    Object faults;
    // "silent" is the present state, while "silent_at_link_up" is armed for the next handshake.
    // slow_ms is cut to whole milliseconds, so 1.5 reads as 1.
    faults.set("corrupt", faults_.corrupt)
        .set("drop", faults_.drop)
        .set("drop_byte", faults_.drop_byte)
        .set("slow_ms", static_cast<double>(faults_.slow_ns / 1000000u))
        .set("silent", silent_)
        .set("silent_at_link_up", faults_.silent_at_link_up)
        .set("no_presence", faults_.no_presence)
        .set("cts_flap", faults_.cts_flap)
        .set("partial_echo", faults_.partial_echo);
    std::string in = "[", out = "[";
    for(unsigned i = 0; i < kChannelCount; i++) {
        in += (i ? "," : "") + std::to_string(frames_in_[i]);
        out += (i ? "," : "") + std::to_string(frames_out_[i]);
    }
    Object s;
    s.set("ok", true)
        .set("link", mode_name(mode_))
        .set("pid", static_cast<int>(getpid()))
        .set("hash", opt_.hash)
        .set("handshake_at", static_cast<unsigned>(handshake_at_))
        .set("pacing", opt_.pacing)
        .set("cts", cts_high_ ? 1 : 0)
        .set("pa4", pa4_ ? 1 : 0)
        .set("pc7", pc7_ ? 1 : 0)
        .set("frames_sent", n_.frames_sent)
        .set("frames_received", n_.frames_received)
        .set("bytes_sent", n_.bytes_sent)
        .set("bytes_received", n_.bytes_received)
        .set("bytes_discarded", n_.bytes_discarded)
        .set("bad_frames", n_.bad_frames)
        .set("unknown_channel", n_.unknown_channel)
        .set("line_errors", n_.line_errors)
        .set("echoed", n_.echoed)
        .set("dropped", n_.dropped)
        .set("corrupted", n_.corrupted)
        .set("resets", n_.resets)
        .set("self_resets", n_.self_resets)
        .set("peer_resets", n_.peer_resets)
        .set("link_ups", n_.link_ups)
        .set("tx_queue", static_cast<unsigned>(tx_.size()))
        .set("usart2_bytes", n_.usart2_bytes)
        .set_raw("announced_by_coproc", id_list(announced_))
        .set_raw("announced_by_device", id_list(device_ready_))
        .set_raw("frames_in", in + "]")
        .set_raw("frames_out", out + "]")
        .set_raw("faults", faults.dump());
    // Handlers add their own members to the same object.
    for(const auto& c : channels_) c->status(&s);
    return s;
}

Object Coproc::fault(const Object& request) {
    const std::string name = request.str("fault");
    const double count = request.num("count", 1);
    // Checked before the cast, since converting an out-of-range double to unsigned is undefined.
    // It applies to all faults, even those that do not use a count.
    if(count < 0 || count > 1e6) return error("count must be 0 to 1000000");
    const unsigned n = static_cast<unsigned>(count);
    if(name == "corrupt")
        faults_.corrupt = n;
    else if(name == "drop")
        faults_.drop = n;
    else if(name == "drop_byte")
        faults_.drop_byte = n;
    else if(name == "slow") {
        const double ms = request.num("ms", 100);
        if(ms < 0 || ms > 60000) return error("ms must be 0 to 60000");
        // Fractions are kept: 2.5 ms becomes 2,500,000 ns.
        faults_.slow_ns = static_cast<uint64_t>(ms * 1e6);
    } else if(name == "silent" && request.boolean("at_link_up")) {
        faults_.silent_at_link_up = on_flag(request);
    } else if(name == "silent") {
        const bool was = silent_;
        silent_ = on_flag(request);
        // Speaking again: the room withheld meanwhile is granted at last.
        if(was && !silent_ && (mode_ == Mode::Firmware || mode_ == Mode::Frames)) grant(withheld_);
        withheld_ = 0;
    } else if(name == "no_presence")
        faults_.no_presence = on_flag(request);
    else if(name == "cts_flap")
        faults_.cts_flap = on_flag(request);
    else if(name == "partial_echo") {
        // Read again because the default differs here: 4 characters instead of 1. The count must
        // be below the hash length, so the echo always stops before the handshake is complete.
        const double chars = request.num("count", 4);
        if(!on_flag(request))
            faults_.partial_echo = -1;
        else if(chars < 0 || chars >= static_cast<double>(opt_.hash.size()))
            return error("count must be 0 to 7");
        else
            faults_.partial_echo = static_cast<int>(chars);
    } else if(name == "bad_size" || name == "bad_channel") {
        // Both injected frames go through queue_frame directly, so armed drop, corrupt and
        // drop_byte faults act on them too, but frames_out does not count them.
        if(mode_ != Mode::Frames) return error("the link is not up");
        if(name == "bad_size") {
            queue_frame(frame_build_oversized(ChannelDebug));
        } else {
            // Without "channel" the first number past the valid ones is used.
            const double id = request.num("channel", kChannelCount);
            if(id < kChannelCount || id > 255) return error("channel must be 12 to 255");
            static constexpr uint8_t kPayload[4] = {0xBA, 0xD0, 0xC4, 0x11};
            queue_frame(frame_build(static_cast<uint8_t>(id), kPayload));
        }
    } else if(name == "reset") {
        enter_reset(true);
    } else if(name == "hash") {
        const std::string value = request.str("value");
        if(value.size() != 8) return error("the build hash has 8 characters");
        // Used from the next handshake byte on; a link that is already up stays up.
        opt_.hash = value;
    } else if(name == "clear") {
        // silent_ is not part of Faults, so it is ended by a nested "silent" request, which also
        // grants the withheld room.
        faults_ = Faults{};
        if(silent_) fault(Object().set("fault", "silent").set("on", false));
    } else {
        return error("unknown fault \"" + name +
                     "\" (corrupt, drop, drop_byte, slow, silent, no_presence, cts_flap, partial_echo, bad_size, "
                     "bad_channel, reset, hash, clear)");
    }
    Object reply;
    reply.set("ok", true);
    return reply;
}

Object Coproc::send_raw(const Object& request) {
    const double channel = request.num("channel", -1);
    // A missing channel arrives as -1 and is refused. The range is tested before the cast, and
    // comparing with the truncated value refuses fractions such as 2.5.
    if(channel < 0 || channel >= kChannelCount || channel != static_cast<int>(channel)) {
        return error("channel must be 0 to 11 (bad_channel injects others)");
    }
    std::string data;
    if(!from_hex(request.str("data_hex"), &data)) return error("data_hex must be pairs of hex digits");
    if(data.size() > kMaxPayload) return error("at most 1019 bytes: one frame");
    // With this, all the reasons for which send() would refuse have been ruled out, so its result
    // need not be looked at.
    if(mode_ != Mode::Frames) return error("the link is not up");
    send(static_cast<uint8_t>(channel), std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
    return Object().set("ok", true);
}

Object Coproc::received(const Object& request) {
    const double channel = request.num("channel", -1);
    if(channel < 0 || channel >= kChannelCount || channel != static_cast<int>(channel)) {
        return error("channel must be 0 to 11");
    }
    const unsigned id = static_cast<unsigned>(channel);
    std::string list = "[";
    // Payloads are listed oldest first, each as a quoted hex string.
    for(const auto& payload : recorded_[id]) {
        if(list.size() > 1) list += ",";
        list += Object::quote(to_hex(payload));
    }
    Object reply;
    reply.set("ok", true).set("channel", id).set_raw("payloads", list + "]").set("dropped", recorded_dropped_[id]);
    // Cleared only after the reply is built, so the caller still receives what is removed.
    if(request.boolean("clear")) {
        recorded_[id].clear();
        recorded_dropped_[id] = 0;
    }
    return reply;
}

} // namespace coproc
