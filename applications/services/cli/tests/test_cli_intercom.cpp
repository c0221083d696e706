// The bridge to the co-processor's shell on the virtual board, against a co-processor played by
// a host thread on the far ends of the intercom's wires. One link and one bridge serve every case.
#include "intercom_peer.h"

#include "hal_test_run.h"
#include <hal_boot.h>

#include <board/host.h>
#include <cli/cli_registry.h>
#include <gtest/gtest.h>
#include <services/cli/cli_intercom.h>
#include <services/intercom/intercom.h>
#include <version.h>
#include <vuxo/core/kernel.h>
#include <vuxo/core/log.h>
#include <vuxo/core/record.h>
#include <vuxo/core/thread.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using intercom_test::Peer;

namespace {

constexpr int kWaitMs = 10000;

std::mutex log_mutex;
std::string log_text;

void capture(const uint8_t* data, size_t size, void*) {
    std::lock_guard<std::mutex> g(log_mutex);
    log_text.append(reinterpret_cast<const char*>(data), size);
}

bool log_has(const std::string& text) {
    for(int i = 0; i <= kWaitMs / 5; i++) {
        {
            std::lock_guard<std::mutex> g(log_mutex);
            if(log_text.find(text) != std::string::npos) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

using Bytes = std::vector<uint8_t>;

struct Recorder {
    std::mutex m;
    std::vector<Bytes> got;
    static void callback(const void* data, size_t size, void* context) {
        auto* r = static_cast<Recorder*>(context);
        std::lock_guard<std::mutex> g(r->m);
        r->got.emplace_back(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
    }
    // Waits until `want` payloads have come; the count then.
    size_t count(size_t want) {
        for(int i = 0; i <= kWaitMs / 5; i++) {
            {
                std::lock_guard<std::mutex> g(m);
                if(got.size() >= want) break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        std::lock_guard<std::mutex> g(m);
        return got.size();
    }
};

struct Rig {
    Peer peer;
    Intercom* intercom;
    CliIntercom* bridge;
    IntercomChannel* probe; // another channel, to show the link still moves
    Recorder probe_rx;

    static Peer::Options options() {
        Peer::Options o;
        o.hash = version_get_githash(nullptr);
        o.pace = false;
        return o;
    }

    Rig() : peer(options()) {
        vuxo_thread_start(vuxo_thread_alloc_ex("IntercomSrv", 2048, intercom_srv, nullptr));
        intercom = static_cast<Intercom*>(vuxo_record_open(INTERCOM_RECORD));
        vuxo_record_create(RECORD_CLI, cli_registry_alloc());
        vuxo_thread_start(vuxo_thread_alloc_ex("CliIntercomSrv", 2048, cli_intercom_srv, nullptr));
        bridge = static_cast<CliIntercom*>(vuxo_record_open(RECORD_CLI_INTERCOM));
        probe = intercom_channel_open(intercom, IntercomChannelIdDebug, Recorder::callback, &probe_rx);
    }

    // Payloads the device sent on the Cli channel from the `skip`-th on, once there are `count`.
    std::vector<Bytes> cli_frames(size_t skip, size_t count) {
        std::vector<Bytes> out;
        for(int i = 0; i <= kWaitMs / 20; i++) {
            out.clear();
            size_t seen = 0;
            for(auto& f : peer.frames(0, 0)) {
                if(f.channel != IntercomChannelIdCli) continue;
                if(seen++ >= skip) out.push_back(f.data);
            }
            if(out.size() >= count) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return out;
    }
    size_t cli_frame_count() { return cli_frames(0, 0).size(); }
};

Rig& rig() {
    static Rig* r = new Rig();
    return *r;
}

// What arrived on the user's side of the pipe, once `count` bytes have.
std::string read_pipe(PipeSide* side, size_t count) {
    std::string out;
    for(int i = 0; i <= kWaitMs / 5 && out.size() < count; i++) {
        char buf[256];
        const size_t n = std::min(sizeof(buf), pipe_bytes_available(side));
        if(n > 0) {
            out.append(buf, pipe_receive(side, buf, n));
        } else {
            vuxo_delay_ms(5);
        }
    }
    return out;
}

bool wait_broken(PipeSide* side) {
    for(int i = 0; i <= kWaitMs / 5; i++) {
        if(pipe_state(side) == PipeStateBroken) return true;
        vuxo_delay_ms(5);
    }
    return false;
}

Bytes data_message(const std::string& text) {
    Bytes m(1 + text.size());
    m[0] = CLI_INTERCOM_HEADER(CliIntercomMessageTypeData, text.size());
    std::copy(text.begin(), text.end(), m.begin() + 1);
    return m;
}

const Bytes kDisconnect{0x40};
const Bytes kSpawn{0x00};

TEST(CliIntercom, JoinWithoutAConnectionReturnsAtOnce) {
    Rig& r = rig();
    cli_intercom_join(r.bridge);
    cli_intercom_join(r.bridge);
}

TEST(CliIntercom, ConnectionCarriesBothWaysAndASecondSpawnIsRefused) {
    Rig& r = rig();
    const size_t before = r.cli_frame_count();
    const PipeSideBundle pipe = pipe_alloc(1024, 1);
    ASSERT_EQ(cli_intercom_spawn(r.bridge, pipe.alices_side, true), CliIntercomSpawnStatusOk);
    EXPECT_EQ(r.cli_frames(before, 1), std::vector<Bytes>{kSpawn});

    const PipeSideBundle other = pipe_alloc(64, 1);
    EXPECT_EQ(cli_intercom_spawn(r.bridge, other.alices_side, false), CliIntercomSpawnStatusChannelTaken);
    pipe_free(other.alices_side);
    pipe_free(other.bobs_side);

    // The first connection is untouched: 100 bytes leave as 63 and 37.
    std::string text;
    for(int i = 0; i < 100; i++) text += char('a' + i % 26);
    ASSERT_EQ(pipe_send(pipe.bobs_side, text.data(), text.size()), text.size());
    const auto sent = r.cli_frames(before + 1, 2);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], data_message(text.substr(0, 63)));
    EXPECT_EQ(sent[1], data_message(text.substr(63)));
    EXPECT_EQ(sent[0][0], 0xBF);
    EXPECT_EQ(sent[1][0], 0xA5);

    r.peer.send_frame(IntercomChannelIdCli, data_message("917>: "));
    EXPECT_EQ(read_pipe(pipe.bobs_side, 6), "917>: ");

    // The co-processor ends it: a waiting join returns and the bridge's side is closed.
    r.peer.send_frame(IntercomChannelIdCli, kDisconnect);
    cli_intercom_join(r.bridge);
    EXPECT_TRUE(wait_broken(pipe.bobs_side));
    pipe_free(pipe.bobs_side);
}

TEST(CliIntercom, TheUsersPipeBreakingEndsTheConnection) {
    Rig& r = rig();
    const size_t before = r.cli_frame_count();
    const PipeSideBundle pipe = pipe_alloc(1024, 1);
    ASSERT_EQ(cli_intercom_spawn(r.bridge, pipe.alices_side, true), CliIntercomSpawnStatusOk);
    pipe_free(pipe.bobs_side);
    cli_intercom_join(r.bridge);
    // The previous connection's own Disconnect may be recorded after `before` was counted.
    std::vector<Bytes> frames;
    for(int i = 0; i <= kWaitMs / 20; i++) {
        frames = r.cli_frames(before, 2);
        while(!frames.empty() && frames.front() == kDisconnect) frames.erase(frames.begin());
        if(frames.size() >= 2) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(frames, (std::vector<Bytes>{kSpawn, kDisconnect}));
}

TEST(CliIntercom, OutputWithNoConnectionOrAStalledReaderDoesNotHoldUpTheLink) {
    Rig& r = rig();
    const std::string chunk(63, 'x');
    // No connection: more than the bridge's buffer holds, then a frame of another channel.
    for(int i = 0; i < 80; i++) r.peer.send_frame(IntercomChannelIdCli, data_message(chunk));
    r.peer.send_frame(IntercomChannelIdDebug, {1, 2, 3});
    EXPECT_EQ(r.probe_rx.count(1), 1u);

    // A connection starts clean, and a reader that does not read costs the link one short wait.
    const PipeSideBundle pipe = pipe_alloc(64, 1);
    ASSERT_EQ(cli_intercom_spawn(r.bridge, pipe.alices_side, false), CliIntercomSpawnStatusOk);
    r.peer.send_frame(IntercomChannelIdCli, data_message("fresh"));
    EXPECT_EQ(read_pipe(pipe.bobs_side, 5), "fresh");
    for(int i = 0; i < 80; i++) r.peer.send_frame(IntercomChannelIdCli, data_message(chunk));
    r.peer.send_frame(IntercomChannelIdDebug, {4, 5, 6});
    EXPECT_TRUE(log_has("Local reader stalled"));
    EXPECT_EQ(r.probe_rx.count(2), 2u);

    // Kept by the caller: detached again, still open.
    r.peer.send_frame(IntercomChannelIdCli, kDisconnect);
    cli_intercom_join(r.bridge);
    EXPECT_EQ(pipe_state(pipe.bobs_side), PipeStateOpen);
    pipe_free(pipe.alices_side);
    pipe_free(pipe.bobs_side);
}

TEST(CliIntercom, MalformedMessagesAreDropped) {
    Rig& r = rig();
    r.peer.send_frame(IntercomChannelIdCli, {0xC0});      // type 3
    r.peer.send_frame(IntercomChannelIdCli, {0x41, 'z'}); // Disconnect with a payload
    r.peer.send_frame(IntercomChannelIdCli, {0x85, 'a'}); // length says 5, one came
    EXPECT_TRUE(log_has("Invalid message 0x85"));
    // The bridge still serves.
    const PipeSideBundle pipe = pipe_alloc(256, 1);
    ASSERT_EQ(cli_intercom_spawn(r.bridge, pipe.alices_side, true), CliIntercomSpawnStatusOk);
    r.peer.send_frame(IntercomChannelIdCli, kDisconnect);
    cli_intercom_join(r.bridge);
    pipe_free(pipe.bobs_side);
}

void before_early() {
    vuxo_log_add_handler({capture, nullptr});
    vuxo_log_set_level(VuxoLogLevelDebug);
}

} // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    board_power_on();
    static const TazuHalTestBoot boot = {before_early, nullptr, tazu_hal_test_run_all, nullptr};
    tazu_hal_test_boot(&boot);
}
