// The intercom link on the virtual board, against a co-processor played by a host thread on the
// far ends of the board's wires. Each process runs one link (its error states are final).
#include "intercom_peer.h"

#include <hal_boot.h>
#include "hal_test_run.h"
#include <intercom_i.h>

#include <board/host.h>
#include <board/test.h>
#include <gtest/gtest.h>
#include <version.h>
#include <vuxo/core/kernel.h>
#include <vuxo/core/log.h>
#include <vuxo/core/record.h>
#include <vuxo/core/thread.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <unistd.h>

using intercom_test::Peer;

namespace {

std::mutex log_mutex;
std::string log_text;

void capture(const uint8_t* data, size_t size, void*) {
    std::lock_guard<std::mutex> g(log_mutex);
    log_text.append(reinterpret_cast<const char*>(data), size);
}

// Tries every 5 ms, 401 times with the default wait. The text is never cleared, so a match may
// come from any earlier moment of the process, and the order of messages is not tested.
bool log_has(const std::string& text, int wait_ms = 2000) {
    for(int i = 0; i <= wait_ms / 5; i++) {
        {
            std::lock_guard<std::mutex> g(log_mutex);
            if(log_text.find(text) != std::string::npos) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

Peer::Options options() {
    Peer::Options o;
    o.hash = version_get_githash(nullptr);
    return o;
}

// Each test builds its Peer first, so the wires are attached and the peer is listening before the
// service starts.
Intercom* start_service() {
    VuxoThread* thread = vuxo_thread_alloc_ex("IntercomSrv", 2048, intercom_srv, nullptr);
    vuxo_thread_start(thread);
    return static_cast<Intercom*>(vuxo_record_open(INTERCOM_RECORD));
}

uint8_t status_of(Intercom* intercom) {
    uint8_t status;
    vuxo_state_get(intercom_get_state(intercom), &status);
    return status;
}

// Samples every 2 ms, so a status that lasts less could be missed; the tests wait for final errors
// or for a link that stays up.
bool wait_status(Intercom* intercom, IntercomStatus want, int wait_ms) {
    for(int i = 0; i <= wait_ms / 2; i++) {
        if(status_of(intercom) == want) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

// Collects a channel's payloads. The callback copies the bytes and takes the lock, because the
// test thread reads the list while the service may still be adding to it.
struct Recorder {
    std::mutex m;
    std::vector<std::vector<uint8_t>> got;
    static void callback(const void* data, size_t size, void* context) {
        auto* r = static_cast<Recorder*>(context);
        std::lock_guard<std::mutex> g(r->m);
        r->got.emplace_back(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
    }
    // Returns a copy even when too few payloads came, so the caller has to check the size. A count
    // of 0 gives the present list at once.
    std::vector<std::vector<uint8_t>> wait(size_t count, int wait_ms = 2000) {
        for(int i = 0; i <= wait_ms / 2; i++) {
            {
                std::lock_guard<std::mutex> g(m);
                if(got.size() >= count) return got;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        std::lock_guard<std::mutex> g(m);
        return got;
    }
};

// Bytes go up in sevens modulo 256: pattern(4, 1) is 31, 38, 45, 52. Different seeds give
// different first bytes, since 31 is odd, so a swapped payload shows.
std::vector<uint8_t> pattern(size_t size, uint8_t seed) {
    std::vector<uint8_t> v(size);
    for(size_t i = 0; i < size; i++) v[i] = static_cast<uint8_t>(seed * 31 + i * 7);
    return v;
}

// Frames the firmware sent on a channel, announcements left out.
std::vector<intercom_test::PeerFrame> frames_on(Peer& peer, uint8_t channel, size_t count) {
    // peer.frames(0, 0) returns the whole list at once, so the result is rebuilt on each of up to
    // 100 tries, about 2 s in all. It may hold more than count frames, or fewer on timeout.
    std::vector<intercom_test::PeerFrame> out;
    for(int i = 0; i < 100 && out.size() < count; i++) {
        out.clear();
        for(auto& f : peer.frames(0, 0)) {
            if(f.channel == channel) out.push_back(f);
        }
        if(out.size() < count) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return out;
}

} // namespace

TEST(Codec, ChecksumAndFrameLayout) {
    // Nine bytes with a known result pin down the polynomial, start value and bit order.
    EXPECT_EQ(intercom_crc16(reinterpret_cast<const uint8_t*>("123456789"), 9), 0xEF6F);

    static IntercomFrame frame;
    const uint8_t ready[2] = {IntercomMetaTypeChannelReady, 1};
    EXPECT_EQ(intercom_build_frame(&frame, IntercomChannelIdMeta, ready, 2), 2u);
    const auto* raw = reinterpret_cast<const uint8_t*>(&frame);
    const uint8_t head[5] = {0x0B, 0x02, 0x00, 0x00, 0x01};
    EXPECT_EQ(memcmp(raw, head, 5), 0);
    EXPECT_EQ(frame.check, 0x29E2);
    // The check sits at 1 + 2 + 1019 = 1022, low byte first, even for a two-byte payload.
    EXPECT_EQ(raw[1022], 0xE2);
    EXPECT_EQ(raw[1023], 0x29);
    EXPECT_TRUE(intercom_frame_is_valid(&frame));

    // One byte beyond the limit, so the 1020 call has real memory behind its size; it takes 1019
    // and leaves the rest to the caller.
    const auto big = pattern(1020, 3);
    EXPECT_EQ(intercom_build_frame(&frame, IntercomChannelIdWifiData, big.data(), 1019), 1019u);
    EXPECT_TRUE(intercom_frame_is_valid(&frame));
    EXPECT_EQ(intercom_build_frame(&frame, IntercomChannelIdWifiData, big.data(), 1020), 1019u);
    frame.data[5] ^= 1;
    EXPECT_FALSE(intercom_frame_is_valid(&frame));

    EXPECT_STREQ(intercom_channel_id_name(IntercomChannelIdWifiControl), "Wifi");
    EXPECT_STREQ(intercom_channel_id_name(IntercomChannelIdMeta), "Meta");
    EXPECT_DEATH(intercom_channel_id_name(IntercomChannelIdMax), "vuxo_check failed");
}

TEST(LinkUp, PresenceHandshakeAndAnnouncements) {
    auto o = options();
    // Clears one of the eleven bits, so the peer never reports that channel ready.
    o.announce_mask = 0x7FF & ~(1u << IntercomChannelIdMatter);
    Peer peer(o);
    Intercom* intercom = start_service();
    // Opening before the link is up waits for it.
    Recorder wifi;
    IntercomChannel* channel = intercom_channel_open(intercom, IntercomChannelIdWifiControl, Recorder::callback, &wifi);
    EXPECT_EQ(status_of(intercom), IntercomStatusOk);
    EXPECT_EQ(peer.echoed(), o.hash);
    EXPECT_EQ(peer.resets(), 1);

    // The announcement of channel 1 on the wire.
    const auto meta = frames_on(peer, IntercomChannelIdMeta, 1);
    ASSERT_EQ(meta.size(), 1u);
    const uint8_t head[5] = {0x0B, 0x02, 0x00, 0x00, 0x01};
    EXPECT_EQ(memcmp(meta[0].raw.data(), head, 5), 0);
    EXPECT_EQ(meta[0].raw[1022], 0xE2);
    EXPECT_EQ(meta[0].raw[1023], 0x29);

    // A channel the peer has announced sends; one it has not gives 0 at once with timeout 0.
    const uint8_t request[4] = {1, 2, 3, 4};
    // The timeout covers the peer's announcements, which follow the last echoed character and may
    // still be on their way when the open returns.
    EXPECT_EQ(intercom_tx(channel, request, sizeof request, 1000), sizeof request);
    Recorder matter;
    IntercomChannel* unannounced =
        intercom_channel_open(intercom, IntercomChannelIdMatter, Recorder::callback, &matter);
    const uint32_t before = vuxo_get_tick();
    EXPECT_EQ(intercom_tx(unannounced, request, sizeof request, 0), 0u);
    EXPECT_LT(vuxo_get_tick() - before, 150u); // no wait: only a late host's allowance
    EXPECT_EQ(intercom_tx(unannounced, request, sizeof request, 50), 0u);
    // The meta channel cannot be opened by a client, and a zero size is a caller's error: both
    // fail a check instead of returning.
    EXPECT_DEATH(intercom_channel_open(intercom, IntercomChannelIdMeta, Recorder::callback, nullptr),
                 "vuxo_check failed");
    EXPECT_DEATH(intercom_tx(channel, request, 0, 10), "vuxo_check failed");
}

// A co-processor already up when the firmware starts sees the reset pulse only after it ended
// (held off the host's CPU): its CTS and room from before the reset must not count.
TEST(LinkUp, ACoprocessorLateToSeeItsReset) {
    auto o = options();
    o.booted = true;
    // The peer holds its old state for 60 ms, then raises CTS and restarts its totals, and waits
    // 20 ms more after it sees the release before it lowers CTS again.
    o.reset_lag_ms = 60;
    Peer peer(o);
    Intercom* intercom = start_service();
    EXPECT_TRUE(wait_status(intercom, IntercomStatusOk, 3000)) << "status " << int(status_of(intercom));
    EXPECT_EQ(peer.echoed(), o.hash);
    EXPECT_EQ(peer.resets(), 1);
}

TEST(Failures, NoPresence) {
    auto o = options();
    o.present = false;
    Peer peer(o);
    Intercom* intercom = start_service();
    EXPECT_TRUE(wait_status(intercom, IntercomStatusErrorSync, 3000));
    // The escape sequence resets the log colour between tag and text, so the match also pins the
    // tag.
    EXPECT_TRUE(log_has("[IntercomSync] \033[0mNo presence signal from the other side"));
    EXPECT_TRUE(log_has("Failed to sync with the other side"));
    EXPECT_TRUE(log_has("Unrecoverable error encountered. Suspending service..."));
    // The peer has granted room and would echo a matching hash byte, so an empty echo shows that
    // none was sent without presence.
    EXPECT_TRUE(peer.echoed().empty());
}

TEST(Failures, CtsFlapping) {
    auto o = options();
    // At 10 us a sample, each 2 ms period gives about 20 low reads against 180 high ones, so a
    // single low must not count as presence.
    o.cts_flap = true;
    Peer peer(o);
    Intercom* intercom = start_service();
    EXPECT_TRUE(wait_status(intercom, IntercomStatusErrorSync, 3000)) << "status " << int(status_of(intercom));
    EXPECT_TRUE(log_has("No presence signal from the other side"));
}

TEST(Failures, PartialEcho) {
    auto o = options();
    o.echo_limit = 4;
    Peer peer(o);
    const uint32_t started = vuxo_get_tick();
    Intercom* intercom = start_service();
    ASSERT_TRUE(wait_status(intercom, IntercomStatusErrorSync, 3000));
    // Read before the log checks, whose waits of up to 2 s would add to the measured time.
    const uint32_t failed = vuxo_get_tick();
    EXPECT_TRUE(log_has("Handshake failure, possible version mismatch"));
    EXPECT_EQ(peer.echoed(), o.hash.substr(0, 4));
    // One budget of 1000 ms, counted from the presence test right after the reset pulse, on the
    // firmware's own clock (its tick catches up after a host stall, faster than host time). The
    // service started after `started`; the peer sees the pulse's end at or after it ended.
    EXPECT_GE(failed - started, 1000u);
    EXPECT_LT(failed - peer.release_tick(), 5000u); // one budget, not one per character
}

// Sends a frame whose check is right but whose size is not, so only a test of the size can refuse
// it.
TEST(Failures, OversizeFrame) {
    Peer peer(options());
    Intercom* intercom = start_service();
    ASSERT_TRUE(wait_status(intercom, IntercomStatusOk, 3000));
    // data_size 1020 with bytes after it that match a check over 3 + 1020 bytes.
    std::vector<uint8_t> f = Peer::frame_bytes(IntercomChannelIdInput, pattern(1019, 9));
    f[1] = 0xFC;
    f[2] = 0x03;
    bool matched = false;
    // Byte 1022 is both the last byte checked and the low byte of the check, so a value must be
    // found that yields itself. That works only when the high byte of base is even; trying other
    // values at 1021 changes base until it is.
    for(int b = 0; b < 256 && !matched; b++) {
        f[1021] = static_cast<uint8_t>(b);
        const uint16_t base = intercom_crc16(f.data(), 1022);
        for(int lo = 0; lo < 256 && !matched; lo++) {
            // One CRC step for a single byte: a times the polynomial 7 is a, a << 1 and a << 2
            // XORed, and needs no reduction as it fits in 10 bits.
            const uint16_t a = static_cast<uint16_t>(lo ^ (base >> 8));
            const uint16_t crc = static_cast<uint16_t>((base << 8) ^ (a << 2) ^ (a << 1) ^ a);
            if((crc & 0xFF) != lo) continue;
            f[1022] = static_cast<uint8_t>(lo);
            f[1023] = static_cast<uint8_t>(crc >> 8);
            matched = true;
        }
    }
    ASSERT_TRUE(matched);
    // The firmware's own function confirms the arithmetic above; a mistake there would otherwise
    // look like a correct rejection, but for a wrong check.
    ASSERT_EQ(intercom_crc16(f.data(), 1023), f[1022] | (f[1023] << 8));
    peer.send_raw(f);
    EXPECT_TRUE(wait_status(intercom, IntercomStatusErrorFraming, 2000));
    EXPECT_TRUE(log_has("Corrupt frame received"));
    // For a size beyond the limit the dump prints the header and check but no payload.
    EXPECT_TRUE(log_has("chan : 0\r\nsize : 1020\r\ndata : \r\n"));
    EXPECT_TRUE(log_has("\r\ncheck: 0x"));
}

TEST(Failures, Stall) {
    auto o = options();
    // Room for two frames. Once grants stop, at most 2048 bytes can still leave, so the five
    // frames of 1024 bytes cannot all go and the line stalls.
    o.window = 2048;
    Peer peer(o);
    Intercom* intercom = start_service();
    Recorder unused;
    IntercomChannel* channel = intercom_channel_open(intercom, IntercomChannelIdWifiData, Recorder::callback, &unused);
    peer.withhold_credit(true);
    const auto data = pattern(1000, 1);
    for(int i = 0; i < 5; i++) intercom_tx(channel, data.data(), data.size(), 100);
    EXPECT_TRUE(wait_status(intercom, IntercomStatusErrorTimeout, 3000));
    EXPECT_TRUE(log_has("Other side is not responding"));
    // The error is final: nothing goes any more.
    EXPECT_EQ(intercom_tx(channel, data.data(), data.size(), 50), 0u);
}

TEST(Failures, DroppedByte) {
    Peer peer(options());
    Intercom* intercom = start_service();
    Recorder input;
    intercom_channel_open(intercom, IntercomChannelIdInput, Recorder::callback, &input);
    // Payloads of 4, 5 and 6 bytes with different seeds tell a lost, repeated or reordered frame
    // apart.
    for(uint8_t seq = 0; seq < 3; seq++) peer.send_frame(IntercomChannelIdInput, pattern(4 + seq, seq));
    auto bad = Peer::frame_bytes(IntercomChannelIdInput, pattern(7, 3));
    // The receiver fills the missing byte with the first of the next frame, so the check fails and
    // later frames would be read one byte off.
    bad.erase(bad.begin() + 500);
    peer.send_raw(bad);
    for(uint8_t seq = 4; seq < 6; seq++) peer.send_frame(IntercomChannelIdInput, pattern(4 + seq, seq));
    EXPECT_TRUE(wait_status(intercom, IntercomStatusErrorFraming, 3000));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto got = input.wait(0, 0);
    ASSERT_EQ(got.size(), 3u); // each good frame once, nothing after the misalignment
    for(uint8_t seq = 0; seq < 3; seq++) EXPECT_EQ(got[seq], pattern(4 + seq, seq)) << int(seq);
}

// A reception the DMA could not finish (a bus error mid-frame) lost bytes: the link ends as on a
// bad frame, and nothing after it is delivered.
TEST(Failures, FailedReception) {
    Peer peer(options());
    Intercom* intercom = start_service();
    Recorder input;
    intercom_channel_open(intercom, IntercomChannelIdInput, Recorder::callback, &input);
    peer.send_frame(IntercomChannelIdInput, pattern(4, 1));
    ASSERT_EQ(input.wait(1).size(), 1u);
    constexpr uint32_t kUsart1Reception = 24; // the DMA request line
    board_test::dma_transfer_error(kUsart1Reception, 300);
    for(uint8_t seq = 2; seq < 5; seq++) peer.send_frame(IntercomChannelIdInput, pattern(4, seq));
    EXPECT_TRUE(wait_status(intercom, IntercomStatusErrorFraming, 3000)) << "status " << int(status_of(intercom));
    EXPECT_TRUE(log_has("[IntercomSrv] \033[0mFrame reception failed, bytes lost"));
    EXPECT_TRUE(log_has("Corrupt frame received"));
    EXPECT_TRUE(log_has("Unrecoverable error encountered. Suspending service..."));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(input.wait(0, 0).size(), 1u);
}

TEST(Frames, EveryChannel) {
    Peer peer(options());
    Intercom* intercom = start_service();
    Recorder recorders[IntercomChannelIdMeta];
    IntercomChannel* channels[IntercomChannelIdMeta];
    for(uint8_t id = 0; id < IntercomChannelIdMeta; id++) {
        channels[id] =
            intercom_channel_open(intercom, static_cast<IntercomChannelId>(id), Recorder::callback, &recorders[id]);
    }
    for(uint8_t id = 0; id < IntercomChannelIdMeta; id++) {
        // Sent sizes run from 1 to 901 bytes and received ones from 1019 down to 519. Seeds offset
        // by 100 keep the two directions apart, so an echoed or misrouted payload fails.
        const auto data = pattern(id * 90 + 1, id);
        EXPECT_EQ(intercom_tx(channels[id], data.data(), data.size(), 1000), data.size());
        peer.send_frame(id, pattern(1019 - id * 50, static_cast<uint8_t>(id + 100)));
    }
    for(uint8_t id = 0; id < IntercomChannelIdMeta; id++) {
        const auto sent = frames_on(peer, id, 1);
        ASSERT_EQ(sent.size(), 1u) << int(id);
        EXPECT_EQ(sent[0].data, pattern(id * 90 + 1, id)) << int(id);
        const auto got = recorders[id].wait(1);
        ASSERT_EQ(got.size(), 1u) << int(id);
        EXPECT_EQ(got[0], pattern(1019 - id * 50, static_cast<uint8_t>(id + 100))) << int(id);
    }
    EXPECT_EQ(status_of(intercom), IntercomStatusOk);
}

TEST(Frames, SplitAndUnknown) {
    Peer peer(options());
    Intercom* intercom = start_service();
    Recorder data_rx;
    IntercomChannel* channel = intercom_channel_open(intercom, IntercomChannelIdWifiData, Recorder::callback, &data_rx);
    // The limit and one past it: 1019 bytes fill one frame, 1020 need a full one and a frame with
    // a single byte, three in total.
    const auto one = pattern(1019, 1), two = pattern(1020, 2);
    EXPECT_EQ(intercom_tx(channel, one.data(), one.size(), 1000), 1019u);
    EXPECT_EQ(intercom_tx(channel, two.data(), two.size(), 1000), 1020u);
    const auto sent = frames_on(peer, IntercomChannelIdWifiData, 3);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].data, one);
    EXPECT_EQ(sent[1].data, std::vector<uint8_t>(two.begin(), two.begin() + 1019));
    EXPECT_EQ(sent[2].data, std::vector<uint8_t>(two.begin() + 1019, two.end()));

    // Id 12 with a good check names no channel: dropped, and the link goes on.
    peer.send_frame(12, pattern(4, 12));
    peer.send_frame(IntercomChannelIdSlInfo, pattern(259, 9)); // not opened here
    peer.send_frame(IntercomChannelIdWifiData, pattern(60, 5));
    // The WifiData frame was sent last, so its arrival shows that the two before it were dealt
    // with and did not end the link.
    const auto got = data_rx.wait(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], pattern(60, 5));
    EXPECT_TRUE(log_has("Frame for unknown channel 12 dropped"));
    EXPECT_TRUE(log_has("rx_callback==NULL, other side sent data"));
    EXPECT_EQ(status_of(intercom), IntercomStatusOk);
}

// Senders on three channels at once, each with a run of frames sent back to back (the next one
// built while one is on the line): each arrives whole, checked and in its order, and the link
// stays up however long the run.
TEST(Frames, SendersAtOnceBackToBack) {
    Peer peer(options());
    Intercom* intercom = start_service();
    constexpr IntercomChannelId kChannels[] = {IntercomChannelIdWifiData, IntercomChannelIdBle,
                                               IntercomChannelIdTlsCrypto};
    struct Sender {
        IntercomChannel* channel;
        std::vector<uint8_t> data;
        size_t sent;
    } senders[3];
    VuxoThread* threads[3];
    for(int i = 0; i < 3; i++) {
        // Kept for the life of the process, since the channel holds this pointer as its callback
        // context.
        Recorder* unused = new Recorder;
        // The lengths are 12328, 12428 and 12528 bytes: twelve full frames and a last one of 100,
        // 200 or 300, thus 13 per sender.
        senders[i] = {intercom_channel_open(intercom, kChannels[i], Recorder::callback, unused),
                      pattern(12 * INTERCOM_FRAME_DATA_MAX + 100 * (i + 1), static_cast<uint8_t>(i + 1)), 0};
    }
    for(int i = 0; i < 3; i++) {
        threads[i] = vuxo_thread_alloc_ex(
            "Sender", 2048,
            [](void* context) -> int32_t {
                auto* s = static_cast<Sender*>(context);
                s->sent = intercom_tx(s->channel, s->data.data(), s->data.size(), 5000);
                return 0;
            },
            &senders[i]);
        vuxo_thread_start(threads[i]);
    }
    for(int i = 0; i < 3; i++) {
        ASSERT_TRUE(vuxo_thread_join(threads[i]));
        vuxo_thread_free(threads[i]);
        EXPECT_EQ(senders[i].sent, senders[i].data.size()) << i;
    }
    for(int i = 0; i < 3; i++) {
        const auto frames = frames_on(peer, kChannels[i], 13);
        ASSERT_EQ(frames.size(), 13u) << i;
        std::vector<uint8_t> joined;
        for(const auto& f : frames) {
            ASSERT_EQ(f.raw.size(), size_t{INTERCOM_FRAME_SIZE});
            // The packed struct is 1 + 2 + 1019 + 2 = 1024 bytes, so it fits the raw frame byte
            // for byte.
            EXPECT_TRUE(intercom_frame_is_valid(reinterpret_cast<const IntercomFrame*>(f.raw.data()))) << i;
            joined.insert(joined.end(), f.data.begin(), f.data.end());
        }
        // Frames of different channels may alternate on the wire; joining those of one channel
        // shows that its own order held.
        EXPECT_EQ(joined, senders[i].data) << i;
    }
    EXPECT_EQ(status_of(intercom), IntercomStatusOk);
}

namespace {

void before_early() {
    vuxo_log_add_handler({capture, nullptr});
    vuxo_log_set_level(VuxoLogLevelDebug);
}

} // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    // The threadsafe style runs the test binary again for each death test instead of going on in a
    // plain fork, which matters as the peer has a thread of its own. Set after InitGoogleTest, it
    // overrides the command line.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    board_power_on();
    static const TazuHalTestBoot boot = {before_early, nullptr, tazu_hal_test_run_all, nullptr};
    tazu_hal_test_boot(&boot);
}
