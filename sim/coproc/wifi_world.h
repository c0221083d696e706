// The co-processor's Wi-Fi station and the world it sees: the simulated networks (names,
// security, passphrases, signal) and the station's link, shared by the WifiControl channel
// (requests, link reports) and the WifiData channel (the joined network's frames).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace coproc {

// A port of 127.0.0.1 forwarded to a port of the device on the joined network.
struct WifiForward {
    uint16_t host_port;
    uint16_t device_port;
};

struct WifiOptions {
    std::vector<WifiForward> forwards;
    bool quiet = false;
};

// The security modes as the device names them on the wire.
enum WifiSecurity : uint8_t {
    WifiSecurityOpen = 0,
    WifiSecurityWpa = 1,
    WifiSecurityWpa2 = 2,
    WifiSecurityWep = 3,
    WifiSecurityWpaWpa2Mixed = 4,
    WifiSecurityWpa3 = 5,
    WifiSecurityWpa3Transition = 6,
    WifiSecurityUnsupported = 7,
};

struct SimNetwork {
    std::string ssid;
    uint8_t security = WifiSecurityWpa2;
    std::string passphrase;
    int rssi = -50; // dBm
    uint16_t channel = 6;
    uint8_t bssid[6] = {};
    bool dhcp = true; // its DHCP server answers
};

// The network `make run` offers, as the README names it.
constexpr const char* kDefaultSsid = "TazuLab";
constexpr const char* kDefaultPassphrase = "tazu-lab-2026";

class WifiWorld {
public:
    explicit WifiWorld(const WifiOptions& options);

    enum class Link {
        Off,          // not started since the last reset (no Init yet)
        Idle,         // started, on no network
        Joined,       // frames flow
        Reconnecting, // the joined network is gone or refuses the passphrase
    };

    std::vector<SimNetwork> networks;
    Link link = Link::Off;
    std::string ssid, passphrase; // what the device joined with
    uint64_t link_epoch = 0;      // counts link changes: a give-up timer of an older one does nothing
    bool quiet;
    int scan_count = -1;         // fault: the next scan reports this count whatever it holds (-1: off)
    unsigned drop_responses = 0; // fault: this many next responses are never sent

    SimNetwork* find(const std::string& name);
    // The joined network, if it is still there and takes the passphrase.
    const SimNetwork* reachable();
    static const char* link_name(Link link);
    static constexpr uint8_t kMac[6] = {0x02, 0x54, 0x5a, 0x57, 0x4c, 0x01};
};

} // namespace coproc
