// SNTP packets: the request's layout, the checks that decide whether a datagram is a usable answer
// to it, the NTP era and the round-trip correction.
#include <netkit/nk_sntp.h>

#include <gtest/gtest.h>

#include <string.h>

namespace {

const uint8_t kNonce[NK_SNTP_NONCE_SIZE] = {0x9a, 0x11, 0x02, 0xfe, 0x33, 0x44, 0x55, 0x01};

// 2026-12-16 05:00:00.250 UTC.
constexpr uint64_t kUnixMs = 1797397200250ull;
constexpr uint32_t kNtpSeconds = uint32_t(1797397200ull + 2208988800ull);
constexpr uint32_t kQuarter = 0x40000000u; // .25 s

void put32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// A server's answer to the request with kNonce: received 40 ms before it was sent.
struct Answer {
    uint8_t b[NK_SNTP_PACKET_SIZE] = {};
    Answer() {
        b[0] = (0 << 6) | (4 << 3) | 4;
        b[1] = 2;
        memcpy(b + 24, kNonce, sizeof(kNonce));
        put32(b + 32, kNtpSeconds);
        put32(b + 36, kQuarter - 171798691u); // 40 ms earlier (0.04 * 2^32, rounded up in ms)
        put32(b + 40, kNtpSeconds);
        put32(b + 44, kQuarter);
    }
    NkSntpReplyKind parse(NkSntpReply* r, size_t len = NK_SNTP_PACKET_SIZE) const {
        return nk_sntp_parse_reply(b, len, kNonce, r);
    }
};

TEST(SntpPacket, RequestIsVersion4ClientWithTheNonceAsTransmitTime) {
    uint8_t req[NK_SNTP_PACKET_SIZE];
    memset(req, 0xEE, sizeof(req));
    nk_sntp_build_request(req, kNonce);
    EXPECT_EQ(req[0], 0x23);
    for(size_t i = 1; i < 40; i++) EXPECT_EQ(req[i], 0) << i;
    EXPECT_EQ(memcmp(req + 40, kNonce, sizeof(kNonce)), 0);
}

TEST(SntpPacket, AValidAnswerGivesItsTransmitTimeAndTheServersHold) {
    Answer a;
    NkSntpReply r;
    ASSERT_EQ(a.parse(&r), NkSntpReplyTime);
    EXPECT_EQ(r.transmit_ms, kUnixMs);
    EXPECT_EQ(r.hold_ms, 40u);
    // A 100 ms round trip of which the server held 40: 30 ms on the way back.
    EXPECT_EQ(nk_sntp_reply_time_ms(&r, 100), kUnixMs + 30);
    // A round trip shorter than the hold (clocks apart) adds nothing.
    EXPECT_EQ(nk_sntp_reply_time_ms(&r, 10), kUnixMs);
    // Version 3 servers and longer datagrams (extension fields) are fine too.
    a.b[0] = (0 << 6) | (3 << 3) | 4;
    uint8_t longer[NK_SNTP_PACKET_SIZE + 20] = {};
    memcpy(longer, a.b, sizeof(a.b));
    EXPECT_EQ(nk_sntp_parse_reply(longer, sizeof(longer), kNonce, &r), NkSntpReplyTime);
    // An unknown receive time: no hold, the whole round trip counts.
    memset(a.b + 32, 0, 8);
    ASSERT_EQ(a.parse(&r), NkSntpReplyTime);
    EXPECT_EQ(r.hold_ms, 0u);
    EXPECT_EQ(nk_sntp_reply_time_ms(&r, 100), kUnixMs + 50);
}

TEST(SntpPacket, DatagramsThatAreNoAnswerOrNoTimeAreRefused) {
    struct Case {
        const char* what;
        void (*spoil)(Answer&);
        NkSntpReplyKind kind;
        size_t len;
    };
    const Case cases[] = {
        {"short", [](Answer&) {}, NkSntpReplyForeign, NK_SNTP_PACKET_SIZE - 1},
        {"client mode (our own request echoed)", [](Answer& a) { a.b[0] = 0x23; }, NkSntpReplyForeign, 48},
        {"broadcast mode", [](Answer& a) { a.b[0] = (4 << 3) | 5; }, NkSntpReplyForeign, 48},
        {"version 2", [](Answer& a) { a.b[0] = (2 << 3) | 4; }, NkSntpReplyForeign, 48},
        {"version 5", [](Answer& a) { a.b[0] = (5 << 3) | 4; }, NkSntpReplyForeign, 48},
        {"another originate (stale or spoofed)", [](Answer& a) { a.b[31] ^= 1; }, NkSntpReplyForeign, 48},
        {"kiss-o'-death", [](Answer& a) { a.b[1] = 0, memcpy(a.b + 12, "RATE", 4); }, NkSntpReplyKissOfDeath, 48},
        {"leap indicator 3", [](Answer& a) { a.b[0] = (3 << 6) | (4 << 3) | 4; }, NkSntpReplyUnsynchronised, 48},
        {"stratum 16", [](Answer& a) { a.b[1] = 16; }, NkSntpReplyUnsynchronised, 48},
        {"zero transmit time", [](Answer& a) { memset(a.b + 40, 0, 8); }, NkSntpReplyNoTime, 48},
    };
    for(const Case& c : cases) {
        Answer a;
        c.spoil(a);
        NkSntpReply r;
        EXPECT_EQ(a.parse(&r, c.len), c.kind) << c.what;
        EXPECT_EQ(r.kind, c.kind) << c.what;
        EXPECT_EQ(r.transmit_ms, 0u) << c.what;
    }
    Answer kod;
    kod.b[1] = 0;
    memcpy(kod.b + 12, "D\x01NY", 4);
    NkSntpReply r;
    ASSERT_EQ(kod.parse(&r), NkSntpReplyKissOfDeath);
    EXPECT_STREQ(r.kiss, "D?NY"); // printable for a log line
    EXPECT_EQ(nk_sntp_parse_reply(nullptr, 48, kNonce, &r), NkSntpReplyForeign);
}

TEST(SntpPacket, NtpErasAroundTheRolloverOf2036) {
    struct Case {
        uint32_t seconds, fraction;
        uint64_t unix_ms;
    };
    const Case cases[] = {
        {2208988800u, 0, 0},                          // 1970-01-01
        {kNtpSeconds, 0x80000000u, kUnixMs + 250},    // .75 s
        {0xFFFFFFFFu, 0xFFFFFFFFu, 2085978495999ull}, // 2036-02-07 06:28:15.999, the first era's end
        {0, 0, 2085978496000ull},                     // one second on: era 1
        {0x7FFFFFFFu, 0, 4233462143000ull},           // 2104-02-26, the last second taken as era 1
        {0x80000000u, 0, 0},                          // 1968 in era 0: before 1970
    };
    for(const Case& c : cases) EXPECT_EQ(nk_sntp_ntp_to_unix_ms(c.seconds, c.fraction), c.unix_ms) << c.seconds;
}

} // namespace
