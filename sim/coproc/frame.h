// Intercom frames as they cross the wire: 1024 bytes, [channel u8][size u16 LE][1019 data][check u16 LE].
// The check is a CRC-16 (polynomial 0x0007, initial 0, no reflection, no final XOR) over the
// channel, both size bytes and the payload.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace coproc {

constexpr size_t kFrameSize = 1024;
constexpr size_t kMaxPayload = 1019;
constexpr size_t kCheckOffset = 1022;
constexpr uint8_t kChannelCount = 12;

enum Channel : uint8_t {
    ChannelInput = 0,
    ChannelWifiControl = 1,
    ChannelWifiData = 2,
    ChannelStatusLights = 3,
    ChannelCli = 4,
    ChannelBle = 5,
    ChannelCryptoBackup = 6,
    ChannelTlsCrypto = 7,
    ChannelMatter = 8,
    ChannelSlInfo = 9,
    ChannelDebug = 10,
    ChannelMeta = 11,
};

// The names the firmware uses in its log lines; "Unknown" past the table.
std::string_view channel_name(uint32_t channel);

using Frame = std::array<uint8_t, kFrameSize>;

uint16_t crc16(std::span<const uint8_t> data, uint16_t crc = 0);

// A well-formed frame; the payload must fit (at most 1019 bytes).
Frame frame_build(uint8_t channel, std::span<const uint8_t> payload);

// What a received frame says, checked the way the firmware checks it: the size first (with a
// size past 1019 the covered range would reach into the check itself), then the check.
struct FrameView {
    enum class Verdict { Ok, BadSize, BadCheck };
    Verdict verdict;
    uint8_t channel;
    uint16_t size;
    std::span<const uint8_t> payload; // valid while the frame lives; empty unless Ok
};
FrameView frame_parse(const Frame& frame);

// A frame with data_size 1020 whose check matches a CRC over its first 1023 bytes (the low
// check byte included): only a receiver that looks at the size first refuses it.
Frame frame_build_oversized(uint8_t channel);

} // namespace coproc
