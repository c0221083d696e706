/*
 * Sets up the simulated networks and decides whether the station can still use the one it joined.
 * The constructor fills the list, find searches it by name, and reachable looks up the stored name
 * and then checks the stored passphrase.
 */
#include "wifi_world.h"

namespace coproc {

WifiWorld::WifiWorld(const WifiOptions& options) : quiet(options.quiet) {
    // A home network, an open one in reach and a far one: enough for scans to have an order.
    networks.push_back(
        {kDefaultSsid, WifiSecurityWpa2, kDefaultPassphrase, -45, 6, {0x02, 0x1a, 0x11, 0x00, 0x00, 0x01}, true});
    networks.push_back({"CafeGuest", WifiSecurityOpen, "", -67, 1, {0x02, 0x1a, 0x11, 0x00, 0x00, 0x02}, true});
    networks.push_back(
        {"Neighbour5", WifiSecurityWpa3, "not-yours-123", -81, 11, {0x02, 0x1a, 0x11, 0x00, 0x00, 0x03}, true});
}

// The first match wins. The pointer goes into the vector, so adding or removing networks can
// invalidate it.
SimNetwork* WifiWorld::find(const std::string& name) {
    for(SimNetwork& n : networks) {
        if(n.ssid == name) return &n;
    }
    return nullptr;
}

const SimNetwork* WifiWorld::reachable() {
    const SimNetwork* n = find(ssid);
    if(!n) return nullptr;
    // An open network accepts whatever passphrase is stored.
    if(n->security != WifiSecurityOpen && n->passphrase != passphrase) return nullptr;
    return n;
}

const char* WifiWorld::link_name(Link link) {
    switch(link) {
    case Link::Off: return "off";
    case Link::Idle: return "idle";
    case Link::Joined: return "joined";
    case Link::Reconnecting: return "reconnecting";
    }
    return "?";
}

} // namespace coproc
