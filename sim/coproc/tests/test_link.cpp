// The simulator against a small fake of the firmware's side: the board's ends of the wires, a
// credit-granting receiver and the presence/handshake steps of the firmware, driven by hand.
#include "coproc.h"

#include <sim_wire/json.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace coproc;
using sim_json::Object;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kHash = "1a2b3c4d";
constexpr uint32_t kFirmwareBaud = 11430000; // what the firmware's divider gives

struct Pair {
    int fd[2] = {-1, -1};
    Pair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fd), 0); }
    ~Pair() {
        for(int f : fd) {
            if(f >= 0) close(f);
        }
    }
};

class Link : public ::testing::Test {
protected:
    Pair usart1, usart2, lines, control;
    std::atomic<bool> stop{false};
    std::thread thread;

    // What the fake board has seen from the simulator.
    bool cts_high = true;
    int cts_changes = 0;
    std::vector<std::pair<Clock::time_point, bool>> cts_log;
    uint32_t credit = 0; // the simulator's running total
    int reset_marks = 0;
    std::vector<uint8_t> rx;  // data bytes in arrival order
    uint32_t sent = 0;        // our data bytes sent against `credit`
    uint32_t room = 1u << 20; // what the board grants when the totals restart

    void start(bool pacing = false) {
        Options o;
        o.usart1 = usart1.fd[1];
        o.usart2 = usart2.fd[1];
        o.lines = lines.fd[1];
        o.control = control.fd[1];
        o.hash = kHash;
        o.pacing = pacing;
        o.quiet = true;
        thread = std::thread([this, o] { Coproc(o).run(&stop); });
    }
    void TearDown() override {
        stop = true;
        if(thread.joinable()) thread.join();
    }

    void message(uint8_t type, uint32_t value, const void* data = nullptr, size_t size = 0, uint8_t bits = 8,
                 uint32_t baud = kFirmwareBaud) {
        uint8_t m[sizeof(BoardWireHeader) + BOARD_WIRE_MAX_DATA];
        BoardWireHeader h{type, bits, 0, 2, baud, value};
        memcpy(m, &h, sizeof h);
        if(size) memcpy(m + sizeof h, data, size);
        ASSERT_EQ(send(usart1.fd[0], m, sizeof h + size, 0), static_cast<ssize_t>(sizeof h + size));
    }
    void set_lines(bool pa4, bool pc7) {
        BoardWireHeader h{BoardWireLines, 8, 0, 2, 0, (pa4 ? 1u : 0u) | (pc7 ? 2u : 0u)};
        ASSERT_EQ(send(lines.fd[0], &h, sizeof h, 0), static_cast<ssize_t>(sizeof h));
    }
    void grant(uint32_t total) { message(BoardWireCredit, total); }
    void board_power_on() {
        message(BoardWireCredit, 0, nullptr, 0, 0xFF);
        sent = 0;
        grant(room);
    }
    void data(const std::vector<uint8_t>& bytes, uint32_t baud = kFirmwareBaud) {
        for(size_t at = 0; at < bytes.size(); at += BOARD_WIRE_MAX_DATA) {
            const size_t n = std::min<size_t>(BOARD_WIRE_MAX_DATA, bytes.size() - at);
            message(BoardWireData, 0, bytes.data() + at, n, 8, baud);
            sent += static_cast<uint32_t>(n);
        }
    }
    void frame(uint8_t channel, std::vector<uint8_t> payload) {
        const Frame f = frame_build(channel, payload);
        data({f.begin(), f.end()});
    }

    // Reads what arrived within `ms`.
    void drain(int ms = 0) {
        const auto until = Clock::now() + std::chrono::milliseconds(ms);
        for(;;) {
            const int left =
                static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count());
            pollfd p{usart1.fd[0], POLLIN, 0};
            if(poll(&p, 1, std::max(left, 0)) <= 0) return;
            uint8_t m[sizeof(BoardWireHeader) + BOARD_WIRE_MAX_DATA];
            const ssize_t n = recv(usart1.fd[0], m, sizeof m, 0);
            ASSERT_GE(n, static_cast<ssize_t>(sizeof(BoardWireHeader)));
            BoardWireHeader h;
            memcpy(&h, m, sizeof h);
            if(h.type == BoardWireLines) {
                const bool high = h.value & 1;
                if(high != cts_high) cts_changes++;
                cts_high = high;
                cts_log.emplace_back(Clock::now(), high);
            } else if(h.type == BoardWireCredit) {
                credit = h.value;
                if(h.data_bits == 0xFF) {
                    // Both totals restart: the board grants its free room again.
                    reset_marks++;
                    sent = 0;
                    grant(room);
                }
            } else if(h.type == BoardWireData) {
                EXPECT_EQ(h.baud, Coproc::kBaud);
                EXPECT_EQ(h.data_bits, 8);
                rx.insert(rx.end(), m + sizeof h, m + n);
            }
        }
    }
    template <typename F> bool wait(F done, int ms = 2000) {
        const auto until = Clock::now() + std::chrono::milliseconds(ms);
        while(Clock::now() < until) {
            drain(5);
            if(done()) return true;
        }
        return done();
    }

    Object ask(const std::string& json) {
        EXPECT_EQ(send(control.fd[0], json.data(), json.size(), 0), static_cast<ssize_t>(json.size()));
        char reply[65536];
        const ssize_t n = recv(control.fd[0], reply, sizeof reply, 0);
        Object o;
        EXPECT_TRUE(n > 0 && Object::parse(std::string(reply, static_cast<size_t>(n)), &o));
        return o;
    }
    Object status() { return ask(R"({"cmd":"coproc_status"})"); }

    // The firmware's start: the reset pulse on PA4 with PC7 high, then presence.
    void reset_pulse(bool pc7 = true) {
        set_lines(false, pc7);
        ASSERT_TRUE(wait([&] { return cts_high; }));
        set_lines(true, pc7);
    }
    // Sends each character and waits for its echo; returns how many came back. What follows
    // the echoes (the announcements) stays in rx.
    size_t handshake(const char* hash = kHash, int ms_each = 200) {
        rx.clear();
        size_t echoed = 0;
        for(const char* p = hash; *p; p++) {
            data({static_cast<uint8_t>('z'), static_cast<uint8_t>(*p)}); // a stray byte first: not echoed
            if(!wait([&] { return rx.size() > echoed; }, ms_each)) break;
            EXPECT_EQ(rx[echoed], static_cast<uint8_t>(*p));
            echoed++;
            if(*(p + 1)) {
                EXPECT_EQ(rx.size(), echoed);
            }
        }
        rx.erase(rx.begin(), rx.begin() + static_cast<long>(echoed));
        return echoed;
    }
    void link_up() {
        start();
        board_power_on();
        reset_pulse();
        ASSERT_TRUE(wait([&] { return !cts_high; }));
        ASSERT_EQ(handshake(), 8u);
        ASSERT_TRUE(wait([&] { return rx.size() >= 10 * kFrameSize; }));
        rx.erase(rx.begin(), rx.begin() + 10 * kFrameSize);
    }
    std::vector<Frame> frames() {
        std::vector<Frame> out;
        while(rx.size() >= kFrameSize) {
            Frame f;
            std::copy(rx.begin(), rx.begin() + kFrameSize, f.begin());
            rx.erase(rx.begin(), rx.begin() + kFrameSize);
            out.push_back(f);
        }
        return out;
    }
    std::vector<Frame> wait_frames(size_t n, int ms = 2000) {
        wait([&] { return rx.size() >= n * kFrameSize; }, ms);
        return frames();
    }
};

TEST_F(Link, PowerOnResetPulseAndBootSelect) {
    start();
    board_power_on();
    // Powered on: out of reset into its firmware, CTS low.
    ASSERT_TRUE(wait([&] { return !cts_high; }));
    EXPECT_STREQ(status().str("link").c_str(), "handshake");

    // A reset pulse: CTS high with the totals restarted, then low again once PC7 is sampled high.
    const int marks = reset_marks;
    set_lines(false, true);
    ASSERT_TRUE(wait([&] { return cts_high; }));
    EXPECT_EQ(reset_marks, marks + 1);
    EXPECT_STREQ(status().str("link").c_str(), "reset");
    const auto released = Clock::now();
    set_lines(true, true);
    ASSERT_TRUE(wait([&] { return !cts_high; }));
    EXPECT_GE(Clock::now() - released, std::chrono::milliseconds(Coproc::kBootSampleMs));
    Object s = status();
    EXPECT_EQ(s.num("resets"), 1);
    EXPECT_EQ(s.num("pa4"), 1);
    EXPECT_EQ(s.num("pc7"), 1);

    // PC7 held low past the sample: the ROM bootloader, the intercom stays quiet.
    set_lines(false, false);
    ASSERT_TRUE(wait([&] { return cts_high; }));
    set_lines(true, false);
    wait([] { return false; }, 100);
    EXPECT_TRUE(cts_high);
    EXPECT_STREQ(status().str("link").c_str(), "bootloader");
    EXPECT_EQ(handshake(kHash, 50), 0u);
}

TEST_F(Link, HandshakeEchoesOnlyItsOwnBuildThenAnnouncesChannels) {
    link_up();
    Object s = status();
    EXPECT_STREQ(s.str("link").c_str(), "up");
    EXPECT_EQ(s.num("link_ups"), 1);
    EXPECT_EQ(s.find("announced_by_coproc")->s, "[0,1,2,3,4,5,6,7,8,9]");
}

TEST_F(Link, AnnouncementsAreChannelReadyFramesForZeroToNine) {
    start();
    board_power_on();
    reset_pulse();
    ASSERT_TRUE(wait([&] { return !cts_high; }));
    ASSERT_EQ(handshake(), 8u);
    const auto got = wait_frames(10);
    ASSERT_EQ(got.size(), 10u);
    for(uint8_t id = 0; id < 10; id++) {
        const FrameView v = frame_parse(got[id]);
        ASSERT_EQ(v.verdict, FrameView::Verdict::Ok);
        EXPECT_EQ(v.channel, ChannelMeta);
        ASSERT_EQ(v.payload.size(), 2u);
        EXPECT_EQ(v.payload[0], 0);
        EXPECT_EQ(v.payload[1], id);
    }
}

TEST_F(Link, HandshakeFaults) {
    struct Case {
        const char* name;
        const char* fault;
        size_t echoed;
    };
    for(const Case& c : {Case{"partial echo", R"({"cmd":"coproc_fault","fault":"partial_echo","count":3})", 3},
                         Case{"other build", R"({"cmd":"coproc_fault","fault":"hash","value":"ffffffff"})", 0}}) {
        SCOPED_TRACE(c.name);
        stop = false;
        start();
        board_power_on();
        ASSERT_TRUE(ask(c.fault).boolean("ok"));
        reset_pulse();
        ASSERT_TRUE(wait([&] { return !cts_high; }));
        EXPECT_EQ(handshake(kHash, 100), c.echoed);
        EXPECT_STREQ(status().str("link").c_str(), "handshake");
        stop = true;
        thread.join();
        rx.clear();
    }
}

TEST_F(Link, NoPresenceAndFlappingCts) {
    start();
    board_power_on();
    ASSERT_TRUE(wait([&] { return !cts_high; }));
    ASSERT_TRUE(ask(R"({"cmd":"coproc_fault","fault":"no_presence"})").boolean("ok"));
    reset_pulse();
    wait([] { return false; }, 150);
    EXPECT_TRUE(cts_high);

    ASSERT_TRUE(ask(R"({"cmd":"coproc_fault","fault":"no_presence","on":false})").boolean("ok"));
    ASSERT_TRUE(ask(R"({"cmd":"coproc_fault","fault":"cts_flap"})").boolean("ok"));
    cts_log.clear();
    const int changes = cts_changes;
    reset_pulse();
    wait([] { return false; }, 300);
    EXPECT_GT(cts_changes - changes, 20);
    // Lows are short and rare against highs, so a count of lows minus highs stays small.
    std::chrono::nanoseconds low{0}, total{0};
    for(size_t i = 0; i + 1 < cts_log.size(); i++) {
        const auto d = cts_log[i + 1].first - cts_log[i].first;
        total += d;
        if(!cts_log[i].second) low += d;
    }
    EXPECT_LT(low.count() * 100 / std::max<int64_t>(total.count(), 1), 35);
    // Not ready while it flaps: no echo, whatever the presence test made of it.
    EXPECT_EQ(handshake(kHash, 50), 0u);
}

TEST_F(Link, AnswersCarryTheRequestIdAndWrongKindsAreRefused) {
    start();
    struct Case {
        const char* request;
        const char* id;    // the id as the answer carries it
        const char* error; // a part of the error; null: answered ok
    };
    const Case cases[] = {
        {R"({"cmd":"coproc_status","id":41})", "41", nullptr},
        {R"({"cmd":"coproc_pacing","on":false,"id":"p"})", "\"p\"", nullptr},
        {R"({"cmd":"coproc_nothing","id":[1,2]})", "[1,2]", "unknown command"},
        {R"({"cmd":"coproc_pacing","on":"on","id":3})", "3", "\"on\" takes true or false, not a string"},
        {R"({"cmd":"coproc_fault","fault":"slow","ms":"abc","id":4})", "4", "\"ms\" takes a number, not a string"},
        {R"({"cmd":"coproc_received","channel":"1","id":5})", "5", "\"channel\" takes a number"},
        {R"({"cmd":"key","key":"ok","action":1,"id":6})", "6", "\"action\" takes a string, not a number"},
        {R"({"cmd":"switch","position":true,"id":7})", "7",
         "\"position\" takes a number or a string, not true or false"},
    };
    for(const Case& c : cases) {
        const Object reply = ask(c.request);
        const sim_json::Value* id = reply.find("id");
        ASSERT_NE(id, nullptr) << c.request << " " << reply.dump();
        EXPECT_EQ(Object().set("id", *id).dump(), std::string(R"({"id":)") + c.id + "}") << c.request;
        EXPECT_EQ(reply.boolean("ok"), c.error == nullptr) << c.request;
        if(c.error) {
            EXPECT_NE(reply.str("error").find(c.error), std::string::npos) << reply.dump();
        }
    }
    // The refused ones changed nothing: pacing stays off, no slow frames.
    const Object s = status();
    EXPECT_FALSE(s.boolean("pacing", true));
    EXPECT_EQ(s.find("id"), nullptr);
    Object faults;
    ASSERT_TRUE(Object::parse(s.find("faults")->s, &faults));
    EXPECT_EQ(faults.num("slow_ms", -1), 0);
}

TEST_F(Link, FramesBothWays) {
    link_up();
    // Device to co-processor: recorded per channel, Meta announcements understood.
    frame(ChannelMeta, {0, ChannelInput});
    frame(ChannelBle, {1, 2, 3});
    frame(ChannelBle, {});
    frame(ChannelStatusLights, {1, 0x10, 0x20, 0x30, 0xFF, 0, 0, 0, 0, 0, 0, 0});
    ASSERT_TRUE(wait([&] { return status().num("frames_received") == 4; }));
    // Its Input channel open, the device hears where the switch stands (Tazu from power-on).
    auto report = wait_frames(1);
    ASSERT_EQ(report.size(), 1u);
    EXPECT_EQ(frame_parse(report[0]).channel, ChannelInput);
    EXPECT_EQ(std::vector<uint8_t>(frame_parse(report[0]).payload.begin(), frame_parse(report[0]).payload.end()),
              (std::vector<uint8_t>{1, 0, 0, 0}));
    Object r = ask(R"({"cmd":"coproc_received","channel":5})");
    EXPECT_EQ(r.find("payloads")->s, R"(["010203",""])");
    Object s = status();
    EXPECT_EQ(s.find("announced_by_device")->s, "[0]");
    Object lights;
    ASSERT_TRUE(Object::parse(s.find("status_lights")->s, &lights));
    EXPECT_EQ(lights.num("preset"), 1);
    EXPECT_EQ(lights.str("color"), "302010");

    // Co-processor to device, on every channel (odd ones with a byte, even ones empty).
    for(int ch = 0; ch < kChannelCount; ch++) {
        ASSERT_TRUE(ask(R"({"cmd":"coproc_send","channel":)" + std::to_string(ch) + R"(,"data_hex":")" +
                        (ch % 2 ? "ab" : "") + R"("})")
                        .boolean("ok"));
    }
    auto got = wait_frames(kChannelCount);
    ASSERT_EQ(got.size(), static_cast<size_t>(kChannelCount));
    for(int ch = 0; ch < kChannelCount; ch++) {
        const FrameView v = frame_parse(got[ch]);
        ASSERT_EQ(v.verdict, FrameView::Verdict::Ok);
        EXPECT_EQ(v.channel, ch);
        EXPECT_EQ(v.payload.size(), ch % 2 ? 1u : 0u);
    }

    // Bad requests get a clear error.
    EXPECT_FALSE(ask(R"({"cmd":"coproc_send","channel":12,"data_hex":""})").boolean("ok"));
    EXPECT_FALSE(ask(R"({"cmd":"coproc_send","channel":1,"data_hex":"abc"})").boolean("ok"));
    EXPECT_FALSE(
        ask(R"({"cmd":"coproc_send","channel":1,"data_hex":")" + std::string(2040, 'a') + R"("})").boolean("ok"));
    EXPECT_FALSE(ask(R"({"cmd":"coproc_received","channel":-1})").boolean("ok"));
    EXPECT_FALSE(ask("not json").boolean("ok"));
    EXPECT_FALSE(ask(R"({"cmd":"coproc_nothing"})").boolean("ok"));

    // A bad frame from the device is counted, not recorded.
    Frame bad = frame_build(ChannelCli, std::vector<uint8_t>{1, 2});
    bad[4] ^= 1;
    data({bad.begin(), bad.end()});
    ASSERT_TRUE(wait([&] { return status().num("bad_frames") == 1; }));
    EXPECT_EQ(ask(R"({"cmd":"coproc_received","channel":4})").find("payloads")->s, "[]");
}

TEST_F(Link, KeysAndSwitchAsInputMessages) {
    link_up();
    struct Case {
        const char* request;
        std::vector<std::vector<uint8_t>> messages;
    };
    const Case cases[] = {
        {R"({"cmd":"key","key":"start","action":"press"})", {{0, 0, 2, 0}}},
        {R"({"cmd":"key","key":"start","action":"release"})", {{0, 0, 2, 1}}},
        {R"({"cmd":"key","key":"ok"})", {{0, 0, 0, 0}, {0, 0, 0, 1}}}, // click: press, then release
        {R"({"cmd":"key","key":"back","action":"click"})", {{0, 0, 1, 0}, {0, 0, 1, 1}}},
        {R"({"cmd":"key","key":"up"})", {{2, 0, 1, 0}}},
        {R"({"cmd":"key","key":"down"})", {{2, 0, 0xFF, 0xFF}}},
        {R"({"cmd":"switch","position":3})", {{1, 0, 3, 0}}},
        {R"({"cmd":"switch","position":"custom"})", {{1, 0, 1, 0}}},
        // A thumb sliding from Custom to Settings passes Off and Apps.
        {R"({"cmd":"switch","position":"settings","step_ms":5})", {{1, 0, 2, 0}, {1, 0, 3, 0}, {1, 0, 4, 0}}},
        {R"({"cmd":"key","key":"back","action":"hold","ms":40})", {{0, 0, 1, 0}, {0, 0, 1, 1}}},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.request);
        ASSERT_TRUE(ask(c.request).boolean("ok"));
        auto got = wait_frames(c.messages.size());
        ASSERT_EQ(got.size(), c.messages.size());
        for(size_t i = 0; i < got.size(); i++) {
            const FrameView v = frame_parse(got[i]);
            ASSERT_EQ(v.verdict, FrameView::Verdict::Ok);
            EXPECT_EQ(v.channel, ChannelInput);
            EXPECT_EQ(std::vector<uint8_t>(v.payload.begin(), v.payload.end()), c.messages[i]);
        }
    }
    for(const char* bad :
        {R"({"cmd":"key","key":"left"})", R"({"cmd":"key","key":"ok","action":"tap"})",
         R"({"cmd":"key","key":"ok","action":"hold"})", R"({"cmd":"key","key":"up","action":"hold","ms":10})",
         R"({"cmd":"switch","position":1,"step_ms":-1})", R"({"cmd":"key","key":"up","action":"release"})",
         R"({"cmd":"switch","position":5})", R"({"cmd":"switch","position":1.5})", R"({"cmd":"switch"})"}) {
        Object r = ask(bad);
        EXPECT_FALSE(r.boolean("ok")) << bad;
        EXPECT_FALSE(r.str("error").empty()) << bad;
    }
}

// The switch moves while the device is off; the device hears the position once its Input
// channel opens, once per link-up, and a hold's release is its own: a press made again keeps it.
TEST_F(Link, SwitchPositionReportedWhenTheDeviceOpensInput) {
    start();
    board_power_on();
    ASSERT_TRUE(ask(R"({"cmd":"switch","position":"apps"})").boolean("ok"));
    reset_pulse();
    ASSERT_TRUE(wait([&] { return !cts_high; }));
    ASSERT_EQ(handshake(), 8u);
    ASSERT_TRUE(wait([&] { return rx.size() >= 10 * kFrameSize; }));
    rx.erase(rx.begin(), rx.begin() + 10 * kFrameSize);
    frame(ChannelMeta, {0, ChannelInput});
    frame(ChannelMeta, {0, ChannelInput}); // announced again: no second report
    auto got = wait_frames(2, 300);
    ASSERT_EQ(got.size(), 1u);
    const FrameView v = frame_parse(got[0]);
    EXPECT_EQ(v.channel, ChannelInput);
    EXPECT_EQ(std::vector<uint8_t>(v.payload.begin(), v.payload.end()), (std::vector<uint8_t>{1, 0, 3, 0}));
    EXPECT_EQ(status().num("switch_position"), 3);

    ASSERT_TRUE(ask(R"({"cmd":"key","key":"ok","action":"hold","ms":60})").boolean("ok"));
    ASSERT_TRUE(ask(R"({"cmd":"key","key":"ok","action":"release"})").boolean("ok"));
    ASSERT_TRUE(ask(R"({"cmd":"key","key":"ok","action":"press"})").boolean("ok"));
    got = wait_frames(4, 300); // the hold's release is not sent: the key is down again
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(frame_parse(got[2]).payload[3], 0); // the last is the press
}

TEST_F(Link, KeysNeedTheLink) {
    start();
    board_power_on();
    Object r = ask(R"({"cmd":"key","key":"ok"})");
    EXPECT_FALSE(r.boolean("ok"));
    EXPECT_EQ(r.str("error"), "the link is not up");
}

TEST_F(Link, SendsOnlyAgainstCredit) {
    room = 8; // a FIFO of 8: enough for the handshake's echoes
    start();
    board_power_on();
    reset_pulse();
    ASSERT_TRUE(wait([&] { return !cts_high; }));
    ASSERT_EQ(handshake(), 8u);
    // Credit total 8 is used up by the echoes: the announcements wait.
    wait([] { return false; }, 50);
    EXPECT_EQ(rx.size(), 0u);
    grant(8 + 100);
    wait([] { return false; }, 50);
    EXPECT_EQ(rx.size(), 100u);
    grant(8 + 10 * kFrameSize);
    ASSERT_TRUE(wait([&] { return rx.size() == 10 * kFrameSize; }));
    wait([] { return false; }, 20);
    EXPECT_EQ(rx.size(), 10 * kFrameSize);
    // Our own receive side grants what it has taken.
    const uint32_t before = credit;
    frame(ChannelCli, {1});
    ASSERT_TRUE(wait([&] { return credit == before + kFrameSize; }));
}

TEST_F(Link, BoardPowerOnDropsWhatWasInFlight) {
    link_up();
    room = 0; // the board is held off: the frame stays queued
    board_power_on();
    ASSERT_TRUE(ask(R"({"cmd":"coproc_send","channel":1,"data_hex":"01"})").boolean("ok"));
    // The board powers on again: the queued frame is lost, CTS and credit are told again.
    const int changes = static_cast<int>(cts_log.size());
    room = 1u << 20;
    board_power_on();
    ASSERT_TRUE(wait([&] { return static_cast<int>(cts_log.size()) > changes && credit >= Coproc::kRxRoom; }));
    EXPECT_FALSE(cts_high);
    wait([] { return false; }, 50);
    EXPECT_EQ(rx.size(), 0u);
}

TEST_F(Link, FrameFaults) {
    link_up();
    // corrupt 2: the next two frames fail their check, the third is whole.
    ASSERT_TRUE(ask(R"({"cmd":"coproc_fault","fault":"corrupt","count":2})").boolean("ok"));
    for(const char* hex : {"01", "", "03"}) {
        ASSERT_TRUE(ask(std::string(R"({"cmd":"coproc_send","channel":4,"data_hex":")") + hex + "\"}").boolean("ok"));
    }
    auto got = wait_frames(3);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(frame_parse(got[0]).verdict, FrameView::Verdict::BadCheck);
    EXPECT_EQ(frame_parse(got[1]).verdict, FrameView::Verdict::BadCheck);
    EXPECT_EQ(frame_parse(got[2]).verdict, FrameView::Verdict::Ok);

    // drop: a whole frame goes missing, alignment stays.
    ASSERT_TRUE(ask(R"({"cmd":"coproc_fault","fault":"drop"})").boolean("ok"));
    ask(R"({"cmd":"coproc_send","channel":4,"data_hex":"0a"})");
    ask(R"({"cmd":"coproc_send","channel":4,"data_hex":"0b"})");
    got = wait_frames(1);
    wait([] { return false; }, 30);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(rx.size(), 0u);
    EXPECT_EQ(frame_parse(got[0]).payload[0], 0x0b);

    // drop_byte: 1023 bytes, so the next frame is misaligned.
    ASSERT_TRUE(ask(R"({"cmd":"coproc_fault","fault":"drop_byte"})").boolean("ok"));
    ask(R"({"cmd":"coproc_send","channel":4,"data_hex":"0c"})");
    wait([&] { return rx.size() >= kFrameSize - 1; });
    wait([] { return false; }, 30);
    EXPECT_EQ(rx.size(), kFrameSize - 1);
    rx.clear();

    // bad_size and bad_channel.
    ASSERT_TRUE(ask(R"({"cmd":"coproc_fault","fault":"bad_size"})").boolean("ok"));
    ASSERT_TRUE(ask(R"({"cmd":"coproc_fault","fault":"bad_channel"})").boolean("ok"));
    got = wait_frames(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(frame_parse(got[0]).verdict, FrameView::Verdict::BadSize);
    const FrameView v = frame_parse(got[1]);
    EXPECT_EQ(v.verdict, FrameView::Verdict::Ok);
    EXPECT_EQ(v.channel, 12);
    EXPECT_FALSE(ask(R"({"cmd":"coproc_fault","fault":"bad_channel","channel":3})").boolean("ok"));
    EXPECT_FALSE(ask(R"({"cmd":"coproc_fault","fault":"bogus"})").boolean("ok"));

    Object s = status();
    EXPECT_EQ(s.num("corrupted"), 2);
    EXPECT_EQ(s.num("dropped"), 1);
}

TEST_F(Link, SlowDelaysEachFrame) {
    link_up();
    ASSERT_TRUE(ask(R"({"cmd":"coproc_fault","fault":"slow","ms":150})").boolean("ok"));
    const auto sent_at = Clock::now();
    ask(R"({"cmd":"coproc_send","channel":4,"data_hex":"01"})");
    ask(R"({"cmd":"coproc_send","channel":4,"data_hex":"02"})");
    ASSERT_EQ(wait_frames(2, 3000).size(), 2u);
    EXPECT_GE(Clock::now() - sent_at, std::chrono::milliseconds(300));
}

TEST_F(Link, SilentWithholdsCreditAndAnswers) {
    link_up();
    ASSERT_TRUE(ask(R"({"cmd":"coproc_fault","fault":"silent"})").boolean("ok"));
    const uint32_t before = credit;
    frame(ChannelCli, {1});
    ask(R"({"cmd":"coproc_send","channel":4,"data_hex":"01"})");
    wait([] { return false; }, 50);
    EXPECT_EQ(credit, before);
    EXPECT_EQ(rx.size(), 0u);
    EXPECT_EQ(status().num("frames_received"), 0);
    // Its reset ends the silence.
    reset_pulse();
    ASSERT_TRUE(wait([&] { return !cts_high; }));
    EXPECT_FALSE(status().find("faults")->s.find("\"silent\":true") != std::string::npos);
}

TEST_F(Link, SilentFromTheNextLinkUp) {
    start();
    board_power_on();
    ASSERT_TRUE(ask(R"({"cmd":"coproc_fault","fault":"silent","at_link_up":true})").boolean("ok"));
    reset_pulse(); // armed faults outlive the reset
    ASSERT_TRUE(wait([&] { return !cts_high; }));
    ASSERT_EQ(handshake(), 8u);
    wait([] { return false; }, 50);
    EXPECT_EQ(rx.size(), 0u); // not even the announcements
    // The room left would not even fill a transmit FIFO.
    EXPECT_LE(static_cast<int32_t>(credit - sent), static_cast<int32_t>(Coproc::kHandshakeRoom));
    EXPECT_NE(status().find("faults")->s.find("\"silent\":true"), std::string::npos);
}

TEST_F(Link, SelfResetNeedsANewHandshake) {
    link_up();
    ASSERT_TRUE(ask(R"({"cmd":"coproc_fault","fault":"reset"})").boolean("ok"));
    ASSERT_TRUE(wait([&] { return cts_high; }));
    ASSERT_TRUE(wait([&] { return !cts_high; }));
    Object s = status();
    EXPECT_STREQ(s.str("link").c_str(), "handshake");
    EXPECT_EQ(s.num("self_resets"), 1);
    EXPECT_EQ(s.find("announced_by_device")->s, "[]");
    // The totals restarted on both sides; a new handshake brings the link back.
    EXPECT_EQ(handshake(), 8u);
    ASSERT_TRUE(wait([&] { return status().num("link_ups") == 2; }));
}

TEST_F(Link, StatusLightsKeepWhatTheyWereToldAndRefuseMalformedCommands) {
    link_up();
    using Bytes = std::vector<uint8_t>;
    const Bytes red{1, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0};
    const Bytes bright45{0x66, 0x66, 0xE6, 0x3E, 0, 0, 0, 0, 1, 0, 0, 0}; // 0.45f
    // Each of these is counted and changes nothing.
    const Bytes malformed[] = {
        {1, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0},          // 11 bytes
        {5, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0},       // preset 5
        {1, 0, 0, 0xFF, 0xFF, 7, 0, 0, 0, 0, 0, 0},       // reserved byte 5
        {0, 0, 0x80, 0x3F, 0, 0, 0, 0, 1, 0, 0, 1},       // 1.0 with byte 11 set
        {0xCD, 0xCC, 0x8C, 0x3F, 0, 0, 0, 0, 1, 0, 0, 0}, // 1.1
        {0, 0, 0xC0, 0x7F, 0, 0, 0, 0, 1, 0, 0, 0},       // NaN
        {0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0},             // id 2
    };
    auto lights = [&] { return ask(R"({"cmd":"coproc_lights"})"); };
    EXPECT_TRUE(lights().find("preset")->kind == sim_json::Value::Null);
    frame(ChannelStatusLights, red);
    frame(ChannelStatusLights, bright45);
    for(const Bytes& m : malformed) frame(ChannelStatusLights, m);
    ASSERT_TRUE(wait([&] { return lights().num("commands") == 9; }));
    Object l = lights();
    EXPECT_TRUE(l.boolean("ok"));
    EXPECT_EQ(l.num("bad"), 7);
    EXPECT_EQ(l.num("preset"), 1);
    EXPECT_EQ(l.str("preset_name"), "static_color");
    EXPECT_EQ(l.str("color"), "ff0000");
    EXPECT_EQ(l.num("alpha"), 255);
    EXPECT_EQ(l.num("brightness"), static_cast<double>(0.45f));
    EXPECT_EQ(l.num("brightness_percent"), 45);
    // The link's record has every payload as it came, the bad ones too.
    const std::string recorded = ask(R"({"cmd":"coproc_received","channel":3})").find("payloads")->s;
    EXPECT_EQ(recorded.rfind(R"(["010000ffff00000000000000","6666e63e0000000001000000",)", 0), 0u) << recorded;
    // A reset of the co-processor puts the lights out.
    ASSERT_TRUE(ask(R"({"cmd":"coproc_fault","fault":"reset"})").boolean("ok"));
    ASSERT_TRUE(wait([&] { return lights().find("brightness")->kind == sim_json::Value::Null; }));
    EXPECT_EQ(lights().num("commands"), 9);
}

TEST_F(Link, ForeignLineSettingsArriveGarbled) {
    start();
    board_power_on();
    ASSERT_TRUE(wait([&] { return !cts_high; }));
    data({static_cast<uint8_t>(kHash[0])}, 115200);
    wait([] { return false; }, 50);
    EXPECT_EQ(rx.size(), 0u);
    EXPECT_EQ(status().num("line_errors"), 1);
}

TEST_F(Link, PacingSpacesTheBytes) {
    start(true);
    board_power_on();
    reset_pulse();
    ASSERT_TRUE(wait([&] { return !cts_high; }));
    ASSERT_EQ(handshake(), 8u);
    const auto from = Clock::now();
    ASSERT_TRUE(wait([&] { return rx.size() >= 10 * kFrameSize; }));
    // Ten frames at 10 bits a byte and 11.25 Mbaud take at least 9.1 ms on the wire.
    EXPECT_GE(Clock::now() - from, std::chrono::microseconds(8000));
}

} // namespace
