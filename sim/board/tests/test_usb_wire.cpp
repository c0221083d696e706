// The USB controller's device block and its cable: the far end's mount and suspend, frames in
// both directions through the controller's DMA, and what is dropped.
#include "board.h"

#include <board/usb_wire.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using board::the;

constexpr uint32_t kControl = 0x800, kStatus = 0x804, kIntFlags = 0x808, kIntMask = 0x80C;
constexpr uint32_t kRxAddress = 0x810, kRxSize = 0x814, kRxTake = 0x818, kRxLength = 0x81C;
constexpr uint32_t kTxAddress = 0x820, kTxLength = 0x824, kTxSend = 0x828, kTxResult = 0x82C;
constexpr uint32_t kRxDropped = 0x830, kTxRefused = 0x834;
constexpr uint32_t kMounted = 1, kSuspended = 2, kRxWaiting = 4;

struct Message {
    BoardUsbHeader h{};
    std::vector<uint8_t> data;
};

bool take(int fd, Message* m, int ms = 1000) {
    pollfd p{fd, POLLIN, 0};
    if(poll(&p, 1, ms) <= 0) return false;
    uint8_t buffer[sizeof(BoardUsbHeader) + BOARD_USB_MAX_FRAME];
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if(n < static_cast<ssize_t>(sizeof m->h)) return false;
    memcpy(&m->h, buffer, sizeof m->h);
    m->data.assign(buffer + sizeof m->h, buffer + n);
    return true;
}

void send_message(int fd, uint8_t type, uint32_t value, const std::vector<uint8_t>& data = {}) {
    std::vector<uint8_t> m(sizeof(BoardUsbHeader) + data.size());
    BoardUsbHeader h{};
    h.type = type;
    h.value = value;
    memcpy(m.data(), &h, sizeof h);
    if(!data.empty()) memcpy(m.data() + sizeof h, data.data(), data.size());
    send(fd, m.data(), m.size(), 0);
}

uint32_t reg(uint32_t offset) { return the().otg.read(offset); }
void set(uint32_t offset, uint32_t value) { the().otg.write(offset, value); }
uint32_t address(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

template <class F>
bool eventually(F f) {
    for(int i = 0; i < 500; i++) {
        if(f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

class UsbWire : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds), 0);
        set(kControl, 0);
        set(kIntMask, 0);
        the().otg.attach_wire(fds[0]);
        Message hello;
        ASSERT_TRUE(take(fds[1], &hello));
        EXPECT_EQ(hello.h.type, BoardUsbHello);
        EXPECT_EQ(hello.h.value, 0u); // not connected yet
    }
    void TearDown() override {
        the().otg.attach_wire(-1);
        close(fds[1]);
        close(fds[0]);
    }
    void mount() {
        set(kControl, 1);
        Message hello;
        ASSERT_TRUE(take(fds[1], &hello));
        EXPECT_EQ(hello.h.value, BOARD_USB_HELLO_CONNECTED);
        send_message(fds[1], BoardUsbState, BOARD_USB_STATE_MOUNTED);
        ASSERT_TRUE(eventually([] { return (reg(kStatus) & kMounted) != 0; }));
    }
    int fds[2] = {-1, -1};
};

TEST_F(UsbWire, MountedOnlyWhenConnectedAndConfigured) {
    send_message(fds[1], BoardUsbState, BOARD_USB_STATE_MOUNTED);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(reg(kStatus) & kMounted, 0u); // the device has not connected to the bus
    set(kIntFlags, 0xFFFFFFFF);
    set(kIntMask, 1);
    set(kControl, 1);
    EXPECT_TRUE(reg(kStatus) & kMounted);
    EXPECT_TRUE(reg(kIntFlags) & 1);
    EXPECT_TRUE(the().nvic.line_pending(73));
    send_message(fds[1], BoardUsbState, BOARD_USB_STATE_MOUNTED | BOARD_USB_STATE_SUSPENDED);
    ASSERT_TRUE(eventually([] { return (reg(kStatus) & kSuspended) != 0; }));
    send_message(fds[1], BoardUsbState, 0);
    ASSERT_TRUE(eventually([] { return (reg(kStatus) & kMounted) == 0; }));
}

TEST_F(UsbWire, FramesBothWays) {
    mount();
    std::vector<uint8_t> frame(1514);
    for(size_t i = 0; i < frame.size(); i++) frame[i] = static_cast<uint8_t>(i * 7);
    send_message(fds[1], BoardUsbFrame, static_cast<uint32_t>(frame.size()), frame);
    ASSERT_TRUE(eventually([] { return (reg(kStatus) & kRxWaiting) != 0; }));
    std::vector<uint8_t> buffer(1514);
    set(kRxAddress, address(buffer.data()));
    set(kRxSize, static_cast<uint32_t>(buffer.size()));
    set(kRxTake, 1);
    EXPECT_EQ(reg(kRxLength), 1514u);
    EXPECT_EQ(buffer, frame);
    set(kRxTake, 1);
    EXPECT_EQ(reg(kRxLength), 0u); // nothing more waiting

    std::vector<uint8_t> out = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0x08, 0x06};
    set(kTxAddress, address(out.data()));
    set(kTxLength, static_cast<uint32_t>(out.size()));
    set(kTxSend, 1);
    EXPECT_EQ(reg(kTxResult), 1u);
    Message m;
    ASSERT_TRUE(take(fds[1], &m));
    EXPECT_EQ(m.h.type, BoardUsbFrame);
    EXPECT_EQ(m.data, out);
}

TEST_F(UsbWire, WhatCannotGoIsDroppedAndCounted) {
    uint8_t out[64] = {};
    set(kTxAddress, address(out));
    set(kTxLength, sizeof out);
    const uint32_t refused = reg(kTxRefused);
    set(kTxSend, 1); // not mounted
    EXPECT_EQ(reg(kTxResult), 0u);
    mount();
    set(kTxLength, 1515); // longer than a frame
    set(kTxSend, 1);
    EXPECT_EQ(reg(kTxResult), 0u);
    EXPECT_EQ(reg(kTxRefused), refused + 2);

    const uint32_t dropped = reg(kRxDropped);
    send_message(fds[1], BoardUsbFrame, 1515, std::vector<uint8_t>(1515, 1)); // too long
    for(int i = 0; i < 70; i++) send_message(fds[1], BoardUsbFrame, 60, std::vector<uint8_t>(60, 2));
    ASSERT_TRUE(eventually([&] { return reg(kRxDropped) == dropped + 1 + 6; })) << reg(kRxDropped) - dropped;
    // A frame larger than the firmware's buffer is dropped, not cut.
    std::vector<uint8_t> small(32);
    set(kRxAddress, address(small.data()));
    set(kRxSize, 32);
    set(kRxTake, 1);
    EXPECT_EQ(reg(kRxLength), 0u);
    EXPECT_EQ(reg(kRxDropped), dropped + 8);
    // Unplugging loses what was waiting.
    send_message(fds[1], BoardUsbState, 0);
    ASSERT_TRUE(eventually([] { return (reg(kStatus) & kRxWaiting) == 0; }));
}

} // namespace
