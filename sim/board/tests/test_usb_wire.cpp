// The USB controller's device block and its cable: the far end's attach, reset and suspend,
// control transfers to the firmware and back, frames in both directions through the
// controller's DMA once the data endpoints run, and what is dropped.
#include "board.h"

#include <sim_wire/usb_wire.h>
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

// Byte offsets into the controller's device block, used with reg() and set() below. Writing a
// Take, Send or Reply register starts an action that uses the address and length registers as they
// stand, so those are set first and keep their values for the next action.
constexpr uint32_t kControl = 0x800, kStatus = 0x804, kIntFlags = 0x808, kIntMask = 0x80C;
constexpr uint32_t kRxAddress = 0x810, kRxSize = 0x814, kRxTake = 0x818, kRxLength = 0x81C;
constexpr uint32_t kTxAddress = 0x820, kTxLength = 0x824, kTxSend = 0x828, kTxResult = 0x82C;
constexpr uint32_t kRxDropped = 0x830, kTxRefused = 0x834;
// The eight setup bytes come as two words, and kSetupSeq tells one setup packet from the next. A
// reply has to carry that number, as the tests for replaced setups show.
constexpr uint32_t kSetupLow = 0x840, kSetupHigh = 0x844, kSetupSeq = 0x848, kCtrlOutLength = 0x84C;
// kCtrlReply takes the sequence number shifted left by 8, with 1 in the low bits to answer or 2 to
// refuse.
constexpr uint32_t kCtrlAddress = 0x850, kCtrlLength = 0x854, kCtrlTake = 0x858, kCtrlReply = 0x85C;
constexpr uint32_t kDeviceAddress = 0x860, kCtrlIgnored = 0x864;
constexpr uint32_t kConnect = 1, kDataEndpoints = 2;
constexpr uint32_t kAttached = 1, kSuspended = 2, kRxWaiting = 4, kSetupWaiting = 16;
constexpr uint32_t kIntSetup = 4, kIntReset = 8;

// One packet from the cable, split into its header and whatever follows it. The socket pair is
// SOCK_SEQPACKET, so one recv yields one whole message.
struct Message {
    BoardUsbHeader h{};
    std::vector<uint8_t> data;
};

// Waits up to `ms` for one message. A timeout, a closed far end, a failed recv or a packet shorter
// than the header gives false and leaves `m` untouched. The cast to ssize_t matters: compared as
// unsigned, a recv result of -1 would pass as a huge length.
bool take(int fd, Message* m, int ms = 1000) {
    pollfd p{fd, POLLIN, 0};
    if(poll(&p, 1, ms) <= 0) return false;
    uint8_t buffer[sizeof(BoardUsbHeader) + BOARD_USB_MAX_FRAME + BOARD_USB_CONTROL_MAX];
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if(n < static_cast<ssize_t>(sizeof m->h)) return false;
    memcpy(&m->h, buffer, sizeof m->h);
    m->data.assign(buffer + sizeof m->h, buffer + n);
    return true;
}

// `value` is independent of `data`, so a caller sending a frame passes its length in both ways.
void send_message(int fd, uint8_t type, uint32_t value, const std::vector<uint8_t>& data = {}) {
    std::vector<uint8_t> m(sizeof(BoardUsbHeader) + data.size());
    BoardUsbHeader h{};
    h.type = type;
    h.value = value;
    memcpy(m.data(), &h, sizeof h);
    // An empty vector may have a null data(), which memcpy must not be given even for zero bytes.
    if(!data.empty()) memcpy(m.data() + sizeof h, data.data(), data.size());
    send(fd, m.data(), m.size(), 0);
}

// Sends a setup packet with its data stage right behind it. `setup` must hold at least 8 bytes, as
// exactly 8 are copied. The tag comes back in the reply's header.
void send_setup(int fd, uint32_t tag, uint8_t address, std::vector<uint8_t> setup,
                const std::vector<uint8_t>& data = {}) {
    BoardUsbSetupMessage m{};
    m.header.type = BoardUsbSetup;
    m.header.value = tag;
    m.address = address;
    memcpy(m.setup, setup.data(), 8);
    std::vector<uint8_t> bytes(sizeof m + data.size());
    memcpy(bytes.data(), &m, sizeof m);
    if(!data.empty()) memcpy(bytes.data() + sizeof m, data.data(), data.size());
    send(fd, bytes.data(), bytes.size(), 0);
}

// A Reply: its status and its data stage.
bool take_reply(int fd, uint32_t tag, uint8_t* status, std::vector<uint8_t>* data, int ms = 1000) {
    Message m;
    // Other messages, such as a hello, are skipped. Each pass waits `ms` anew, so the total can be
    // longer than `ms`.
    while(take(fd, &m, ms)) {
        if(m.h.type != BoardUsbReply) continue;
        EXPECT_EQ(m.h.value, tag);
        // m.data no longer includes the header, so the smallest valid size is the reply structure
        // less its header.
        if(m.data.size() < sizeof(BoardUsbReplyMessage) - sizeof(BoardUsbHeader)) return false;
        *status = m.data[0];
        // The data stage starts after four bytes, of which only the first, the status, is looked
        // at.
        data->assign(m.data.begin() + 4, m.data.end());
        return true;
    }
    return false;
}

uint32_t reg(uint32_t offset) {
    return the().otg.read(offset);
}
void set(uint32_t offset, uint32_t value) {
    the().otg.write(offset, value);
}
uint32_t address(const void* p) {
    return chip_bus_address(p);
}

// Polls up to 500 times, 2 ms apart, so about a second. Needed wherever the wire's thread must
// first handle a message sent over the socket.
template <class F> bool eventually(F f) {
    for(int i = 0; i < 500; i++) {
        if(f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

// The test plays the USB host on fds[1], while the controller holds fds[0]. The controller is
// reached through the() and outlives a single test, so counters are compared with a value read
// beforehand, not with zero.
class UsbWire : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds), 0);
        set(kControl, 0);
        set(kIntMask, 0);
        // Attaching sends a hello with the connect state at once. kControl is cleared before this
        // so that the hello reports a device not connected.
        the().otg.attach_wire(fds[0]);
        Message hello;
        ASSERT_TRUE(take(fds[1], &hello));
        EXPECT_EQ(hello.h.type, BoardUsbHello);
        EXPECT_EQ(hello.h.value, 0u); // not connected yet
    }
    void TearDown() override {
        // The controller lets go of its end before the descriptors are closed, so it is not left
        // using a closed one.
        the().otg.attach_wire(-1);
        close(fds[1]);
        close(fds[0]);
    }
    void attach() {
        set(kControl, kConnect);
        // Connecting sends a second hello. It is consumed here, or a later take() would return it
        // in place of the frame it expects.
        Message hello;
        ASSERT_TRUE(take(fds[1], &hello));
        EXPECT_EQ(hello.h.value, BOARD_USB_HELLO_CONNECTED);
        send_message(fds[1], BoardUsbState, BOARD_USB_STATE_ATTACHED | BOARD_USB_STATE_RESET);
        ASSERT_TRUE(eventually([] { return (reg(kStatus) & kAttached) != 0; }));
    }
    // What the firmware does once the host has configured it: the data endpoints run.
    void mount() {
        // Attach comes first because the bus reset it sends stops the data endpoints; enabling
        // them earlier could be undone.
        attach();
        set(kControl, kConnect | kDataEndpoints);
    }
    // The firmware's side of a control transfer: the waiting setup packet.
    std::vector<uint8_t> waiting_setup() {
        EXPECT_TRUE(eventually([] { return (reg(kStatus) & kSetupWaiting) != 0; }));
        // The lowest byte of each word is the first on the bus: 0x80, 6, 0, 1 reads as 0x01000680
        // in the low word.
        const uint32_t lo = reg(kSetupLow), hi = reg(kSetupHigh);
        std::vector<uint8_t> s(8);
        for(int i = 0; i < 4; i++)
            s[i] = static_cast<uint8_t>(lo >> (8 * i)), s[4 + i] = static_cast<uint8_t>(hi >> (8 * i));
        return s;
    }
    int fds[2] = {-1, -1};
};

TEST_F(UsbWire, AttachedOnlyWhenConnectedAndTheCableIsIn) {
    send_message(fds[1], BoardUsbState, BOARD_USB_STATE_ATTACHED);
    // A fixed wait, since there is no event to poll for when the expected result is that nothing
    // changes.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(reg(kStatus) & kAttached, 0u); // the device has not connected to the bus
    set(kIntFlags, 0xFFFFFFFF);
    set(kIntMask, 1);
    set(kControl, kConnect);
    // The wire's thread may take its time over the cable message on a loaded host.
    EXPECT_TRUE(eventually([] { return (reg(kStatus) & kAttached) != 0; }));
    EXPECT_TRUE(reg(kIntFlags) & 1);
    // The attach flag is bit 0 and the mask lets it through, so the controller's interrupt line
    // becomes pending.
    EXPECT_TRUE(the().nvic.line_pending(73));
    send_message(fds[1], BoardUsbState, BOARD_USB_STATE_ATTACHED | BOARD_USB_STATE_SUSPENDED);
    ASSERT_TRUE(eventually([] { return (reg(kStatus) & kSuspended) != 0; }));
    // Each state message carries the whole cable state, so 0 means unplugged.
    send_message(fds[1], BoardUsbState, 0);
    ASSERT_TRUE(eventually([] { return (reg(kStatus) & kAttached) == 0; }));
}

TEST_F(UsbWire, ControlTransfersReachTheFirmwareAndComeBack) {
    attach();
    set(kIntFlags, 0xFFFFFFFF);
    set(kIntMask, kIntSetup);
    // GET_DESCRIPTOR(device), 64 bytes asked: the answer is cut to what the firmware gives.
    send_setup(fds[1], 7, 0, {0x80, 6, 0, 1, 0, 0, 64, 0});
    EXPECT_EQ(waiting_setup(), (std::vector<uint8_t>{0x80, 6, 0, 1, 0, 0, 64, 0}));
    EXPECT_TRUE(reg(kIntFlags) & kIntSetup);
    std::vector<uint8_t> descriptor(18, 0xAB);
    set(kCtrlAddress, address(descriptor.data()));
    set(kCtrlLength, 18);
    set(kCtrlReply, reg(kSetupSeq) << 8 | 1);
    uint8_t status = 0xFF;
    std::vector<uint8_t> data;
    ASSERT_TRUE(take_reply(fds[1], 7, &status, &data));
    EXPECT_EQ(status, BoardUsbReplyAck);
    EXPECT_EQ(data, descriptor);
    EXPECT_EQ(reg(kStatus) & kSetupWaiting, 0u);

    // More than wLength is never sent.
    send_setup(fds[1], 8, 0, {0x80, 6, 0, 1, 0, 0, 8, 0});
    // The bytes are not needed, but the wait is: kSetupSeq must be read after the new setup has
    // arrived. Address and length still describe the 18-byte descriptor, so the 8 bytes received
    // below come from the cut to wLength.
    waiting_setup();
    set(kCtrlReply, reg(kSetupSeq) << 8 | 1);
    ASSERT_TRUE(take_reply(fds[1], 8, &status, &data));
    EXPECT_EQ(data.size(), 8u);

    // A host-to-device data stage goes to the firmware's buffer; the answer is the status stage.
    send_setup(fds[1], 9, 0, {0x21, 0x86, 0, 0, 0, 0, 4, 0}, {0x00, 0x08, 0, 0});
    waiting_setup();
    EXPECT_EQ(reg(kCtrlOutLength), 4u);
    uint8_t out[8] = {};
    set(kCtrlAddress, address(out));
    set(kCtrlLength, sizeof out);
    set(kCtrlTake, 1);
    EXPECT_EQ(out[1], 0x08);
    set(kCtrlReply, reg(kSetupSeq) << 8 | 2); // refused
    ASSERT_TRUE(take_reply(fds[1], 9, &status, &data));
    EXPECT_EQ(status, BoardUsbReplyStall);
    EXPECT_TRUE(data.empty());
}

TEST_F(UsbWire, OnlyTheAddressedDeviceAnswersAndResetsClearTheAddress) {
    attach();
    set(kDeviceAddress, 5);
    const uint32_t ignored = reg(kCtrlIgnored);
    send_setup(fds[1], 1, 0, {0x80, 6, 0, 1, 0, 0, 8, 0}); // still to address 0
    ASSERT_TRUE(eventually([&] { return reg(kCtrlIgnored) == ignored + 1; }));
    EXPECT_EQ(reg(kStatus) & kSetupWaiting, 0u);
    send_setup(fds[1], 2, 5, {0x80, 6, 0, 1, 0, 0, 8, 0});
    waiting_setup();
    // A newer setup replaces the one in progress: an answer to the old one goes nowhere.
    const uint32_t old = reg(kSetupSeq);
    send_setup(fds[1], 3, 5, {0x80, 0, 0, 0, 0, 0, 2, 0});
    // The waiting bit is already set by the older setup, so only a changed sequence number shows
    // that the newer one has arrived.
    ASSERT_TRUE(eventually([&] { return reg(kSetupSeq) != old; }));
    set(kCtrlLength, 0);
    set(kCtrlReply, old << 8 | 1);
    // The stale answer left the newer setup pending. Had it gone out, take_reply would see tag 2
    // or 3 too early.
    EXPECT_TRUE(reg(kStatus) & kSetupWaiting);
    set(kCtrlReply, reg(kSetupSeq) << 8 | 1);
    uint8_t status = 0xFF;
    std::vector<uint8_t> data;
    ASSERT_TRUE(take_reply(fds[1], 3, &status, &data));
    EXPECT_EQ(status, BoardUsbReplyAck);

    // A bus reset: address 0, the data endpoints stop, the pending setup is gone.
    set(kControl, kConnect | kDataEndpoints);
    set(kIntFlags, 0xFFFFFFFF);
    send_setup(fds[1], 4, 5, {0x80, 6, 0, 1, 0, 0, 8, 0});
    // The setup must be pending before the reset, or the last check would hold without the reset
    // having cleared anything.
    waiting_setup();
    send_message(fds[1], BoardUsbState, BOARD_USB_STATE_ATTACHED | BOARD_USB_STATE_RESET);
    ASSERT_TRUE(eventually([] { return (reg(kIntFlags) & kIntReset) != 0; }));
    EXPECT_EQ(reg(kDeviceAddress), 0u);
    // The reset drops the data endpoint bit but leaves the device connected.
    EXPECT_EQ(reg(kControl), kConnect);
    EXPECT_EQ(reg(kStatus) & kSetupWaiting, 0u);
}

TEST_F(UsbWire, MalformedTransfersAreAnsweredWithAnError) {
    attach();
    struct Case {
        std::vector<uint8_t> setup;
        size_t data;
    };
    // wLength is the last two bytes, low byte first. In the last case 0x00, 0x08 is 2048 and
    // matches the data sent, so the size alone is at fault.
    const Case cases[] = {
        {{0x00, 9, 1, 0, 0, 0, 4, 0}, 0},          // OUT without its 4 bytes
        {{0x00, 9, 1, 0, 0, 0, 0, 0}, 2},          // OUT with bytes it did not announce
        {{0x80, 6, 0, 1, 0, 0, 8, 0}, 3},          // IN with a data stage
        {{0x40, 1, 0, 0, 0, 0, 0x00, 0x08}, 2048}, // over the cable's limit
    };
    uint32_t tag = 100;
    for(const Case& c : cases) {
        send_setup(fds[1], tag, 0, c.setup, std::vector<uint8_t>(c.data, 1));
        uint8_t status = 0xFF;
        std::vector<uint8_t> data;
        ASSERT_TRUE(take_reply(fds[1], tag, &status, &data)) << tag;
        EXPECT_EQ(status, BoardUsbReplyError) << tag;
        // The controller answers these itself; the firmware never sees a setup waiting.
        EXPECT_EQ(reg(kStatus) & kSetupWaiting, 0u);
        tag++;
    }
    // Nobody answers while the device is off the bus.
    set(kControl, 0);
    const uint32_t ignored = reg(kCtrlIgnored);
    send_setup(fds[1], 200, 0, {0x80, 6, 0, 1, 0, 0, 8, 0});
    ASSERT_TRUE(eventually([&] { return reg(kCtrlIgnored) == ignored + 1; }));
}

TEST_F(UsbWire, FramesBothWays) {
    mount();
    std::vector<uint8_t> frame(1514);
    // The pattern wraps at 256 but differs from byte to byte, so shifted or missing bytes show up
    // in the comparison.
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

    // The smallest Ethernet header: two 6-byte addresses and the type 0x0806, with no payload.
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
    // One refusal before mounting and one for the length of 1515, one byte over the limit.
    EXPECT_EQ(reg(kTxRefused), refused + 2);

    const uint32_t dropped = reg(kRxDropped);
    send_message(fds[1], BoardUsbFrame, 1515, std::vector<uint8_t>(1515, 1)); // too long
    for(int i = 0; i < 70; i++) send_message(fds[1], BoardUsbFrame, 60, std::vector<uint8_t>(60, 2));
    // The overlong frame counts once. Of the 70 short ones 64 find room in the queue and 6 do not,
    // so the counter rises by 7.
    ASSERT_TRUE(eventually([&] { return reg(kRxDropped) == dropped + 1 + 6; })) << reg(kRxDropped) - dropped;
    // A frame larger than the firmware's buffer is dropped, not cut.
    std::vector<uint8_t> small(32);
    set(kRxAddress, address(small.data()));
    set(kRxSize, 32);
    set(kRxTake, 1);
    EXPECT_EQ(reg(kRxLength), 0u);
    // The 60-byte frame did not fit in 32 bytes, which makes the eighth drop.
    EXPECT_EQ(reg(kRxDropped), dropped + 8);
    // Unplugging loses what was waiting.
    send_message(fds[1], BoardUsbState, 0);
    ASSERT_TRUE(eventually([] { return (reg(kStatus) & kRxWaiting) == 0; }));
}

TEST_F(UsbWire, FramesWaitForTheDataEndpoints) {
    attach(); // addressed and attached, but not configured
    const uint32_t refused = reg(kTxRefused);
    uint8_t out[60] = {};
    set(kTxAddress, address(out));
    set(kTxLength, sizeof out);
    set(kTxSend, 1);
    EXPECT_EQ(reg(kTxResult), 0u);
    EXPECT_EQ(reg(kTxRefused), refused + 1);
    send_message(fds[1], BoardUsbFrame, 60, std::vector<uint8_t>(60, 3));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // A frame that arrives before the data endpoints run is not kept for later.
    EXPECT_EQ(reg(kStatus) & kRxWaiting, 0u);
    set(kControl, kConnect | kDataEndpoints);
    send_message(fds[1], BoardUsbFrame, 60, std::vector<uint8_t>(60, 3));
    ASSERT_TRUE(eventually([] { return (reg(kStatus) & kRxWaiting) != 0; }));
    set(kControl, kConnect); // the host chose alternate setting 0 again
    // No polling here: the register write itself discards the waiting frame.
    EXPECT_EQ(reg(kStatus) & kRxWaiting, 0u);
}

} // namespace
