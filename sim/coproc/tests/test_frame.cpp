// The frame codec: the CRC's published values and the frame layout the firmware expects.
#include "channels.h"
#include "frame.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using namespace coproc;

namespace {
std::span<const uint8_t> bytes(const char* text) {
    return {reinterpret_cast<const uint8_t*>(text), strlen(text)};
}
} // namespace

TEST(Crc16, KnownVectors) {
    struct Case {
        const char* text;
        uint16_t crc;
    };
    // "123456789" is the algorithm's check value; the empty input keeps the initial 0.
    for(const Case& c : {Case{"123456789", 0xEF6F}, Case{"", 0x0000}}) {
        EXPECT_EQ(crc16(bytes(c.text)), c.crc) << c.text;
    }
    // Byte by byte gives the same as all at once.
    uint16_t crc = 0;
    for(const char* p = "123456789"; *p; p++) crc = crc16(std::span(reinterpret_cast<const uint8_t*>(p), 1), crc);
    EXPECT_EQ(crc, 0xEF6F);
}

TEST(Frame, ChannelReadyForChannelOne) {
    const uint8_t payload[2] = {0, 1};
    const Frame f = frame_build(ChannelMeta, payload);
    const uint8_t head[5] = {0x0B, 0x02, 0x00, 0x00, 0x01};
    EXPECT_EQ(memcmp(f.data(), head, 5), 0);
    EXPECT_EQ(f[1022], 0xE2);
    EXPECT_EQ(f[1023], 0x29);
}

TEST(Frame, ParseChecksSizeThenCheckAndIgnoresStaleBytes) {
    std::string big(kMaxPayload, 'x');
    Frame f = frame_build(ChannelCli, bytes(big.c_str()));
    FrameView v = frame_parse(f);
    ASSERT_EQ(v.verdict, FrameView::Verdict::Ok);
    EXPECT_EQ(v.channel, ChannelCli);
    EXPECT_EQ(v.payload.size(), kMaxPayload);

    // Bytes past data_size carry no meaning.
    f = frame_build(ChannelInput, bytes("abcd"));
    memset(f.data() + 7, 0xEE, kCheckOffset - 7);
    v = frame_parse(f);
    ASSERT_EQ(v.verdict, FrameView::Verdict::Ok);
    EXPECT_EQ(std::string(v.payload.begin(), v.payload.end()), "abcd");

    // Any flipped bit of the covered range is caught.
    for(size_t at : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{6}, kCheckOffset, kCheckOffset + 1}) {
        Frame bad = frame_build(ChannelInput, bytes("abcd"));
        bad[at] ^= 0x10;
        EXPECT_NE(frame_parse(bad).verdict, FrameView::Verdict::Ok) << at;
    }
}

TEST(Frame, OversizedFrameHasAMatchingCheckButIsRefused) {
    const Frame f = frame_build_oversized(ChannelDebug);
    EXPECT_EQ(f[1] | (f[2] << 8), 1020);
    // A receiver that skipped the size test would find its check right.
    const uint16_t check = static_cast<uint16_t>(f[kCheckOffset] | (f[kCheckOffset + 1] << 8));
    EXPECT_EQ(crc16(std::span(f.data(), 3 + 1020)), check);
    EXPECT_EQ(frame_parse(f).verdict, FrameView::Verdict::BadSize);
}

TEST(Frame, PayloadIsCutAtOneFrame) {
    std::string big(kMaxPayload + 5, 'y');
    const Frame f = frame_build(ChannelWifiData, bytes(big.c_str()));
    EXPECT_EQ(f[1] | (f[2] << 8), static_cast<int>(kMaxPayload));
}

TEST(Hex, RoundTripAndRefusals) {
    std::string out;
    ASSERT_TRUE(from_hex("00ff7Fa0", &out));
    EXPECT_EQ(to_hex(std::span(reinterpret_cast<const uint8_t*>(out.data()), out.size())), "00ff7fa0");
    for(const char* bad : {"0", "zz", "0g", "abc"}) EXPECT_FALSE(from_hex(bad, &out)) << bad;
}
