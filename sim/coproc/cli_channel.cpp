// Cli: the co-processor's own small shell, reached by the device's shell bridge. Each message is
// one header byte (type in bits 7-6: Spawn 0, Disconnect 1, Data 2; length in bits 5-0) and up to
// 63 payload bytes. The device opens a session with Spawn; the shell echoes what it is sent,
// answers a line at CR with its output and the prompt "\r\n917>: ", and ends the session with
// Disconnect on "exit".
#include "channels.h"

#include <chrono>
#include <cstdio>
#include <algorithm>
#include <map>

namespace coproc {

namespace {

constexpr uint8_t kSpawn = 0, kDisconnect = 1, kData = 2;
// The largest length the header's six bits can hold; a larger value would spill into the type
// bits.
constexpr size_t kMaxData = 63;
constexpr size_t kMaxLine = 256;
constexpr const char* kPrompt = "\r\n917>: ";
constexpr const char* kFirmware = "2.11.0.0.4 (sim)";

// One shell session at a time. on_receive() checks the header and moves the session between open
// and closed, take() edits the line byte by byte, and run() executes it when CR arrives. Replies
// go back through send_text(), which splits them into Data messages.
class CliChannel : public ChannelHandler {
public:
    explicit CliChannel(std::shared_ptr<WifiWorld> world) : world_(std::move(world)) {}

    void on_receive(ChannelContext& link, std::span<const uint8_t> p) override {
        if(p.empty()) return bad();
        // For example 0x85 is type 2 (Data) with length 5, so the whole message must be 6 bytes. A
        // message shorter or longer than its header says is counted as bad and otherwise ignored.
        const uint8_t type = p[0] >> 6, length = p[0] & 0x3F;
        if(p.size() != 1u + length) return bad();
        switch(type) {
        case kSpawn:
            if(length) return bad();
            // A Spawn during an open session is accepted too: it drops the half-typed line and
            // greets again.
            spawns_++;
            open_ = true;
            line_.clear();
            send_text(link, "SiWx917 NWP shell");
            send_text(link, kPrompt);
            break;
        case kDisconnect:
            if(length) return bad();
            disconnects_++;
            open_ = false;
            break;
        case kData:
            if(!length) return bad();
            if(!open_) {
                // Bytes outside a session have no shell to go to.
                dropped_ += length;
                return;
            }
            for(uint8_t b : p.subspan(1)) take(link, b);
            break;
        // Type 3, the one value of the two bits without a meaning here.
        default: bad();
        }
    }

    // The counters survive a reset, and no Disconnect is sent; the session simply ends here.
    void on_reset() override {
        open_ = false;
        line_.clear();
    }

    bool command(ChannelContext& link, const std::string& cmd, const sim_json::Object& request,
                 sim_json::Object* reply) override {
        // Output the shell sends on its own, as after a session ended (the device must drop it).
        if(cmd != "coproc_cli_output") return false;
        const double bytes = request.num("bytes", 0);
        // A missing "bytes" reads as 0 and is refused. Written as a negated range so that NaN,
        // which fails every comparison, is refused before the cast to size_t.
        if(!(bytes >= 1 && bytes <= 1 << 20)) {
            reply->set("ok", false).set("error", "bytes: 1 to 1048576");
            // True even for a refused request: the command belongs to this channel, and the error
            // is in the reply.
            return true;
        }
        const std::string text(static_cast<size_t>(bytes), 'x');
        reply->set("ok", send_text(link, text));
        return true;
    }

    void status(sim_json::Object* out) const override {
        sim_json::Object s;
        s.set("open", open_)
            .set("spawns", spawns_)
            .set("disconnects", disconnects_)
            .set("lines", lines_)
            .set("dropped", dropped_)
            .set("bad", bad_);
        out->set_raw("cli", s.dump());
    }

private:
    void bad() { bad_++; }

    // Data messages of at most 63 bytes; false when the link took none.
    bool send_text(ChannelContext& link, const std::string& text) {
        // Empty text sends nothing and counts as success.
        bool ok = true;
        for(size_t at = 0; at < text.size(); at += kMaxData) {
            const size_t n = std::min(kMaxData, text.size() - at);
            std::vector<uint8_t> msg(1 + n);
            // 100 bytes go out as 63 and 37, with headers 0xBF and 0xA5.
            msg[0] = static_cast<uint8_t>(kData << 6 | n);
            std::copy_n(text.begin() + static_cast<std::ptrdiff_t>(at), n, msg.begin() + 1);
            // send() stands left of && so that it runs for each piece, even after an earlier one
            // was refused. One refusal makes the whole result false.
            ok = link.send(ChannelCli, msg) && ok;
        }
        return ok;
    }

    // Handles one typed byte. Bytes that match no branch, such as LF or those above 0x7F, are
    // ignored without an echo.
    void take(ChannelContext& link, uint8_t b) {
        if(b == '\r') {
            lines_++;
            // Copied and cleared before run(), so the next line starts empty whichever way the
            // command ends. Empty lines count in lines_ too.
            const std::string line = line_;
            line_.clear();
            send_text(link, "\r\n");
            // After "exit" the session is closed, so no prompt may follow the Disconnect.
            if(!run(link, line)) return;
            send_text(link, kPrompt);
        } else if(b == 0x03) {
            // Ctrl-C discards the line without running it or counting it.
            line_.clear();
            send_text(link, "^C");
            send_text(link, kPrompt);
        } else if(b == 0x7F || b == 0x08) {
            if(!line_.empty()) {
                line_.pop_back();
                // Step back, overwrite with a space, step back again: this erases the character on
                // the terminal. On an empty line nothing is sent, which keeps the prompt intact.
                send_text(link, "\b \b");
            }
        } else if(b >= 0x20 && b < 0x7F && line_.size() < kMaxLine) {
            line_ += static_cast<char>(b);
            send_text(link, std::string(1, static_cast<char>(b)));
        }
    }

    // False when the session ended.
    bool run(ChannelContext& link, const std::string& line) {
        // Splits at the first space only: "echo a b" gives name "echo" and args "a b". Without a
        // space the whole line is the name. A leading space gives an empty name, so only the
        // prompt comes back.
        const size_t space = line.find(' ');
        const std::string name = line.substr(0, space);
        const std::string args = space == std::string::npos ? "" : line.substr(space + 1);
        if(name.empty()) return true;
        // Handled outside the table because it must change the session and suppress the prompt,
        // which a command returning text cannot do.
        if(name == "exit") {
            open_ = false;
            const uint8_t msg[1] = {kDisconnect << 6};
            link.send(ChannelCli, msg);
            return false;
        }
        const auto it = commands().find(name);
        if(it == commands().end()) {
            send_text(link, "Unknown command: " + name + ", try help");
            return true;
        }
        // Commands return their text without a final line break, since the prompt starts with one.
        send_text(link, (this->*it->second.run)(args));
        return true;
    }

    using Run = std::string (CliChannel::*)(const std::string&);
    struct Command {
        Run run;
        const char* help;
    };

    // Built on the first call and shared afterwards. A new command needs only a row here and a
    // method of type Run; help() lists it by itself, in the map's alphabetical order.
    static const std::map<std::string, Command>& commands() {
        static const std::map<std::string, Command> table = {
            {"device_info", {&CliChannel::device_info, "firmware and radio addresses"}},
            {"echo", {&CliChannel::echo, "prints its arguments"}},
            {"help", {&CliChannel::help, "this list"}},
            {"uptime", {&CliChannel::uptime, "seconds since the co-processor started"}},
            {"version", {&CliChannel::version, "the network firmware's version"}},
            {"wifi", {&CliChannel::wifi, "wifi state: the station's link and network"}},
        };
        return table;
    }

    std::string help(const std::string&) {
        std::string out = "Commands:";
        for(const auto& [name, c] : commands()) out += "\r\n  " + name + " - " + c.help;
        // "exit" has no row in the table, so it is added by hand.
        return out + "\r\n  exit - ends the session";
    }

    std::string version(const std::string&) { return std::string("sl_nwp_firmware: ") + kFirmware; }

    std::string device_info(const std::string&) {
        // Six pairs of digits, five colons and the terminating zero make 18.
        char mac[18];
        const uint8_t* m = WifiWorld::kMac;
        snprintf(mac, sizeof mac, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
        return std::string("sl_nwp_firmware: ") + kFirmware + "\r\nsl_wifi_mac: " + mac;
    }

    std::string echo(const std::string& args) { return args; }

    std::string uptime(const std::string&) {
        // steady_clock, so changes to the host's time of day do not affect the result; the
        // fraction of a second is cut off.
        const auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started_);
        return "uptime: " + std::to_string(s.count()) + " s";
    }

    std::string wifi(const std::string& args) {
        // The match is exact: a trailing space, as in "wifi state ", already gives the usage text.
        if(args != "state") return "usage: wifi state";
        std::string out = std::string("link: ") + WifiWorld::link_name(world_->link);
        // The ssid is shown only in these two states; in others the link line stands alone.
        if(world_->link == WifiWorld::Link::Joined || world_->link == WifiWorld::Link::Reconnecting)
            out += "\r\nssid: " + world_->ssid;
        return out;
    }

    std::shared_ptr<WifiWorld> world_;
    const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
    bool open_ = false;
    std::string line_;
    // Reported by status(). dropped_ counts payload bytes, the others count messages or lines.
    // disconnects_ covers only those the device sends, not sessions ended by "exit".
    unsigned spawns_ = 0, disconnects_ = 0, lines_ = 0, dropped_ = 0, bad_ = 0;
};

} // namespace

std::unique_ptr<ChannelHandler> make_cli_channel(std::shared_ptr<WifiWorld> world) {
    return std::make_unique<CliChannel>(std::move(world));
}

} // namespace coproc
