/*
 * Packs a channel byte, a little-endian size and a payload into a fixed-size array and closes it
 * with a CRC, and takes such an array apart again. Building and parsing share crc16 and the
 * covered range, the three header bytes plus the payload, so the zeros after a short payload are
 * not checked. A separate builder makes a frame whose check matches but whose size is one too
 * large.
 */
#include "frame.h"

#include <cstring>

namespace coproc {

namespace {
constexpr std::string_view kNames[kChannelCount] = {"Input",  "Wifi",   "WifiData",     "StatusLights",
                                                    "Cli",    "Ble",    "CryptoBackup", "TlsCrypto",
                                                    "Matter", "SlInfo", "Debug",        "Meta"};

void put_header(Frame& f, uint8_t channel, uint16_t size) {
    f[0] = channel;
    f[1] = static_cast<uint8_t>(size);
    f[2] = static_cast<uint8_t>(size >> 8);
}

void put_check(Frame& f, uint16_t check) {
    f[kCheckOffset] = static_cast<uint8_t>(check);
    f[kCheckOffset + 1] = static_cast<uint8_t>(check >> 8);
}
} // namespace

std::string_view channel_name(uint32_t channel) {
    return channel < kChannelCount ? kNames[channel] : "Unknown";
}

uint16_t crc16(std::span<const uint8_t> data, uint16_t crc) {
    for(uint8_t b : data) {
        // Divides by x^16 + x^2 + x + 1 a byte at a time: a times 7 without carries fits in 10
        // bits, so neither a table nor a further reduction is needed. From 0, the byte 1 gives 7.
        const uint32_t a = b ^ (crc >> 8);
        crc = static_cast<uint16_t>((crc << 8) ^ (a << 2) ^ (a << 1) ^ a);
    }
    return crc;
}

Frame frame_build(uint8_t channel, std::span<const uint8_t> payload) {
    Frame f{};
    // A longer payload is cut here, and the header and CRC then describe the cut one.
    const size_t size = payload.size() < kMaxPayload ? payload.size() : kMaxPayload;
    put_header(f, channel, static_cast<uint16_t>(size));
    if(size) memcpy(f.data() + 3, payload.data(), size);
    put_check(f, crc16(std::span(f.data(), 3 + size)));
    return f;
}

FrameView frame_parse(const Frame& f) {
    FrameView v{FrameView::Verdict::Ok, f[0], static_cast<uint16_t>(f[1] | (f[2] << 8)), {}};
    if(v.size > kMaxPayload) {
        v.verdict = FrameView::Verdict::BadSize;
        return v;
    }
    const uint16_t check = static_cast<uint16_t>(f[kCheckOffset] | (f[kCheckOffset + 1] << 8));
    if(crc16(std::span(f.data(), 3 + v.size)) != check) {
        v.verdict = FrameView::Verdict::BadCheck;
        return v;
    }
    v.payload = std::span(f.data() + 3, v.size);
    return v;
}

Frame frame_build_oversized(uint8_t channel) {
    Frame f{};
    put_header(f, channel, kMaxPayload + 1);
    // Look for a low check byte that is its own CRC's low byte; the last payload byte varies
    // the CRC when no such byte exists for the current contents.
    for(unsigned filler = 0; filler < 256; filler++) {
        f[kCheckOffset - 1] = static_cast<uint8_t>(filler);
        const uint16_t prefix = crc16(std::span(f.data(), kCheckOffset));
        for(unsigned low = 0; low < 256; low++) {
            const uint8_t byte = static_cast<uint8_t>(low);
            const uint16_t crc = crc16(std::span(&byte, 1), prefix);
            // A match exists exactly when the prefix's high byte is even. Bit 6 of the filler
            // flips that parity, so the search ends at filler 0 or 64.
            if((crc & 0xFF) == low) {
                put_check(f, crc);
                return f;
            }
        }
    }
    return f; // not reached: some filler always has a fixed point
}

} // namespace coproc
