// The far end of the USB-C cable: a scripted Power Delivery source with its profiles. Host code.
#pragma once

#include "ucpd.h"

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace board {

// A source speaking revision 3.0 as DFP. After a Hard Reset (either way) it drops any contract,
// VBUS goes back to 5 V, and it offers its capabilities 50 ms later, again every 150 ms until a
// GoodCRC comes (at most 50 times). Every message but GoodCRC waits 50 ms for its GoodCRC and is
// sent three times at most. A valid Request is answered Accept, then PS_RDY 40 ms later, when
// VBUS takes the contract's voltage (the charger's VBUS reading); an invalid one gets Reject. A
// programmable contract without a new Request for 15 s ends with a Hard Reset from the source.
// The "silent" profile shows Rp and never answers anything. A plug while plugged is an unplug and,
// a second later, the plug.
class PdSource : public UcpdPartner {
public:
    struct Pdo {
        enum Kind { Fixed, Pps, Battery } kind;
        uint32_t mv_min, mv_max, ma;
    };
    struct Profile {
        const char* name;
        uint8_t rp;     // level shown on the CC line
        bool accessory; // Rp on both lines
        bool answers;   // false: never speaks PD
        std::vector<Pdo> pdos;
    };
    static const Profile* find(const std::string& name);
    static std::string names();

    void plug(const Profile* profile, uint32_t cc_line);
    void unplug();
    void inject_hard_reset();
    void send_control(uint8_t type); // a control message to the sink
    void step();                     // timers, under the model lock

    uint8_t cc_level(uint32_t line) const override;
    void on_message(uint32_t line, const std::vector<uint8_t>& bytes) override;
    void on_hard_reset() override;

    const Profile* profile() const { return profile_; }
    uint32_t cc_line() const { return cc_line_; }
    uint32_t contract_mv() const { return contract_mv_; }
    uint32_t contract_ma() const { return contract_ma_; }
    uint32_t contract_pdo() const { return contract_pdo_; }
    uint32_t hard_resets_from_sink() const { return hard_resets_from_sink_; }
    uint32_t requests() const { return requests_; }
    int last_reply() const { return last_reply_; }
    const std::vector<uint32_t>& last_objects() const { return last_objects_; }

private:
    struct Out {
        std::vector<uint8_t> bytes;
        uint64_t due;
        bool caps = false;
        bool ps_rdy = false;
    };
    void reset_protocol(uint64_t caps_after_ns);
    void queue_message(uint8_t type, const std::vector<uint32_t>& objects, uint64_t delay_ns, bool caps = false,
                       bool ps_rdy = false);
    void queue_good_crc(uint8_t id);
    void handle_request(uint32_t rdo);
    void set_vbus_mv(uint32_t mv);
    void start_thread();

    const Profile* profile_ = nullptr;
    uint32_t cc_line_ = 1;
    std::deque<Out> out_;
    std::optional<Out> inflight_; // sent, its GoodCRC awaited
    uint64_t crc_deadline_ = 0;
    uint32_t tries_ = 0;
    uint32_t caps_sent_ = 0;
    uint8_t msg_id_ = 0;
    uint32_t contract_mv_ = 0, contract_ma_ = 0, contract_pdo_ = 0;
    uint32_t pending_mv_ = 0, pending_ma_ = 0, pending_pdo_ = 0;
    bool pps_ = false;
    uint64_t pps_deadline_ = 0;
    uint32_t hard_resets_from_sink_ = 0, requests_ = 0;
    int last_reply_ = -1;
    std::vector<uint32_t> last_objects_;
    bool thread_started_ = false;
    const Profile* replug_ = nullptr; // plugged in again at replug_at_
    uint32_t replug_cc_ = 1;
    uint64_t replug_at_ = 0;
};

} // namespace board
