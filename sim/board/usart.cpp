// The USARTs at flag level: FIFOs paced by the configured rate, DMA requests, and the wire to
// the far end with credits standing in for RTS/CTS (sim/wire/include/sim_wire/serial_wire.h).
#include "usart.h"

#include "board.h"

#include <board/test.h>
#include <sim_wire/serial_wire.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

namespace board {

namespace {
constexpr uint32_t kControl1 = BOARD_OFF(ChipUsart, control1);
constexpr uint32_t kControl2 = BOARD_OFF(ChipUsart, control2);
constexpr uint32_t kControl3 = BOARD_OFF(ChipUsart, control3);
constexpr uint32_t kBaud = BOARD_OFF(ChipUsart, baud);
constexpr uint32_t kRequest = BOARD_OFF(ChipUsart, request);
constexpr uint32_t kStatus = BOARD_OFF(ChipUsart, status);
constexpr uint32_t kClear = BOARD_OFF(ChipUsart, clear);
constexpr uint32_t kReceive = BOARD_OFF(ChipUsart, receive);
constexpr uint32_t kTransmit = BOARD_OFF(ChipUsart, transmit);
constexpr uint32_t kPrescaler = BOARD_OFF(ChipUsart, prescaler);
constexpr uint32_t kErrorBits =
    ChipUsart::StatusParityError | ChipUsart::StatusFrameError | ChipUsart::StatusNoise | ChipUsart::StatusOverrun;
constexpr size_t kFlushAt = 256;
// A port with these on is a link: the service flushes its wire at once.
constexpr uint32_t kLinkBits = ChipUsart::Control3DmaTransmit | ChipUsart::Control3DmaReceive |
    ChipUsart::Control3RtsEnable | ChipUsart::Control3CtsEnable;
// A receive interrupt left pending with bytes unread is raised again this often.
constexpr uint64_t kLevelRepeatNs = 2000000;
// The service thread's waits end within this of their due time (the default slack is 50 us,
// most of a small frame's gap).
constexpr unsigned long kServiceSlackNs = 1000;
// A host thread woken by a timer runs a few hundred microseconds late on a busy machine: a
// transfer's end that close is waited for awake, so that the link does not idle meanwhile.
constexpr uint64_t kAwakeNs = 300000;
constexpr uint64_t kAwakeStepNs = 25000;
// DMA transmit requests found no channel: the next one served is stamped with its own time.
constexpr uint64_t kUnserved = UINT64_MAX;

std::atomic<uint64_t> service_wakes{0};

struct PinRef {
    int port; // -1: not wired on this board
    uint32_t pin;
};
// TX pins of USART1, USART2, USART3, UART4, UART5, USART6 (alternate function 7).
constexpr PinRef kTxPins[6] = {{1, 6}, {0, 2}, {-1, 0}, {-1, 0}, {-1, 0}, {2, 3}};
// CTS pins: only USART1's (PB4) is wired; the far end's RTS drives it.
constexpr PinRef kCtsPins[6] = {{1, 4}, {-1, 0}, {-1, 0}, {-1, 0}, {-1, 0}, {-1, 0}};
constexpr uint32_t kLines[6] = {61, 62, 63, 64, 65, 126};
constexpr uint32_t kTxRequests[6] = {25, 27, 29, 31, 33, 122};
constexpr uint32_t kRxRequests[6] = {24, 26, 28, 30, 32, 121};
constexpr uint32_t kPrescalers[12] = {1, 2, 4, 6, 8, 10, 12, 16, 32, 64, 128, 256};

void write_all(int fd, const void* data, size_t size) {
    auto* p = static_cast<const uint8_t*>(data);
    while(size > 0) {
        ssize_t n = ::write(fd, p, size);
        if(n <= 0) return;
        p += n;
        size -= static_cast<size_t>(n);
    }
}

std::condition_variable_any& service_cv() {
    // Never destroyed: the service thread still waits on it while the process runs its exit.
    static std::condition_variable_any& cv = *new std::condition_variable_any;
    return cv;
}

// Drops every message waiting on a wire end.
void drain(int fd) {
    if(fd < 0) return;
    uint8_t buffer[sizeof(BoardWireHeader) + BOARD_WIRE_MAX_DATA];
    while(recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {}
}
} // namespace

void usart_service_wake() {
    service_wakes++;
    service_cv().notify_all();
}

void usart_dma_channel_armed(uint32_t request) {
    for(auto& u : the().usart) {
        if(u->dma_requests_on(request)) {
            usart_service_wake();
            return;
        }
    }
}

void usart_service_main() {
    prepare_thread();
    prctl(PR_SET_TIMERSLACK, kServiceSlackNs);
    std::unique_lock<std::recursive_mutex> l(lock());
    for(;;) {
        const uint64_t now = now_ns();
        uint64_t due = 0;
        for(auto& u : the().usart) {
            const uint64_t d = u->service(now);
            if(d && (!due || d < due)) due = d;
        }
        // A block's end pends its interrupt: the maskable dispatcher waits for it awake. Told now,
        // not when this thread wakes for it, which may be late itself.
        if(due) the().nvic.expect_maskable(due);
        // Whoever changes a port holds the board lock and wakes this thread: no wake is lost.
        if(!due) {
            service_cv().wait(l);
        } else if(due > now + kAwakeNs) {
            // now_ns() is CLOCK_MONOTONIC, the steady clock's.
            const std::chrono::steady_clock::time_point at{std::chrono::nanoseconds(due - kAwakeNs)};
            service_cv().wait_until(l, at);
        } else if(due > now) {
            // Awake until then, with a short pass now and again: it runs the beats whose slots
            // came free meanwhile, so that few are left for the pass at `due`.
            const uint64_t seen = service_wakes;
            l.unlock();
            for(uint64_t t = now_ns(), step = now + kAwakeStepNs; t < due && service_wakes == seen; t = now_ns()) {
                if(t < step) continue;
                l.lock();
                for(auto& u : the().usart) u->keep_up(t);
                l.unlock();
                step = t + kAwakeStepNs;
            }
            l.lock();
        }
    }
}

Usart::Usart(uint32_t index, int wire_fd, bool to_stdout) : index_(index), wire_fd_(wire_fd), to_stdout_(to_stdout) {}

void Usart::reset_model() {
    flush_wire();
    clear();
    tx_.clear();
    rx_.clear();
    inbound_.clear();
    errors_ = 0;
    abr_armed_ = false;
    abr_flags_ = 0;
    // The credit already granted stays granted: the far end may still send that much.
}

void Usart::attach_wire(int fd) {
    wire_fd_ = fd;
    drain(fd);
    pending_.clear();
    inbound_.clear();
    awaiting_reset_mark_ = false;
    peer_credit_ = sent_ = granted_ = received_ = 0;
    // Only the intercom's wire carries credits.
    if(index_ == 0) send_header(BoardWireCredit, BOARD_WIRE_CREDIT_RESET, 0);
    advance(now_ns());
}

uint32_t Usart::baud() {
    const uint64_t clk =
        the().rcc.usart_kernel_clock(index_) / kPrescalers[std::min<uint32_t>(at(kPrescaler) & 0xF, 11)];
    const uint32_t brr = at(kBaud) & 0xFFFF;
    if(at(kControl1) & ChipUsart::Control1Oversampling8) {
        const uint32_t div = (brr & 0xFFF0) | ((brr & 0x7) << 1);
        return div ? static_cast<uint32_t>((2 * clk + div / 2) / div) : 0;
    }
    return brr ? static_cast<uint32_t>((clk + brr / 2) / brr) : 0;
}

uint32_t Usart::depth() {
    return (at(kControl1) & ChipUsart::Control1FifoEnable) ? ChipUsart::FifoDepth : 1;
}

bool Usart::cts_flow() {
    return at(kControl3) & ChipUsart::Control3CtsEnable;
}

bool Usart::rts_flow() {
    const uint32_t c1 = at(kControl1);
    return (at(kControl3) & ChipUsart::Control3RtsEnable) && (c1 & ChipUsart::Control1Enable) &&
        (c1 & ChipUsart::Control1ReceiverEnable);
}

uint64_t Usart::frame_ns() {
    const uint32_t c1 = at(kControl1);
    const uint32_t m = (c1 & ChipUsart::Control1WordLength1) ? 7 : (c1 & ChipUsart::Control1WordLength0) ? 9 : 8;
    static constexpr double stop[4] = {1, 0.5, 2, 1.5};
    const double bits = 1 + m + stop[chip_get(at(kControl2), ChipUsart::Control2StopShift, 2)];
    const uint32_t rate = baud();
    return rate ? static_cast<uint64_t>(bits * 1e9 / rate) : UINT64_MAX / 4;
}

bool Usart::tx_connected() {
    const PinRef p = kTxPins[index_];
    return p.port >= 0 && the().gpio.connected(static_cast<uint32_t>(p.port), p.pin, 7);
}

// Bytes in the FIFO: not yet started (or held back for credit). Start times rise along the
// queue, so they are the queue's tail.
uint32_t Usart::waiting(uint64_t now) const {
    uint32_t n = 0;
    for(auto byte = tx_.rbegin(); byte != tx_.rend() && (!byte->committed || byte->start > now); ++byte) n++;
    return n;
}

std::string Usart::capture(bool start) {
    std::string out = std::move(captured_);
    captured_.clear();
    capturing_ = start;
    return out;
}

Usart::Line Usart::line() {
    const uint32_t rate = baud();
    return {frame_ns(), rate, tx_connected(), cts_flow()};
}

// Puts bytes on the wire in order, as far as the far end's credit allows under CTS.
void Usart::commit_tx(const Line& line) {
    auto first = tx_.end();
    while(first != tx_.begin() && !std::prev(first)->committed) --first;
    for(auto it = first; it != tx_.end(); ++it) {
        TxByte& byte = *it;
        if(line.cts && static_cast<int32_t>(peer_credit_ - sent_) <= 0) return;
        byte.start = std::max({last_end_, byte.written, credit_at_});
        byte.end = byte.start + line.frame_ns;
        byte.committed = true;
        last_end_ = byte.end;
        sent_++;
        if(!line.connected) continue; // the pin does not carry the transmitter
        if(!pending_.empty() && line.rate != pending_baud_) flush_wire();
        pending_baud_ = line.rate;
        pending_.push_back(byte.value);
        if(capturing_) captured_.push_back(static_cast<char>(byte.value));
        if(pending_.size() >= kFlushAt) flush_wire();
    }
}

// The DMA keeps the transmit FIFO full while its requests are enabled.
void Usart::pull_tx_dma(uint64_t now) {
    const uint32_t c1 = at(kControl1);
    if(!(at(kControl3) & ChipUsart::Control3DmaTransmit)) return;
    if(!(c1 & ChipUsart::Control1Enable) || !(c1 & ChipUsart::Control1TransmitterEnable)) return;
    // A pass may run a thousand beats: the line is worked out once for all of them.
    pump_line_ = line();
    pump_now_ = now;
    while(waiting(now) < depth()) {
        // What has left the line goes, so that a long beat stays linear in its bytes.
        while(!tx_.empty() && tx_.front().committed && tx_.front().end <= now) tx_.pop_front();
        pumping_ = true;
        pump_time_ = std::min(tx_dma_from_, now); // bytes then follow back to back
        const bool served = the().dma.request(kTxRequests[index_]);
        pumping_ = false;
        if(!served) {
            tx_dma_from_ = kUnserved; // a channel enabled later serves from the pass it wakes
            return;
        }
        tx_dma_from_ = pump_time_;
    }
}

// The DMA takes each byte as it reaches the receive FIFO.
void Usart::drain_rx_dma(uint64_t now) {
    if(!(at(kControl3) & ChipUsart::Control3DmaReceive)) return;
    pump_now_ = now;
    while(!rx_.empty()) {
        pumping_ = true;
        const bool served = the().dma.request(kRxRequests[index_]);
        pumping_ = false;
        if(!served) return;
    }
}

// Grants the far end what the receive side can take: FIFO room plus what an armed DMA
// reception still takes.
void Usart::update_credit() {
    if(!rts_flow()) return;
    int64_t room = static_cast<int64_t>(depth()) - static_cast<int64_t>(rx_.size() + inbound_.size());
    if(at(kControl3) & ChipUsart::Control3DmaReceive) room += the().dma.remaining(kRxRequests[index_]);
    const int64_t outstanding = static_cast<int32_t>(granted_ - received_);
    if(room <= outstanding) return;
    granted_ += static_cast<uint32_t>(room - outstanding);
    send_header(BoardWireCredit, 0, granted_);
}

void Usart::advance(uint64_t now) {
    commit_tx(line());
    while(!tx_.empty() && tx_.front().committed && tx_.front().end <= now) tx_.pop_front();
    pull_tx_dma(now);

    bool delivered = false;
    while(!inbound_.empty() && inbound_.front().due <= now) {
        const RxByte byte = inbound_.front();
        inbound_.pop_front();
        if(rx_.size() >= depth()) {
            errors_ |= ChipUsart::StatusOverrun; // the byte is lost
        } else {
            if(byte.garbled) errors_ |= ChipUsart::StatusFrameError | ChipUsart::StatusNoise;
            rx_.push_back(byte.value);
            delivered = true;
        }
        drain_rx_dma(now);
    }
    drain_rx_dma(now);
    update_credit();
    const uint32_t c1 = at(kControl1);
    if(delivered && (c1 & ChipUsart::Control1ReceiveInterrupt) && !rx_.empty()) the().nvic.pend_line(kLines[index_]);
    if((errors_ & kErrorBits) && (at(kControl3) & ChipUsart::Control3ErrorInterrupt))
        the().nvic.pend_line(kLines[index_]);
}

// When the transmit DMA's last byte finds room in the FIFO: each byte that starts shifting
// frees a slot, and the bytes yet to come follow the queue back to back.
uint64_t Usart::tx_dma_due(uint64_t now) {
    const uint32_t c1 = at(kControl1);
    if(!(at(kControl3) & ChipUsart::Control3DmaTransmit)) return 0;
    if(!(c1 & ChipUsart::Control1Enable) || !(c1 & ChipUsart::Control1TransmitterEnable)) return 0;
    const uint32_t remaining = the().dma.remaining(kTxRequests[index_]);
    if(remaining == 0) return 0;
    // Held for credit, or a FIFO with room the DMA did not fill: a message or a register
    // access moves it on.
    if(!tx_.empty() && !tx_.back().committed) return 0;
    const uint32_t queued = waiting(now);
    if(queued < depth()) return 0;
    // The remaining-th slot to free: a queued byte's start, or one of the bytes to come.
    if(remaining <= queued) return tx_[tx_.size() - queued + remaining - 1].start;
    const uint64_t first = std::max({last_end_, credit_at_, std::min(tx_dma_from_, now)});
    return first + (remaining - queued - 1) * frame_ns();
}

// When a received byte next shows: the one that ends the receive DMA's block, or the next to
// reach an interrupt-driven receiver (and, with error interrupts, the first to overrun).
uint64_t Usart::rx_due() {
    if(inbound_.empty()) return 0;
    const uint32_t c1 = at(kControl1), c3 = at(kControl3);
    const size_t n = inbound_.size();
    if(c3 & ChipUsart::Control3DmaReceive) {
        const uint32_t remaining = the().dma.remaining(kRxRequests[index_]);
        if(remaining > 0) return inbound_[std::min<size_t>(remaining, n) - 1].due;
    }
    if((c1 & ChipUsart::Control1ReceiveInterrupt) && rx_.empty()) return inbound_.front().due;
    const size_t overrun = depth() > rx_.size() ? depth() - rx_.size() : 0;
    if((c1 & ChipUsart::Control1ReceiveInterrupt) || (c3 & ChipUsart::Control3ErrorInterrupt))
        return overrun < n ? inbound_[overrun].due : 0;
    return 0;
}

uint64_t Usart::next_due(uint64_t now) {
    uint64_t due = 0;
    for(const uint64_t d : {tx_dma_due(now), rx_due()}) {
        if(d && (!due || d < due)) due = d;
    }
    if((at(kControl1) & ChipUsart::Control1ReceiveInterrupt) && !rx_.empty()) {
        const uint64_t repeat = now + kLevelRepeatNs;
        due = due ? std::min(due, repeat) : repeat;
    }
    // Past or present times have just been run: the next pass is at least a moment away.
    return due && due <= now ? now + 1000 : due;
}

bool Usart::dma_requests_on(uint32_t request) {
    const uint32_t c3 = at(kControl3);
    return (request == kTxRequests[index_] && (c3 & ChipUsart::Control3DmaTransmit)) ||
        (request == kRxRequests[index_] && (c3 & ChipUsart::Control3DmaReceive));
}

void Usart::keep_up(uint64_t now) {
    advance(now);
}

uint64_t Usart::service(uint64_t now) {
    advance(now);
    const bool link = at(kControl3) & kLinkBits;
    if(link) flush_wire(); // the link's far end waits for these bytes
    // The receive interrupt is level-triggered: it comes back while bytes wait.
    if((at(kControl1) & ChipUsart::Control1ReceiveInterrupt) && !rx_.empty() &&
       !the().nvic.line_pending(kLines[index_])) {
        the().nvic.pend_line(kLines[index_]);
    }
    return next_due(now);
}

uint32_t Usart::read(uint32_t offset) {
    const uint64_t now = pumping_ ? pump_now_ : now_ns();
    if(!pumping_) advance(now);
    const uint32_t c1 = at(kControl1);
    const bool on = c1 & ChipUsart::Control1Enable;
    if(offset == kStatus) {
        const uint32_t queued = waiting(now);
        uint32_t s = errors_;
        if(on && (c1 & ChipUsart::Control1TransmitterEnable)) {
            s |= ChipUsart::StatusTransmitAck;
            if(queued < depth()) s |= ChipUsart::StatusTransmitNotFull;
        }
        if(on && (c1 & ChipUsart::Control1ReceiverEnable)) s |= ChipUsart::StatusReceiveAck;
        if(queued == 0) s |= ChipUsart::StatusTransmitEmpty;
        if(tx_.empty()) s |= ChipUsart::StatusComplete;
        s |= abr_flags_;
        if(!rx_.empty()) s |= ChipUsart::StatusReceiveNotEmpty;
        if(rx_.size() >= depth()) s |= ChipUsart::StatusReceiveFull;
        const PinRef cts = kCtsPins[index_];
        if(cts.port >= 0 && !the().gpio.level(static_cast<uint32_t>(cts.port), cts.pin)) s |= ChipUsart::StatusCts;
        return s;
    }
    if(offset == kReceive) {
        if(rx_.empty()) return 0;
        const uint8_t value = rx_.front();
        rx_.pop_front();
        if(!pumping_) update_credit();
        return value;
    }
    return RegisterFile::read(offset);
}

void Usart::write(uint32_t offset, uint32_t value) {
    const uint64_t now = pumping_ ? pump_time_ : now_ns();
    if(!pumping_) advance(now);
    switch(offset) {
    case kTransmit: {
        const uint32_t c1 = at(kControl1);
        if(!(c1 & ChipUsart::Control1Enable) || !(c1 & ChipUsart::Control1TransmitterEnable)) return;
        if(waiting(pumping_ ? pump_now_ : now) >= depth()) return; // full: the byte is lost
        tx_.push_back({static_cast<uint8_t>(value), false, now, 0, 0});
        commit_tx(pumping_ ? pump_line_ : line());
        // Only a link's port has work for the service after a byte (its wire's flush); waking it
        // for every polled byte elsewhere made the sender share a core with it.
        if(!pumping_ && (at(kControl3) & kLinkBits)) usart_service_wake();
        return;
    }
    case kRequest:
        if(value & ChipUsart::RequestReceiveFlush) rx_.clear();
        if((value & ChipUsart::RequestAutoBaud) && (at(kControl2) & ChipUsart::Control2AutoBaud)) {
            abr_armed_ = true;
            abr_flags_ = 0;
        }
        if(value & ChipUsart::RequestTransmitFlush) {
            // Committed bytes have taken credit and wait in `pending_`: they still go out.
            while(!tx_.empty() && (!tx_.back().committed || tx_.back().start > now)) tx_.pop_back();
            last_end_ = std::min(last_end_, std::max(now, tx_.empty() ? 0 : tx_.back().end));
        }
        break;
    case kClear: errors_ &= ~(value & kErrorBits); return;
    case kStatus:
    case kReceive: return;
    case kControl1:
        at(offset) = value;
        if(!(value & ChipUsart::Control1Enable)) tx_.clear(); // bytes held for credit are dropped
        break;
    case kControl3: {
        constexpr uint32_t kDmaBits = ChipUsart::Control3DmaTransmit | ChipUsart::Control3DmaReceive;
        const uint32_t old = at(offset);
        at(offset) = value;
        if(value & ~old & ChipUsart::Control3DmaTransmit) tx_dma_from_ = now;
        advance(now);
        // DMA requests switched off bring no pass nearer. Setting up a transfer clears and sets
        // them around the channel's programming: one wake instead of one per write, each of
        // which made the firmware wait for the board lock while the service ran.
        const uint32_t changed = value ^ old;
        if((changed & ~kDmaBits) || (changed & value)) usart_service_wake();
        return;
    }
    default: RegisterFile::write(offset, value); return;
    }
    advance(now);
    usart_service_wake();
}

void Usart::send_header(uint8_t type, uint8_t data_bits, uint32_t value) {
    if(wire_fd_ < 0) return;
    BoardWireHeader h{};
    h.type = type;
    h.data_bits = data_bits;
    h.value = value;
    send(wire_fd_, &h, sizeof h, MSG_NOSIGNAL);
}

void Usart::flush_wire() {
    if(pending_.empty()) return;
    if(wire_fd_ >= 0) {
        const uint32_t c1 = at(kControl1);
        const bool parity = c1 & ChipUsart::Control1ParityEnable;
        const uint32_t m = (c1 & ChipUsart::Control1WordLength1) ? 7 : (c1 & ChipUsart::Control1WordLength0) ? 9 : 8;
        static constexpr uint8_t half_stops[4] = {2, 1, 4, 3};
        for(size_t at_byte = 0; at_byte < pending_.size(); at_byte += BOARD_WIRE_MAX_DATA) {
            const size_t n = std::min<size_t>(BOARD_WIRE_MAX_DATA, pending_.size() - at_byte);
            uint8_t message[sizeof(BoardWireHeader) + BOARD_WIRE_MAX_DATA];
            BoardWireHeader h{};
            h.type = BoardWireData;
            h.data_bits = static_cast<uint8_t>(m - (parity ? 1 : 0));
            h.parity = parity ? ((c1 & ChipUsart::Control1ParityOdd) ? 2 : 1) : 0;
            h.stop_bits = half_stops[chip_get(at(kControl2), ChipUsart::Control2StopShift, 2)];
            h.baud = pending_baud_;
            memcpy(message, &h, sizeof h);
            memcpy(message + sizeof h, pending_.data() + at_byte, n);
            send(wire_fd_, message, sizeof h + n, MSG_NOSIGNAL);
        }
    } else if(to_stdout_ && !the().debug_stdout_muted) {
        write_all(STDOUT_FILENO, pending_.data(), pending_.size());
    }
    pending_.clear();
}

// Bytes from the far end pass the receiver one frame time apart, from their arrival on.
void Usart::receive(const uint8_t* data, size_t size, uint32_t sender_baud, uint32_t data_bits) {
    const uint64_t now = now_ns();
    advance(now);
    received_ += static_cast<uint32_t>(size);
    const uint32_t c1 = at(kControl1);
    if(!(c1 & ChipUsart::Control1Enable) || !(c1 & ChipUsart::Control1ReceiverEnable)) return;
    if(abr_armed_ && size > 0) detect_baud(data[0], sender_baud);
    const bool matches = board_wire_baud_matches(sender_baud, baud()) && data_bits == 8;
    const uint64_t frame = frame_ns();
    uint64_t due = std::max(now, last_due_ + frame);
    for(size_t i = 0; i < size; i++, due += frame) {
        uint8_t byte = data[i];
        if(!matches) byte = static_cast<uint8_t>(byte ^ 0xA5);
        inbound_.push_back({byte, !matches, due});
        last_due_ = due;
    }
    advance(now);
    usart_service_wake();
}

// Auto-baud measures the first character after the request: one of the mode's shape gives the
// divider of the sender's rate, any other the error flag. Choice: the rate is the sender's exactly
// (no measuring error) and is taken when the character arrives.
void Usart::detect_baud(uint8_t first, uint32_t sender_baud) {
    abr_armed_ = false;
    const uint32_t mode = chip_get(at(kControl2), ChipUsart::Control2AutoBaudModeShift, 2);
    // Start bit: the character begins with a 1; falling edge: with 10; else the frame itself.
    const bool fits = mode == 0 ? (first & 1) == 1
        : mode == 1             ? (first & 3) == 1
        : mode == 2             ? first == 0x7F
                                : first == 0x55;
    abr_flags_ = ChipUsart::StatusAutoBaudDone | (fits ? 0 : ChipUsart::StatusAutoBaudError);
    if(!fits || sender_baud == 0) return;
    const uint64_t clk =
        the().rcc.usart_kernel_clock(index_) / kPrescalers[std::min<uint32_t>(at(kPrescaler) & 0xF, 11)];
    if(at(kControl1) & ChipUsart::Control1Oversampling8) {
        const uint32_t div = static_cast<uint32_t>((2 * clk + sender_baud / 2) / sender_baud);
        at(kBaud) = (div & 0xFFF0) | ((div & 0xF) >> 1);
    } else {
        at(kBaud) = static_cast<uint32_t>((clk + sender_baud / 2) / sender_baud) & 0xFFFF;
    }
}

void Usart::credit(uint32_t total, bool reset) {
    const uint64_t now = now_ns();
    advance(now);
    if(reset) {
        awaiting_reset_mark_ = false;
        peer_credit_ = sent_ = granted_ = received_ = 0;
    } else if(awaiting_reset_mark_) {
        return; // granted before the far end saw its reset
    } else {
        bool held = false;
        for(const auto& byte : tx_) held |= !byte.committed;
        peer_credit_ = total;
        if(held) credit_at_ = now;
    }
    advance(now);
    usart_service_wake();
}

void Usart::lines(uint32_t value) {
    if(awaiting_reset_mark_) return; // a level from before the reset
    const PinRef cts = kCtsPins[index_];
    if(cts.port >= 0) the().gpio.drive(static_cast<uint32_t>(cts.port), cts.pin, (value & BOARD_WIRE_LINE_RTS) ? 1 : 0);
}

void Usart::far_end_reset() {
    advance(now_ns());
    // The far end's reset mark (its reply to the reset) ends this; until then nothing more goes out.
    awaiting_reset_mark_ = true;
    peer_credit_ = sent_;
    const PinRef cts = kCtsPins[index_];
    if(cts.port >= 0) the().gpio.drive(static_cast<uint32_t>(cts.port), cts.pin, 1);
}

} // namespace board

namespace board_test {

void attach_wires(int usart1_fd, int usart2_fd, int lines_fd) {
    board::Board& b = board::the();
    {
        board::Guard guard(board::lock());
        b.usart[0]->attach_wire(usart1_fd);
        b.usart[1]->attach_wire(usart2_fd);
        b.lines_fd = lines_fd;
        board::drain(lines_fd);
        b.gpio.announce_917_lines(true);
    }
    board::io_rescan();
}

uint32_t usart_credit_granted(uint32_t index) {
    board::Guard guard(board::lock());
    return board::the().usart[index]->credit_granted();
}

uint32_t usart_data_sent(uint32_t index) {
    board::Guard guard(board::lock());
    return board::the().usart[index]->data_sent();
}

void usart_capture_start(uint32_t index) {
    board::Guard guard(board::lock());
    board::the().usart[index]->capture(true);
}

std::string usart_capture_take(uint32_t index) {
    board::Guard guard(board::lock());
    return board::the().usart[index]->capture(false);
}

} // namespace board_test
