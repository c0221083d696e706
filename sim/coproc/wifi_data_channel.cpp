// WifiData: the joined network's Ethernet frames, one per intercom frame, through a libslirp
// network (10.0.2.0/24: the device takes 10.0.2.15 by slirp's DHCP, 10.0.2.2 is the host alias,
// which slirp maps to 127.0.0.1, 10.0.2.3 answers DNS). Ports of 127.0.0.1 are forwarded to the
// device, as a computer on the LAN reaches it.
//
// Nothing leaves this machine: of the device's frames only ARP, DHCP, DNS to 10.0.2.3 (answered
// here, never forwarded: names under ".sim" are the host alias, others do not exist) and packets
// to the host alias reach slirp. Every other destination is dropped and logged once.
#include "channels.h"

#include <slirp/libslirp.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <poll.h>
#include <set>
#include <time.h>

namespace coproc {

namespace {

using sim_json::Object;

constexpr uint8_t kHostAlias[4] = {10, 0, 2, 2};
constexpr uint8_t kDnsServer[4] = {10, 0, 2, 3};
constexpr uint8_t kDeviceAddress[4] = {10, 0, 2, 15};
constexpr size_t kMtu = 1005; // the device's: 14 + 1005 bytes fill one intercom frame
constexpr size_t kKeptDrops = 16;
constexpr const char* kDnsSuffix = ".sim";

// The monotonic clock does not jump when the wall clock is set. Slirp reads it through clock_ns
// and the timers' deadlines are compared with it, so both must stay on this one clock.
int64_t now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Copies the bytes as they stand, which leaves the result in network order on a host of either
// byte order.
in_addr address(const uint8_t (&a)[4]) {
    in_addr out;
    memcpy(&out.s_addr, a, 4);
    return out;
}

std::string dotted(const uint8_t* a) {
    return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." + std::to_string(a[3]);
}

uint16_t be16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

// The Internet checksum over big-endian words. The checksum field must still be zero and the size
// even. Carries are folded back in: a sum of 0x1FFFE becomes 0xFFFE + 1 = 0xFFFF, and its
// complement is 0.
uint16_t ip_checksum(const uint8_t* p, size_t size) {
    uint32_t sum = 0;
    for(size_t i = 0; i + 1 < size; i += 2) sum += be16(p + i);
    while(sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

// A timer slirp asked for: made in timer_new_opaque, armed by timer_mod, fired by poll_done.
struct Timer {
    SlirpTimerId id;
    void* cb_opaque;
    // Absolute time in milliseconds on the now_ns clock; -1 while the timer is not armed.
    int64_t expire_ms = -1;
};

class WifiDataChannel : public ChannelHandler {
public:
    WifiDataChannel(std::shared_ptr<WifiWorld> world, const WifiOptions& options) : w_(std::move(world)), o_(options) {}
    // Slirp goes first: its cleanup can hand timers back through timer_free, which takes them out
    // of timers_. The loop then deletes only those left, none twice.
    ~WifiDataChannel() override {
        if(slirp_) slirp_cleanup(slirp_);
        for(Timer* t : timers_) delete t;
    }

    void on_receive(ChannelContext& link, std::span<const uint8_t> frame) override {
        // Kept because slirp's send callback brings no context, and slirp may answer a frame while
        // it is still being handed in.
        link_ = &link;
        from_device_++;
        if(w_->link != WifiWorld::Link::Joined || !start()) {
            not_joined_++;
            return;
        }
        route(frame);
    }

    // Starts slirp whatever the link's state, so the forwarded ports listen before the device has
    // joined a network.
    void poll_prepare(ChannelContext& link, std::vector<pollfd>* fds, uint64_t* timeout_ms) override {
        link_ = &link;
        if(!start()) return;
        fill_ = fds;
        // Other entries may already be in the list; slirp's indexes count from here. With 3
        // entries present, slirp's first descriptor gets 4 - 3 - 1 = 0.
        fill_base_ = fds->size();
        uint32_t timeout = UINT32_MAX;
        slirp_pollfds_fill(slirp_, &timeout, add_poll, this);
        const int64_t now_ms = now_ns() / 1000000;
        uint64_t limit = timeout;
        // Shortens the wait to the nearest armed timer. One due at 5000 gives 50 ms at 4950; at
        // 5020 it is overdue, and the clamp to 0 makes the poll return at once instead of wrapping
        // to a huge unsigned wait.
        for(const Timer* t : timers_) {
            if(t->expire_ms >= 0)
                limit = std::min<uint64_t>(limit, static_cast<uint64_t>(std::max<int64_t>(t->expire_ms - now_ms, 0)));
        }
        // With neither a slirp deadline nor an armed timer, the caller's timeout stays as it was.
        if(limit != UINT32_MAX) *timeout_ms = limit;
    }

    void poll_done(ChannelContext& link, std::span<const pollfd> fds, bool error) override {
        link_ = &link;
        if(!slirp_) return;
        // The span has to begin at the first entry poll_prepare added, since get_revents uses
        // slirp's indexes on it directly.
        done_ = fds;
        slirp_pollfds_poll(slirp_, error ? 1 : 0, get_revents, this);
        const int64_t at = now_ns() / 1000000;
        // Goes by index because a handler may create a timer, and the push into timers_ could move
        // its storage under an iterator.
        for(size_t i = 0; i < timers_.size(); i++) {
            Timer* t = timers_[i];
            if(t->expire_ms >= 0 && t->expire_ms <= at) {
                // Disarmed before the call: the handler may arm the same timer again, and clearing
                // it afterwards would lose the new deadline.
                t->expire_ms = -1;
                slirp_handle_timer(slirp_, t->id, t->cb_opaque);
            }
        }
    }

    void status(Object* out) const override {
        std::string drops = "[";
        for(const std::string& d : recent_drops_) {
            if(drops.size() > 1) drops += ",";
            drops += Object::quote(d);
        }
        Object s;
        s.set("from_device", from_device_)
            .set("to_device", to_device_)
            .set("to_network", to_network_)
            .set("not_joined", not_joined_)
            .set("oversize", oversize_)
            .set("dns_answers", dns_answers_)
            .set("dropped", dropped_)
            .set_raw("dropped_destinations", drops + "]")
            .set("network", slirp_ ? "up" : (failed_ ? "failed" : "not started"));
        out->set_raw("wifi_data", s.dump());
    }

private:
    // Slirp starts with the simulator and keeps its sockets (the forwarded ports) until it ends.
    bool start() {
        // Only one attempt is made. A failure is remembered, so later frames and polls neither
        // retry nor log it again.
        if(slirp_ || failed_) return slirp_ != nullptr;
        SlirpConfig cfg{};
        // Slirp ignores callbacks newer than the version stated here; timer_new_opaque needs 4.
        cfg.version = 4;
        cfg.restricted = 0; // the host alias is reachable; everything else is dropped before slirp
        cfg.in_enabled = true;
        cfg.vnetwork = address({10, 0, 2, 0});
        cfg.vnetmask = address({255, 255, 255, 0});
        cfg.vhost = address(kHostAlias);
        // The first lease is the address the port forwards below point to, so the two must stay
        // the same.
        cfg.vdhcp_start = address(kDeviceAddress);
        cfg.vnameserver = address(kDnsServer);
        cfg.vhostname = "tazu-bar";
        cfg.if_mtu = kMtu;
        cfg.if_mru = kMtu;
        cfg.disable_dns = true; // answered here, never by the host's resolver
        slirp_ = slirp_new(&cfg, &callbacks, this);
        if(!slirp_) {
            failed_ = true;
            say("wifi: libslirp did not start: the networks carry no frames");
            return false;
        }
        in_addr loopback{};
        // Listening on loopback alone keeps the forwarded ports out of reach of other machines.
        loopback.s_addr = htonl(INADDR_LOOPBACK);
        for(const WifiForward& f : o_.forwards) {
            // The 0 asks for TCP. A port that cannot be bound costs only its own forward; the
            // network still starts.
            if(slirp_add_hostfwd(slirp_, 0, loopback, f.host_port, address(kDeviceAddress), f.device_port) < 0) {
                say("wifi: cannot listen on 127.0.0.1:%u (the device's port %u on Wi-Fi): %s", f.host_port,
                    f.device_port, strerror(errno));
            }
        }
        return true;
    }

    // The format is argument 2 because a member function's hidden this counts as the first.
    void say(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        if(o_.quiet) return;
        va_list args;
        va_start(args, format);
        fprintf(stderr, "coproc: ");
        vfprintf(stderr, format, args);
        fprintf(stderr, "\n");
        va_end(args);
    }

    // Repeats are counted and kept among the recent drops too, but a given text is logged only
    // once. The text holds the port, so another port at the same address is logged anew.
    void drop(const std::string& what) {
        dropped_++;
        recent_drops_.push_back(what);
        if(recent_drops_.size() > kKeptDrops) recent_drops_.pop_front();
        if(logged_.insert(what).second)
            say("wifi: dropped %s: only the host alias 10.0.2.2 is reachable", what.c_str());
    }

    // Slirp may reply from inside this call, through send_packet to to_device, so link_ must be
    // set before.
    void to_network(std::span<const uint8_t> frame) {
        to_network_++;
        slirp_input(slirp_, frame.data(), static_cast<int>(frame.size()));
    }

    void route(std::span<const uint8_t> frame) {
        if(frame.size() < 14) return drop("a frame of " + std::to_string(frame.size()) + " bytes");
        const uint16_t type = be16(&frame[12]);
        if(type == 0x0806) return to_network(frame); // ARP: slirp answers for its own addresses
        if(type != 0x0800) {
            char text[40];
            snprintf(text, sizeof text, "a frame of type 0x%04x", type);
            return drop(text);
        }
        const uint8_t* ip = &frame[14];
        // The low four bits give the header's length in 32-bit words: 0x45 gives 5 * 4 = 20 bytes,
        // 0x46 gives 24 with options.
        const size_t header = static_cast<size_t>(ip[0] & 15) * 4;
        if(frame.size() < 14 + 20 || header < 20 || frame.size() < 14 + header) return drop("a short IPv4 packet");
        const uint8_t protocol = ip[9];
        const uint8_t* destination = ip + 16;
        const bool udp = protocol == 17 && frame.size() >= 14 + header + 8;
        // Four bytes are enough for TCP, as only the ports are read. A packet too short for its
        // ports keeps port 0 and is reported as plain IP.
        const bool tcp = protocol == 6 && frame.size() >= 14 + header + 4;
        const uint16_t port = udp || tcp ? be16(ip + header + 2) : 0;
        // Tested before the destination, because a device without an address broadcasts its
        // request and would otherwise be dropped below.
        if(udp && port == 67) {
            // DHCP, to slirp's server, unless the network's is off.
            const SimNetwork* n = w_->find(w_->ssid);
            // Silent and not counted as a drop: the device sees a server that does not answer. A
            // network no longer in the list does not stop the request.
            if(n && !n->dhcp) return;
            return to_network(frame);
        }
        // Only UDP port 53 is answered; anything else sent to this address, DNS over TCP included,
        // falls through to the drop.
        if(memcmp(destination, kDnsServer, 4) == 0 && udp && port == 53) return answer_dns(frame, header);
        if(memcmp(destination, kHostAlias, 4) == 0) return to_network(frame);
        const char* name = tcp ? "TCP" : udp ? "UDP" : protocol == 1 ? "ICMP" : "IP";
        drop(std::string(name) + " to " + dotted(destination) + (udp || tcp ? ":" + std::to_string(port) : ""));
    }

    // The simulator's own name server: A records of names under ".sim" are the host alias.
    void answer_dns(std::span<const uint8_t> frame, size_t header) {
        const uint8_t* ip = &frame[14];
        const uint8_t* udp = ip + header;
        const size_t udp_size = frame.size() - 14 - header;
        // The UDP header and the fixed DNS header must both be there before any field is read.
        if(udp_size < 8 + 12) return;
        const uint8_t* q = udp + 8;
        const size_t q_size = udp_size - 8;
        if(be16(q + 4) != 1 || (q[2] & 0x80)) return; // one question, and a query
        std::string name;
        size_t at = 12;
        // Turns length-prefixed labels into a dotted name. For "foo.sim" the position goes 12, 16,
        // 20, where the zero byte ends the name.
        while(at < q_size && q[at] != 0) {
            const size_t label = q[at];
            // A length above 63 is a compression pointer or invalid. The second test makes sure a
            // byte is left after the label for the next length or the end.
            if(label > 63 || at + 1 + label >= q_size) return;
            if(!name.empty()) name += '.';
            name.append(reinterpret_cast<const char*>(q + at + 1), label);
            at += 1 + label;
        }
        // Needs the closing zero, the type and the class: with "foo.sim" the question ends at 20 +
        // 5 = 25. This also rejects a name that ran out of data.
        if(at + 5 > q_size) return;
        const size_t question_end = at + 5;
        const uint16_t qtype = be16(q + at + 1);
        std::string lower = name;
        // DNS names ignore case. Only this copy is lowered; the reply repeats the question as it
        // was asked.
        for(char& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        // The name must be longer than the suffix, so ".sim" with nothing before it is unknown.
        const bool known = lower.size() > strlen(kDnsSuffix) &&
            lower.compare(lower.size() - strlen(kDnsSuffix), std::string::npos, kDnsSuffix) == 0;
        if(!known) say("wifi: dns: \"%s\" is no name of this network", name.c_str());
        // A known name asked for another type, such as AAAA, gets success with no records.
        // NXDOMAIN would tell the asker that the name has no A record either.
        const bool answer = known && qtype == 1;

        // Copies the query's id, header and question and leaves out whatever followed, which is
        // why the other two record counts are zeroed below.
        std::vector<uint8_t> dns(q, q + question_end);
        dns[2] = static_cast<uint8_t>(0x80 | (q[2] & 0x01)); // response, the query's recursion wish
        dns[3] = known ? 0x80 : 0x83;                        // recursion available; NXDOMAIN
        put16(&dns[6], answer ? 1 : 0);
        put16(&dns[8], 0);
        put16(&dns[10], 0);
        if(answer) {
            // The last four bytes are kHostAlias written out; change them together.
            const uint8_t record[16] = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 10, 0, 2, 2};
            dns.insert(dns.end(), record, record + sizeof record);
        }
        // Starts as zeros, and the fields not set below rely on it. A zero UDP checksum means none
        // was computed, which IPv4 allows. For "foo.sim" the DNS part is 25 + 16 = 41 bytes and
        // the frame 83.
        std::vector<uint8_t> out(14 + 20 + 8 + dns.size());
        memcpy(&out[0], &frame[6], 6); // to the asker
        memcpy(&out[6], &frame[0], 6); // from the address it asked
        put16(&out[12], 0x0800);
        uint8_t* oip = &out[14];
        oip[0] = 0x45;
        put16(oip + 2, static_cast<uint16_t>(20 + 8 + dns.size()));
        oip[8] = 64;
        oip[9] = 17;
        memcpy(oip + 12, kDnsServer, 4);
        memcpy(oip + 16, ip + 12, 4);
        // Comes after the header's other fields are set, since it covers them all, and while its
        // own field is still zero.
        put16(oip + 10, ip_checksum(oip, 20));
        uint8_t* oudp = oip + 20;
        put16(oudp, 53);
        put16(oudp + 2, be16(udp));
        put16(oudp + 4, static_cast<uint16_t>(8 + dns.size()));
        memcpy(oudp + 8, dns.data(), dns.size());
        // Counts answers built; to_device may still discard this one.
        dns_answers_++;
        to_device(out.data(), out.size());
    }

    // The one way to the device, for slirp's packets and the DNS answers alike. A frame that
    // cannot go now is counted and lost, not queued.
    void to_device(const void* data, size_t size) {
        if(w_->link != WifiWorld::Link::Joined || !link_ || !link_->device_ready(ChannelWifiData)) {
            not_joined_++;
            return;
        }
        if(size > kMaxPayload) {
            oversize_++; // never split: one frame is one intercom frame
            return;
        }
        if(link_->send(ChannelWifiData, std::span(static_cast<const uint8_t*>(data), size))) to_device_++;
    }

    // ---- libslirp's callbacks ----

    static ssize_t send_packet(const void* buf, size_t len, void* self) {
        static_cast<WifiDataChannel*>(self)->to_device(buf, len);
        // Reports success even when the frame was discarded, so slirp sees it as lost on the
        // network and TCP sends it again.
        return static_cast<ssize_t>(len);
    }
    static void guest_error(const char* msg, void* self) {
        static_cast<WifiDataChannel*>(self)->say("wifi: slirp: %s", msg);
    }
    static int64_t clock_ns(void*) { return now_ns(); }
    // The channel owns the timer through timers_; slirp holds the pointer only as a handle.
    static void* timer_new_opaque(SlirpTimerId id, void* cb_opaque, void* self) {
        auto* t = new Timer{id, cb_opaque};
        static_cast<WifiDataChannel*>(self)->timers_.push_back(t);
        return t;
    }
    static void timer_free(void* timer, void* self) {
        auto* t = static_cast<Timer*>(timer);
        // Out of the list before it is deleted, or the poll functions would read freed memory.
        std::erase(static_cast<WifiDataChannel*>(self)->timers_, t);
        delete t;
    }
    static void timer_mod(void* timer, int64_t expire_ms, void*) { static_cast<Timer*>(timer)->expire_ms = expire_ms; }
    // Nothing to register or wake: poll_prepare collects slirp's descriptors afresh before each
    // poll.
    static void register_fd(int, void*) {}
    static void unregister_fd(int, void*) {}
    static void notify(void*) {}

    // Translates slirp's event bits to poll's and returns the index slirp later passes to
    // get_revents.
    static int add_poll(int fd, int events, void* self) {
        auto* c = static_cast<WifiDataChannel*>(self);
        short e = 0;
        if(events & SLIRP_POLL_IN) e |= POLLIN;
        if(events & SLIRP_POLL_OUT) e |= POLLOUT;
        if(events & SLIRP_POLL_PRI) e |= POLLPRI;
        c->fill_->push_back({fd, e, 0});
        return static_cast<int>(c->fill_->size() - c->fill_base_ - 1);
    }

    static int get_revents(int index, void* self) {
        auto* c = static_cast<WifiDataChannel*>(self);
        // An index outside the polled span reports no events.
        if(index < 0 || static_cast<size_t>(index) >= c->done_.size()) return 0;
        const short r = c->done_[static_cast<size_t>(index)].revents;
        int e = 0;
        if(r & POLLIN) e |= SLIRP_POLL_IN;
        if(r & POLLOUT) e |= SLIRP_POLL_OUT;
        if(r & POLLPRI) e |= SLIRP_POLL_PRI;
        if(r & POLLERR) e |= SLIRP_POLL_ERR;
        if(r & POLLHUP) e |= SLIRP_POLL_HUP;
        return e;
    }

    // Static because slirp keeps the pointer for as long as it runs. Callbacks not set here stay
    // null.
    static constexpr SlirpCb callbacks = [] {
        SlirpCb cb{};
        cb.send_packet = send_packet;
        cb.guest_error = guest_error;
        cb.clock_get_ns = clock_ns;
        cb.timer_free = timer_free;
        cb.timer_mod = timer_mod;
        cb.register_poll_fd = register_fd;
        cb.unregister_poll_fd = unregister_fd;
        cb.notify = notify;
        cb.timer_new_opaque = timer_new_opaque;
        return cb;
    }();

    std::shared_ptr<WifiWorld> w_;
    WifiOptions o_;
    Slirp* slirp_ = nullptr;
    bool failed_ = false;
    ChannelContext* link_ = nullptr;
    std::vector<Timer*> timers_;
    // Valid only while poll_prepare is filling the list, as done_ is only during poll_done.
    std::vector<pollfd>* fill_ = nullptr;
    size_t fill_base_ = 0;
    std::span<const pollfd> done_;
    // not_joined_ counts both directions, and also frames for a device that is not ready.
    unsigned long long from_device_ = 0, to_device_ = 0, to_network_ = 0, not_joined_ = 0, oversize_ = 0;
    unsigned long long dns_answers_ = 0, dropped_ = 0;
    std::deque<std::string> recent_drops_;
    std::set<std::string> logged_;
};

} // namespace

std::unique_ptr<ChannelHandler> make_wifi_data_channel(std::shared_ptr<WifiWorld> world, const WifiOptions& options) {
    return std::make_unique<WifiDataChannel>(std::move(world), options);
}

} // namespace coproc
