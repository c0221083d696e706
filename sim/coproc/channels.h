// The co-processor's side of each intercom channel: one handler object per channel id. Each
// channel that grows a behaviour of its own gets its own file and its row in make_channels().
#pragma once

#include "frame.h"
#include "wifi_world.h"

#include <sim_wire/json.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

struct pollfd;

namespace coproc {

// What a handler may do with the link.
class ChannelContext {
public:
    virtual ~ChannelContext() = default;
    // Queues one frame; false when the link is not up (nothing is queued).
    virtual bool send(uint8_t channel, std::span<const uint8_t> payload) = 0;
    // Runs `fn` after `delay_ms`, unless the co-processor resets first.
    virtual void after(uint32_t delay_ms, std::function<void()> fn) = 0;
    virtual bool link_up() const = 0;
    // The device has announced the channel (Meta ChannelReady) since the last reset.
    virtual bool device_ready(uint8_t channel) const = 0;
    virtual void set_device_ready(uint8_t channel) = 0;
};

class ChannelHandler {
public:
    virtual ~ChannelHandler() = default;
    // The co-processor serves the channel: it announces it at link-up.
    virtual bool served() const { return true; }
    virtual void on_link_up(ChannelContext&) {}
    // The device has announced this channel (once after each link-up): it can take data now.
    virtual void on_device_ready(ChannelContext&) {}
    virtual void on_reset() {}
    virtual void on_receive(ChannelContext&, std::span<const uint8_t> payload) { (void)payload; }
    // A control command this channel answers: true with the reply filled in, false if not its own.
    virtual bool command(ChannelContext&, const std::string& cmd, const sim_json::Object& request,
                         sim_json::Object* reply) {
        (void)cmd, (void)request, (void)reply;
        return false;
    }
    // Adds what the channel keeps to the status read-back.
    virtual void status(sim_json::Object*) const {}
    // Descriptors of its own (e.g. a network stack's sockets) the simulator waits on too, and
    // how long it may wait at most (ms; left alone: no limit of its own).
    virtual void poll_prepare(ChannelContext&, std::vector<pollfd>* fds, uint64_t* timeout_ms) {
        (void)fds, (void)timeout_ms;
    }
    // After the wait: `fds` are the ones it added, with their events.
    virtual void poll_done(ChannelContext&, std::span<const pollfd> fds, bool error) { (void)fds, (void)error; }
};

using ChannelTable = std::array<std::unique_ptr<ChannelHandler>, kChannelCount>;

// Where the TlsCrypto channel finds the device's key and certificates (tls_device_key.pem,
// tls_device.der, tls_intermediate.der); empty: it has none and answers every request with an
// internal error.
struct TlsCryptoOptions {
    std::string dir;
};

ChannelTable make_channels(const WifiOptions& wifi = {}, const TlsCryptoOptions& tls = {});

// Handlers of their own files.
std::unique_ptr<ChannelHandler> make_input_channel();
std::unique_ptr<ChannelHandler> make_status_lights_channel();
std::unique_ptr<ChannelHandler> make_meta_channel();
// Cli answers "wifi state" from the station's world.
std::unique_ptr<ChannelHandler> make_cli_channel(std::shared_ptr<WifiWorld> world);
// WifiControl and WifiData share the station and its world.
std::unique_ptr<ChannelHandler> make_wifi_control_channel(std::shared_ptr<WifiWorld> world);
std::unique_ptr<ChannelHandler> make_wifi_data_channel(std::shared_ptr<WifiWorld> world, const WifiOptions& options);
std::unique_ptr<ChannelHandler> make_tls_crypto_channel(const TlsCryptoOptions& options);
std::unique_ptr<ChannelHandler> make_sl_info_channel();
std::unique_ptr<ChannelHandler> make_ble_channel();
std::unique_ptr<ChannelHandler> make_matter_channel();

// The facts SlInfo reports, in order.
struct SlInfoItem {
    const char* key;
    const char* value;
};
extern const std::vector<SlInfoItem> kSlInfoItems;

std::string to_hex(std::span<const uint8_t> bytes);
// False on an odd length or a character that is not a hex digit.
bool from_hex(const std::string& text, std::string* out);

} // namespace coproc
