// The USARTs at flag level: FIFOs paced by the configured rate, and the wire to the far end.
#include "board.h"

#include <board/wire.h>

#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace board {

namespace {
constexpr uint32_t kControl1 = BOARD_OFF(ChipUsart, control1);
constexpr uint32_t kControl2 = BOARD_OFF(ChipUsart, control2);
constexpr uint32_t kBaud = BOARD_OFF(ChipUsart, baud);
constexpr uint32_t kRequest = BOARD_OFF(ChipUsart, request);
constexpr uint32_t kStatus = BOARD_OFF(ChipUsart, status);
constexpr uint32_t kClear = BOARD_OFF(ChipUsart, clear);
constexpr uint32_t kReceive = BOARD_OFF(ChipUsart, receive);
constexpr uint32_t kTransmit = BOARD_OFF(ChipUsart, transmit);
constexpr uint32_t kPrescaler = BOARD_OFF(ChipUsart, prescaler);
constexpr uint32_t kErrorBits = ChipUsart::StatusParityError | ChipUsart::StatusFrameError | ChipUsart::StatusNoise |
                                ChipUsart::StatusOverrun;
constexpr size_t kFlushAt = 256;

struct PinRef {
    int port; // -1: not wired on this board
    uint32_t pin;
};
// TX pins of USART1, USART2, USART3, UART4, UART5, USART6 (alternate function 7).
constexpr PinRef kTxPins[6] = {{1, 6}, {0, 2}, {-1, 0}, {-1, 0}, {-1, 0}, {2, 3}};
constexpr uint32_t kLines[6] = {61, 62, 63, 64, 65, 126};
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
} // namespace

Usart::Usart(uint32_t index, int wire_fd, bool to_stdout) : index_(index), wire_fd_(wire_fd), to_stdout_(to_stdout) {}

void Usart::reset_model() {
    flush_wire();
    clear();
    tx_.clear();
    rx_.clear();
    errors_ = 0;
}

uint32_t Usart::baud() {
    const uint64_t clk = the().rcc.usart_kernel_clock(index_) / kPrescalers[std::min<uint32_t>(at(kPrescaler) & 0xF, 11)];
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

void Usart::advance(uint64_t now) {
    while(!tx_.empty() && tx_.front().second <= now) tx_.pop_front();
}

uint32_t Usart::read(uint32_t offset) {
    const uint64_t now = now_ns();
    advance(now);
    const uint32_t c1 = at(kControl1);
    const bool on = c1 & ChipUsart::Control1Enable;
    if(offset == kStatus) {
        uint32_t waiting = 0;
        for(const auto& byte : tx_) waiting += byte.first > now ? 1 : 0;
        uint32_t s = errors_;
        if(on && (c1 & ChipUsart::Control1TransmitterEnable)) {
            s |= ChipUsart::StatusTransmitAck;
            if(waiting < depth()) s |= ChipUsart::StatusTransmitNotFull;
        }
        if(on && (c1 & ChipUsart::Control1ReceiverEnable)) s |= ChipUsart::StatusReceiveAck;
        if(waiting == 0) s |= ChipUsart::StatusTransmitEmpty;
        if(tx_.empty()) s |= ChipUsart::StatusComplete;
        if(!rx_.empty()) s |= ChipUsart::StatusReceiveNotEmpty;
        if(rx_.size() >= depth()) s |= ChipUsart::StatusReceiveFull;
        return s;
    }
    if(offset == kReceive) {
        if(rx_.empty()) return 0;
        const uint8_t value = rx_.front();
        rx_.pop_front();
        return value;
    }
    return RegisterFile::read(offset);
}

void Usart::write(uint32_t offset, uint32_t value) {
    const uint64_t now = now_ns();
    advance(now);
    switch(offset) {
    case kTransmit: {
        const uint32_t c1 = at(kControl1);
        if(!(c1 & ChipUsart::Control1Enable) || !(c1 & ChipUsart::Control1TransmitterEnable)) return;
        uint32_t waiting = 0;
        for(const auto& byte : tx_) waiting += byte.first > now ? 1 : 0;
        if(waiting >= depth()) return; // full: the byte is lost
        const uint64_t start = tx_.empty() ? now : std::max(now, tx_.back().second);
        tx_.emplace_back(start, start + frame_ns());
        if(!tx_connected()) return; // the pin does not carry the transmitter
        const uint32_t rate = baud();
        if(!pending_.empty() && rate != pending_baud_) flush_wire();
        pending_baud_ = rate;
        pending_.push_back(static_cast<uint8_t>(value));
        if(pending_.size() >= kFlushAt) flush_wire();
        return;
    }
    case kRequest:
        if(value & ChipUsart::RequestReceiveFlush) rx_.clear();
        if(value & ChipUsart::RequestTransmitFlush) {
            while(!tx_.empty() && tx_.back().first > now) tx_.pop_back();
        }
        return;
    case kClear: errors_ &= ~(value & kErrorBits); return;
    case kStatus:
    case kReceive: return;
    case kControl1:
        at(offset) = value;
        if(!(value & ChipUsart::Control1Enable)) tx_.clear();
        return;
    default: RegisterFile::write(offset, value);
    }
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
    } else if(to_stdout_) {
        write_all(STDOUT_FILENO, pending_.data(), pending_.size());
    }
    pending_.clear();
}

void Usart::receive(const uint8_t* data, size_t size, uint32_t sender_baud, uint32_t data_bits) {
    const uint32_t c1 = at(kControl1);
    if(!(c1 & ChipUsart::Control1Enable) || !(c1 & ChipUsart::Control1ReceiverEnable)) return;
    const bool matches = board_wire_baud_matches(sender_baud, baud()) && data_bits == 8;
    for(size_t i = 0; i < size; i++) {
        if(rx_.size() >= depth()) {
            errors_ |= ChipUsart::StatusOverrun;
            continue;
        }
        uint8_t byte = data[i];
        if(!matches) {
            errors_ |= ChipUsart::StatusFrameError | ChipUsart::StatusNoise;
            byte = static_cast<uint8_t>(byte ^ 0xA5);
        }
        rx_.push_back(byte);
    }
    if((c1 & ChipUsart::Control1ReceiveInterrupt) && !rx_.empty()) the().nvic.pend_line(kLines[index_]);
}

} // namespace board
