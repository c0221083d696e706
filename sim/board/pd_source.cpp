// The scripted Power Delivery source: profiles, its protocol timers and the "pd_source" command.
#include "pd_source.h"

#include "board.h"
#include "control.h"

#include <chrono>
#include <thread>

namespace board {

namespace {
// Model time is in nanoseconds, so every delay below is scaled by this.
constexpr uint64_t kMs = 1000000;
// kAcceptDelay and kTransition both run from the Request, which makes PS_RDY due 35 ms after
// Accept.
constexpr uint64_t kCrcWait = 50 * kMs, kCapsRepeat = 150 * kMs, kFirstCaps = 50 * kMs, kAcceptDelay = 5 * kMs,
                   kTransition = 40 * kMs, kPpsTimeout = 15000 * kMs, kReplugDelay = 1000 * kMs;
// kRetries includes the first sending, as tries_ is 1 after it: two repeats at most. kCapsCount
// limits the rounds of capabilities that end without a GoodCRC.
constexpr uint32_t kCapsCount = 50, kRetries = 3;
// kGoodCrc and kSourceCaps are both 1: the object count in the header tells a control message
// (none) from a data message.
constexpr uint8_t kGoodCrc = 1, kAccept = 3, kReject = 4, kPsRdy = 6, kSourceCaps = 1, kRequest = 2;

using Pdo = PdSource::Pdo;
// The order of the objects matters, because a Request names one by its position, counted from 1.
// The table is never freed, so the source can keep plain pointers into it.
const PdSource::Profile kProfiles[] = {
    {"5v", 3, false, true, {{Pdo::Fixed, 5000, 5000, 3000}}},
    {"9v", 3, false, true, {{Pdo::Fixed, 5000, 5000, 3000}, {Pdo::Fixed, 9000, 9000, 3000}}},
    {"15v",
     3,
     false,
     true,
     {{Pdo::Fixed, 5000, 5000, 3000}, {Pdo::Fixed, 9000, 9000, 3000}, {Pdo::Fixed, 15000, 15000, 3000}}},
    {"pps", 3, false, true, {{Pdo::Fixed, 5000, 5000, 3000}, {Pdo::Pps, 3300, 11000, 3000}}},
    // A battery supply between two fixed ones: positions count it all the same.
    {"battery_pdo",
     3,
     false,
     true,
     {{Pdo::Fixed, 5000, 5000, 3000}, {Pdo::Battery, 5000, 12000, 1500}, {Pdo::Fixed, 9000, 9000, 2000}}},
    {"silent", 3, false, false, {}},
    {"typec_1a5", 2, false, false, {}},
    {"accessory", 1, true, false, {}},
};

// Packs a supply into the 32-bit object the sink reads. Fixed 9000 mV at 3000 mA gives bit 26, 180
// steps of 50 mV and 300 steps of 10 mA: 0x0402D12C.
uint32_t encode(const Pdo& p) {
    switch(p.kind) {
    case Pdo::Fixed: return (1u << 26) | ((p.mv_max / 50) << 10) | (p.ma / 10);
    // Coarser steps than a fixed supply: 3300-11000 mV at 3000 mA is stored as 33 and 110 steps of
    // 100 mV and 60 steps of 50 mA.
    case Pdo::Pps: return (3u << 30) | ((p.mv_max / 100) << 17) | ((p.mv_min / 100) << 8) | (p.ma / 50);
    // The last field is power in steps of 250 mW: 12000 mV gives 48, which is 12 W.
    case Pdo::Battery: return (1u << 30) | ((p.mv_max / 50) << 20) | ((p.mv_min / 50) << 10) | ((p.mv_max / 1000) * 4);
    }
    return 0;
}
} // namespace

// Null for an unknown name; callers have to test for it.
const PdSource::Profile* PdSource::find(const std::string& name) {
    for(const Profile& p : kProfiles)
        if(name == p.name) return &p;
    return nullptr;
}

std::string PdSource::names() {
    std::string s;
    for(const Profile& p : kProfiles) s += std::string(s.empty() ? "" : ", ") + p.name;
    return s;
}

uint8_t PdSource::cc_level(uint32_t line) const {
    if(!profile_) return 0;
    // A plain cable shows Rp on the one line it is plugged to, an accessory on both. Level 0
    // stands for an open line.
    if(profile_->accessory || line == cc_line_) return profile_->rp;
    return 0;
}

void PdSource::set_vbus_mv(uint32_t mv) {
    Bq25798::World w = the().charger.world();
    w.vbus = mv > 0;
    // At 0 mV only the presence flag drops and the last voltage stays in the world, so readers
    // must look at vbus before vbus_mv.
    if(mv > 0) w.vbus_mv = static_cast<uint16_t>(mv);
    the().charger.set_world(w);
}

void PdSource::start_thread() {
    // One detached thread serves every later plug; it is not stopped on unplug, when step() just
    // finds nothing to do.
    if(thread_started_) return;
    thread_started_ = true;
    std::thread([] {
        prepare_thread();
        for(;;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            // Taken after the sleep and released at the end of each turn, so the rest of the model
            // can run between steps.
            Guard g(lock());
            the().pd_source.step();
        }
    }).detach();
}

void PdSource::plug(const Profile* profile, uint32_t cc_line) {
    if(profile_) {
        // Plugged already: out first, in again once the sink's detectors have seen it go.
        unplug();
        // Stored after unplug(), which clears replug_ and would cancel the new plug.
        replug_ = profile;
        replug_cc_ = cc_line;
        replug_at_ = now_ns() + kReplugDelay;
        return;
    }
    // When step() calls with a waiting replug this ends the wait; left set, the next step would
    // pull the cable out again.
    replug_ = nullptr;
    // Set before reset_protocol(), which asks the profile whether to offer capabilities.
    profile_ = profile;
    cc_line_ = cc_line;
    hard_resets_from_sink_ = requests_ = 0;
    last_reply_ = -1;
    last_objects_.clear();
    reset_protocol(kFirstCaps); // offered on attach, heard once the sink listens
    set_vbus_mv(5000);
    start_thread();
    the().ucpd1.cc_changed();
}

void PdSource::unplug() {
    // Cleared first, so that reset_protocol() queues nothing and both CC lines read 0 when the
    // port is told of the change. A replug still waiting is cancelled too.
    profile_ = nullptr;
    replug_ = nullptr;
    reset_protocol(0);
    set_vbus_mv(0);
    the().ucpd1.cc_changed();
}

// Forgets queue, message in flight, ids and contract. A delay of 0 means no capabilities are
// offered. VBUS, the counters and the sink's last message are left to the callers.
void PdSource::reset_protocol(uint64_t caps_after_ns) {
    out_.clear();
    inflight_.reset();
    tries_ = 0;
    msg_id_ = 0;
    contract_mv_ = contract_ma_ = contract_pdo_ = 0;
    pps_ = false;
    caps_sent_ = 0;
    if(profile_ && profile_->answers && caps_after_ns) queue_message(kSourceCaps, {}, caps_after_ns, true);
}

void PdSource::queue_message(uint8_t type, const std::vector<uint32_t>& objects, uint64_t delay_ns, bool caps,
                             bool ps_rdy) {
    Out o;
    o.due = now_ns() + delay_ns;
    o.caps = caps;
    o.ps_rdy = ps_rdy;
    std::vector<uint32_t> objs = objects;
    // Needs a profile; the callers that ask for capabilities have checked for one.
    if(caps)
        for(const Pdo& p : profile_->pdos) objs.push_back(encode(p));
    // Header: type, DFP (bit 5), revision 3.0 (bits 7-6), source (bit 8); the id is set when sent.
    const uint16_t header = static_cast<uint16_t>(type | (1u << 5) | (2u << 6) | (1u << 8) | (objs.size() << 12));
    // Low byte first, as for the objects. The two capabilities of "9v" give the header 0x21A1,
    // sent as A1 21.
    o.bytes = {static_cast<uint8_t>(header), static_cast<uint8_t>(header >> 8)};
    for(uint32_t v : objs)
        for(int i = 0; i < 4; i++) o.bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
    out_.push_back(o);
}

void PdSource::queue_good_crc(uint8_t id) {
    // Carries the id of the message it acknowledges, not the source's own counter, so step() must
    // send it unchanged.
    const uint16_t header = static_cast<uint16_t>(kGoodCrc | (1u << 5) | (2u << 6) | (1u << 8) | (id << 9));
    Out o;
    o.due = 0; // marks a GoodCRC: sent before anything else
    o.bytes = {static_cast<uint8_t>(header), static_cast<uint8_t>(header >> 8)};
    auto at = out_.begin();
    while(at != out_.end() && at->due == 0) ++at;
    // Placed behind the GoodCRCs already waiting and ahead of everything else, which keeps
    // acknowledgements in order.
    out_.insert(at, o);
}

// Delivers at most one message a call. A Busy port changes nothing, so the same delivery is tried
// again on the next call.
void PdSource::step() {
    if(replug_ && now_ns() >= replug_at_) plug(replug_, replug_cc_);
    if(!profile_) return;
    const uint64_t now = now_ns();
    // The Hard Reset goes through reset_protocol(), which clears pps_, so a missed deadline fires
    // once.
    if(pps_ && now >= pps_deadline_) {
        inject_hard_reset();
        return;
    }
    Ucpd& ucpd = the().ucpd1;
    // Our GoodCRCs go first, whatever waits for its own.
    if(!out_.empty() && out_.front().due == 0) {
        // Removed on any result but Busy. No answer to a GoodCRC is awaited, so inflight_ and the
        // tries are left alone.
        if(ucpd.deliver(out_.front().bytes) != Ucpd::Delivery::Busy) out_.pop_front();
        return;
    }
    if(inflight_) {
        if(now < crc_deadline_) return;
        if(tries_ < kRetries) {
            // A Busy port costs no try and leaves the deadline passed.
            if(ucpd.deliver(inflight_->bytes) == Ucpd::Delivery::Busy) return;
            tries_++;
            crc_deadline_ = now + kCrcWait;
            return;
        }
        // Given up: capabilities are offered again later, anything else is dropped.
        const bool caps = inflight_->caps;
        inflight_.reset();
        tries_ = 0;
        // The repeat is timed from giving up: a round sent at 0 ms and again at about 50 and 100
        // is dropped at 150 and offered anew at about 300.
        if(caps && ++caps_sent_ < kCapsCount) queue_message(kSourceCaps, {}, kCapsRepeat, true);
        return;
    }
    // Only the front is looked at, so PS_RDY cannot overtake an Accept still waiting for its
    // GoodCRC.
    if(out_.empty() || now < out_.front().due) return;
    Out o = out_.front();
    // The id fills bits 9-11 of the header, which are bits 1-3 of the second byte: id 5 is put in
    // as 0x0A. It is written to a copy, so a Busy port leaves the queue as it was.
    o.bytes[1] = static_cast<uint8_t>((o.bytes[1] & ~0x0E) | (msg_id_ << 1));
    if(ucpd.deliver(o.bytes) == Ucpd::Delivery::Busy) return;
    out_.pop_front();
    // Sent (or lost on the way): its GoodCRC is awaited.
    inflight_ = o;
    tries_ = 1;
    crc_deadline_ = now + kCrcWait;
}

void PdSource::on_message(uint32_t line, const std::vector<uint8_t>& bytes) {
    // Heard only by a source that speaks PD, on the line it is plugged to, and with at least a
    // whole header.
    if(!profile_ || !profile_->answers || bytes.size() < 2 || (line != cc_line_ && !profile_->accessory)) return;
    const uint16_t header = static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
    const uint8_t type = header & 0x1F, id = (header >> 9) & 7;
    const uint32_t count = (header >> 12) & 7;
    if(count == 0 && type == kGoodCrc) {
        // Any other id leaves the deadline running, and the message is sent again when it passes.
        if(!inflight_ || id != msg_id_) return; // not for the message in flight
        const Out done = *inflight_;
        inflight_.reset();
        tries_ = 0;
        msg_id_ = (msg_id_ + 1) & 7;
        // The contract counts from the sink's GoodCRC for PS_RDY, not from its sending; VBUS moves
        // at the same moment.
        if(done.ps_rdy) {
            contract_mv_ = pending_mv_;
            contract_ma_ = pending_ma_;
            contract_pdo_ = pending_pdo_;
            set_vbus_mv(contract_mv_);
        }
        return;
    }
    // Every message but a GoodCRC is acknowledged before its content is looked at, whatever its
    // type.
    queue_good_crc(id);
    std::vector<uint32_t> objects;
    // Stops at the last object that is whole: a header claiming three with 10 bytes in all yields
    // two.
    for(uint32_t i = 0; i < count && 2 + 4 * i + 3 < bytes.size(); i++) {
        const uint8_t* p = &bytes[2 + 4 * i];
        objects.push_back(p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24));
    }
    // A Request is kept as 0x102, while the control message of type 2 is plain 2; -1 means nothing
    // was heard since the plug.
    last_reply_ = count ? 0x100 | type : type; // data messages are told apart by bit 8
    last_objects_ = objects;
    if(count == 1 && type == kRequest) handle_request(objects[0]);
}

void PdSource::handle_request(uint32_t rdo) {
    requests_++;
    // Positions start at 1, so 0 is refused along with those past the end of the list.
    const uint32_t position = rdo >> 28;
    bool ok = position >= 1 && position <= profile_->pdos.size();
    if(ok) {
        const Pdo& p = profile_->pdos[position - 1];
        if(p.kind == Pdo::Fixed) {
            // Operating current in steps of 10 mA: a field of 300 asks for 3000 mA.
            const uint32_t ma = ((rdo >> 10) & 0x3FF) * 10;
            ok = ma <= p.ma;
            pending_mv_ = p.mv_max;
            pending_ma_ = ma;
        } else if(p.kind == Pdo::Pps) {
            // Voltage in steps of 20 mV and current in steps of 50 mA: 450 and 60 ask for 9000 mV
            // at 3000 mA.
            const uint32_t mv = ((rdo >> 9) & 0xFFF) * 20, ma = (rdo & 0x7F) * 50;
            ok = mv >= p.mv_min && mv <= p.mv_max && ma <= p.ma;
            pending_mv_ = mv;
            pending_ma_ = ma;
        } else {
            // Battery supplies are offered but a Request for one is refused.
            ok = false;
        }
        pending_pdo_ = position;
    }
    if(!ok) {
        queue_message(kReject, {}, kAcceptDelay);
        return;
    }
    // An accepted fixed supply stops the keep-alive timer; an accepted programmable one starts it
    // afresh. A rejected Request returns above and touches neither.
    pps_ = profile_->pdos[position - 1].kind == Pdo::Pps;
    if(pps_) pps_deadline_ = now_ns() + kPpsTimeout;
    queue_message(kAccept, {}, kAcceptDelay);
    queue_message(kPsRdy, {}, kTransition, false, true);
}

void PdSource::on_hard_reset() {
    if(!profile_) return;
    // Counted for silent profiles as well, though these do nothing more.
    hard_resets_from_sink_++;
    if(!profile_->answers) return;
    reset_protocol(kFirstCaps);
    set_vbus_mv(5000);
}

void PdSource::inject_hard_reset() {
    if(!profile_) return;
    // Works for a silent profile too: the sink sees the reset and VBUS is set to 5 V, but no
    // capabilities follow.
    the().ucpd1.hard_reset_to_sink();
    reset_protocol(kFirstCaps);
    set_vbus_mv(5000);
}

void PdSource::send_control(uint8_t type) {
    // Due at once, yet it takes its turn in the queue and waits for a GoodCRC. The type must fit
    // five bits, or it would spill into the header's other fields.
    if(profile_ && profile_->answers) queue_message(type, {}, 0);
}

// ---- Control commands ----

namespace {

constexpr sim_json::Member kPdMembers[] = {
    {nullptr, "plug", sim_json::kTakesBool},   {nullptr, "pd", sim_json::kTakesString},
    {nullptr, "cc", sim_json::kTakesNumber},   {nullptr, "hard_reset", sim_json::kTakesBool},
    {nullptr, "send", sim_json::kTakesNumber}, {nullptr, "rx_error", sim_json::kTakesBool},
};

// Plugs (with a profile, on CC1 or CC2) or unplugs the source; a Hard Reset or a control
// message from it. Answers the cable, the contract and what the sink said last.
std::string pd_source(Board& b, const sim_json::Object& request, sim_json::Object& reply) {
    // The values of "pd", "cc" and "send" are checked before anything is done, so a refused one
    // leaves the cable as it was.
    PdSource& s = b.pd_source;
    const PdSource::Profile* profile = s.profile();
    if(request.has("pd")) {
        profile = PdSource::find(request.str("pd"));
        if(!profile) return "unknown PD profile (" + PdSource::names() + ")";
    }
    uint32_t cc = 1; // a plug without "cc" is on CC1
    if(request.has("cc")) {
        const double v = request.num("cc");
        if(v != 1 && v != 2) return "cc is 1 or 2";
        cc = static_cast<uint32_t>(v);
    }
    if(request.has("send")) {
        const double v = request.num("send");
        // Written as a negated range so that a NaN is refused too.
        if(!(v >= 0 && v <= 31)) return "send takes a control message type 0-31";
    }
    if(request.has("plug")) {
        // Without "pd" the present profile is used again, or "5v" when nothing is plugged.
        if(request.boolean("plug"))
            s.plug(profile ? profile : PdSource::find("5v"), cc);
        else
            s.unplug();
    } else if(request.has("pd") && s.profile()) {
        s.plug(profile, cc); // a new profile: the cable is plugged in again
    }
    if(request.has("hard_reset") && request.boolean("hard_reset")) s.inject_hard_reset();
    if(request.has("send")) s.send_control(static_cast<uint8_t>(request.num("send")));
    if(request.boolean("rx_error") && !b.ucpd1.corrupt_to_sink()) return "the sink is not listening";
    // After a plug while plugged this says false, as the source stays out until the replug delay
    // has passed.
    reply.set("plugged", s.profile() != nullptr).set("pd", s.profile() ? s.profile()->name : "");
    reply.set("cc1", s.cc_level(1)).set("cc2", s.cc_level(2));
    reply.set("contract_mv", s.contract_mv()).set("contract_ma", s.contract_ma()).set("contract_pdo", s.contract_pdo());
    reply.set("vbus_mv", b.charger.world().vbus ? b.charger.world().vbus_mv : 0);
    // A big-endian pair in steps of 10 mA: 0x01 and 0x2C make 300, or 3000 mA.
    reply.set("input_limit_ma", ((b.charger.reg(0x06) << 8) | b.charger.reg(0x07)) * 10);
    reply.set("hard_resets_from_sink", s.hard_resets_from_sink()).set("requests", s.requests());
    reply.set("last_reply", s.last_reply());
    std::string objects = "[";
    // The comma goes before each value but the first, when the text is still just the bracket.
    for(uint32_t v : s.last_objects()) objects += (objects.size() > 1 ? "," : "") + std::to_string(v);
    reply.set_raw("last_objects", objects + "]");
    return "";
}

constexpr ControlCommand kCommands[] = {{"pd_source", kPdMembers, pd_source}};

} // namespace

std::span<const ControlCommand> pd_source_control_commands() {
    return kCommands;
}

} // namespace board
