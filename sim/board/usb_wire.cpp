// The USB controller's device block and the cable to the computer on its far end.
//
// Level: frames, not packets. The host side (the launcher) enumerates nothing on the wire; it
// says when the device is mounted or suspended, and both sides exchange whole Ethernet frames,
// which on a real cable travel inside NCM transfer blocks. Choices: at most 64 received frames
// wait for the firmware (more are dropped and counted, as a full NTB queue would), frames are
// moved by the controller's own DMA from and to the addresses in its registers, and the bus is
// always high speed once mounted.
#include "board.h"

#include <board/usb_wire.h>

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

constexpr uint32_t kConnect = 1u << 0;
constexpr uint32_t kMounted = 1u << 0, kSuspended = 1u << 1, kRxWaiting = 1u << 2, kHighSpeed = 1u << 3;
constexpr uint32_t kIntState = 1u << 0, kIntRx = 1u << 1;
constexpr uint32_t kLine = 73; // OTG_HS
constexpr size_t kRxQueue = 64;
constexpr uintptr_t kLowestValid = 1u << 20; // nothing is mapped in the lowest megabyte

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
        if(h.type == BoardUsbState) {
            usb->host_state(h.value);
        } else if(h.type == BoardUsbFrame) {
            // A frame longer than the buffer (MSG_TRUNC gives its real length) is dropped whole.
            const size_t size = static_cast<size_t>(n) - sizeof h;
            usb->host_frame(buffer + sizeof h, size > BOARD_USB_MAX_FRAME ? BOARD_USB_MAX_FRAME + 1 : size);
        }
    }
}

} // namespace

bool UsbController::mounted() const {
    return (regs_[kControl / 4] & kConnect) && (host_bits_ & BOARD_USB_STATE_MOUNTED);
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

void UsbController::update_flags(uint32_t raise) {
    // Every new event pends the line; flags already seen do not again (the driver drains the
    // whole queue after one interrupt), so a slow reader is not stormed.
    flags_ |= raise;
    if(raise & regs_[kIntMask / 4]) the().nvic.pend_line(kLine);
}

void UsbController::attach_wire(int fd) {
    Guard guard(lock());
    fd_ = fd;
    host_bits_ = 0;
    rx_.clear();
    if(fd < 0) return;
    uint8_t scrap[sizeof(BoardUsbHeader) + BOARD_USB_MAX_FRAME];
    while(recv(fd, scrap, sizeof scrap, MSG_DONTWAIT) > 0) {
    }
    send_header(BoardUsbHello, (regs_[kControl / 4] & kConnect) ? BOARD_USB_HELLO_CONNECTED : 0);
    std::thread(reader_main, this, fd).detach();
}

void UsbController::host_state(uint32_t bits) {
    Guard guard(lock());
    const bool was = mounted();
    const uint32_t before = host_bits_;
    host_bits_ = bits;
    if(!mounted()) rx_.clear(); // what was in flight when the cable went is lost
    if(was != mounted() || before != bits) update_flags(kIntState);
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

void UsbController::take_frame() {
    rx_length_ = 0;
    if(rx_.empty()) return;
    std::vector<uint8_t> frame = std::move(rx_.front());
    rx_.pop_front();
    const uintptr_t address = regs_[kRxAddress / 4];
    if(address < kLowestValid || frame.size() > regs_[kRxSize / 4]) {
        rx_dropped_++;
        return;
    }
    memcpy(reinterpret_cast<void*>(address), frame.data(), frame.size());
    rx_length_ = static_cast<uint32_t>(frame.size());
    rx_frames_++;
}

void UsbController::send_frame() {
    const uintptr_t address = regs_[kTxAddress / 4];
    const uint32_t length = regs_[kTxLength / 4];
    tx_result_ = 0;
    if(!mounted() || (host_bits_ & BOARD_USB_STATE_SUSPENDED) || address < kLowestValid || length == 0 ||
       length > BOARD_USB_MAX_FRAME) {
        tx_refused_++;
        return;
    }
    send_header(BoardUsbFrame, length, reinterpret_cast<const void*>(address), length);
    tx_frames_++;
    tx_result_ = 1;
}

uint32_t UsbController::read(uint32_t offset) {
    Guard guard(lock());
    switch(offset) {
    case kStatus: {
        uint32_t s = 0;
        if(mounted()) s |= kMounted | kHighSpeed;
        if(host_bits_ & BOARD_USB_STATE_SUSPENDED) s |= kSuspended;
        if(!rx_.empty()) s |= kRxWaiting;
        return s;
    }
    case kIntFlags: return flags_;
    case kRxLength: return rx_length_;
    case kTxResult: return tx_result_;
    case kRxDropped: return rx_dropped_;
    case kTxRefused: return tx_refused_;
    case kRxFrames: return rx_frames_;
    case kTxFrames: return tx_frames_;
    default: return RegisterFile::read(offset);
    }
}

void UsbController::write(uint32_t offset, uint32_t value) {
    Guard guard(lock());
    switch(offset) {
    case kControl: {
        const bool was = mounted();
        const uint32_t before = regs_[kControl / 4];
        regs_[kControl / 4] = value;
        if((before ^ value) & kConnect) send_header(BoardUsbHello, (value & kConnect) ? BOARD_USB_HELLO_CONNECTED : 0);
        if(was != mounted()) update_flags(kIntState);
        return;
    }
    case kIntFlags:
        flags_ &= ~value;
        return;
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
    case kStatus: case kRxLength: case kTxResult: case kRxDropped: case kTxRefused: case kRxFrames: case kTxFrames:
        return; // read only
    default: RegisterFile::write(offset, value);
    }
}

} // namespace board
