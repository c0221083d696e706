// WifiControl: the device's 100-byte requests (Init, Scan, Connect, Disconnect) answered with one
// 1016-byte response of the same type each, against the world's networks; unasked link reports
// (BackendInfo) when the joined network goes, comes back or changes its signal. The world is set
// through the control socket.
#include "channels.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace coproc {

namespace {

using sim_json::Object;

// Init to Disconnect are requests, each answered under its own type. BackendInfo goes only to the
// device; on_receive() refuses it as a request.
enum : uint8_t { Init = 0, Scan = 1, Connect = 2, Disconnect = 3, BackendInfo = 4 };
enum : uint8_t {
    StatusOk = 0,
    StatusError = 1,
    StatusAlreadyConnected = 3,
    StatusAlreadyDisconnected = 4,
    StatusScanNotPossible = 5,
    StatusAccessPointNotFound = 6,
    StatusAuthenticationFailed = 7,
};
enum : uint8_t { BackendDisconnected = 0, BackendConnected = 1, BackendReconnecting = 2 };

// A request is the type, 34 bytes of SSID from 1 and 64 of passphrase from 35, which leaves its
// last byte unused. In a scan response 28 records of 36 bytes start at 4 and end at 4 + 1008 =
// 1012, where the count is.
constexpr size_t kRequestSize = 100, kResponseSize = 1016;
constexpr size_t kSsidSize = 34, kPassphraseSize = 64;
constexpr size_t kScanRecords = 28, kScanRecordSize = 36, kScanCountAt = 1012;
// A station that lost its network looks for it this long, then reports the link down.
constexpr uint32_t kGiveUpMs = 20000;

// A name's position is the security value itself: status() looks names up by value and network()
// turns a name back into its position. The order must therefore match the WifiSecurity constants.
constexpr const char* kSecurityNames[] = {
    "open", "wpa", "wpa2", "wep", "wpa_wpa2_mixed", "wpa3", "wpa3_transition", "unsupported"};

Object error(const std::string& text) {
    return Object().set("ok", false).set("error", text);
}

// Reads text up to the first zero or the field's end, so a field filled to its last byte needs no
// terminator. The caller must make sure the field lies inside p.
std::string field(std::span<const uint8_t> p, size_t at, size_t size) {
    const char* s = reinterpret_cast<const char*>(p.data() + at);
    return std::string(s, strnlen(s, size));
}

// Moves the shared world's link between Off, Idle, Joined and Reconnecting, driven by the device's
// requests on one side and by control commands that alter the networks on the other. Each change
// of the link made here also raises link_epoch, which is how a timer started earlier learns that
// its moment has passed.
class WifiControlChannel : public ChannelHandler {
public:
    explicit WifiControlChannel(std::shared_ptr<WifiWorld> world) : w_(std::move(world)) {}

    void on_reset() override {
        // The station starts again with the chip: the device's Init comes after the next link-up.
        w_->link = WifiWorld::Link::Off;
        w_->link_epoch++;
        w_->ssid.clear();
        w_->passphrase.clear();
    }

    void on_receive(ChannelContext& link, std::span<const uint8_t> p) override {
        requests_++;
        // A request of the wrong size or type gets no answer at all, only a count. The exact size
        // also keeps the fixed offsets read below inside p.
        if(p.size() != kRequestSize || p[0] > Disconnect) {
            bad_++;
            return;
        }
        std::array<uint8_t, kResponseSize> r{};
        r[0] = p[0];
        r[1] = StatusOk;
        using Link = WifiWorld::Link;
        switch(p[0]) {
        // Accepted in any state, and the only request that leaves Off. The answer carries the
        // station's MAC from byte 4.
        case Init:
            w_->link = Link::Idle;
            w_->link_epoch++;
            memcpy(&r[4], WifiWorld::kMac, 6);
            break;
        // Scanning needs an idle station: before Init it is an error, and while joined or
        // reconnecting it is not possible.
        case Scan:
            if(w_->link == Link::Off) {
                r[1] = StatusError;
            } else if(w_->link != Link::Idle) {
                r[1] = StatusScanNotPossible;
            } else {
                scan(r);
            }
            break;
        case Connect: {
            const std::string ssid = field(p, 1, kSsidSize), passphrase = field(p, 35, kPassphraseSize);
            const SimNetwork* n = w_->find(ssid);
            // The order of the tests decides the status: a station that is already joined hears so
            // even when it names an unknown network. An open network takes any passphrase.
            if(w_->link == Link::Off) {
                r[1] = StatusError;
            } else if(w_->link != Link::Idle) {
                r[1] = StatusAlreadyConnected;
            } else if(!n) {
                r[1] = StatusAccessPointNotFound;
            } else if(n->security != WifiSecurityOpen && n->passphrase != passphrase) {
                r[1] = StatusAuthenticationFailed;
            } else {
                w_->link = Link::Joined;
                w_->link_epoch++;
                w_->ssid = ssid;
                w_->passphrase = passphrase;
            }
            if(!w_->quiet) {
                fprintf(stderr, "coproc: wifi: join \"%s\": %s\n", ssid.c_str(),
                        r[1] == StatusOk                         ? "joined"
                            : r[1] == StatusAuthenticationFailed ? "wrong passphrase"
                                                                 : "refused");
            }
            break;
        }
        // Also ends a search for a lost network; the raised epoch then keeps the pending give-up
        // timer from acting.
        case Disconnect:
            if(w_->link == Link::Joined || w_->link == Link::Reconnecting) {
                w_->link = Link::Idle;
                w_->link_epoch++;
                w_->ssid.clear();
                w_->passphrase.clear();
            } else {
                r[1] = w_->link == Link::Off ? StatusError : StatusAlreadyDisconnected;
            }
            break;
        }
        // Higher statuses would share the last slot; those set here end at 7 and have one each.
        statuses_[std::min<size_t>(r[1], statuses_.size() - 1)]++;
        // The request has already taken effect. A dropped answer to Connect leaves the station
        // joined while the device hears nothing, as the report below is skipped too.
        if(w_->drop_responses) {
            w_->drop_responses--;
            return;
        }
        link.send(ChannelWifiControl, r);
        // The joined network's details follow its answer, as the chip reports a new link.
        if(p[0] == Connect && r[1] == StatusOk) report(link, BackendConnected);
    }

    bool command(ChannelContext& link, const std::string& cmd, const Object& request, Object* reply) override {
        if(cmd == "wifi_network") {
            *reply = network(link, request);
            return true;
        }
        if(cmd == "wifi_fault") {
            *reply = fault(request);
            return true;
        }
        if(cmd == "wifi_status") {
            *reply = Object().set("ok", true);
            status(reply);
            return true;
        }
        return false;
    }

    void status(Object* out) const override {
        std::string list = "[";
        for(const SimNetwork& n : w_->networks) {
            // Longer than the opening bracket means an entry is already there, so a comma is due.
            if(list.size() > 1) list += ",";
            list += Object()
                        .set("ssid", n.ssid)
                        .set("security", kSecurityNames[n.security & 7])
                        .set("rssi", n.rssi)
                        .set("channel", static_cast<int>(n.channel))
                        .set("dhcp", n.dhcp)
                        .dump();
        }
        Object s;
        s.set("link", WifiWorld::link_name(w_->link)).set("ssid", w_->ssid).set("requests", requests_).set("bad", bad_);
        s.set_raw("networks", list + "]");
        s.set_raw(
            "statuses",
            "[" + std::to_string(statuses_[0]) +
                [this] {
                    std::string rest;
                    for(size_t i = 1; i < statuses_.size(); i++) rest += "," + std::to_string(statuses_[i]);
                    return rest;
                }() +
                "]");
        out->set_raw("wifi", s.dump());
    }

private:
    // Lists the strongest networks first, so cutting the list to 28 loses the weakest. Equal
    // signals keep the world's order because the sort is stable.
    void scan(std::array<uint8_t, kResponseSize>& r) {
        std::vector<const SimNetwork*> seen;
        for(const SimNetwork& n : w_->networks) seen.push_back(&n);
        std::stable_sort(seen.begin(), seen.end(), [](auto* a, auto* b) { return a->rssi > b->rssi; });
        if(seen.size() > kScanRecords) seen.resize(kScanRecords);
        for(size_t i = 0; i < seen.size(); i++) {
            uint8_t* rec = &r[4 + i * kScanRecordSize];
            // Copies at most 33 bytes, so the last byte of the 34-byte field keeps the zero it had
            // and ends the name.
            memcpy(rec, seen[i]->ssid.data(), std::min(seen[i]->ssid.size(), kSsidSize - 1));
            rec[34] = seen[i]->security;
            // A signal of -50 dBm is stored as 50; the clamp keeps the value within one byte.
            rec[35] = static_cast<uint8_t>(std::clamp(-seen[i]->rssi, 0, 255)); // the chip reports -dBm
        }
        r[kScanCountAt] = static_cast<uint8_t>(seen.size());
        // A fault set by a test replaces the count once and leaves the records as they are, so the
        // device can be told of more networks than the 28 that fit.
        if(w_->scan_count >= 0) {
            r[kScanCountAt] = static_cast<uint8_t>(w_->scan_count);
            w_->scan_count = -1;
        }
    }

    Object fault(const Object& request) {
        if(request.has("scan_count")) {
            const double count = request.num("scan_count");
            // Negated so that NaN is refused along with values out of range.
            if(!(count >= 0 && count <= 255) || count != std::floor(count)) return error("scan_count must be 0 to 255");
            w_->scan_count = static_cast<int>(count);
        }
        if(request.has("drop_responses")) {
            const double count = request.num("drop_responses");
            if(!(count >= 0 && count <= 1000) || count != std::floor(count)) {
                return error("drop_responses must be 0 to 1000");
            }
            w_->drop_responses = static_cast<unsigned>(count);
        }
        return Object().set("ok", true);
    }

    // Sends an unasked BackendInfo: the state at 4, the BSSID from 5, the signal at 12 and the
    // channel at 16. If the network is no longer in the world, the BSSID and channel stay zero and
    // the signal reads -99.
    void report(ChannelContext& link, uint8_t state) {
        std::array<uint8_t, kResponseSize> r{};
        r[0] = BackendInfo;
        r[4] = state;
        if(const SimNetwork* n = w_->find(w_->ssid)) {
            memcpy(&r[5], n->bssid, 6);
            const int32_t rssi = n->rssi;
            // Here the signal is a signed 32-bit number, -50 for -50 dBm, unlike the positive byte
            // of a scan record.
            memcpy(&r[12], &rssi, 4);
            memcpy(&r[16], &n->channel, 2);
        } else {
            const int32_t rssi = -99;
            memcpy(&r[12], &rssi, 4);
        }
        reports_++;
        link.send(ChannelWifiControl, r);
    }

    // The joined network changed: the link follows (gone, back, another signal).
    void world_changed(ChannelContext& link, const std::string& ssid) {
        using Link = WifiWorld::Link;
        // Changes to other networks don't concern the station. With no network joined the stored
        // name is empty after a reset or Disconnect, and network() refuses empty names, so nothing
        // matches.
        if(ssid != w_->ssid) return;
        const bool reachable = w_->reachable() != nullptr;
        if(w_->link == Link::Joined && !reachable) {
            w_->link = Link::Reconnecting;
            // The timer below remembers this epoch, as the state alone would not do. Say the
            // network goes at epoch 5, returns at 6 and goes again at 7: the first timer finds
            // Reconnecting once more, but 7 is not 5, so it leaves the second search its full
            // time.
            const uint64_t epoch = ++w_->link_epoch;
            report(link, BackendReconnecting);
            // The callback holds this channel and the link without owning them, so both must
            // outlive the 20 seconds.
            link.after(kGiveUpMs, [this, &link, epoch] {
                if(w_->link_epoch != epoch || w_->link != Link::Reconnecting) return;
                w_->link = Link::Idle;
                w_->link_epoch++;
                w_->ssid.clear();
                w_->passphrase.clear();
                report(link, BackendDisconnected);
            });
        } else if(w_->link == Link::Reconnecting && reachable) {
            // The name and passphrase were kept while reconnecting, so the station is joined again
            // without a new Connect from the device.
            w_->link = Link::Joined;
            w_->link_epoch++;
            report(link, BackendConnected);
        } else if(w_->link == Link::Joined) {
            // Still joined, so the same state is reported again with the network's present values.
            // The epoch stays, as the link itself did not change.
            report(link, BackendConnected);
        }
    }

    Object network(ChannelContext& link, const Object& request) {
        const std::string ssid = request.str("ssid");
        // 33 characters leave room for the zero that ends the name in the 34-byte field.
        if(ssid.empty() || ssid.size() >= kSsidSize) return error("ssid must have 1 to 33 characters");
        SimNetwork* n = w_->find(ssid);
        if(request.boolean("remove")) {
            if(!n) return error("no network \"" + ssid + "\"");
            // `n` points into the vector, so its distance from the start is the index to erase. It
            // must not be used after this; world_changed() looks the network up afresh.
            w_->networks.erase(w_->networks.begin() + (n - w_->networks.data()));
            world_changed(link, ssid);
            return Object().set("ok", true);
        }
        // Edits a copy, so a request refused halfway leaves the world as it was. A new network
        // starts as WPA2 at -50 dBm on channel 6 with DHCP, but without a passphrase: the request
        // must bring one or make the network open.
        SimNetwork changed = n ? *n : SimNetwork{ssid, WifiSecurityWpa2, "", -50, 6, {0x02, 0x1a, 0x11, 0, 0, 0}, true};
        // Gives a new network its own last byte from the number already there: with two present,
        // the third gets 0x10 + 2 = 0x12.
        if(!n) changed.bssid[5] = static_cast<uint8_t>(0x10 + w_->networks.size());
        if(request.has("security")) {
            const std::string name = request.str("security");
            // The position found becomes the security value: "wpa2" is at 2.
            const auto* found = std::find(std::begin(kSecurityNames), std::end(kSecurityNames), name);
            if(found == std::end(kSecurityNames)) {
                return error(
                    "security must be open, wpa, wpa2, wep, wpa_wpa2_mixed, wpa3, wpa3_transition or unsupported");
            }
            changed.security = static_cast<uint8_t>(found - std::begin(kSecurityNames));
        }
        if(request.has("passphrase")) changed.passphrase = request.str("passphrase");
        if(changed.passphrase.size() >= kPassphraseSize) return error("passphrase has at most 63 characters");
        // Checked once both settings are applied, so one request can secure an open network and
        // supply its passphrase together.
        if(changed.security != WifiSecurityOpen && changed.passphrase.empty()) {
            return error("a secured network needs a passphrase");
        }
        if(request.has("rssi")) {
            const double rssi = request.num("rssi");
            if(!(rssi >= -120 && rssi <= 0) || rssi != std::floor(rssi)) return error("rssi must be -120 to 0 (dBm)");
            changed.rssi = static_cast<int>(rssi);
        }
        if(request.has("channel")) {
            const double channel = request.num("channel");
            if(!(channel >= 1 && channel <= 165) || channel != std::floor(channel))
                return error("channel must be 1 to 165");
            changed.channel = static_cast<uint16_t>(channel);
        }
        if(request.has("dhcp")) changed.dhcp = request.boolean("dhcp");
        if(n)
            *n = changed;
        else
            w_->networks.push_back(changed);
        // Has to come after the change is stored, since the reachability test and the report read
        // the network from the world.
        world_changed(link, ssid);
        return Object().set("ok", true);
    }

    std::shared_ptr<WifiWorld> w_;
    unsigned requests_ = 0, bad_ = 0, reports_ = 0;
    // Responses counted by status value: 0 to 7 have a slot each and the ninth takes anything
    // higher.
    std::array<unsigned, 9> statuses_{};
};

} // namespace

// The world is shared, not copied: whoever else holds it, such as the data channel, sees the link
// state set here.
std::unique_ptr<ChannelHandler> make_wifi_control_channel(std::shared_ptr<WifiWorld> world) {
    return std::make_unique<WifiControlChannel>(std::move(world));
}

} // namespace coproc
