// The status lights service on a hand-set link: what it sends, what it keeps until the link is
// up, and that a failed link costs commands but never the service. One process per case: a failed
// link is final, as on the device.
#include "intercom_double.h"
#include "status_lights_i.h"

#include <gtest/gtest.h>
#include <vuxo/core/kernel.h>
#include <vuxo/core/log.h>
#include <vuxo/core/record.h>
#include <vuxo/core/thread.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

std::mutex log_mutex;
std::string log_text;

void capture(const uint8_t* data, size_t size, void*) {
    std::lock_guard<std::mutex> g(log_mutex);
    log_text.append(reinterpret_cast<const char*>(data), size);
}

bool logged(const std::string& text) {
    std::lock_guard<std::mutex> g(log_mutex);
    return log_text.find(text) != std::string::npos;
}

template <typename F> bool wait_until(F condition) {
    for(int i = 0; i < 2500 && !condition(); i++) vuxo_delay_ms(2);
    return condition();
}

int32_t service_thread(void*) {
    return status_lights_srv(nullptr);
}

StatusLights* start() {
    vuxo_log_add_handler({capture, nullptr});
    vuxo_log_set_level(VuxoLogLevelDebug);
    intercom_double_start();
    VuxoThread* thread = vuxo_thread_alloc_ex("StatusLightsSrv", 1024, service_thread, nullptr);
    vuxo_thread_set_appid(thread, "status_lights");
    vuxo_thread_start(thread);
    return static_cast<StatusLights*>(vuxo_record_open(RECORD_STATUS_LIGHTS));
}

// The unsent message type, as a blocking call: once it returns, everything queued before has
// been handled.
StatusLightsBrightness stored_brightness(StatusLights* lights) {
    StatusLightsBrightness out = 0xEE;
    StatusLightsMessage m;
    memset(&m, 0, sizeof m);
    m.type = StatusLightsMessageTypeGetBrightness;
    m.data.brightness_out = &out;
    m.api_lock = api_lock_alloc_locked();
    VuxoApiLock lock = m.api_lock;
    status_lights_put(lights, &m);
    api_lock_wait_unlock_and_free(lock);
    return out;
}

std::vector<Bytes> sent() {
    std::vector<Bytes> out;
    for(uint32_t i = 0; i < intercom_double_sent_count(); i++) {
        uint8_t b[12];
        size_t size;
        if(intercom_double_sent(i, b, &size)) out.emplace_back(b, b + size);
    }
    return out;
}

const Color kRed = {0x00, 0x00, 0xFF, 0xFF}; // b, g, r, a
const Color kBlue = {0xFF, 0x00, 0x00, 0x80};
const Bytes kRedStatic = {0x01, 0x00, 0x00, 0xFF, 0xFF, 0, 0, 0, 0x00, 0, 0, 0};
const Bytes kBrightness45 = {0x66, 0x66, 0xE6, 0x3E, 0, 0, 0, 0, 0x01, 0, 0, 0}; // 0.45f

TEST(StatusLights, CommandsWaitForTheLinkThenGoOutByteForByte) {
    StatusLights* lights = start();
    EXPECT_EQ(stored_brightness(lights), STATUS_LIGHTS_START_BRIGHTNESS);
    // Before the link is up nothing is sent: the last brightness and the last preset wait.
    status_lights_set_brightness(lights, 10);
    status_lights_run_preset(lights, StatusLightsPresetBlink, kBlue);
    status_lights_set_brightness(lights, 45);
    status_lights_run_preset(lights, StatusLightsPresetStaticColor, kRed);
    EXPECT_EQ(stored_brightness(lights), 45);
    EXPECT_EQ(intercom_double_opened(), 0u);
    EXPECT_EQ(intercom_double_sent_count(), 0u);

    intercom_double_set_status(IntercomStatusOk);
    ASSERT_TRUE(wait_until([] { return intercom_double_sent_count() == 2; }));
    EXPECT_EQ(intercom_double_opened(), 1u);
    EXPECT_EQ(sent(), (std::vector<Bytes>{kBrightness45, kRedStatic}));
    // Bounded: a link that stops taking frames must not hold the service for good.
    EXPECT_EQ(intercom_double_last_timeout(), STATUS_LIGHTS_TX_TIMEOUT_MS);

    // With the link up each command goes at once.
    struct Case {
        const char* what;
        uint8_t percent;
        Bytes bytes;
        StatusLightsBrightness stored;
    };
    const Case cases[] = {
        {"off", 0, {0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0}, 0},
        {"5 %", 5, {0xCD, 0xCC, 0x4C, 0x3D, 0, 0, 0, 0, 1, 0, 0, 0}, 5},
        {"full", 100, {0, 0, 0x80, 0x3F, 0, 0, 0, 0, 1, 0, 0, 0}, 100},
        {"150 is full", 150, {0, 0, 0x80, 0x3F, 0, 0, 0, 0, 1, 0, 0, 0}, 100},
    };
    for(const Case& c : cases) {
        const uint32_t before = intercom_double_sent_count();
        status_lights_set_brightness(lights, c.percent);
        EXPECT_EQ(stored_brightness(lights), c.stored) << c.what;
        ASSERT_EQ(intercom_double_sent_count(), before + 1) << c.what;
        EXPECT_EQ(sent().back(), c.bytes) << c.what;
    }
    status_lights_run_preset(lights, StatusLightsPresetBlink, kBlue);
    status_lights_run_preset(lights, StatusLightsPresetOff, Color{});
    stored_brightness(lights);
    const auto all = sent();
    EXPECT_EQ(all[all.size() - 2], (Bytes{0x04, 0xFF, 0x00, 0x00, 0x80, 0, 0, 0, 0x00, 0, 0, 0}));
    EXPECT_EQ(all.back(), Bytes(12, 0));

    EXPECT_DEATH(status_lights_run_preset(lights, StatusLightsPresetMax, kRed), "vuxo_check failed");
}

// More than a queue's worth after the failure: a service that waited on the link would block
// the callers here.
constexpr int kMany = 3 * STATUS_LIGHTS_QUEUE_SIZE;

TEST(StatusLights, AFailingLinkCostsCommandsNeverTheService) {
    StatusLights* lights = start();
    intercom_double_set_status(IntercomStatusOk);
    ASSERT_TRUE(wait_until([] { return intercom_double_opened() == 1; }));
    status_lights_run_preset(lights, StatusLightsPresetStaticColor, kRed);
    stored_brightness(lights);
    ASSERT_EQ(intercom_double_sent_count(), 1u);

    // The link stops taking frames: the command is dropped with a line, and the device goes on.
    intercom_double_set_accepting(false);
    status_lights_set_brightness(lights, 30);
    EXPECT_EQ(stored_brightness(lights), 30);
    EXPECT_EQ(intercom_double_refused(), 1u);
    EXPECT_TRUE(logged("Failed to send data"));

    // The link's error state is final: nothing more is tried, every call still returns.
    intercom_double_set_status(IntercomStatusErrorTimeout);
    ASSERT_TRUE(wait_until([] { return logged("Link to the co-processor failed: commands are dropped"); }));
    for(int i = 0; i < kMany; i++) {
        status_lights_set_brightness(lights, static_cast<uint8_t>(i));
        status_lights_run_preset(lights, StatusLightsPresetFade, kBlue);
    }
    EXPECT_EQ(stored_brightness(lights), kMany - 1);
    EXPECT_EQ(intercom_double_refused(), 1u);
    EXPECT_EQ(intercom_double_sent_count(), 1u);
    EXPECT_EQ(lights->dropped, 1u + 2 * kMany);
}

TEST(StatusLights, ALinkThatNeverComesUpDropsWhatWaited) {
    StatusLights* lights = start();
    status_lights_set_brightness(lights, 45);
    status_lights_run_preset(lights, StatusLightsPresetStaticColor, kRed);
    stored_brightness(lights);
    intercom_double_set_status(IntercomStatusErrorSync);
    ASSERT_TRUE(wait_until([] { return logged("Link to the co-processor failed"); }));
    for(int i = 0; i < kMany; i++) status_lights_set_brightness(lights, 60);
    EXPECT_EQ(stored_brightness(lights), 60);
    EXPECT_EQ(intercom_double_opened(), 0u);
    EXPECT_EQ(intercom_double_sent_count(), 0u);
    EXPECT_EQ(lights->dropped, 2u + kMany);
}

} // namespace
