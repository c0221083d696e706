// Matter: the co-processor's Matter stack as an on/off switch, and a controller near it. Every
// 538-byte frame starts with its type (u16 LE). Initialization is answered by BackendReady and the
// stack's standing (commissioning status, fabric count, switch state after the start-up mode);
// Commission opens a window with fresh pairing codes (the QR payload "MT:..." and the 11-digit
// manual code with its Verhoeff check digit) sent at once. The controller commissions with either
// code while the window is open, then switches the switch. Fabrics are in the chip's flash: a
// reset of the co-processor keeps them, the device's Reset erases them. Silent: no answer at all.
#include "channels.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>

namespace coproc {

namespace {

using sim_json::Object;

constexpr size_t kFrameSize = 538;
enum : uint16_t {
    // The device sends Initialization, SwitchStartupMode, Reset and Commission; SwitchState goes
    // both ways; the rest are only sent from here and count as bad when received.
    Initialization = 257,
    BackendReady = 258,
    SwitchState = 259,
    SwitchStartupMode = 260,
    Reset = 261,
    Commission = 262,
    PairingCodes = 263,
    CommissionStatus = 264,
    FabricCountUpdate = 265,
};
enum : uint8_t { NeverStarted = 0, Started = 1, Complete = 2, Failed = 3 };
// The values index kStartupNames, and StartupLast is also the upper bound checked on receipt, so a
// new mode needs a name and a new bound.
enum : uint8_t { StartupOff = 0, StartupOn = 1, StartupToggle = 2, StartupLast = 3 };
constexpr const char* kStartupNames[] = {"off", "on", "toggle", "last"};
constexpr size_t kMaxFabrics = 5;
constexpr uint16_t kVendorId = 0xFFF1, kProductId = 0x8001, kDiscriminator = 3840;

Object error(const std::string& text) {
    return Object().set("ok", false).set("error", text);
}

// ---- Onboarding payloads ----

constexpr uint8_t kVerhoeffD[10][10] = {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {1, 2, 3, 4, 0, 6, 7, 8, 9, 5},
                                        {2, 3, 4, 0, 1, 7, 8, 9, 5, 6}, {3, 4, 0, 1, 2, 8, 9, 5, 6, 7},
                                        {4, 0, 1, 2, 3, 9, 5, 6, 7, 8}, {5, 9, 8, 7, 6, 0, 4, 3, 2, 1},
                                        {6, 5, 9, 8, 7, 1, 0, 4, 3, 2}, {7, 6, 5, 9, 8, 2, 1, 0, 4, 3},
                                        {8, 7, 6, 5, 9, 3, 2, 1, 0, 4}, {9, 8, 7, 6, 5, 4, 3, 2, 1, 0}};
constexpr uint8_t kVerhoeffP[8][10] = {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {1, 5, 7, 6, 2, 8, 3, 0, 9, 4},
                                       {5, 8, 0, 3, 7, 9, 6, 1, 4, 2}, {8, 9, 1, 6, 0, 4, 3, 5, 2, 7},
                                       {9, 4, 5, 3, 1, 2, 6, 8, 7, 0}, {4, 2, 8, 6, 5, 7, 3, 9, 0, 1},
                                       {2, 7, 9, 3, 8, 0, 6, 4, 1, 5}, {7, 0, 4, 6, 9, 1, 3, 2, 5, 8}};
constexpr uint8_t kVerhoeffInv[10] = {0, 4, 3, 2, 1, 5, 6, 7, 8, 9};

// With `with_check` the last digit is the check digit and 0 means valid.
int verhoeff(const std::string& digits, bool with_check) {
    // Runs from the rightmost digit. Without a check digit the positions start at 1, leaving 0 for
    // the digit to be appended: "236" takes c through 3, 1 and 2, and the inverse of 2 gives check
    // digit 3. The text must hold only '0' to '9', since each character indexes the tables.
    int c = 0;
    const size_t n = digits.size();
    for(size_t i = 0; i < n; i++) {
        const int d = digits[n - 1 - i] - '0';
        c = kVerhoeffD[c][kVerhoeffP[(i + (with_check ? 0 : 1)) % 8][d]];
    }
    return with_check ? c : kVerhoeffInv[c];
}

// Only the top four bits of the discriminator fit: 3840 gives 15, split into a first digit 3 and
// two bits above the passcode's low 14. Passcode 16385 becomes 3, 49153 and 0001 before the check
// digit. The largest valid passcode shifted by 14 is 6103, so four digits are enough.
std::string manual_code(uint32_t passcode) {
    const uint32_t short_disc = kDiscriminator >> 8;
    char text[16];
    snprintf(text, sizeof text, "%01u%05u%04u", short_disc >> 2, ((short_disc & 3) << 14) | (passcode & 0x3FFF),
             passcode >> 14);
    std::string code = text;
    code += static_cast<char>('0' + verhoeff(code, false));
    return code;
}

// The passcode a manual code carries, or -1 when it is not one.
long parse_manual(const std::string& code) {
    // This has to come first: verhoeff and stoul below rely on eleven plain digits.
    if(code.size() != 11 || !std::all_of(code.begin(), code.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
        return -1;
    if(verhoeff(code, true) != 0) return -1;
    if((code[0] - '0') >> 2) return -1; // a long code (vendor and product ids) is not ours
    const unsigned chunk2 = std::stoul(code.substr(1, 5)), chunk3 = std::stoul(code.substr(6, 4));
    // The mask drops the two discriminator bits that share the chunk with the passcode.
    return static_cast<long>((chunk3 << 14) | (chunk2 & 0x3FFF));
}

constexpr char kBase38[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ-.";

std::string qr_code(uint32_t passcode) {
    // version 3, vendor 16, product 16, flow 2, discovery 8, discriminator 12, passcode 27, pad 4
    uint8_t bits[11] = {};
    size_t at = 0;
    // Appends the low n bits of value, lowest first, at a running position, so the order of the
    // calls below is the layout. The widths add up to 88 bits, exactly the 11 bytes of the buffer.
    auto put = [&](uint64_t value, size_t n) {
        for(size_t i = 0; i < n; i++, at++)
            if(value >> i & 1) bits[at / 8] |= static_cast<uint8_t>(1u << (at % 8));
    };
    put(0, 3);
    put(kVendorId, 16);
    put(kProductId, 16);
    put(0, 2);
    put(0x04, 8); // on the IP network
    put(kDiscriminator, 12);
    put(passcode, 27);
    put(0, 4);
    std::string out = "MT:";
    for(size_t i = 0; i < sizeof bits; i += 3) {
        const size_t n = std::min<size_t>(3, sizeof bits - i);
        uint32_t v = 0;
        for(size_t j = 0; j < n; j++) v |= static_cast<uint32_t>(bits[i + j]) << (8 * j);
        // The fewest base-38 digits that hold the group: 38^5 exceeds 2^24, 38^4 exceeds 2^16 and
        // 38^2 exceeds 2^8. Eleven bytes make three groups of 5 characters and one of 4, the 19
        // that parse_qr expects. The least significant digit goes first.
        const size_t chars = n == 3 ? 5 : n == 2 ? 4 : 2;
        for(size_t k = 0; k < chars; k++, v /= 38) out += kBase38[v % 38];
    }
    return out;
}

long parse_qr(const std::string& code) {
    if(code.rfind("MT:", 0) != 0 || code.size() != 3 + 19) return -1;
    uint8_t bits[11] = {};
    size_t byte = 0;
    for(size_t i = 3; i < code.size() && byte < sizeof bits;) {
        const size_t left = sizeof bits - byte;
        const size_t n = std::min<size_t>(3, left), chars = n == 3 ? 5 : n == 2 ? 4 : 2;
        uint64_t v = 0, scale = 1;
        for(size_t k = 0; k < chars; k++, scale *= 38) {
            const char* p = strchr(kBase38, code[i + k]);
            // strchr also finds the terminating zero, so a NUL character inside the code needs the
            // second test.
            if(!p || !*p) return -1;
            v += static_cast<uint64_t>(p - kBase38) * scale;
        }
        // Five characters can express more than 24 bits and four more than 16; such a group is no
        // encoding of its bytes and is refused.
        if(v >> (8 * n)) return -1;
        for(size_t j = 0; j < n; j++) bits[byte + j] = static_cast<uint8_t>(v >> (8 * j));
        byte += n;
        i += chars;
    }
    auto get = [&](size_t from, size_t n) {
        uint64_t v = 0;
        for(size_t i = 0; i < n; i++)
            if(bits[(from + i) / 8] >> ((from + i) % 8) & 1) v |= uint64_t{1} << i;
        return v;
    };
    // The offsets follow from the widths in qr_code: vendor at 3, product at 19, discriminator at
    // 45 and passcode at 57. Changing a field there moves those after it here.
    if(get(3, 16) != kVendorId || get(19, 16) != kProductId || get(45, 12) != kDiscriminator) return -1;
    return static_cast<long>(get(57, 27));
}

// commission draws again until this holds. Besides the range, it refuses repeated digits and the
// two straight runs.
bool valid_passcode(uint32_t p) {
    static constexpr uint32_t kInvalid[] = {0,        11111111, 22222222, 33333333, 44444444, 55555555,
                                            66666666, 77777777, 88888888, 99999999, 12345678, 87654321};
    return p >= 1 && p <= 99999998 && std::find(std::begin(kInvalid), std::end(kInvalid), p) == std::end(kInvalid);
}

std::string sha256_hex(const uint8_t* data, size_t size) {
    uint8_t digest[32];
    unsigned len = 0;
    EVP_Digest(data, size, digest, &len, EVP_sha256(), nullptr);
    return to_hex(std::span<const uint8_t>(digest, len));
}

// Two sides drive one shared state: the device through frames in on_receive, the controller
// through the coproc_matter_ commands. A switch change or commissioning by the controller is sent
// on to the device, while a switch state set by the device is only stored, not echoed.
class MatterChannel : public ChannelHandler {
public:
    // The switch, its start-up mode and last_status_ are kept as well; the next Initialization
    // works from them.
    void on_reset() override {
        // The stack starts again with the chip; the fabrics are in its flash.
        initialized_ = false;
        window_open_ = false;
    }

    void on_receive(ChannelContext& link, std::span<const uint8_t> p) override {
        frames_++;
        if(silent_) {
            ignored_++;
            return;
        }
        // Every fixed offset read further down, up to the end of the 512 bytes at 25, depends on
        // this exact size.
        if(p.size() != kFrameSize) {
            bad_++;
            return;
        }
        const uint16_t type = p[0] | p[1] << 8;
        // Counted before the switch, so unknown types show up here as well as in bad_.
        types_[type]++;
        switch(type) {
        case Initialization: return initialization(link, p);
        case SwitchState:
            switch_ = p[2] != 0;
            device_sets_++;
            return;
        case SwitchStartupMode:
            // An unknown mode leaves the old one in place, which keeps startup_ a valid index for
            // state(). An accepted mode takes effect at the next Initialization, not now.
            if(p[2] > StartupLast) {
                bad_++;
                return;
            }
            startup_ = p[2];
            return;
        // Answered by the fabric count alone. The switch and its start-up mode are untouched, and
        // with no fabrics left the next Initialization reports NeverStarted.
        case Reset:
            fabrics_ = 0;
            window_open_ = false;
            last_status_ = NeverStarted;
            resets_++;
            send_byte(link, FabricCountUpdate, 0);
            return;
        case Commission: return commission(link);
        default: bad_++;
        }
    }

    bool command(ChannelContext& link, const std::string& cmd, const Object& request, Object* reply) override {
        // The whole prefix is claimed: an unknown command under it gets an error reply, while
        // false leaves other commands unhandled here.
        if(cmd.rfind("coproc_matter_", 0) != 0) return false;
        if(cmd == "coproc_matter_status")
            *reply = state().set("ok", true);
        else if(cmd == "coproc_matter_commission")
            *reply = commission_by_controller(link, request);
        else if(cmd == "coproc_matter_switch")
            *reply = switch_by_controller(link, request);
        else if(cmd == "coproc_matter_silent") {
            // Silence drops only received frames; the controller's commands still act and send.
            silent_ = request.boolean("on", true);
            *reply = state().set("ok", true);
        } else
            *reply = error("unknown Matter command " + cmd);
        return true;
    }

    void status(Object* out) const override { out->set_raw("matter", state().dump()); }

private:
    void send(ChannelContext& link, const std::vector<uint8_t>& frame) {
        // sent_ counts what the link accepted. A refused frame is not kept for later, though the
        // state change behind it stands.
        if(link.send(ChannelMatter, frame)) sent_++;
    }

    std::vector<uint8_t> frame(uint16_t type) const {
        // Zero-filled, so unused bytes are 0 and a text copied in ends with a zero byte as long as
        // it is shorter than its space.
        std::vector<uint8_t> f(kFrameSize);
        f[0] = static_cast<uint8_t>(type);
        f[1] = static_cast<uint8_t>(type >> 8);
        return f;
    }

    void send_byte(ChannelContext& link, uint16_t type, uint8_t value) {
        auto f = frame(type);
        f[2] = value;
        send(link, f);
    }

    void initialization(ChannelContext& link, std::span<const uint8_t> p) {
        hw_version_ = p[2];
        // The text needs no terminator when it fills all 20 bytes, hence strnlen rather than a
        // plain string copy.
        hw_version_str_.assign(reinterpret_cast<const char*>(&p[3]), strnlen(reinterpret_cast<const char*>(&p[3]), 20));
        cd_length_ = p[23] | p[24] << 8;
        // cd_length_ keeps the announced length, but at most 512 bytes are hashed: an announced
        // 600 is reported as 600 with the hash of the first 512.
        const size_t n = std::min<size_t>(cd_length_, 512);
        cd_sha256_ = n ? sha256_hex(&p[25], n) : "";
        initialized_ = true;
        inits_++;
        // Must run before the frames below, as the last one reports the result. StartupLast falls
        // to the default and keeps the switch as it was; toggle inverts that kept state.
        switch(startup_) {
        case StartupOff: switch_ = false; break;
        case StartupOn: switch_ = true; break;
        case StartupToggle: switch_ = !switch_; break;
        default: break;
        }
        send(link, frame(BackendReady));
        // Any fabric counts as Complete, even if the latest attempt to add another one failed;
        // last_status_ matters only when there are none.
        send_byte(link, CommissionStatus, fabrics_ ? uint8_t{Complete} : last_status_);
        send_byte(link, FabricCountUpdate, static_cast<uint8_t>(fabrics_));
        send_byte(link, SwitchState, switch_);
    }

    void commission(ChannelContext& link) {
        std::random_device rd;
        do {
            // The remainder lies between 0 and 99999999, so both ends can come up and are left to
            // valid_passcode.
            passcode_ = rd() % 100000000u;
        } while(!valid_passcode(passcode_));
        // A request while a window is already open replaces the passcode, so the codes sent
        // earlier stop matching.
        window_open_ = true;
        windows_++;
        auto f = frame(PairingCodes);
        const std::string qr = qr_code(passcode_), manual = manual_code(passcode_);
        // The QR text is 22 characters at 2 and the manual code 11 at 258; neither terminator is
        // copied, as the frame's zeros already end them.
        memcpy(&f[2], qr.data(), qr.size());
        memcpy(&f[258], manual.data(), manual.size());
        send(link, f);
    }

    Object commission_by_controller(ChannelContext& link, const Object& request) {
        // These two refusals send nothing to the device. From Started on, each attempt ends in a
        // Complete or Failed status.
        if(!initialized_) return error("the Matter stack has not started");
        if(!window_open_) return error("no commissioning window open");
        const std::string code = request.str("code");
        const long passcode = code.rfind("MT:", 0) == 0 ? parse_qr(code) : parse_manual(code);
        last_status_ = Started;
        send_byte(link, CommissionStatus, Started);
        // The sign is tested before the cast, because -1 marks text that is no code at all. A
        // failed attempt leaves the window open, so the controller may try again with the same
        // codes.
        if(passcode < 0 || static_cast<uint32_t>(passcode) != passcode_) {
            last_status_ = Failed;
            send_byte(link, CommissionStatus, Failed);
            return error(passcode < 0 ? "not a pairing code" : "wrong passcode");
        }
        if(fabrics_ >= kMaxFabrics) {
            last_status_ = Failed;
            send_byte(link, CommissionStatus, Failed);
            return error("no room for another fabric");
        }
        fabrics_++;
        // A success uses the window up: another fabric needs a new Commission from the device.
        window_open_ = false;
        last_status_ = Complete;
        send_byte(link, CommissionStatus, Complete);
        send_byte(link, FabricCountUpdate, static_cast<uint8_t>(fabrics_));
        return state().set("ok", true);
    }

    Object switch_by_controller(ChannelContext& link, const Object& request) {
        if(!fabrics_) return error("not commissioned to any fabric");
        // Reached after a reset of the chip: the fabrics are still there, but the device has not
        // sent Initialization again.
        if(!initialized_) return error("the Matter stack has not started");
        // Without "on" the switch toggles.
        switch_ = request.has("on") ? request.boolean("on") : !switch_;
        controller_sets_++;
        send_byte(link, SwitchState, switch_);
        return state().set("ok", true);
    }

    // One snapshot serves both the command replies and status(). The keys under "types" are the
    // frame types in decimal, such as "257".
    Object state() const {
        Object types;
        for(const auto& [type, count] : types_) types.set(std::to_string(type), static_cast<unsigned long>(count));
        return Object()
            .set("initialized", initialized_)
            .set("silent", silent_)
            .set("hw_version", static_cast<unsigned>(hw_version_))
            .set("hw_version_str", hw_version_str_)
            .set("cd_length", static_cast<unsigned>(cd_length_))
            .set("cd_sha256", cd_sha256_)
            .set("switch", switch_)
            .set("startup", kStartupNames[startup_])
            .set("fabrics", static_cast<unsigned long>(fabrics_))
            .set("window_open", window_open_)
            .set("inits", inits_)
            .set("windows", windows_)
            .set("resets", resets_)
            .set("device_sets", device_sets_)
            .set("controller_sets", controller_sets_)
            .set("frames", frames_)
            .set("sent", sent_)
            .set("ignored", ignored_)
            .set("bad", bad_)
            .set_raw("types", types.dump());
    }

    bool silent_ = false;
    bool initialized_ = false;
    bool window_open_ = false;
    bool switch_ = false;
    uint8_t startup_ = StartupOff;
    // Outlives on_reset, and is what Initialization reports while there are no fabrics.
    uint8_t last_status_ = NeverStarted;
    size_t fabrics_ = 0;
    // Meaningful only while window_open_ is true; the controller's code is compared with it.
    uint32_t passcode_ = 0;
    uint8_t hw_version_ = 0;
    std::string hw_version_str_;
    uint16_t cd_length_ = 0;
    std::string cd_sha256_;
    std::map<uint16_t, unsigned long> types_;
    unsigned long inits_ = 0, windows_ = 0, resets_ = 0, device_sets_ = 0, controller_sets_ = 0;
    // frames_ includes the ignored and bad ones.
    unsigned long frames_ = 0, sent_ = 0, ignored_ = 0, bad_ = 0;
};

} // namespace

std::unique_ptr<ChannelHandler> make_matter_channel() {
    return std::make_unique<MatterChannel>();
}

} // namespace coproc
