// The computer on the cable against a scripted device on the wire: a sound device is enumerated
// and mounted; every malformed or refused answer is reported and leaves it unmounted.
#include "usb_host.h"

#include <sim_wire/usb_wire.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
// The number the device end of the cable is duplicated onto. It lies below 100, where high_fd()
// puts the host's own two ends, so the dup2() cannot land on one of them.
constexpr int kDeviceFd = 60;

// The version bytes 0x10, 0x02 read as 0x0210, enough for the host to ask for both the qualifier
// and the BOS descriptor. Bytes 14 to 16 number the manufacturer, product and serial strings 1, 2
// and 3.
Bytes device_descriptor() {
    return {18, 1, 0x10, 0x02, 0xEF, 2, 1, 64, 0x09, 0x12, 0x01, 0x00, 0x01, 0x01, 1, 2, 3, 1};
}

// One layout serves both speeds. The faults below address its 94 bytes by offset: association at
// 9, control interface at 17, Ethernet descriptor at 36, alternate 1 of the data interface at 71,
// bulk endpoints at 80 and 87. Adding or removing a byte means changing the length at byte 2 and
// those offsets.
Bytes configuration(uint8_t type, uint16_t bulk) {
    return {9,
            type,
            94,
            0,
            2,
            1,
            0,
            0x80,
            250,
            8,
            11,
            0,
            2,
            0x02,
            0x0D,
            0,
            0,
            9,
            4,
            0,
            0,
            1,
            0x02,
            0x0D,
            0,
            4,
            5,
            0x24,
            0x00,
            0x10,
            0x01,
            5,
            0x24,
            0x06,
            0,
            1,
            13,
            0x24,
            0x0F,
            5,
            0,
            0,
            0,
            0,
            0xEA,
            0x05,
            0,
            0,
            0,
            6,
            0x24,
            0x1A,
            0x00,
            0x01,
            0,
            7,
            5,
            0x81,
            3,
            64,
            0,
            10,
            9,
            4,
            1,
            0,
            0,
            0x0A,
            0,
            0x01,
            0,
            9,
            4,
            1,
            1,
            2,
            0x0A,
            0,
            0x01,
            0,
            7,
            5,
            0x82,
            2,
            static_cast<uint8_t>(bulk),
            static_cast<uint8_t>(bulk >> 8),
            0,
            7,
            5,
            0x02,
            2,
            static_cast<uint8_t>(bulk),
            static_cast<uint8_t>(bulk >> 8),
            0};
}

// A 5-byte header, then capabilities of 24, 28 and 7 bytes at offsets 5, 29 and 57, which add up
// to the announced 64. Bytes 27 and 28 name request code 1 and page 1; bytes 53 to 55 name a
// 30-byte set behind request code 2. answer() must keep to the same codes and lengths.
Bytes bos() {
    Bytes b = {5,    15,   64,   0,    3,    24,   16,   5,    0,    0x38, 0xB6, 0x08, 0x34, 0xA9, 0x09, 0xA0,
               0x47, 0x8B, 0xFD, 0xA0, 0x76, 0x88, 0x15, 0xB6, 0x65, 0x00, 0x01, 1,    1,    28,   16,   5,
               0,    0xDF, 0x60, 0xDD, 0xD8, 0x89, 0x45, 0xC7, 0x4C, 0x9C, 0xD2, 0x65, 0x9D, 0x9E, 0x64, 0x8A,
               0x9F, 0x00, 0x00, 0x03, 0x06, 30,   0,    2,    0,    7,    16,   2,    0,    0,    0,    0};
    return b;
}

// A short MS OS 2.0 set: header, compatible id.
Bytes ms_os() {
    Bytes m = {10, 0, 0, 0, 0x00, 0x00, 0x03, 0x06, 30, 0, 20, 0, 3, 0, 'W', 'I', 'N', 'N', 'C', 'M', 0, 0};
    // The list above holds 22 bytes. The second item starts at 10 and claims 20, so zeros must
    // fill it up to 30, the length that both the header and bos() give.
    m.resize(30, 0);
    return m;
}

// Each character becomes two bytes with a zero high byte, so the text must be ASCII. The length is
// a single byte, which limits the text to 126 characters: 2 + 2 * 126 = 254.
Bytes string(const std::string& text) {
    Bytes s = {static_cast<uint8_t>(2 + 2 * text.size()), 3};
    for(char c : text) s.push_back(static_cast<uint8_t>(c)), s.push_back(0);
    return s;
}

// What the device answers: data, a stall, or nothing.
struct Reply {
    enum Kind { Data, Stall, Silent } kind = Data;
    Bytes data;
};

// Returns the whole descriptor whatever length was asked for. serve() cuts it after the fault has
// run, so a fault sees the full data even when the host reads only a header.
Reply answer(const uint8_t* s) {
    const uint8_t type = s[0], request = s[1];
    const uint16_t value = static_cast<uint16_t>(s[2] | s[3] << 8), index = static_cast<uint16_t>(s[4] | s[5] << 8);
    if(type == 0x80 && request == 6) {
        switch(value >> 8) {
        case 1: return {Reply::Data, device_descriptor()};
        case 2: return {Reply::Data, configuration(2, 512)};
        case 7: return {Reply::Data, configuration(7, 64)};
        // Answering the qualifier instead of stalling it makes the host go on to read the
        // other-speed configuration.
        case 6: return {Reply::Data, {10, 6, 0x10, 0x02, 0xEF, 2, 1, 64, 1, 0}};
        case 15: return {Reply::Data, bos()};
        case 3: {
            // The position is the string index used in the descriptors: 1 to 3 in the device
            // descriptor, 5 in the Ethernet descriptor. Index 0 is the language list and is
            // answered before the table is read.
            const char* texts[] = {
                nullptr,       "Zembrik", "TAZU Bar USB Ethernet", "00112233445566778899aabb", "Network Interface",
                "020000A1B2C3"};
            const uint8_t i = static_cast<uint8_t>(value);
            if(i == 0) return {Reply::Data, {4, 3, 0x09, 0x04}};
            if(i <= 5) return {Reply::Data, string(texts[i])};
            return {Reply::Stall, {}};
        }
        default: return {Reply::Stall, {}};
        }
    }
    if(type == 0xC0 && request == 1)
        return {Reply::Data, Bytes{14, 3, 0, 'd', 'e', 's', 'k', '1', '.', 'l', 'o', 'c', 'a', 'l'}};
    if(type == 0xC0 && request == 2 && index == 7) return {Reply::Data, ms_os()};
    if(type == 0xA1 && request == 0x80) {
        Bytes p(28, 0);
        // The host checks the length in the first two bytes and bit 0 of byte 2, which stands for
        // NTB-16 support.
        p[0] = 28, p[2] = 1, p[5] = 8, p[17] = 8;
        return {Reply::Data, p};
    }
    if((type & 0x80) == 0) return {Reply::Data, {}}; // SET_ADDRESS, SET_CONFIGURATION, SET_INTERFACE
    return {Reply::Stall, {}};
}

// The device under the test's control: the sound answers, changed by the case's fault.
std::mutex fault_lock;
// Gets the setup packet and the sound answer, which it may change in place. The test's thread sets
// it while serve() is running, hence the lock.
std::function<void(const uint8_t* setup, Reply&)> fault;
std::atomic<int> requests{0};
std::atomic<bool> stopping{false};
int device_fd = -1;

void serve() {
    uint8_t buffer[4096];
    while(!stopping) {
        pollfd p{device_fd, POLLIN, 0};
        // The 20 ms limit lets the loop notice `stopping` when no message comes.
        if(poll(&p, 1, 20) <= 0) continue;
        const ssize_t n = recv(device_fd, buffer, sizeof buffer, 0);
        // The host's state messages, such as the bus reset, arrive on the same socket and are
        // passed over here.
        if(n < static_cast<ssize_t>(sizeof(BoardUsbSetupMessage)) || buffer[0] != BoardUsbSetup) continue;
        BoardUsbSetupMessage m;
        memcpy(&m, buffer, sizeof m);
        requests++;
        Reply r = answer(m.setup);
        {
            std::lock_guard<std::mutex> g(fault_lock);
            if(fault) fault(m.setup, r);
        }
        if(r.kind == Reply::Silent) continue;
        const uint16_t length = static_cast<uint16_t>(m.setup[6] | m.setup[7] << 8);
        // The host refuses a reply longer than it asked for. The 94-byte configuration goes out as
        // 9 bytes for the header read and whole for the second read.
        if(r.data.size() > length) r.data.resize(length);
        BoardUsbReplyMessage reply{};
        reply.header.type = BoardUsbReply;
        // The host matches a reply to its request by this tag and ignores a reply that carries
        // another one.
        reply.header.value = m.header.value;
        reply.status = r.kind == Reply::Stall ? BoardUsbReplyStall : BoardUsbReplyAck;
        uint8_t out[sizeof reply + BOARD_USB_CONTROL_MAX];
        memcpy(out, &reply, sizeof reply);
        std::copy(r.data.begin(), r.data.end(), out + sizeof reply);
        send(device_fd, out, sizeof reply + r.data.size(), MSG_NOSIGNAL);
    }
}

// A new device comes onto the bus; the answer of the `usb` command once the host is done with it.
std::string plug_in() {
    BoardUsbHeader hello{};
    hello.type = BoardUsbHello;
    hello.value = BOARD_USB_HELLO_CONNECTED;
    // Taken before the Hello goes out; otherwise requests that came quickly could already be
    // included, and the loop would not see them as new.
    const int before = requests;
    send(device_fd, &hello, sizeof hello, MSG_NOSIGNAL);
    int seen = before;
    // Quiet rounds count only once a first request has come, so a slow start of the host is not
    // taken for its end.
    for(int quiet = 0; quiet < 15;) { // done when no request came for 300 ms
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if(requests != seen)
            seen = requests, quiet = 0;
        else if(seen != before)
            quiet++;
    }
    // An empty request changes neither the plug nor the suspend state, so the command only
    // reports.
    sim_json::Object none;
    return usb_host_command(none);
}

// The host keeps its state in one process-wide object, so the suite shares one host and one
// serving thread. The tests start afresh by plugging in again.
class UsbHost : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Enumeration does not depend on the mode, and without slirp or a TAP device the tests
        // need no free ports and no privileges.
        ASSERT_TRUE(usb_host_option("--usb", "none"));
        usb_host_setup();
        // Has to follow the setup, which makes the socket pair this duplicates.
        usb_host_wire_into_firmware(kDeviceFd);
        device_fd = kDeviceFd;
        server = std::thread(serve);
    }
    static void TearDownTestSuite() {
        stopping = true;
        server.join();
        usb_host_stop();
    }
    static std::thread server;
    void TearDown() override {
        std::lock_guard<std::mutex> g(fault_lock);
        // A fault left in place would spoil the enumeration of the next test.
        fault = nullptr;
    }
};

std::thread UsbHost::server;

TEST_F(UsbHost, ASoundDeviceIsEnumeratedAndMounted) {
    const std::string state = plug_in();
    EXPECT_NE(state.find("\"enumerated\":true"), std::string::npos) << state;
    EXPECT_NE(state.find("\"mounted\":true"), std::string::npos) << state;
    EXPECT_NE(state.find("\"serial\":\"00112233445566778899aabb\""), std::string::npos) << state;
    EXPECT_NE(state.find("\"product\":\"TAZU Bar USB Ethernet\""), std::string::npos) << state;
    EXPECT_NE(state.find("\"landing_page\":\"http://desk1.local\""), std::string::npos) << state;
    EXPECT_NE(state.find("\"ms_os_compatible_id\":\"WINNCM\""), std::string::npos) << state;
}

TEST_F(UsbHost, BadAnswersAreReportedAndNotMounted) {
    struct Case {
        const char* error; // a part of the reported error
        std::function<void(const uint8_t*, Reply&)> fault;
    };
    // Limits a change to GET_DESCRIPTOR replies of one type. It runs on the header read and on the
    // full read alike, so a change within the header already shows in the first one.
    auto descriptor = [](uint8_t type, std::function<void(Bytes&)> change) {
        return [type, change](const uint8_t* s, Reply& r) {
            if(s[0] == 0x80 && s[1] == 6 && s[3] == type) change(r.data);
        };
    };
    // Each fault breaks one thing and leaves the rest sound, so the host gets as far as the check
    // under test. The 60-byte configuration, for example, still announces 94 bytes in its header
    // and fails only on the second read.
    const Case cases[] = {
        {"device descriptor: bad header", descriptor(1, [](Bytes& d) { d[0] = 17; })},
        {"bMaxPacketSize0 7", descriptor(1, [](Bytes& d) { d[7] = 7; })},
        {"configuration descriptor: bad header", descriptor(2, [](Bytes& d) { d[1] = 4; })},
        {"wTotalLength", descriptor(2, [](Bytes& d) { d.resize(d.size() < 9 ? d.size() : 60); })},
        {"overruns",
         descriptor(2,
                    [](Bytes& d) {
                        // The last endpoint starts at 87 and now claims to end at 107, past the 94
                        // bytes.
                        if(d.size() == 94) d[87] = 20;
                    })},
        {"wMaxSegmentSize 0",
         descriptor(2,
                    [](Bytes& d) {
                        // These bytes held 0xEA, 0x05, a segment size of 1514.
                        if(d.size() == 94) d[44] = d[45] = 0;
                    })},
        {"without a MAC address string",
         descriptor(2,
                    [](Bytes& d) {
                        if(d.size() == 94) d[39] = 0;
                    })},
        {"bulk endpoint 82: 64-byte packets at high speed",
         descriptor(2,
                    [](Bytes& d) {
                        if(d.size() == 94) d[84] = 64, d[85] = 0;
                    })},
        {"no NCM interface association",
         descriptor(2,
                    [](Bytes& d) {
                        if(d.size() == 94) d[13] = 0x06;
                    })},
        {"more endpoints than it announces",
         descriptor(2,
                    [](Bytes& d) {
                        // Alternate 1 announces one endpoint but two follow, so the second one is
                        // refused.
                        if(d.size() == 94) d[75] = 1;
                    })},
        {"other-speed configuration",
         descriptor(7,
                    [](Bytes& d) {
                        // 0x0200 is 512, right for bulk at high speed but not at full speed, which
                        // type 7 describes here.
                        if(d.size() == 94) d[84] = 0, d[85] = 2;
                    })},
        {"string 3: malformed",
         [](const uint8_t* s, Reply& r) {
             // The serial's descriptor is 2 + 2 * 24 = 50 bytes long, so a length of 200 runs past
             // it.
             if(s[3] == 3 && s[2] == 3) r.data[0] = 200;
         }},
        {"is not 12 hexadecimal digits",
         [](const uint8_t* s, Reply& r) {
             if(s[3] == 3 && s[2] == 5) r.data = string("xyz");
         }},
        {"BOS descriptor: 2 capabilities, 3 announced",
         descriptor(15,
                    [](Bytes& d) {
                        // Drops the 7-byte third capability and corrects the total to 57, so that
                        // only the count of 3 is wrong.
                        if(d.size() > 5) d[4] = 3, d[2] = 57, d.resize(57);
                    })},
        {"BOS descriptor: capability at byte 29 malformed",
         descriptor(15,
                    [](Bytes& d) {
                        if(d.size() > 5) d[29] = 200;
                    })},
        {"WebUSB URL descriptor malformed",
         [](const uint8_t* s, Reply& r) {
             if(s[0] == 0xC0 && s[1] == 1) r.data[0] = 40;
         }},
        {"MS OS 2.0 descriptor set malformed",
         [](const uint8_t* s, Reply& r) {
             // The BOS descriptor still promises 30 bytes.
             if(s[0] == 0xC0 && s[1] == 2) r.data.resize(12);
         }},
        {"SET_CONFIGURATION stalled",
         [](const uint8_t* s, Reply& r) {
             if(s[1] == 9) r.kind = Reply::Stall;
         }},
        {"GET_NTB_PARAMETERS stalled",
         [](const uint8_t* s, Reply& r) {
             // The data stays in the reply, but the host looks at the stall status first.
             if(s[1] == 0x80) r.kind = Reply::Stall;
         }},
        {"NTB parameters malformed",
         [](const uint8_t* s, Reply& r) {
             // Clears bit 0, the NTB-16 support the host insists on.
             if(s[1] == 0x80) r.data[2] = 2;
         }},
        {"SET_INTERFACE stalled",
         [](const uint8_t* s, Reply& r) {
             if(s[1] == 11) r.kind = Reply::Stall;
         }},
    };
    for(const Case& c : cases) {
        {
            std::lock_guard<std::mutex> g(fault_lock);
            fault = c.fault;
        }
        // The Hello resets the host's view of the bus, so a case does not depend on how the one
        // before it ended.
        const std::string state = plug_in();
        EXPECT_NE(state.find(c.error), std::string::npos) << c.error << "\n" << state;
        EXPECT_NE(state.find("\"mounted\":false"), std::string::npos) << c.error;
        EXPECT_NE(state.find("\"enumerated\":false"), std::string::npos) << c.error;
    }
    // A sound device afterwards is mounted again.
    {
        std::lock_guard<std::mutex> g(fault_lock);
        fault = nullptr;
    }
    EXPECT_NE(plug_in().find("\"mounted\":true"), std::string::npos);
}

} // namespace
