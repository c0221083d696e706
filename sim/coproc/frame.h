// Building and checking intercom frames (the layout: sim_wire/intercom_frame.h).
#pragma once

#include <sim_wire/intercom_frame.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace coproc {

using intercom_wire::Channel;
using intercom_wire::kChannelCount;
using intercom_wire::kCheckOffset;
using intercom_wire::kFrameSize;
using intercom_wire::kMaxPayload;
using enum intercom_wire::Channel;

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
