// Intercom frames as they cross the wire between the firmware's intercom port and the
// co-processor: 1024 bytes, [channel u8][size u16 LE][1019 data][check u16 LE]. The check is a
// CRC-16 (polynomial 0x0007, initial 0, no reflection, no final XOR) over the channel, both size
// bytes and the payload.
#pragma once

#include <cstddef>
#include <cstdint>

namespace intercom_wire {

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

} // namespace intercom_wire
