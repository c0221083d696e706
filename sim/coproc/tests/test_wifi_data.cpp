// The joined network's confinement: frames the device sends go through the real libslirp, and
// only the host alias (10.0.2.2, slirp's way to 127.0.0.1), DHCP and the simulator's own DNS
// answer; every other destination is dropped and logged. Real sockets on 127.0.0.1 tell what
// reached the machine.
#include "channels.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace coproc;

namespace {

// Stands in for the real link: frames the channel sends are kept in `sent`, in order, for the
// tests to inspect. Callbacks given to after() are thrown away, so nothing scheduled through the
// link runs here.
class FakeLink : public ChannelContext {
public:
    bool send(uint8_t channel, std::span<const uint8_t> payload) override {
        sent.push_back({channel, {payload.begin(), payload.end()}});
        return true;
    }
    void after(uint32_t, std::function<void()>) override {}
    bool link_up() const override { return true; }
    bool device_ready(uint8_t) const override { return true; }
    void set_device_ready(uint8_t) override {}
    std::vector<std::pair<uint8_t, std::vector<uint8_t>>> sent;
};

constexpr uint8_t kDeviceMac[6] = {0x02, 0x54, 0x5a, 0x57, 0x4c, 0x01};
constexpr uint8_t kGatewayMac[6] = {0x52, 0x55, 0x0a, 0x00, 0x02, 0x02};

// Adds big-endian 16-bit words and leaves the carries in the upper half, so a sum can be
// continued: packet() starts the L4 sum from the pseudo-header's. An odd last byte counts as a
// high byte, as if padded with zero: 01 02 03 gives 0x0102 + 0x0300 = 0x0402. A piece that is
// continued must therefore have an even length.
uint32_t sum16(const uint8_t* p, size_t n, uint32_t sum = 0) {
    for(size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
    if(n & 1) sum += static_cast<uint32_t>(p[n - 1] << 8);
    return sum;
}

// Adds the carries back in until 16 bits remain, then complements. Summed over data that already
// holds its right checksum the result is 0: 0x1FFFE becomes 0xFFFF, whose complement is 0.
uint16_t fold(uint32_t sum) {
    while(sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

// An Ethernet frame from the device (10.0.2.15) with an IPv4 packet carrying `l4`, whose
// checksum (TCP, UDP) is filled in here.
std::vector<uint8_t> packet(const char* to, uint8_t protocol, std::vector<uint8_t> l4) {
    uint8_t src[4] = {10, 0, 2, 15}, dst[4];
    inet_pton(AF_INET, to, dst);
    // Where the checksum sits in the TCP, UDP and ICMP header. The callers leave these two bytes
    // zero, which the sum below needs.
    const size_t checksum_at = protocol == 6 ? 16 : protocol == 17 ? 6 : 2;
    uint32_t pseudo = 0;
    // TCP and UDP checksums also cover a pseudo-header of both addresses, the protocol and the L4
    // length; ICMP's covers its own message alone.
    if(protocol != 1) {
        uint8_t ph[12] = {};
        memcpy(ph, src, 4);
        memcpy(ph + 4, dst, 4);
        ph[9] = protocol;
        ph[10] = static_cast<uint8_t>(l4.size() >> 8);
        ph[11] = static_cast<uint8_t>(l4.size());
        pseudo = sum16(ph, 12);
    }
    const uint16_t c = fold(sum16(l4.data(), l4.size(), pseudo));
    l4[checksum_at] = static_cast<uint8_t>(c >> 8);
    l4[checksum_at + 1] = static_cast<uint8_t>(c);
    std::vector<uint8_t> f(14 + 20 + l4.size());
    memcpy(&f[0], kGatewayMac, 6);
    memcpy(&f[6], kDeviceMac, 6);
    f[12] = 0x08;
    uint8_t* ip = &f[14];
    // IPv4 with a header of five 32-bit words, 20 bytes and no options, which is why the L4 part
    // starts at 14 + 20 = 34.
    ip[0] = 0x45;
    ip[2] = static_cast<uint8_t>((20 + l4.size()) >> 8);
    ip[3] = static_cast<uint8_t>(20 + l4.size());
    ip[8] = 64;
    ip[9] = protocol;
    memcpy(ip + 12, src, 4);
    memcpy(ip + 16, dst, 4);
    // Computed once every other header field is set and while bytes 10 and 11 are still zero.
    const uint16_t ic = fold(sum16(ip, 20));
    ip[10] = static_cast<uint8_t>(ic >> 8);
    ip[11] = static_cast<uint8_t>(ic);
    std::copy(l4.begin(), l4.end(), f.begin() + 34);
    return f;
}

std::vector<uint8_t> tcp_syn(const char* to, uint16_t port) {
    std::vector<uint8_t> t(20);
    t[0] = 40000 >> 8, t[1] = 40000 & 255;
    t[2] = static_cast<uint8_t>(port >> 8), t[3] = static_cast<uint8_t>(port);
    t[7] = 1;       // sequence
    t[12] = 5 << 4; // header length
    t[13] = 0x02;   // SYN
    t[14] = 0x10;   // window
    return packet(to, 6, t);
}

std::vector<uint8_t> udp(const char* to, uint16_t port, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> u(8 + data.size());
    u[0] = 40001 >> 8, u[1] = 40001 & 255;
    u[2] = static_cast<uint8_t>(port >> 8), u[3] = static_cast<uint8_t>(port);
    u[4] = static_cast<uint8_t>(u.size() >> 8), u[5] = static_cast<uint8_t>(u.size());
    memcpy(&u[8], data.data(), data.size());
    return packet(to, 17, u);
}

std::vector<uint8_t> ping(const char* to) {
    // An echo request: type 8, code 0, a checksum left zero for packet(), identifier 0x1234,
    // sequence 1 and two bytes of data.
    std::vector<uint8_t> e = {8, 0, 0, 0, 0x12, 0x34, 0, 1, 'h', 'i'};
    return packet(to, 1, e);
}

std::vector<uint8_t> dns_query(const char* name) {
    // The DNS header: id 0xABCD, which the answer has to repeat, the recursion-desired flag and
    // one question.
    std::vector<uint8_t> q = {0xAB, 0xCD, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
    // Writes each label behind its length, without the dots: "mqtt.sim" becomes 4 m q t t 3 s i m.
    // The zero that ends the name is the first byte of the insert after the loop.
    for(const char* at = name; *at;) {
        const char* dot = strchr(at, '.');
        const size_t n = dot ? static_cast<size_t>(dot - at) : strlen(at);
        q.push_back(static_cast<uint8_t>(n));
        q.insert(q.end(), at, at + n);
        at += n + (dot ? 1 : 0);
    }
    q.insert(q.end(), {0, 0, 1, 0, 1}); // A, IN
    return udp("10.0.2.3", 53, q);
}

// A listening socket on 127.0.0.1 (non-blocking): what reaches the machine.
struct Listener {
    // Non-blocking, so accepted() returns at once when nobody has connected, instead of hanging
    // the test.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    uint16_t port = 0;
    Listener() {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port in the address is still zero, so the kernel picks a free one; getsockname()
        // reads it back for the frames to aim at.
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(fd, 4);
        socklen_t n = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
        port = ntohs(a.sin_port);
    }
    ~Listener() { close(fd); }
    // Takes one waiting connection and closes it, so each connection is reported once.
    bool accepted() {
        const int c = accept(fd, nullptr, nullptr);
        if(c < 0) return false;
        close(c);
        return true;
    }
};

// The fixture joins the network by writing the world directly, with no WifiControl channel
// involved, so the tests exercise the data channel alone.
class WifiData : public ::testing::Test {
protected:
    void SetUp() override {
        WifiOptions options;
        world = std::make_shared<WifiWorld>(options);
        world->link = WifiWorld::Link::Joined;
        world->ssid = kDefaultSsid;
        world->passphrase = kDefaultPassphrase;
        data = make_wifi_data_channel(world, options);
    }
    // The simulator's wait for `ms`, with slirp's sockets and timers served.
    template <typename F> bool pump(F done, int ms = 5000) {
        // done() is tested before each round of polling and once more after the deadline, so a
        // condition met in the last round still counts.
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while(std::chrono::steady_clock::now() < end) {
            if(done()) return true;
            std::vector<pollfd> fds;
            uint64_t limit = 20;
            data->poll_prepare(link, &fds, &limit);
            // The wait is capped at 20 ms whatever limit poll_prepare() leaves, so done() is
            // looked at again soon even when no socket stirs. A failed poll() is passed on as the
            // error flag.
            const int n = poll(fds.data(), fds.size(), static_cast<int>(std::min<uint64_t>(limit, 20)));
            data->poll_done(link, fds, n < 0);
        }
        return done();
    }
    std::string status() {
        sim_json::Object s;
        data->status(&s);
        return s.dump();
    }
    std::shared_ptr<WifiWorld> world;
    std::unique_ptr<ChannelHandler> data;
    FakeLink link;
};

} // namespace

TEST_F(WifiData, OnlyTheHostAliasIsReachable) {
    // The first listener must be reached through the alias. The second is the target of the
    // forbidden TCP frames and must see no connection.
    Listener alias, direct;
    testing::internal::CaptureStderr();
    pump([] { return true; }); // slirp up
    data->on_receive(link, tcp_syn("10.0.2.2", alias.port));
    EXPECT_TRUE(pump([&] { return alias.accepted(); })) << "the host alias reaches 127.0.0.1";

    // Besides outside hosts, the cases try loopback under its own address, another address of the
    // virtual network, and the DNS address on a port other than 53. The text in `logged` is looked
    // for both in stderr and in the status.
    struct Case {
        std::vector<uint8_t> frame;
        std::string logged;
    } cases[] = {
        {tcp_syn("192.0.2.7", direct.port), "TCP to 192.0.2.7:" + std::to_string(direct.port)},
        {tcp_syn("127.0.0.1", direct.port), "TCP to 127.0.0.1:" + std::to_string(direct.port)},
        {tcp_syn("10.0.2.99", direct.port), "TCP to 10.0.2.99:" + std::to_string(direct.port)},
        {udp("8.8.8.8", 53, {1, 2, 3}), "UDP to 8.8.8.8:53"},
        {udp("10.0.2.3", 123, {1, 2, 3}), "UDP to 10.0.2.3:123"},
        {ping("1.1.1.1"), "ICMP to 1.1.1.1"},
    };
    for(const Case& c : cases) data->on_receive(link, c.frame);
    // Given slirp every chance to pass one on: nothing reached the other listener.
    pump([] { return false; }, 300);
    EXPECT_FALSE(direct.accepted());
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string s = status();
    for(const Case& c : cases) {
        EXPECT_NE(err.find("dropped " + c.logged + ": only the host alias"), std::string::npos) << c.logged << err;
        EXPECT_NE(s.find(c.logged), std::string::npos) << s;
    }
    // One drop for each case and no more: the earlier connection to the alias must not be counted.
    EXPECT_NE(s.find("\"dropped\":6"), std::string::npos) << s;
}

TEST_F(WifiData, NamesAreAnsweredByTheSimulatorItself) {
    data->on_receive(link, dns_query("mqtt.sim"));
    data->on_receive(link, dns_query("example.com"));
    // No pump() is needed: both answers are expected by the time on_receive() returns, in the
    // order of the queries.
    ASSERT_EQ(link.sent.size(), 2u);
    for(const auto& [channel, f] : link.sent) {
        EXPECT_EQ(channel, ChannelWifiData);
        // Ethernet 14, IPv4 20, UDP 8 and DNS 12 make 54 bytes of headers. Being an ASSERT, it
        // stops the test before the fixed offsets below could run past a short frame.
        ASSERT_GT(f.size(), 14u + 20 + 8 + 12);
        EXPECT_EQ(memcmp(&f[0], kDeviceMac, 6), 0);           // to the device
        EXPECT_EQ(f[14 + 12] << 8 | f[14 + 15], 10 << 8 | 3); // from 10.0.2.3
        EXPECT_EQ(f[14 + 20] << 8 | f[14 + 21], 53);          // port 53
        EXPECT_EQ(fold(sum16(&f[14], 20)), 0);                // a good header checksum
        EXPECT_EQ(f[42] << 8 | f[43], 0xABCD);                // the query's id
    }
    const std::vector<uint8_t>& known = link.sent[0].second;
    // The DNS header starts at 14 + 20 + 8 = 42, so byte 45 holds the response code in its low
    // four bits and bytes 48 and 49 the number of answers.
    EXPECT_EQ(known[45] & 15, 0);             // NOERROR
    EXPECT_EQ(known[48] << 8 | known[49], 1); // one answer
    const uint8_t alias[4] = {10, 0, 2, 2};
    // An A record ends with its address, so the frame's last four bytes are the answer, as long as
    // no other record follows it.
    EXPECT_EQ(memcmp(&known[known.size() - 4], alias, 4), 0); // the host alias
    const std::vector<uint8_t>& unknown = link.sent[1].second;
    EXPECT_EQ(unknown[45] & 15, 3); // NXDOMAIN
    EXPECT_EQ(unknown[48] << 8 | unknown[49], 0);
}

TEST_F(WifiData, NothingFlowsOffTheNetwork) {
    // Only the link state changes; the name is one that gets an answer when joined. The frame must
    // vanish unanswered, yet be counted as not_joined.
    world->link = WifiWorld::Link::Idle;
    data->on_receive(link, dns_query("mqtt.sim"));
    EXPECT_TRUE(link.sent.empty());
    EXPECT_NE(status().find("\"not_joined\":1"), std::string::npos) << status();
}
