/*
 * Builds the table that gives each channel id its handler, and converts bytes to and from hex
 * text. Wi-Fi control, Wi-Fi data and Cli get the same WifiWorld, so what one of them changes
 * there the others see. Ids without a handler of their own fall back to PlainChannel, which
 * inherits the empty callbacks and only answers served().
 */
#include "channels.h"

namespace coproc {

namespace {
// Channels without a behaviour yet: what they receive is only recorded (by the link) and
// tests send on them through the control socket.
class PlainChannel : public ChannelHandler {
public:
    explicit PlainChannel(bool served) : served_(served) {}
    bool served() const override { return served_; }

private:
    bool served_;
};
} // namespace

ChannelTable make_channels(const WifiOptions& wifi, const TlsCryptoOptions& tls) {
    ChannelTable table;
    auto world = std::make_shared<WifiWorld>(wifi);
    table[ChannelWifiControl] = make_wifi_control_channel(world);
    table[ChannelWifiData] = make_wifi_data_channel(world, wifi);
    table[ChannelInput] = make_input_channel();
    table[ChannelStatusLights] = make_status_lights_channel();
    table[ChannelMeta] = make_meta_channel();
    table[ChannelTlsCrypto] = make_tls_crypto_channel(tls);
    table[ChannelSlInfo] = make_sl_info_channel();
    table[ChannelCli] = make_cli_channel(world);
    table[ChannelBle] = make_ble_channel();
    table[ChannelMatter] = make_matter_channel();
    // Must come after the rows above: it fills only the slots still null, so callers can use every
    // entry without a null check.
    for(uint8_t id = 0; id < kChannelCount; id++) {
        // Debug has no user on the device: not announced.
        if(!table[id]) table[id] = std::make_unique<PlainChannel>(id != ChannelDebug);
    }
    return table;
}

std::string to_hex(std::span<const uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for(uint8_t b : bytes) {
        // High nibble first: 0x4F gives "4f".
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

bool from_hex(const std::string& text, std::string* out) {
    auto digit = [](char c) -> int {
        if(c >= '0' && c <= '9') return c - '0';
        if(c >= 'a' && c <= 'f') return c - 'a' + 10;
        if(c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    if(text.size() % 2) return false;
    // An odd length returns before this and leaves *out untouched; a bad digit later leaves the
    // bytes decoded so far. Empty text succeeds with an empty result.
    out->clear();
    for(size_t i = 0; i < text.size(); i += 2) {
        const int hi = digit(text[i]), lo = digit(text[i + 1]);
        if(hi < 0 || lo < 0) return false;
        out->push_back(static_cast<char>(hi << 4 | lo));
    }
    return true;
}

} // namespace coproc
