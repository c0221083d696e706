// The USB controller's device block and the cable to the computer on its far end.
//
// Level: control transfers and frames, not packets. The host side (the launcher) resets the bus,
// enumerates the device with control transfers on endpoint 0 and, once the device has activated
// its NCM data endpoints, both sides exchange whole Ethernet frames, which on a real cable travel
// inside NCM transfer blocks. Choices: a Setup addressed to another device, or sent while the
// device is off the bus, gets no answer (the host's transfer times out) and is counted; a bus
// reset clears the device address and deactivates the data endpoints, as the core's reset does;
// at most 64 received frames wait for the firmware (more are dropped and counted, as a full NTB
// queue would); frames and control data are moved by the controller's own DMA from and to the
// addresses in its registers; and the bus is always high speed once attached.
#include "usb_wire.h"

#include "board.h"

#include <sim_wire/usb_wire.h>

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace board {

namespace {

// Offsets of the device block (platform/usb's layout of the controller's slot).
constexpr uint32_t kControl = 0x800, kStatus = 0x804, kIntFlags = 0x808, kIntMask = 0x80C;
constexpr uint32_t kRxAddress = 0x810, kRxSize = 0x814, kRxTake = 0x818, kRxLength = 0x81C;
constexpr uint32_t kTxAddress = 0x820, kTxLength = 0x824, kTxSend = 0x828, kTxResult = 0x82C;
constexpr uint32_t kRxDropped = 0x830, kTxRefused = 0x834, kRxFrames = 0x838, kTxFrames = 0x83C;
constexpr uint32_t kSetupLow = 0x840, kSetupHigh = 0x844, kSetupSeq = 0x848, kCtrlOutLength = 0x84C;
constexpr uint32_t kCtrlAddress = 0x850, kCtrlLength = 0x854, kCtrlTake = 0x858, kCtrlReply = 0x85C;
constexpr uint32_t kDeviceAddress = 0x860, kCtrlIgnored = 0x864;

constexpr uint32_t kConnect = 1u << 0, kDataEndpoints = 1u << 1;
constexpr uint32_t kAttached = 1u << 0, kSuspended = 1u << 1, kRxWaiting = 1u << 2, kHighSpeed = 1u << 3;
constexpr uint32_t kSetupWaiting = 1u << 4;
constexpr uint32_t kIntState = 1u << 0, kIntRx = 1u << 1, kIntSetup = 1u << 2, kIntReset = 1u << 3;
constexpr uint32_t kReplyAck = 1, kReplyStall = 2;
constexpr uint32_t kLine = 73; // OTG_HS
constexpr size_t kRxQueue = 64;
// The memory behind a buffer register; NULL where there is none.
void* buffer_at(uint32_t address, size_t length) {
    return chip_bus_pointer(address, static_cast<uint32_t>(length));
}

uint16_t w_length(const uint8_t* setup) {
    return static_cast<uint16_t>(setup[6] | setup[7] << 8);
}

void reader_main(UsbController* usb, int fd) {
    prepare_thread();
    uint8_t buffer[sizeof(BoardUsbHeader) + BOARD_USB_MAX_FRAME + 64];
    for(;;) {
        const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_TRUNC);
        if(n < 0 && errno == EINTR) continue;
        if(n <= 0) return; // the launcher went away
        if(static_cast<size_t>(n) < sizeof(BoardUsbHeader)) continue;
        BoardUsbHeader h;
        memcpy(&h, buffer, sizeof h);
        Guard guard(lock());
        if(usb->wire_fd() != fd) return; // replaced by another far end
        // MSG_TRUNC gives a message's real length: longer than the buffer, it is refused whole.
        const size_t size = static_cast<size_t>(n);
        if(h.type == BoardUsbState) {
            usb->host_state(h.value);
        } else if(h.type == BoardUsbFrame) {
            const size_t frame = size - sizeof h;
            usb->host_frame(buffer + sizeof h, frame > BOARD_USB_MAX_FRAME ? BOARD_USB_MAX_FRAME + 1 : frame);
        } else if(h.type == BoardUsbSetup) {
            usb->host_setup(buffer, size > sizeof buffer ? sizeof buffer + 1 : size);
        }
    }
}

} // namespace

bool UsbController::on_bus() const {
    return (regs_[kControl / 4] & kConnect) && (host_bits_ & BOARD_USB_STATE_ATTACHED);
}

bool UsbController::mounted() const {
    return on_bus() && (regs_[kControl / 4] & kDataEndpoints);
}

void UsbController::send_header(uint8_t type, uint32_t value, const void* data, size_t size) {
    if(fd_ < 0) return;
    uint8_t message[sizeof(BoardUsbHeader) + BOARD_USB_MAX_FRAME];
    BoardUsbHeader h{};
    h.type = type;
    h.value = value;
    memcpy(message, &h, sizeof h);
    if(size) memcpy(message + sizeof h, data, size);
    send(fd_, message, sizeof h + size, MSG_NOSIGNAL | MSG_DONTWAIT);
}

void UsbController::send_reply(uint32_t tag, uint8_t status, const void* data, size_t size) {
    if(fd_ < 0) return;
    uint8_t message[sizeof(BoardUsbReplyMessage) + BOARD_USB_CONTROL_MAX];
    BoardUsbReplyMessage r{};
    r.header.type = BoardUsbReply;
    r.header.value = tag;
    r.status = status;
    memcpy(message, &r, sizeof r);
    if(size) memcpy(message + sizeof r, data, size);
    send(fd_, message, sizeof r + size, MSG_NOSIGNAL | MSG_DONTWAIT);
}

void UsbController::update_flags(uint32_t raise) {
    // Every new event pends the line; flags already seen do not again (the driver drains the
    // whole queue after one interrupt), so a slow reader is not stormed.
    flags_ |= raise;
    if(raise & regs_[kIntMask / 4]) the().nvic.pend_line(kLine);
}

void UsbController::bus_reset() {
    regs_[kDeviceAddress / 4] = 0;
    regs_[kControl / 4] &= ~kDataEndpoints;
    setup_pending_ = false;
    setup_out_.clear();
    rx_.clear(); // what was in flight is lost
}

void UsbController::attach_wire(int fd) {
    Guard guard(lock());
    fd_ = fd;
    host_bits_ = 0;
    bus_reset();
    if(fd < 0) return;
    uint8_t scrap[sizeof(BoardUsbHeader) + BOARD_USB_MAX_FRAME];
    while(recv(fd, scrap, sizeof scrap, MSG_DONTWAIT) > 0) {}
    send_header(BoardUsbHello, (regs_[kControl / 4] & kConnect) ? BOARD_USB_HELLO_CONNECTED : 0);
    std::thread(reader_main, this, fd).detach();
}

void UsbController::host_state(uint32_t bits) {
    Guard guard(lock());
    const uint32_t before = host_bits_;
    host_bits_ = bits & (BOARD_USB_STATE_ATTACHED | BOARD_USB_STATE_SUSPENDED);
    const bool reset = (bits & BOARD_USB_STATE_RESET) || ((before ^ bits) & BOARD_USB_STATE_ATTACHED);
    uint32_t raise = 0;
    if(reset) {
        bus_reset();
        raise |= kIntReset | kIntState;
    }
    if(before != host_bits_) raise |= kIntState;
    if(raise) update_flags(raise);
}

void UsbController::host_frame(const uint8_t* data, size_t size) {
    Guard guard(lock());
    if(!mounted() || (host_bits_ & BOARD_USB_STATE_SUSPENDED)) return;
    if(size == 0 || size > BOARD_USB_MAX_FRAME || rx_.size() >= kRxQueue) {
        rx_dropped_++;
        return;
    }
    rx_.emplace_back(data, data + size);
    update_flags(kIntRx);
}

void UsbController::host_setup(const uint8_t* message, size_t size) {
    Guard guard(lock());
    if(size < sizeof(BoardUsbSetupMessage)) {
        ctrl_ignored_++;
        return;
    }
    BoardUsbSetupMessage m;
    memcpy(&m, message, sizeof m);
    // Nobody answers a transfer for another address, or while the device is off the bus.
    if(!on_bus() || (host_bits_ & BOARD_USB_STATE_SUSPENDED) || m.address != (regs_[kDeviceAddress / 4] & 0x7F)) {
        ctrl_ignored_++;
        return;
    }
    const size_t data = size - sizeof m;
    const bool in = m.setup[0] & 0x80;
    const size_t expected = in ? 0 : w_length(m.setup);
    if(data != expected || data > BOARD_USB_CONTROL_MAX) {
        send_reply(m.header.value, BoardUsbReplyError);
        return;
    }
    // A new setup packet aborts the transfer in progress.
    setup_pending_ = true;
    setup_tag_ = m.header.value;
    setup_seq_ = (setup_seq_ + 1) & 0xFFFFFF;
    memcpy(setup_, m.setup, sizeof setup_);
    setup_out_.assign(message + sizeof m, message + size);
    update_flags(kIntSetup);
}

void UsbController::take_control_data() {
    if(!setup_pending_ || setup_out_.empty()) return;
    void* buffer = buffer_at(regs_[kCtrlAddress / 4], setup_out_.size());
    if(!buffer || setup_out_.size() > regs_[kCtrlLength / 4]) return;
    memcpy(buffer, setup_out_.data(), setup_out_.size());
}

void UsbController::reply_control(uint32_t value) {
    // The answer names the setup it is for: one that a newer setup replaced goes nowhere.
    if(!setup_pending_ || (value >> 8) != setup_seq_) {
        ctrl_ignored_++;
        return;
    }
    setup_pending_ = false;
    const uint32_t code = value & 0xFF;
    if(code != kReplyAck) {
        send_reply(setup_tag_, code == kReplyStall ? BoardUsbReplyStall : BoardUsbReplyError);
        return;
    }
    if(!(setup_[0] & 0x80)) {
        send_reply(setup_tag_, BoardUsbReplyAck); // the status stage
        return;
    }
    size_t length = regs_[kCtrlLength / 4];
    if(length > w_length(setup_)) length = w_length(setup_); // the host reads no more than it asked for
    const void* buffer = length ? buffer_at(regs_[kCtrlAddress / 4], length) : nullptr;
    if(length > BOARD_USB_CONTROL_MAX || (length && !buffer)) {
        send_reply(setup_tag_, BoardUsbReplyError);
        return;
    }
    send_reply(setup_tag_, BoardUsbReplyAck, buffer, length);
}

void UsbController::take_frame() {
    rx_length_ = 0;
    if(rx_.empty()) return;
    std::vector<uint8_t> frame = std::move(rx_.front());
    rx_.pop_front();
    void* buffer = buffer_at(regs_[kRxAddress / 4], frame.size());
    if(!buffer || frame.size() > regs_[kRxSize / 4]) {
        rx_dropped_++;
        return;
    }
    memcpy(buffer, frame.data(), frame.size());
    rx_length_ = static_cast<uint32_t>(frame.size());
    rx_frames_++;
}

void UsbController::send_frame() {
    const uint32_t length = regs_[kTxLength / 4];
    tx_result_ = 0;
    const void* buffer = length && length <= BOARD_USB_MAX_FRAME ? buffer_at(regs_[kTxAddress / 4], length) : nullptr;
    if(!mounted() || (host_bits_ & BOARD_USB_STATE_SUSPENDED) || !buffer) {
        tx_refused_++;
        return;
    }
    send_header(BoardUsbFrame, length, buffer, length);
    tx_frames_++;
    tx_result_ = 1;
}

uint32_t UsbController::read(uint32_t offset) {
    Guard guard(lock());
    switch(offset) {
    case kStatus: {
        uint32_t s = 0;
        if(on_bus()) s |= kAttached | kHighSpeed;
        if(host_bits_ & BOARD_USB_STATE_SUSPENDED) s |= kSuspended;
        if(!rx_.empty()) s |= kRxWaiting;
        if(setup_pending_) s |= kSetupWaiting;
        return s;
    }
    case kIntFlags: return flags_;
    case kRxLength: return rx_length_;
    case kTxResult: return tx_result_;
    case kRxDropped: return rx_dropped_;
    case kTxRefused: return tx_refused_;
    case kRxFrames: return rx_frames_;
    case kTxFrames: return tx_frames_;
    case kSetupLow: return static_cast<uint32_t>(setup_[0] | setup_[1] << 8 | setup_[2] << 16 | setup_[3] << 24);
    case kSetupHigh: return static_cast<uint32_t>(setup_[4] | setup_[5] << 8 | setup_[6] << 16 | setup_[7] << 24);
    case kSetupSeq: return setup_seq_;
    case kCtrlOutLength: return setup_pending_ ? static_cast<uint32_t>(setup_out_.size()) : 0;
    case kCtrlIgnored: return ctrl_ignored_;
    default: return RegisterFile::read(offset);
    }
}

void UsbController::write(uint32_t offset, uint32_t value) {
    Guard guard(lock());
    switch(offset) {
    case kControl: {
        const bool was = on_bus();
        const uint32_t before = regs_[kControl / 4];
        regs_[kControl / 4] = value;
        if((before ^ value) & kConnect) send_header(BoardUsbHello, (value & kConnect) ? BOARD_USB_HELLO_CONNECTED : 0);
        if(was != on_bus()) {
            if(was) bus_reset(); // the device left the bus
            update_flags(kIntState);
        }
        if(!mounted()) rx_.clear();
        return;
    }
    case kIntFlags: flags_ &= ~value; return;
    case kIntMask:
        regs_[kIntMask / 4] = value;
        if(flags_ & value) the().nvic.pend_line(kLine);
        return;
    case kRxTake:
        if(value & 1) take_frame();
        return;
    case kTxSend:
        if(value & 1) send_frame();
        return;
    case kCtrlTake:
        if(value & 1) take_control_data();
        return;
    case kCtrlReply: reply_control(value); return;
    case kDeviceAddress: regs_[kDeviceAddress / 4] = value & 0x7F; return;
    case kStatus:
    case kRxLength:
    case kTxResult:
    case kRxDropped:
    case kTxRefused:
    case kRxFrames:
    case kTxFrames:
    case kSetupLow:
    case kSetupHigh:
    case kSetupSeq:
    case kCtrlOutLength:
    case kCtrlIgnored: return; // read only
    default: RegisterFile::write(offset, value);
    }
}

} // namespace board
