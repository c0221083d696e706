// The USB network's DHCP server: messages as a real client sends them, and every way a message
// from outside can be wrong.
#include <dhcp_server.h>

#include <gtest/gtest.h>
#include <vuxo/core/log.h>

#include <array>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

std::string log_text;
// Text is appended and not replaced, so log_text holds everything since it was last cleared. The
// data comes with a length, and nothing here relies on a terminating zero.
void capture(const uint8_t* data, size_t size, void*) {
    log_text.append(reinterpret_cast<const char*>(data), size);
}

using Ip = std::array<uint8_t, 4>;
// The first byte of every client address that gets a lease here is 2. That is why the tests can
// take mac[0] == 0 as the sign of a free entry.
constexpr uint8_t kMacA[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
constexpr uint8_t kMacB[6] = {0x02, 0x66, 0x77, 0x88, 0x99, 0xAA};

// Layout: 240 fixed bytes, the type option in bytes 240 to 242, the extra options, then the end
// marker 255. Without extra options that is 244 bytes. The malformed cases rely on this: cutting
// at 240 removes every option, and pop_back() removes just the end marker.
std::vector<uint8_t> message(uint8_t type, const uint8_t* mac, std::vector<uint8_t> options = {}, Ip ciaddr = {}) {
    std::vector<uint8_t> m(240, 0);
    // The three bytes say request, Ethernet and a hardware address of six bytes. The malformed
    // cases below change them one at a time.
    m[0] = 1;
    m[1] = 1;
    m[2] = 6;
    // An arbitrary transaction id. The four bytes differ, so a reply that copies them in the wrong
    // order is noticed.
    m[4] = 0xDE, m[5] = 0xAD, m[6] = 0xBE, m[7] = 0xEF;
    memcpy(&m[12], ciaddr.data(), 4);
    memcpy(&m[28], mac, 6);
    const uint8_t cookie[4] = {99, 130, 83, 99};
    memcpy(&m[236], cookie, 4);
    m.insert(m.end(), {53, 1, type});
    m.insert(m.end(), options.begin(), options.end());
    m.push_back(255);
    return m;
}

// Option 50, the address a client asks for, with its length of 4.
std::vector<uint8_t> requested(Ip ip) {
    return {50, 4, ip[0], ip[1], ip[2], ip[3]};
}

// A reply taken apart. When the server sends nothing, bytes is empty: type() then gives 0 and
// option() an empty vector, but yiaddr() reads bytes 16 to 19 unchecked and needs a real reply.
struct Reply {
    DhcpReplyTo to;
    std::vector<uint8_t> bytes;
    Ip unicast{};
    uint8_t type() const { return option(53).empty() ? 0 : option(53)[0]; }
    Ip yiaddr() const { return {bytes[16], bytes[17], bytes[18], bytes[19]}; }
    // Steps from option to option until the code matches, the end marker 255 comes or the bytes
    // run out. An empty result stands for an option that is absent or has no value.
    std::vector<uint8_t> option(uint8_t code) const {
        for(size_t at = 240; at + 1 < bytes.size() && bytes[at] != 255;) {
            // Padding is a single zero byte without a length, so it must be stepped over before
            // the next byte is read as one.
            if(bytes[at] == 0) {
                at++;
                continue;
            }
            const uint8_t len = bytes[at + 1];
            if(bytes[at] == code) return {bytes.begin() + at + 2, bytes.begin() + at + 2 + len};
            // Code and length take two bytes: a type option at 240 with length 1 puts the next
            // option at 243.
            at += 2 + len;
        }
        return {};
    }
};

class DhcpServer : public ::testing::Test {
protected:
    void SetUp() override {
        const uint8_t ip[4] = {10, 0, 4, 20}, mask[4] = {255, 255, 255, 0};
        ASSERT_EQ(dhcp_server_make_entries(ip, mask, 86400, entries, 3), 3u);
        memcpy(config.server, ip, 4);
        memcpy(config.netmask, mask, 4);
        config.domain = "usb";
        config.entries = entries;
        config.entry_count = 3;
        log_text.clear();
        // The handler is named by its function and context together, and TearDown passes the same
        // pair to take it out again.
        vuxo_log_add_handler({capture, nullptr});
    }
    void TearDown() override { vuxo_log_remove_handler({capture, nullptr}); }

    // The buffer starts at the full DHCP_REPLY_MAX the server may fill and is then cut to the size
    // it reports. The size starts at 0, so a call that leaves it alone yields an empty reply.
    Reply handle(const std::vector<uint8_t>& m) {
        Reply r;
        r.bytes.resize(DHCP_REPLY_MAX);
        size_t size = 0;
        r.to = dhcp_server_handle(&config, m.data(), m.size(), r.bytes.data(), &size, r.unicast.data());
        r.bytes.resize(size);
        return r;
    }

    DhcpEntry entries[3];
    DhcpServerConfig config{};
};

// One lease from offer to release, with a second client competing for it. Each step builds on the
// entry left by the one before, so the order matters.
TEST_F(DhcpServer, DiscoverRequestAckReleaseCycle) {
    Reply offer = handle(message(1, kMacA));
    ASSERT_EQ(offer.to, DhcpReplyBroadcast);
    EXPECT_EQ(offer.type(), 2);
    EXPECT_EQ(offer.yiaddr(), (Ip{10, 0, 4, 21}));
    EXPECT_EQ(offer.bytes.size(), DHCP_REPLY_SIZE);
    EXPECT_EQ(offer.bytes[0], 2);
    EXPECT_EQ(0, memcmp(&offer.bytes[4], "\xDE\xAD\xBE\xEF", 4)); // the client's transaction id
    EXPECT_EQ(offer.option(54), (std::vector<uint8_t>{10, 0, 4, 20}));
    // The lease is sent high byte first: 1 * 65536 + 0x51 * 256 + 0x80 = 86400.
    EXPECT_EQ(offer.option(51), (std::vector<uint8_t>{0, 1, 0x51, 0x80})); // 86400 s
    EXPECT_EQ(offer.option(1), (std::vector<uint8_t>{255, 255, 255, 0}));
    EXPECT_EQ(offer.option(15), (std::vector<uint8_t>{'u', 's', 'b'}));
    // An empty router and DNS server are left out, never sent as 0.0.0.0.
    EXPECT_TRUE(offer.option(3).empty());
    EXPECT_TRUE(offer.option(6).empty());

    Reply ack = handle(message(3, kMacA, requested({10, 0, 4, 21})));
    EXPECT_EQ(ack.to, DhcpReplyBroadcast);
    EXPECT_EQ(ack.type(), 5);
    EXPECT_EQ(ack.yiaddr(), (Ip{10, 0, 4, 21}));
    // Once the request is acknowledged, the first entry carries the client's hardware address;
    // this is the binding the next steps depend on.
    EXPECT_EQ(0, memcmp(entries[0].mac, kMacA, 6));

    // The same client asks again: the same address.
    EXPECT_EQ(handle(message(1, kMacA)).yiaddr(), (Ip{10, 0, 4, 21}));
    // Another client gets the next one, and may not take the first.
    EXPECT_EQ(handle(message(1, kMacB)).yiaddr(), (Ip{10, 0, 4, 22}));
    // The address belongs to the first client, so the answer is a refusal (type 6) that carries no
    // address.
    Reply nak = handle(message(3, kMacB, requested({10, 0, 4, 21})));
    EXPECT_EQ(nak.type(), 6);
    EXPECT_EQ(nak.yiaddr(), (Ip{0, 0, 0, 0}));

    // A renewal from a bound client (ciaddr set, no requested address) is answered to it directly.
    Reply renew = handle(message(3, kMacA, {}, {10, 0, 4, 21}));
    EXPECT_EQ(renew.to, DhcpReplyUnicast);
    EXPECT_EQ(renew.type(), 5);
    EXPECT_EQ(renew.unicast, (Ip{10, 0, 4, 21}));

    // A release gets no answer but clears the entry. The request below, refused while the lease
    // was held, then succeeds.
    EXPECT_EQ(handle(message(7, kMacA, {}, {10, 0, 4, 21})).to, DhcpReplyNone);
    EXPECT_EQ(entries[0].mac[0], 0);
    Reply again = handle(message(3, kMacB, requested({10, 0, 4, 21})));
    EXPECT_EQ(again.type(), 5);
}

TEST_F(DhcpServer, RequestsOutsideTheTableOrForAnotherServer) {
    EXPECT_EQ(handle(message(3, kMacA, requested({10, 0, 4, 99}))).type(), 6);
    EXPECT_EQ(handle(message(3, kMacA, requested({10, 0, 4, 20}))).type(), 6); // our own address
    std::vector<uint8_t> other = requested({10, 0, 4, 21});
    other.insert(other.end(), {54, 4, 10, 0, 4, 1});
    EXPECT_EQ(handle(message(3, kMacA, other)).to, DhcpReplyNone);
    EXPECT_EQ(entries[0].mac[0], 0);
}

TEST_F(DhcpServer, FullTableOffersNothing) {
    for(uint8_t i = 1; i <= 3; i++) {
        const uint8_t mac[6] = {2, 0, 0, 0, 0, i};
        // The request asks for whatever address the offer named, so the loop fills the table
        // without assuming the order in which addresses are given out.
        Reply offer = handle(message(1, mac));
        ASSERT_EQ(handle(message(3, mac, requested(offer.yiaddr()))).type(), 5);
    }
    EXPECT_EQ(handle(message(1, kMacA)).to, DhcpReplyNone);
    EXPECT_NE(log_text.find("No address left to offer"), std::string::npos);
}

TEST_F(DhcpServer, MalformedMessagesAreRefusedWithALogLine) {
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        const char* line;
    };
    std::vector<Case> cases;
    std::vector<uint8_t> good = message(1, kMacA);
    // 239 bytes is one less than DHCP_MESSAGE_MIN, and the 2000 of the next case is above
    // DHCP_MESSAGE_MAX.
    cases.push_back(
        {"short", std::vector<uint8_t>(good.begin(), good.begin() + 239), "Refused a message of 239 bytes"});
    cases.push_back({"oversize", std::vector<uint8_t>(2000, 0), "Refused a message of 2000 bytes"});
    // Each case starts from a copy of the good message with a single byte changed, so nothing else
    // can be the cause of the refusal.
    auto changed = [&](size_t at, uint8_t value) {
        std::vector<uint8_t> m = good;
        m[at] = value;
        return m;
    };
    cases.push_back({"a reply", changed(0, 2), "not an Ethernet DHCP request"});
    cases.push_back({"not Ethernet", changed(1, 6), "not an Ethernet DHCP request"});
    cases.push_back({"long hardware address", changed(2, 16), "not an Ethernet DHCP request"});
    cases.push_back({"bad cookie", changed(237, 0), "not an Ethernet DHCP request"});
    // Options: a length running past the end, no end option, no or bad message type.
    std::vector<uint8_t> m = message(1, kMacA);
    m.pop_back();
    // The option claims 200 bytes but only one follows.
    m.insert(m.end(), {12, 200, 'x'});
    cases.push_back({"option past the end", m, "malformed options"});
    m = message(1, kMacA);
    m.pop_back();
    cases.push_back({"no end", m, "malformed options"});
    m = std::vector<uint8_t>(good.begin(), good.begin() + 240);
    m.push_back(255);
    cases.push_back({"no type", m, "malformed options"});
    m = message(1, kMacA, {50, 3, 1, 2, 3});
    cases.push_back({"short requested address", m, "malformed options"});
    m = std::vector<uint8_t>(good.begin(), good.begin() + 240);
    m.insert(m.end(), {53, 2, 1, 1, 255});
    cases.push_back({"long type", m, "malformed options"});
    m = std::vector<uint8_t>(good.begin(), good.begin() + 240);
    // The message stops right after the option code, so there is not even a length byte to read.
    m.insert(m.end(), {53});
    cases.push_back({"option code at the very end", m, "malformed options"});
    // An all-zero hardware address marks a free entry in the table, so a client using it could not
    // be told from no client.
    const uint8_t zero[6] = {};
    cases.push_back({"no client address", message(1, zero), "without a client address"});
    for(const Case& c : cases) {
        // Cleared for each case; otherwise a line logged by an earlier case with the same text
        // would satisfy this one.
        log_text.clear();
        Reply r = handle(c.bytes);
        EXPECT_EQ(r.to, DhcpReplyNone) << c.what;
        EXPECT_TRUE(r.bytes.empty()) << c.what;
        EXPECT_NE(log_text.find(c.line), std::string::npos) << c.what << ": " << log_text;
    }
    for(const DhcpEntry& e : entries) EXPECT_EQ(e.mac[0], 0);
}

// Router, DNS server and domain are all set, so every optional part is in the reply at once. The
// 49-character name must be cut to 32.
TEST_F(DhcpServer, LongDomainIsCutAndFitsTheReply) {
    config.domain = "a-domain-name-that-is-much-longer-than-thirty-two";
    config.router[0] = 10, config.router[3] = 1;
    config.dns[0] = 10, config.dns[3] = 1;
    Reply offer = handle(message(1, kMacA));
    EXPECT_EQ(offer.option(15).size(), 32u);
    EXPECT_EQ(offer.option(3), (std::vector<uint8_t>{10, 0, 0, 1}));
    EXPECT_LE(offer.bytes.size(), DHCP_REPLY_MAX);
}

TEST(DhcpEntries, FollowTheDeviceAddressInsideItsSubnet) {
    struct Case {
        Ip ip, mask;
        std::vector<Ip> want;
    };
    const std::vector<Case> cases = {
        {{10, 0, 4, 20}, {255, 255, 255, 0}, {{10, 0, 4, 21}, {10, 0, 4, 22}, {10, 0, 4, 23}}},
        // Never the broadcast or the network address: .255 and .0 are skipped.
        {{10, 0, 4, 254}, {255, 255, 255, 0}, {{10, 0, 4, 1}, {10, 0, 4, 2}, {10, 0, 4, 3}}},
        {{10, 0, 4, 253}, {255, 255, 255, 0}, {{10, 0, 4, 254}, {10, 0, 4, 1}, {10, 0, 4, 2}}},
        // A smaller subnet wraps inside itself.
        {{192, 168, 7, 125}, {255, 255, 255, 128}, {{192, 168, 7, 126}, {192, 168, 7, 1}, {192, 168, 7, 2}}},
        // A larger one carries into the third byte.
        {{10, 0, 4, 255}, {255, 255, 0, 0}, {{10, 0, 5, 0}, {10, 0, 5, 1}, {10, 0, 5, 2}}},
        // Room for fewer than three.
        {{10, 0, 4, 1}, {255, 255, 255, 252}, {{10, 0, 4, 2}}},
        {{10, 0, 4, 1}, {255, 255, 255, 254}, {}},
    };
    for(const Case& c : cases) {
        DhcpEntry e[3];
        // Filled with 0xFF first, so the zeros checked below must have been written by the call,
        // in the unused entries too.
        memset(e, 0xFF, sizeof e);
        const size_t n = dhcp_server_make_entries(c.ip.data(), c.mask.data(), 86400, e, 3);
        ASSERT_EQ(n, c.want.size()) << int(c.ip[3]);
        for(size_t i = 0; i < n; i++) {
            EXPECT_EQ(0, memcmp(e[i].addr, c.want[i].data(), 4)) << int(c.ip[3]) << " entry " << i;
            EXPECT_EQ(e[i].lease, 86400u);
            EXPECT_EQ(e[i].mac[0], 0);
        }
        for(size_t i = n; i < 3; i++) EXPECT_EQ(e[i].addr[0], 0);
    }
}

// Membership depends on the address table alone, not on a lease. The device's own address is not
// in it, and a null config or address gives false.
TEST(DhcpEntries, KnownBeforeAnyClientAsks) {
    DhcpEntry e[3];
    const uint8_t ip[4] = {10, 0, 4, 20}, mask[4] = {255, 255, 255, 0};
    dhcp_server_make_entries(ip, mask, 86400, e, 3);
    DhcpServerConfig c{};
    c.entries = e;
    c.entry_count = 3;
    const uint8_t a22[4] = {10, 0, 4, 22};
    EXPECT_TRUE(dhcp_server_is_entry(&c, a22));
    EXPECT_FALSE(dhcp_server_is_entry(&c, ip));
    EXPECT_FALSE(dhcp_server_is_entry(nullptr, a22));
    EXPECT_FALSE(dhcp_server_is_entry(&c, nullptr));
}

} // namespace
