// Ble: the co-processor's radio and GATT server, and two simulated phones near it. The device's
// system commands (12-byte header, then data) each get one response of the same command; status
// changes (a phone connects or leaves) go out as SetStatus reports. Service frames keep the five
// GATT services' values: the device's Init and Update requests are stored and confirmed one
// characteristic per Update response (count 1, then its index), and what a phone writes goes to
// the device as an Update request. The UART services' characteristics ask for a bonded, encrypted
// link: a phone that has not paired is refused there. A phone tunnels HTTP over the Nordic UART
// service: its request in writes of at most 237 bytes (each after the device answered the one
// before), the response from the Tx values until "Uart Cnt" changes.
#include "channels.h"

#include <array>
#include <cmath>
#include <cstring>
#include <map>
#include <set>

namespace coproc {

namespace {

using sim_json::Object;

constexpr size_t kHeaderSize = 12;
constexpr size_t kFrameMax = 499;
// Room for a 17-character address such as those in kPhones plus its terminating zero.
constexpr size_t kAddressSize = 18;
enum : uint8_t { SourceSystem = 1, SourceService = 2 };
enum : uint8_t { Request = 1, Response = 2 };
enum : uint8_t {
    Init = 1,
    Enable = 2,
    Disable = 3,
    GetStatus = 4,
    SetStatus = 5,
    ForgetPairing = 6,
    SetDeviceName = 7
};
enum : uint8_t { ServiceInit = 1, ServiceUpdate = 3 };
// These values travel in status frames and index kStatusNames. Names 1 and 4 have no constant
// here, because no command handler sets them; only the status_report fault can.
enum : uint8_t { Reset = 0, Ready = 2, Advertising = 3, Connected = 5, Error = 6 };
constexpr const char* kStatusNames[] = {"reset",       "initialization", "ready", "advertising",
                                        "connectable", "connected",      "error"};
constexpr uint8_t kNordic = 2, kHm10 = 3;
constexpr uint8_t kUartRx = 0, kUartTx = 1, kUartCnt = 2;
constexpr size_t kUartMax = 237;
constexpr size_t kServiceCount = 5;

struct Phone {
    const char* name;
    const char* address;
};
// "phone" pairs when asked; "stranger" is a phone that never has.
constexpr Phone kPhones[] = {{"phone", "5C:F3:70:8A:11:01"}, {"stranger", "7A:21:9E:04:C3:5D"}};

// The common failure reply: ok is false and the text says why.
Object error(const std::string& text) {
    return Object().set("ok", false).set("error", text);
}

// Builds one frame: source, type, command, a zero byte, the service in two bytes, the result,
// another zero byte, then the data length in four bytes. Both numbers go low byte first, so 300
// bytes of data give 0x2C, 0x01, 0, 0 at bytes 8 to 11. on_receive() reads the same layout, so the
// two must change together.
std::vector<uint8_t> frame(uint8_t source, uint8_t type, uint8_t command, uint16_t service, bool result,
                           std::span<const uint8_t> data) {
    std::vector<uint8_t> f(kHeaderSize + data.size());
    f[0] = source;
    f[1] = type;
    f[2] = command;
    f[4] = static_cast<uint8_t>(service);
    f[5] = static_cast<uint8_t>(service >> 8);
    f[6] = result;
    const uint32_t n = static_cast<uint32_t>(data.size());
    for(int i = 0; i < 4; i++) f[8 + i] = static_cast<uint8_t>(n >> (8 * i));
    if(!data.empty()) memcpy(f.data() + kHeaderSize, data.data(), data.size());
    return f;
}

// Keeps one character per byte, so text offsets match byte offsets. CR and LF stay as they are,
// which keeps the lines of an HTTP response apart; other unprintable bytes become dots.
std::string printable(const std::vector<uint8_t>& v) {
    std::string s;
    for(uint8_t b : v) s += (b >= 0x20 && b < 0x7f) || b == '\r' || b == '\n' ? static_cast<char>(b) : '.';
    return s;
}

// Holds the radio state, the GATT values and the phones' side of the link in one object. Device
// frames enter through on_receive(), test commands through command(), and both work on the same
// fields, so a phone's action can only use what the device has set up before.
class BleChannel : public ChannelHandler {
public:
    void on_reset() override {
        // The radio starts again with the chip; the bonds are in its flash and stay.
        status_ = Reset;
        connected_ = -1;
        encrypted_ = false;
        // Without values target() refuses every characteristic, so phones can read or write
        // nothing until the device sends its values again. The sizes from the last Init and the
        // counters are kept.
        for(auto& s : values_) s.clear();
        http_ = {};
    }

    // Checks the header before anything looks at the data, then routes by source: system requests
    // to system(), service frames of either type to gatt(). Anything else is counted as bad and
    // gets no answer.
    void on_receive(ChannelContext& link, std::span<const uint8_t> p) override {
        frames_++;
        if(p.size() < kHeaderSize) return bad();
        // The top byte is widened to unsigned before its shift, so a length with bit 31 set does
        // not go through a signed int.
        const uint32_t n = p[8] | p[9] << 8 | p[10] << 16 | static_cast<uint32_t>(p[11]) << 24;
        // The sum is made in 64 bits so that a huge length cannot wrap round and match. The length
        // must fit exactly: a 20-byte frame has to announce 8 bytes of data, neither more nor
        // less.
        if(kHeaderSize + static_cast<uint64_t>(n) != p.size() || p.size() > kFrameMax) return bad();
        const std::span<const uint8_t> data = p.subspan(kHeaderSize);
        if(p[0] == SourceSystem && p[1] == Request) return system(link, p[2], data);
        const uint16_t service = p[4] | p[5] << 8;
        if(p[0] == SourceService && service < kServiceCount) return gatt(link, service, p[1], p[2], p[6], data);
        bad();
    }

    // Returns false, with the reply untouched, only for names outside this channel's prefix. Every
    // name with the prefix returns true, also when it fails or is unknown; the reply's ok field
    // tells the outcome.
    bool command(ChannelContext& link, const std::string& cmd, const Object& request, Object* reply) override {
        if(cmd.rfind("coproc_ble_", 0) != 0) return false;
        if(cmd == "coproc_ble_status") {
            *reply = state().set("ok", true);
        } else if(cmd == "coproc_ble_connect") {
            *reply = connect(link, request);
        } else if(cmd == "coproc_ble_pair") {
            *reply = pair();
        } else if(cmd == "coproc_ble_disconnect") {
            *reply = disconnect(link);
        } else if(cmd == "coproc_ble_read") {
            *reply = read(request);
        } else if(cmd == "coproc_ble_write") {
            *reply = write(link, request);
        } else if(cmd == "coproc_ble_http_status") {
            *reply = tunnel_state().set("ok", true);
        } else if(cmd == "coproc_ble_http") {
            *reply = http(link, request);
        } else if(cmd == "coproc_ble_fault") {
            *reply = fault(link, request);
        } else {
            *reply = error("unknown BLE command " + cmd);
        }
        return true;
    }

    // Adds the same object that coproc_ble_status returns, but without its ok field.
    void status(Object* out) const override { out->set_raw("ble", state().dump()); }

private:
    void bad() { bad_++; }

    void report(ChannelContext& link) {
        // Starts as zeros, so the address is terminated when a phone is connected and blank when
        // none is.
        std::array<uint8_t, 1 + kAddressSize> d{};
        d[0] = status_;
        if(connected_ >= 0) memcpy(&d[1], kPhones[connected_].address, strlen(kPhones[connected_].address));
        link.send(ChannelBle, frame(SourceSystem, Request, SetStatus, 0, true, d));
        reports_++;
    }

    // Sends the response to a system command, unless a fault set by fault() is due. Dropping comes
    // first and does not use up a refusal: with drop_responses 2 and refuse 1, two commands stay
    // unanswered, the third is answered with a false result and the fourth normally. The command
    // has already taken effect by then, so only the answer is altered. Service frames do not pass
    // through here.
    void answer(ChannelContext& link, uint8_t command, bool result, std::span<const uint8_t> data = {}) {
        if(drop_responses_) {
            drop_responses_--;
            return;
        }
        if(refuse_) {
            refuse_--;
            result = false;
        }
        link.send(ChannelBle, frame(SourceSystem, Response, command, 0, result, data));
    }

    // Carries out a system command from the device. Each case changes the state first and answers
    // afterwards, so the answer shows the new state.
    void system(ChannelContext& link, uint8_t command, std::span<const uint8_t> data) {
        commands_[command]++;
        switch(command) {
        case Init:
            status_ = Ready;
            answer(link, Init, true);
            break;
        case Enable: {
            // Only Ready moves on to advertising. Enabling again while advertising or connected
            // changes nothing and still succeeds; in Reset or Error the result is false, and the
            // status byte sent with it shows why.
            if(status_ == Ready) status_ = Advertising;
            const uint8_t s = status_;
            answer(link, Enable, status_ == Advertising || status_ == Connected, std::span(&s, 1));
            break;
        }
        // Ends the link without a SetStatus report, as the device asked for this itself and gets
        // the answer. From Reset or Error the status stays as it is and the answer is false.
        case Disable:
            connected_ = -1;
            encrypted_ = false;
            if(status_ != Error && status_ != Reset) status_ = Ready;
            answer(link, Disable, status_ == Ready);
            break;
        case GetStatus: {
            std::array<uint8_t, 1 + kAddressSize> d{};
            d[0] = status_;
            if(connected_ >= 0) memcpy(&d[1], kPhones[connected_].address, strlen(kPhones[connected_].address));
            answer(link, GetStatus, true, d);
            break;
        }
        case ForgetPairing: {
            bonds_.clear();
            forgets_++;
            // The answer goes out before drop() sends its status report, so the device sees its
            // command completed first and then the phone leaving.
            answer(link, ForgetPairing, true);
            // A phone whose bond is gone loses its encrypted link.
            if(connected_ >= 0 && encrypted_) drop(link);
            break;
        }
        case SetDeviceName: {
            const char* s = reinterpret_cast<const char*>(data.data());
            // The name may come without a terminating zero, so the search for one stops at the end
            // of the data. "abc" with and without the zero gives the same name; name_terminated_
            // keeps the difference visible to tests.
            name_ = data.empty() ? "" : std::string(s, strnlen(s, data.size()));
            name_terminated_ = !data.empty() && data.back() == 0;
            answer(link, SetDeviceName, true);
            break;
        }
        default: bad();
        }
    }

    // Handles service frames in both directions: the device's own Init and Update requests, and
    // its responses to what a phone wrote. An Init gets one response for the whole pack, an Update
    // one for each value in it.
    void gatt(ChannelContext& link, uint16_t service, uint8_t type, uint8_t command, uint8_t result,
              std::span<const uint8_t> data) {
        if(type == Request && (command == ServiceInit || command == ServiceUpdate)) {
            // The whole pack is stored before any value is passed on, so notified() and counter()
            // already see its new values.
            if(!store(service, data, command == ServiceInit)) return bad();
            if(command == ServiceInit) {
                inits_[service]++;
                link.send(ChannelBle, frame(SourceService, Response, ServiceInit, service, true, {}));
                return;
            }
            // One confirmation per value sent, as the radio reports each notification.
            for(uint8_t index : last_items_) {
                notified(link, service, index);
                const uint8_t d[2] = {1, index};
                link.send(ChannelBle, frame(SourceService, Response, ServiceUpdate, service, true, d));
            }
            return;
        }
        if(type == Response && command == ServiceUpdate) {
            writes_answered_++;
            if(!result) writes_refused_++;
            // Each answer from the Nordic service releases the next piece, whatever its result
            // says. The answer to the last piece finds nothing left to send and turns the tunnel
            // to waiting.
            if(service == kNordic && http_.state == "sending") next_piece(link);
            return;
        }
        bad();
    }

    // Takes a characteristic pack; false when it is malformed.
    bool store(uint16_t service, std::span<const uint8_t> d, bool init) {
        // Filled with the indexes in pack order; gatt() confirms them from here in that order.
        last_items_.clear();
        if(d.empty()) return false;
        // The first byte is the number of items; each item is an index, a length and that many
        // bytes. In {2, 0, 1, 0x41, 1, 0} item 0 holds one byte and item 1 is empty; the position
        // goes 1, 4, 6 and ends at the pack's size.
        size_t at = 1;
        for(uint8_t k = 0; k < d[0]; k++) {
            // The first test must come first: it makes sure that the length byte exists before the
            // second one reads it.
            if(at + 2 > d.size() || at + 2 + d[at + 1] > d.size()) return false;
            const uint8_t index = d[at], n = d[at + 1];
            values_[service][index] = std::vector<uint8_t>(d.begin() + at + 2, d.begin() + at + 2 + n);
            // The length given at Init becomes the limit for a phone's write. An Update does not
            // touch it, so a shorter value sent later does not shrink the characteristic.
            if(init) sizes_[service][index] = n;
            last_items_.push_back(index);
            at += 2u + n;
        }
        // Bytes left over after the last item make the pack malformed too.
        return at == d.size();
    }

    // A value the device sent reaches the connected phone when the link may carry it.
    void notified(ChannelContext& link, uint16_t service, uint8_t index) {
        notifications_++;
        // The value stays stored and is confirmed to the device even when no phone may see it;
        // only phone_seen_ and the tunnel are left out.
        if(connected_ < 0 || (secure(service) && !encrypted_)) return;
        phone_seen_++;
        // Response bytes are gathered only once the whole request has been answered. Within one
        // pack the order counts: Tx before the counter is still added, Tx after it comes when the
        // tunnel is already done.
        if(service == kNordic && http_.state == "waiting") {
            if(index == kUartTx) {
                const auto& v = values_[service][kUartTx];
                http_.response.insert(http_.response.end(), v.begin(), v.end());
                // Keeps the size of each Tx value, so a test can see how the device split its
                // response.
                http_.pieces.push_back(v.size());
            } else if(index == kUartCnt && counter() != http_.started_cnt) {
                http_.cnt = counter();
                http_.state = "done";
            }
        }
        (void)link;
    }

    // The services whose characteristics need an encrypted link; both notified() and target() go
    // by it.
    static bool secure(uint16_t service) { return service == kNordic || service == kHm10; }

    // Reads the counter low byte first, so {1, 1, 0, 0} gives 257. A value that is missing or not
    // four bytes long counts as 0.
    uint32_t counter() const {
        auto it = values_[kNordic].find(kUartCnt);
        if(it == values_[kNordic].end() || it->second.size() != 4) return 0;
        const auto& v = it->second;
        return v[0] | v[1] << 8 | v[2] << 16 | static_cast<uint32_t>(v[3]) << 24;
    }

    // Ends the link from the phone's side. The fields are cleared before report(), so the report
    // carries a blank address. Bonds stay, so a paired phone is encrypted again when it comes
    // back.
    void drop(ChannelContext& link) {
        connected_ = -1;
        encrypted_ = false;
        http_ = {}; // the phone's request ends with its link
        // Only a connected radio goes back to advertising; a status forced by a fault is left
        // alone.
        if(status_ == Connected) status_ = Advertising;
        report(link);
    }

    Object connect(ChannelContext& link, const Object& request) {
        const std::string name = request.str("phone", "phone");
        int which = -1;
        for(int i = 0; i < 2; i++) {
            if(name == kPhones[i].name) which = i;
        }
        if(which < 0) return error("phone must be \"phone\" or \"stranger\"");
        // A connected radio is no longer advertising, so this also keeps a second phone out.
        if(status_ != Advertising) return error(std::string("not advertising (") + status_name() + ")");
        connected_ = which;
        // A bonded phone encrypts its link with the stored keys when it comes back.
        encrypted_ = bonds_.count(kPhones[which].address) > 0;
        status_ = Connected;
        connects_++;
        report(link);
        return state().set("ok", true);
    }

    // Pairing works on the link that is already up: it encrypts it at once and stores the bond
    // that connect() looks for next time. No report goes out, as the status does not change.
    Object pair() {
        if(connected_ < 0) return error("no phone connected");
        if(connected_ == 1) return error("the stranger does not pair");
        // Just Works: no code is shown or kept.
        bonds_.insert(kPhones[connected_].address);
        encrypted_ = true;
        pairings_++;
        return state().set("ok", true);
    }

    Object disconnect(ChannelContext& link) {
        if(connected_ < 0) return error("no phone connected");
        drop(link);
        return state().set("ok", true);
    }

    // The service and characteristic a request names, checked against what the device set up.
    bool target(const Object& request, uint16_t* service, uint8_t* index, std::string* why) const {
        const double s = request.num("service", -1), c = request.num("char", -1);
        // Written as a negated range so that NaN fails as well, and tested before the casts below,
        // which need a value that fits. A missing field becomes -1 and fails here; 1.5 fails the
        // floor test.
        if(!(s >= 0 && s < kServiceCount) || s != std::floor(s) || !(c >= 0 && c < 8) || c != std::floor(c)) {
            *why = "service 0-4 and char 0-7 needed";
            return false;
        }
        *service = static_cast<uint16_t>(s);
        *index = static_cast<uint8_t>(c);
        if(!values_[*service].count(*index)) {
            *why = "no such characteristic";
            return false;
        }
        if(connected_ < 0) {
            *why = "no phone connected";
            return false;
        }
        if(secure(*service) && !encrypted_) {
            *why = "insufficient authentication: the characteristic needs a bonded, encrypted link";
            return false;
        }
        return true;
    }

    Object read(const Object& request) {
        uint16_t service;
        uint8_t index;
        std::string why;
        if(!target(request, &service, &index, &why)) {
            refused_++;
            return error(why);
        }
        // target() has made sure that the index exists, so at() finds it.
        const auto& v = values_[service].at(index);
        return Object().set("ok", true).set("hex", to_hex(v)).set("text", printable(v)).set("size", v.size());
    }

    // Packs one value as an Update request to the device. The length has a single byte, which
    // holds because write() is limited by a size that came from one byte and next_piece() by
    // kUartMax.
    void send_write(ChannelContext& link, uint16_t service, uint8_t index, std::span<const uint8_t> value) {
        std::vector<uint8_t> pack{1, index, static_cast<uint8_t>(value.size())};
        pack.insert(pack.end(), value.begin(), value.end());
        link.send(ChannelBle, frame(SourceService, Request, ServiceUpdate, service, true, pack));
        writes_++;
    }

    Object write(ChannelContext& link, const Object& request) {
        uint16_t service;
        uint8_t index;
        std::string why, bytes;
        if(!from_hex(request.str("data_hex"), &bytes)) return error("data_hex must be hex");
        if(!target(request, &service, &index, &why)) {
            refused_++;
            return error(why);
        }
        // The limit is the length from Init: a characteristic set up with 20 bytes takes 20 and
        // refuses 21. One that arrived only in an Update has no recorded size, so its limit is 0.
        if(bytes.size() > sizes_[service][index]) return error("value longer than the characteristic");
        send_write(link, service, index, std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
        return Object().set("ok", true);
    }

    // Starts a tunnelled request. The state runs from sending through waiting to done;
    // next_piece() and notified() move it on as device frames arrive, and coproc_ble_http_status
    // shows it meanwhile.
    Object http(ChannelContext& link, const Object& request) {
        Object check;
        check.set("service", kNordic).set("char", kUartRx);
        uint16_t service;
        uint8_t index;
        std::string why;
        // The tunnel is held to the same rules as a plain write to the Rx characteristic,
        // including the encrypted link.
        if(!target(check, &service, &index, &why)) {
            refused_++;
            return error(why);
        }
        if(http_.state == "sending" || http_.state == "waiting") return error("a request is in progress");
        const std::string text = request.str("request");
        if(text.empty()) return error("request must not be empty");
        // Cleared only after all checks, so a refused call leaves the previous response readable.
        http_ = {};
        http_.request.assign(text.begin(), text.end());
        http_.state = "sending";
        // Taken before the first piece goes out, so that a change the device makes because of this
        // request is noticed.
        http_.started_cnt = counter();
        next_piece(link);
        return Object().set("ok", true);
    }

    // Sends one piece for each call. A request of 500 bytes goes as 237, 237 and 26; the fourth
    // call, made on the answer to the third piece, finds all 500 sent and starts the wait for the
    // response.
    void next_piece(ChannelContext& link) {
        if(http_.sent >= http_.request.size()) {
            http_.state = "waiting";
            return;
        }
        const size_t n = std::min(kUartMax, http_.request.size() - http_.sent);
        send_write(link, kNordic, kUartRx, std::span(http_.request.data() + http_.sent, n));
        http_.sent += n;
    }

    // Sets faults for the device to cope with. The fields are handled in order and each takes
    // effect at once, so a bad refuse value still leaves a valid drop_responses in force. A count
    // replaces the old one, and 0 switches the fault off.
    Object fault(ChannelContext& link, const Object& request) {
        if(request.has("drop_responses")) {
            const double n = request.num("drop_responses");
            if(!(n >= 0 && n <= 1000) || n != std::floor(n)) return error("drop_responses must be 0 to 1000");
            drop_responses_ = static_cast<unsigned>(n);
        }
        if(request.has("refuse")) {
            const double n = request.num("refuse");
            if(!(n >= 0 && n <= 1000) || n != std::floor(n)) return error("refuse must be 0 to 1000");
            refuse_ = static_cast<unsigned>(n);
        }
        if(request.has("status_report")) {
            const double s = request.num("status_report");
            if(!(s >= 0 && s <= 6) || s != std::floor(s)) return error("status_report must be 0 to 6");
            // Changes only the status, not the link, so the report can contradict what the phones
            // see, such as an error status while one stays connected.
            status_ = static_cast<uint8_t>(s);
            report(link);
        }
        return Object().set("ok", true);
    }

    const char* status_name() const { return status_ < 7 ? kStatusNames[status_] : "unknown"; }

    // The snapshot for tests. In the services and inits arrays the position is the service number,
    // in commands it is the command number, so empty entries must stay in place.
    Object state() const {
        Object s;
        s.set("status", status_).set("status_name", status_name()).set("name", name_);
        s.set("name_terminated", name_terminated_);
        if(connected_ >= 0) {
            s.set("phone", kPhones[connected_].name).set("address", kPhones[connected_].address);
        } else {
            s.set_null("phone").set_null("address");
        }
        s.set("encrypted", encrypted_);
        std::string bonds = "[";
        // The opening bracket is the first character, so a longer string means that an entry
        // precedes and a comma is needed. The addresses come from kPhones and need no escaping.
        for(const auto& b : bonds_) bonds += (bonds.size() > 1 ? ",\"" : "\"") + b + "\"";
        s.set_raw("bonds", bonds + "]");
        std::string services = "[";
        for(size_t i = 0; i < kServiceCount; i++) {
            std::string chars = "[";
            for(const auto& [index, v] : values_[i]) {
                if(chars.size() > 1) chars += ",";
                chars += Object().set("char", index).set("hex", to_hex(v)).set("size", v.size()).dump();
            }
            services += (i ? "," : "") + chars + "]";
        }
        s.set_raw("services", services + "]");
        std::string inits = "[";
        for(size_t i = 0; i < kServiceCount; i++) inits += (i ? "," : "") + std::to_string(inits_[i]);
        s.set_raw("inits", inits + "]");
        std::string commands = "[";
        for(size_t i = 0; i < commands_.size(); i++) commands += (i ? "," : "") + std::to_string(commands_[i]);
        s.set_raw("commands", commands + "]");
        s.set("frames", frames_).set("bad", bad_).set("reports", reports_).set("connects", connects_);
        s.set("pairings", pairings_).set("forgets", forgets_).set("writes", writes_);
        s.set("writes_answered", writes_answered_).set("writes_refused", writes_refused_).set("refused", refused_);
        s.set("notifications", notifications_).set("phone_seen", phone_seen_).set("uart_cnt", counter());
        s.set_raw("http", tunnel_state().dump());
        return s;
    }

    // The size counts the raw response bytes; the text has the same length but shows unprintable
    // ones as dots.
    Object tunnel_state() const {
        std::string pieces = "[";
        for(size_t i = 0; i < http_.pieces.size(); i++) pieces += (i ? "," : "") + std::to_string(http_.pieces[i]);
        return Object()
            .set("state", http_.state)
            .set("sent", http_.sent)
            .set("response", printable(http_.response))
            .set("size", http_.response.size())
            .set("cnt", http_.cnt)
            .set_raw("pieces", pieces + "]");
    }

    // One HTTP exchange. Assigning a fresh object returns it to idle and drops all bytes of the
    // last one, as on_reset() and drop() do.
    struct Tunnel {
        std::string state = "idle";
        std::vector<uint8_t> request, response;
        std::vector<size_t> pieces;
        size_t sent = 0;
        uint32_t cnt = 0, started_cnt = 0;
    };

    uint8_t status_ = Reset;
    // Index into kPhones, or -1 when no phone is connected; check it before using it as an index.
    int connected_ = -1;
    // True only while a phone is connected; whatever clears connected_ must clear this too.
    bool encrypted_ = false;
    std::set<std::string> bonds_;
    std::string name_;
    bool name_terminated_ = false;
    // An entry exists once the device has sent that characteristic, even with an empty value;
    // target() relies on this to tell known from unknown ones.
    std::array<std::map<uint8_t, std::vector<uint8_t>>, kServiceCount> values_;
    std::array<std::map<uint8_t, size_t>, kServiceCount> sizes_;
    std::vector<uint8_t> last_items_;
    std::array<unsigned, kServiceCount> inits_{};
    std::array<unsigned, 8> commands_{};
    Tunnel http_;
    unsigned frames_ = 0, bad_ = 0, reports_ = 0, connects_ = 0, pairings_ = 0, forgets_ = 0, writes_ = 0;
    unsigned writes_answered_ = 0, writes_refused_ = 0, refused_ = 0, notifications_ = 0, phone_seen_ = 0;
    unsigned drop_responses_ = 0, refuse_ = 0;
};

} // namespace

// Bonds live in the object, so a new handler starts with none, while on_reset() keeps them.
std::unique_ptr<ChannelHandler> make_ble_channel() {
    return std::make_unique<BleChannel>();
}

} // namespace coproc
