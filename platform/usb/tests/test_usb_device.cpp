// The device layer against the board's USB controller, with this test as the computer on the
// cable: enumeration, the standard, NCM class and vendor requests, what stalls, and when the
// device counts as mounted.
#include <board/host.h>
#include <sim_wire/usb_wire.h>
#include <gtest/gtest.h>
#include <hal_boot.h>
#include "hal_test_run.h"
#include <usb/usb_device.h>
#include <vuxo/core/thread.h>
#include <vuxo_hal/vuxo_hal_usb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

int host_fd = -1; // the computer's end of the cable

using Bytes = std::vector<uint8_t>;

// ---- The device's side: a small descriptor table that records what it was asked ----

const uint8_t kDevice[18] = {18, 1, 0x10, 0x02, 0xEF, 2, 1, 64, 0x09, 0x12, 0x01, 0x00, 0x01, 0x01, 1, 2, 3, 1};
// Unlike kDevice, this one is 10 bytes long, so the test's request for 10 bytes gets it whole.
const uint8_t kQualifier[10] = {10, 6, 0x10, 0x02, 0xEF, 2, 1, 64, 1, 0};
// The last byte tells which speed's descriptor was given.
uint8_t configuration_bytes[2][20];
// The total length of 12 is the 5-byte header plus one 7-byte capability. A read asking for 255
// bytes must end there.
const uint8_t kBos[12] = {5, 15, 12, 0, 1, 7, 16, 2, 0, 0, 0, 0};
// VendorRequestsGoToTheClient fills this with 0 to 99 before asking for it, so a reply that is
// shifted or cut at the wrong place does not match.
uint8_t vendor_answer[100];
// Written in string_cb and compared by the test after the reply has come, hence atomic.
std::atomic<uint16_t> string_language{0};
// Guards vendor_stages, which vendor_cb appends to while the test clears and compares it.
std::mutex stages_lock;
std::vector<UsbControlStage> vendor_stages;

const uint8_t* device_cb(void*) {
    return kDevice;
}
const uint8_t* qualifier_cb(void*) {
    return kQualifier;
}
const uint8_t* bos_cb(void*) {
    return kBos;
}
// Builds the 20-byte configuration on each call. other_speed asks for the speed the bus is not
// running at, so it flips high_speed: on a high-speed bus the plain request ends in 'H' and the
// other-speed one in 'F'. An index other than 0 gives null, which the tests expect to reach the
// computer as a stall.
const uint8_t* configuration_cb(uint8_t index, bool high_speed, bool other_speed, void*) {
    if(index != 0) return nullptr;
    const bool hs = other_speed ? !high_speed : high_speed;
    // Each of the two kinds has its own buffer, so building one leaves a pointer returned for the
    // other intact.
    uint8_t* c = configuration_bytes[other_speed];
    // wTotalLength is 20: these 9 bytes and the 11 that follow. The type byte is 2 for a
    // configuration and 7 for an other-speed configuration, and the configuration value is 1, the
    // one configure() selects.
    const uint8_t head[9] = {9, static_cast<uint8_t>(other_speed ? 7 : 2), 20, 0, 2, 1, 0, 0x80, 250};
    memcpy(c, head, sizeof head);
    memset(c + 9, 0, 11);
    // The remaining 11 bytes are one descriptor of length 11, so a walk by lengths goes 0, 9, 20
    // and ends exactly at the total.
    c[9] = 11, c[10] = 0x24;
    c[19] = hs ? 'H' : 'F';
    return c;
}
// Index 0 is the language list, 1 to 3 are the strings "a1" to "a3", and anything above has no
// string. The language is recorded before the index is looked at, so every call overwrites it,
// including one for the list.
const uint8_t* string_cb(uint8_t index, uint16_t language, uint8_t out[USB_DEVICE_STRING_BUFFER], void*) {
    string_language = language;
    if(index == 0) {
        const uint8_t s[4] = {4, 3, 0x09, 0x04};
        memcpy(out, s, 4);
        return out;
    }
    if(index > 3) return nullptr;
    // The length of 6 is the 2-byte head plus two UTF-16 characters. Index 2 gives 'a', '2'.
    const uint8_t s[6] = {6, 3, 'a', 0, static_cast<uint8_t>('0' + index), 0};
    memcpy(out, s, sizeof s);
    return out;
}
// Called once for each stage of a vendor request. The stage is recorded before the request is
// judged, so a refused one still leaves its setup stage in the list. Request 1 is answered with
// data, 2 is accepted without data, and others return false, which the tests see as a stall.
bool vendor_cb(UsbControlStage stage, const UsbSetupPacket* r, const uint8_t** data, size_t* size, void*) {
    {
        std::lock_guard<std::mutex> g(stages_lock);
        vendor_stages.push_back(stage);
    }
    // All 100 bytes are offered whatever wLength says. Cutting the reply to what the computer
    // asked for is left to the device layer, and the vendor test checks it with 40.
    if(r->bRequest == 1) {
        *data = vendor_answer;
        *size = sizeof vendor_answer;
        return true;
    }
    *data = nullptr;
    *size = 0;
    return r->bRequest == 2;
}
const UsbDeviceDescriptors kTable = {device_cb, qualifier_cb, configuration_cb, bos_cb, string_cb, vendor_cb};

std::mutex frames_lock;
std::vector<Bytes> frames_received;
// Compared only before and after a step, so its absolute value does not matter.
std::atomic<int> state_changes{0};

// The frame is copied before usb_ncm_receive_renew(), so the record does not depend on the buffer
// after that call. The inner block ends first, so the renewal runs without frames_lock held.
void receive_cb(const uint8_t* frame, size_t size, void*) {
    {
        std::lock_guard<std::mutex> g(frames_lock);
        frames_received.emplace_back(frame, frame + size);
    }
    usb_ncm_receive_renew();
}

void state_cb(bool, bool, void*) {
    state_changes++;
}

// Port 0 is the one given to usb_device_init() in SetUpTestSuite().
void usb_isr(void*) {
    usb_device_irq(0);
}

// Runs the device layer's work for the whole life of the program, blocking inside
// usb_device_task() while there is nothing to do. Tests therefore see state changes with a delay
// and wait for them with eventually().
int32_t usb_thread(void*) {
    for(;;) usb_device_task(VuxoWaitForever);
    return 0;
}

// ---- The computer's side ----

enum class Result { Ack, Stall, Error, None };

// The result stays None when no reply arrives in time, which is how tests recognise an address
// nobody answers. The data is what followed the reply's header.
struct Answer {
    Result result = Result::None;
    Bytes data;
};

// Gives each control request its own number, so a late reply to one that timed out is not taken
// for the answer to the next.
uint32_t next_tag = 1;

// The bits are the whole state of the cable, not a change to it: 0 is unplugged, and attached
// without the reset bit ends the reset.
void send_state(uint32_t bits) {
    BoardUsbHeader h{};
    h.type = BoardUsbState;
    h.value = bits;
    send(host_fd, &h, sizeof h, 0);
}

// Sends one control request and waits for the reply carrying its tag. The setup must hold 8 bytes,
// and out is the data stage towards the device, at most BOARD_USB_CONTROL_MAX bytes because the
// message buffer has room for no more.
Answer control(uint8_t address, Bytes setup, const Bytes& out = {}, int timeout_ms = 2000) {
    BoardUsbSetupMessage m{};
    m.header.type = BoardUsbSetup;
    m.header.value = next_tag++;
    m.address = address;
    memcpy(m.setup, setup.data(), 8);
    uint8_t message[sizeof m + BOARD_USB_CONTROL_MAX];
    memcpy(message, &m, sizeof m);
    std::copy(out.begin(), out.end(), message + sizeof m);
    send(host_fd, message, sizeof m + out.size(), 0);
    Answer a;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while(std::chrono::steady_clock::now() < deadline) {
        pollfd p{host_fd, POLLIN, 0};
        // Waits in slices of 20 ms so that the deadline is checked even when nothing arrives.
        if(poll(&p, 1, 20) <= 0) continue;
        uint8_t buffer[4096];
        const ssize_t n = recv(host_fd, buffer, sizeof buffer, 0);
        BoardUsbReplyMessage r;
        if(n < static_cast<ssize_t>(sizeof r)) continue;
        memcpy(&r, buffer, sizeof r);
        // The same socket can bring other messages, such as a reply to an earlier request. They
        // are read and dropped here.
        if(r.header.type != BoardUsbReply || r.header.value != m.header.value) continue;
        a.result = r.status == BoardUsbReplyAck ? Result::Ack
            : r.status == BoardUsbReplyStall    ? Result::Stall
                                                : Result::Error;
        a.data.assign(buffer + sizeof r, buffer + n);
        return a;
    }
    return a;
}

// The eight setup bytes, with the 16-bit fields low byte first as USB sends them: a value of
// 0x0302 goes out as 02 03.
Bytes setup(uint8_t type, uint8_t request, uint16_t value, uint16_t index, uint16_t length) {
    return {type,
            request,
            static_cast<uint8_t>(value),
            static_cast<uint8_t>(value >> 8),
            static_cast<uint8_t>(index),
            static_cast<uint8_t>(index >> 8),
            static_cast<uint8_t>(length),
            static_cast<uint8_t>(length >> 8)};
}

// GET_DESCRIPTOR to the device. The type is the high byte of wValue and the index the low one, so
// string 2 is 0x0302. The language travels in wIndex and matters only for strings.
Bytes get_descriptor(uint8_t type, uint8_t index, uint16_t length, uint16_t language = 0) {
    return setup(0x80, 6, static_cast<uint16_t>(type << 8 | index), language, length);
}

// Polls for about two seconds, 500 tries 4 ms apart. The condition may run many times, so it must
// not change anything.
template <class F> bool eventually(F f) {
    for(int i = 0; i < 500; i++) {
        if(f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(4));
    }
    return false;
}

constexpr uint8_t kAddress = 9;

// All tests share one running device. Each starts from a bus reset and goes as far as it needs:
// address(), configure() and mount() each include the step before.
class UsbDevice : public ::testing::Test {
protected:
    // Descriptors, callbacks and the interrupt handler are set before usb_device_init(), and the
    // thread starts last, once there is an initialised device to serve.
    static void SetUpTestSuite() {
        static bool started = false;
        if(started) return;
        started = true;
        usb_device_set_descriptors(&kTable, nullptr);
        usb_device_set_state_callback(state_cb, nullptr);
        usb_ncm_set_receive_callback(receive_cb, nullptr);
        vuxo_hal_usb_set_irq(usb_isr, nullptr);
        ASSERT_TRUE(usb_device_init(0, UsbSpeedAuto));
        EXPECT_FALSE(usb_device_init(0, UsbSpeedAuto)); // once only
        vuxo_thread_start(vuxo_thread_alloc_ex("UsbTest", 4096, usb_thread, nullptr));
    }
    void SetUp() override { reset(); }
    // Unplugging drops whatever address, configuration or halt the test left behind.
    void TearDown() override { send_state(0); }
    // Cable in, bus reset: the device waits at address 0, unconfigured.
    void reset() {
        send_state(BOARD_USB_STATE_ATTACHED | BOARD_USB_STATE_RESET);
        ASSERT_TRUE(eventually([] { return !usb_device_mounted(); }));
        // A device that was configured but never mounted passes the check above at once, so it is
        // this answer at address 0 that shows the old address is gone.
        ASSERT_EQ(control(0, get_descriptor(1, 0, 8)).result, Result::Ack);
    }
    void address() { ASSERT_EQ(control(0, setup(0x00, 5, kAddress, 0, 0)).result, Result::Ack); }
    void configure() {
        address();
        ASSERT_EQ(control(kAddress, setup(0x00, 9, 1, 0, 0)).result, Result::Ack);
    }
    // SET_INTERFACE puts interface 1, the data interface, at alternate setting 1. The
    // acknowledgement may come before the mounted state is visible, hence the wait.
    void mount() {
        configure();
        ASSERT_EQ(control(kAddress, setup(0x01, 11, 1, 1, 0)).result, Result::Ack);
        ASSERT_TRUE(eventually([] { return usb_device_mounted(); }));
    }
};

TEST_F(UsbDevice, EnumeratesAndMountsOnlyWithTheDataInterfaceRunning) {
    Answer a = control(0, get_descriptor(1, 0, 8));
    ASSERT_EQ(a.result, Result::Ack);
    EXPECT_EQ(a.data, Bytes(kDevice, kDevice + 8));
    address();
    // The device now answers at its new address only.
    EXPECT_EQ(control(0, get_descriptor(1, 0, 18), {}, 200).result, Result::None);
    a = control(kAddress, get_descriptor(1, 0, 64));
    EXPECT_EQ(a.data, Bytes(kDevice, kDevice + 18)); // no more than the descriptor
    // Computers read the 9-byte head first to learn the total length, so a short read must give
    // just that part.
    a = control(kAddress, get_descriptor(2, 0, 9));
    EXPECT_EQ(a.data.size(), 9u);
    a = control(kAddress, get_descriptor(2, 0, 255));
    ASSERT_EQ(a.data.size(), 20u); // wTotalLength
    EXPECT_EQ(a.data[1], 2);
    EXPECT_EQ(a.data[19], 'H'); // the bus runs at high speed
    a = control(kAddress, get_descriptor(7, 0, 255));
    ASSERT_EQ(a.data.size(), 20u);
    EXPECT_EQ(a.data[1], 7);
    EXPECT_EQ(a.data[19], 'F');
    EXPECT_EQ(control(kAddress, get_descriptor(6, 0, 10)).data, Bytes(kQualifier, kQualifier + 10));
    EXPECT_EQ(control(kAddress, get_descriptor(15, 0, 255)).data, Bytes(kBos, kBos + 12));
    EXPECT_EQ(control(kAddress, get_descriptor(3, 0, 255)).data, (Bytes{4, 3, 0x09, 0x04}));
    EXPECT_EQ(control(kAddress, get_descriptor(3, 2, 255, 0x0409)).data, (Bytes{6, 3, 'a', 0, '2', 0}));
    EXPECT_EQ(string_language, 0x0409);

    EXPECT_EQ(control(kAddress, setup(0x80, 8, 0, 0, 1)).data, Bytes{0});
    // Taken before SET_CONFIGURATION, so the later comparison covers both configuring and
    // mounting.
    const int changes = state_changes;
    ASSERT_EQ(control(kAddress, setup(0x00, 9, 1, 0, 0)).result, Result::Ack);
    EXPECT_EQ(control(kAddress, setup(0x80, 8, 0, 0, 1)).data, Bytes{1});
    EXPECT_EQ(control(kAddress, setup(0x81, 10, 0, 1, 1)).data, Bytes{0});
    EXPECT_FALSE(usb_device_mounted()); // configured, but the data interface is idle
    EXPECT_FALSE(usb_ncm_can_transmit(60));
    ASSERT_EQ(control(kAddress, setup(0x01, 11, 1, 1, 0)).result, Result::Ack);
    ASSERT_TRUE(eventually([] { return usb_device_mounted(); }));
    EXPECT_EQ(control(kAddress, setup(0x81, 10, 0, 1, 1)).data, Bytes{1});
    EXPECT_GT(state_changes, changes);

    // Frames both ways.
    {
        std::lock_guard<std::mutex> g(frames_lock);
        // Frames from an earlier step would otherwise satisfy the wait below and be compared in
        // place of this one.
        frames_received.clear();
    }
    Bytes frame(60, 0x5A);
    BoardUsbHeader h{};
    h.type = BoardUsbFrame;
    h.value = 60;
    uint8_t message[sizeof h + 60];
    memcpy(message, &h, sizeof h);
    std::copy(frame.begin(), frame.end(), message + sizeof h);
    // Header and frame go in a single send, because each message on this socket is one unit.
    send(host_fd, message, sizeof message, 0);
    ASSERT_TRUE(eventually([] {
        std::lock_guard<std::mutex> g(frames_lock);
        return !frames_received.empty();
    }));
    EXPECT_EQ(frames_received[0], frame);
    // The writer fills the buffer and returns n through the comma operator. The frame is not read
    // back here; control() drops messages that are not its reply.
    ASSERT_TRUE(usb_ncm_transmit(
        60, [](uint8_t* b, size_t n, void*) { return memset(b, 0x33, n), n; }, nullptr));

    // Alternate setting 0 stops the frames again.
    ASSERT_EQ(control(kAddress, setup(0x01, 11, 0, 1, 0)).result, Result::Ack);
    ASSERT_TRUE(eventually([] { return !usb_device_mounted(); }));
    EXPECT_FALSE(usb_ncm_transmit(
        60, [](uint8_t* b, size_t n, void*) { return memset(b, 0x33, n), n; }, nullptr));
}

TEST_F(UsbDevice, WhatItCannotDoStalls) {
    // Before an address, no configuration.
    EXPECT_EQ(control(0, setup(0x00, 9, 1, 0, 0)).result, Result::Stall);
    // Configured but not mounted: the data interface stays at alternate 0, which the bulk endpoint
    // case below relies on.
    configure();
    struct Case {
        const char* what;
        Bytes request;
    };
    // The requests run one after another on the same device, so each must leave its state alone.
    // If SET_ADDRESS took effect, for instance, the rest would go unanswered at kAddress.
    const Case cases[] = {
        {"string 4 (the table has none)", get_descriptor(3, 4, 255)},
        {"configuration index 1", get_descriptor(2, 1, 255)},
        {"descriptor type 33", get_descriptor(33, 0, 255)},
        {"GET_DESCRIPTOR to an interface", setup(0x81, 6, 0x2200, 0, 64)},
        {"SET_CONFIGURATION 2", setup(0x00, 9, 2, 0, 0)},
        {"SET_ADDRESS while configured", setup(0x00, 5, 3, 0, 0)},
        {"SET_INTERFACE data alternate 2", setup(0x01, 11, 2, 1, 0)},
        {"SET_INTERFACE control alternate 1", setup(0x01, 11, 1, 0, 0)},
        {"GET_INTERFACE 2", setup(0x81, 10, 0, 2, 1)},
        {"SYNCH_FRAME", setup(0x82, 12, 0, 0x82, 2)},
        {"CLEAR_FEATURE remote wake-up", setup(0x00, 1, 1, 0, 0)},
        {"SET_FEATURE test mode", setup(0x00, 3, 2, 0x0400, 0)},
        {"GET_STATUS of endpoint 0x83", setup(0x82, 0, 0, 0x83, 2)},
        {"GET_STATUS of the bulk endpoint at alternate 0", setup(0x82, 0, 0, 0x82, 2)},
        {"class request to the data interface", setup(0xA1, 0x80, 0, 1, 28)},
        {"unknown class request", setup(0xA1, 0x87, 0, 0, 2)},
        {"SET_NTB_FORMAT NTB-32", setup(0x21, 0x84, 1, 0, 0)},
        {"vendor request the client refuses", setup(0xC0, 3, 0, 0, 8)},
        {"reserved request type", setup(0xE0, 1, 0, 0, 8)},
    };
    for(const Case& c : cases) {
        EXPECT_EQ(control(kAddress, c.request).result, Result::Stall) << c.what;
    }
    // SET_NTB_INPUT_SIZE below the NCM minimum, and over what the device offers.
    EXPECT_EQ(control(kAddress, setup(0x21, 0x86, 0, 0, 4), {0x00, 0x04, 0, 0}).result, Result::Stall);
    // The size is four bytes, low byte first: 00 04 00 00 above is 1024, and 00 00 01 00 here is
    // 65536.
    EXPECT_EQ(control(kAddress, setup(0x21, 0x86, 0, 0, 4), {0x00, 0x00, 1, 0}).result, Result::Stall);
    // A stall does not end the device: the next request is answered.
    EXPECT_EQ(control(kAddress, setup(0x80, 8, 0, 0, 1)).data, Bytes{1});
}

TEST_F(UsbDevice, NcmClassRequests) {
    // Not before the configuration.
    EXPECT_EQ(control(0, setup(0xA1, 0x80, 0, 0, 28)).result, Result::Stall);
    configure();
    Answer a = control(kAddress, setup(0xA1, 0x80, 0, 0, 28));
    ASSERT_EQ(a.result, Result::Ack);
    ASSERT_EQ(a.data.size(), 28u);
    EXPECT_EQ(a.data[0], 28);                                                 // wLength
    EXPECT_EQ(a.data[2] & 1, 1);                                              // NTB-16
    // Multi-byte fields are low byte first, so 00 08 reads as 2048.
    EXPECT_GE(a.data[4] | a.data[5] << 8, 2048);                              // dwNtbInMaxSize
    EXPECT_GE(a.data[16] | a.data[17] << 8, 2048);                            // dwNtbOutMaxSize
    EXPECT_EQ(control(kAddress, setup(0xA1, 0x80, 0, 0, 8)).data.size(), 8u); // cut to wLength
    EXPECT_EQ(control(kAddress, setup(0xA1, 0x83, 0, 0, 2)).data, (Bytes{0, 0}));
    EXPECT_EQ(control(kAddress, setup(0x21, 0x84, 0, 0, 0)).result, Result::Ack);
    // Sets 2048, the smallest size this test expects to be taken; the next request reads it back.
    EXPECT_EQ(control(kAddress, setup(0x21, 0x86, 0, 0, 4), {0x00, 0x08, 0, 0}).result, Result::Ack);
    EXPECT_EQ(control(kAddress, setup(0xA1, 0x85, 0, 0, 4)).data, (Bytes{0x00, 0x08, 0, 0}));
    EXPECT_EQ(control(kAddress, setup(0x21, 0x43, 0x000C, 0, 0)).result, Result::Ack);
    // The format is fixed while the data interface runs.
    ASSERT_EQ(control(kAddress, setup(0x01, 11, 1, 1, 0)).result, Result::Ack);
    // The very request that was acknowledged above, so only the alternate setting can be the cause
    // of the stall.
    EXPECT_EQ(control(kAddress, setup(0x21, 0x84, 0, 0, 0)).result, Result::Stall);
}

TEST_F(UsbDevice, VendorRequestsGoToTheClient) {
    for(size_t i = 0; i < sizeof vendor_answer; i++) vendor_answer[i] = static_cast<uint8_t>(i);
    {
        std::lock_guard<std::mutex> g(stages_lock);
        vendor_stages.clear();
    }
    // Also at the default address: vendor requests need no configuration.
    Answer a = control(0, setup(0xC0, 1, 1, 2, 40));
    ASSERT_EQ(a.result, Result::Ack);
    EXPECT_EQ(a.data, Bytes(vendor_answer, vendor_answer + 40)); // no more than wLength
    // Here the client's 100 bytes are the limit and not wLength, so the reply is shorter than
    // asked.
    EXPECT_EQ(control(0, setup(0xC0, 1, 1, 2, 255)).data.size(), 100u);
    EXPECT_EQ(control(0, setup(0x40, 2, 0, 0, 0)).result, Result::Ack);
    EXPECT_EQ(control(0, setup(0xC0, 9, 0, 0, 8)).result, Result::Stall);
    std::lock_guard<std::mutex> g(stages_lock);
    // Setup then status stage for each answered request; a refused one ends at its setup.
    EXPECT_EQ(vendor_stages,
              (std::vector<UsbControlStage>{UsbControlStageSetup, UsbControlStageAck, UsbControlStageSetup,
                                            UsbControlStageAck, UsbControlStageSetup, UsbControlStageAck,
                                            UsbControlStageSetup}));
}

TEST_F(UsbDevice, EndpointHaltAndStatus) {
    mount();
    EXPECT_EQ(control(kAddress, setup(0x80, 0, 0, 0, 2)).data, (Bytes{0, 0})); // bus powered, no remote wake-up
    EXPECT_EQ(control(kAddress, setup(0x81, 0, 0, 1, 2)).data, (Bytes{0, 0}));
    EXPECT_EQ(control(kAddress, setup(0x82, 0, 0, 0x82, 2)).data, (Bytes{0, 0}));
    EXPECT_TRUE(usb_ncm_can_transmit(60));
    // SET_FEATURE with value 0 halts the bulk IN endpoint. The halt must show both in the
    // endpoint's status and in usb_ncm_can_transmit(), and clearing it must restore both.
    ASSERT_EQ(control(kAddress, setup(0x02, 3, 0, 0x82, 0)).result, Result::Ack);
    EXPECT_EQ(control(kAddress, setup(0x82, 0, 0, 0x82, 2)).data, (Bytes{1, 0}));
    EXPECT_FALSE(usb_ncm_can_transmit(60));
    ASSERT_EQ(control(kAddress, setup(0x02, 1, 0, 0x82, 0)).result, Result::Ack);
    EXPECT_EQ(control(kAddress, setup(0x82, 0, 0, 0x82, 2)).data, (Bytes{0, 0}));
    EXPECT_TRUE(usb_ncm_can_transmit(60));
    EXPECT_EQ(control(kAddress, setup(0x02, 1, 0, 0x00, 0)).result, Result::Ack); // endpoint 0 has a halt too
}

TEST_F(UsbDevice, ResetAndUnplugUnconfigure) {
    mount();
    send_state(BOARD_USB_STATE_ATTACHED | BOARD_USB_STATE_RESET);
    ASSERT_TRUE(eventually([] { return !usb_device_mounted(); }));
    // Back at address 0, unconfigured.
    EXPECT_EQ(control(kAddress, get_descriptor(1, 0, 8), {}, 200).result, Result::None);
    EXPECT_EQ(control(0, get_descriptor(1, 0, 8)).result, Result::Ack);
    // The whole sequence must work again after a reset, starting from address 0.
    mount();
    send_state(0);
    ASSERT_TRUE(eventually([] { return !usb_device_mounted(); }));
    EXPECT_EQ(control(kAddress, setup(0x80, 8, 0, 0, 1), {}, 200).result, Result::None); // nobody on the bus
    // Plugged in again with no reset bit, the device answers at address 0 and reports
    // configuration 0, so unplugging alone has cleared both.
    send_state(BOARD_USB_STATE_ATTACHED);
    EXPECT_EQ(control(0, setup(0x80, 8, 0, 0, 1)).data, Bytes{0});
}

} // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    int pair[2];
    // SOCK_SEQPACKET keeps message boundaries, which control() needs: one recv() gives one whole
    // message, and its length tells how much data the reply has.
    if(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair) != 0) return 2;
    host_fd = pair[1];
    // The board takes its end of the cable at power-on, as under the launcher.
    setenv("TAZU_WIRE_USB", std::to_string(pair[0]).c_str(), 1);
    board_power_on();
    static const TazuHalTestBoot boot = {nullptr, nullptr, tazu_hal_test_run_all, nullptr};
    // The tests run from inside the boot, through tazu_hal_test_run_all, so the arguments have to
    // be parsed and the cable connected before this.
    tazu_hal_test_boot(&boot);
}
