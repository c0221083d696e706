// The front display service on the virtual board: frames, brightness, fades and the power line,
// read back off the decoded panel.
#include "front_display_driver_i.h"
#include "front_display_i.h"
#include "front_display_test.h"

#include <board/front_panel.h>
#include <board/test.h>
#include <gtest/gtest.h>
#include <vuxo/core/record.h>
#include <vuxo/core/thread.h>

#include <vector>

using namespace front_test;

namespace {

constexpr uint32_t kPortB = 1, kPowerPin = 12;

FrontDisplaySrv* service() {
    static FrontDisplaySrv* srv = [] {
        static int power_record;
        vuxo_record_create(RECORD_POWER, &power_record);
        VuxoThread* thread = vuxo_thread_alloc_ex("FrontDisplaySrv", 4096, front_display_srv, nullptr);
        vuxo_thread_set_appid(thread, "front_display");
        vuxo_thread_start(thread);
        return static_cast<FrontDisplaySrv*>(vuxo_record_open(RECORD_FRONT_DISPLAY));
    }();
    return srv;
}

template <typename T> T field(const T& value) {
    return __atomic_load_n(&value, __ATOMIC_ACQUIRE);
}

bool fade_over(FrontDisplaySrv* srv) {
    return !field(srv->fading);
}

uint16_t level_at(uint8_t brightness, uint8_t value) {
    uint16_t lut[256];
    front_display_gamma_lut_generate(lut, brightness);
    return lut[value];
}

// A frame with one value in every channel of pixel (x, y), black elsewhere.
std::vector<uint8_t> frame_with(uint32_t x, uint32_t y, uint8_t value) {
    std::vector<uint8_t> frame(FRONT_DISPLAY_FRAME_BYTES, 0);
    for(uint32_t c = 0; c < 3; c++) frame[(y * 72 + x) * 3 + c] = value;
    return frame;
}

bool panel_shows(uint32_t x, uint32_t y, uint16_t pwm) {
    const board_test::FrontPanel panel = board_test::front_panel();
    return panel.lit && shown(panel, x, y, 0) == pwm && shown(panel, x, y, 1) == pwm && shown(panel, x, y, 2) == pwm;
}

class ServiceTest : public testing::Test {
protected:
    void SetUp() override {
        srv_ = service();
        front_display_set_blanked(srv_, false);
        front_display_set_brightness(srv_, {100});
        ASSERT_TRUE(wait_for([&] { return fade_over(srv_) && field(srv_->enabled); }));
    }
    FrontDisplaySrv* srv_ = nullptr;
};

} // namespace

TEST_F(ServiceTest, FramesReachThePanelAndFramesWhileBlankedAreDropped) {
    const auto shown_frame = frame_with(3, 4, 200);
    front_display_draw(srv_, shown_frame.data());
    ASSERT_TRUE(wait_for([] { return panel_shows(3, 4, level_at(100, 200)); }));

    front_display_set_blanked(srv_, true);
    ASSERT_TRUE(wait_for([&] { return fade_over(srv_) && field(srv_->brightness_current) == 0; }));
    ASSERT_TRUE(wait_for([] { return panel_shows(3, 4, 0); }));
    const auto dropped = frame_with(60, 10, 255);
    front_display_draw(srv_, dropped.data()); // returns at once, changes nothing

    front_display_set_blanked(srv_, false);
    ASSERT_TRUE(wait_for([&] { return fade_over(srv_); }));
    ASSERT_TRUE(wait_for([] { return panel_shows(3, 4, level_at(100, 200)); }));
    EXPECT_TRUE(panel_shows(60, 10, 0));
}

// The last step of a fade-in stops at the set level: 48 + 4 would end at 52, 84 + 7 at 91.
TEST_F(ServiceTest, FadeInEndsAtTheSetLevel) {
    const auto frame = frame_with(10, 2, 255);
    front_display_draw(srv_, frame.data());
    for(uint8_t level : {50, 90}) {
        front_display_set_brightness(srv_, {level});
        ASSERT_TRUE(wait_for([&] { return panel_shows(10, 2, level_at(level, 255)); }));
        front_display_set_blanked(srv_, true);
        ASSERT_TRUE(wait_for([&] { return fade_over(srv_) && field(srv_->brightness_current) == 0; }));
        front_display_set_blanked(srv_, false);
        uint8_t highest = 0;
        ASSERT_TRUE(wait_for([&] {
            highest = std::max(highest, field(srv_->brightness_current));
            return field(srv_->is_blanked) == false && fade_over(srv_);
        }));
        EXPECT_EQ(field(srv_->brightness_current), level);
        EXPECT_LE(highest, level);
        ASSERT_TRUE(wait_for([&] { return panel_shows(10, 2, level_at(level, 255)); })) << int(level);
    }
}

// The interrupt posts never wait: callers leave them room however fast they post.
TEST_F(ServiceTest, ABrightnessStormNeverStarvesTheLoadDone) {
    auto frame = frame_with(20, 8, 128);
    for(uint32_t i = 0; i < 400; i++) {
        front_display_set_brightness(srv_, {static_cast<uint8_t>(i % 101)});
        if(i % 20 == 0) front_display_draw(srv_, frame.data());
    }
    front_display_set_brightness(srv_, {100});
    frame = frame_with(21, 8, 128);
    front_display_draw(srv_, frame.data());
    ASSERT_TRUE(wait_for([] { return panel_shows(21, 8, level_at(100, 128)) && panel_shows(20, 8, 0); }));
}

TEST_F(ServiceTest, PowerLineLowStopsTheDisplayAndItsReturnRestartsItAfterACycle) {
    const auto before = frame_with(30, 12, 100);
    front_display_draw(srv_, before.data());
    ASSERT_TRUE(wait_for([] { return panel_shows(30, 12, level_at(100, 100)); }));

    board_test::gpio_drive(kPortB, kPowerPin, 0); // the power stage pulls the line low
    ASSERT_TRUE(wait_for([&] { return !field(srv_->enabled); }));
    ASSERT_TRUE(wait_for([] { return !board_test::front_panel().lit; }));
    const auto while_off = frame_with(31, 12, 100);
    front_display_draw(srv_, while_off.data()); // kept, sent after the next start

    board_test::gpio_journal(true);
    board_test::gpio_drive(kPortB, kPowerPin, -1);
    ASSERT_TRUE(wait_for([&] { return field(srv_->enabled); }));
    ASSERT_TRUE(wait_for([] { return panel_shows(31, 12, level_at(100, 100)) && panel_shows(30, 12, 0); }));
    // The service cycled the line itself before the restart: high (released), low, high.
    std::vector<bool> levels;
    for(const auto& change : board_test::gpio_journal(true)) {
        if(change.port == kPortB && change.pin == kPowerPin) levels.push_back(change.high);
    }
    EXPECT_EQ(levels, (std::vector<bool>{true, false, true}));
}

// A dip the interrupt only sees after the line is back: the chips lost their configuration all the
// same, so the service restarts them (a restart sends the start-up's vsyncs again).
TEST_F(ServiceTest, ADipShorterThanTheInterruptLatencyRestartsTheDisplay) {
    const auto frame = frame_with(40, 3, 100);
    front_display_draw(srv_, frame.data());
    ASSERT_TRUE(wait_for([] { return panel_shows(40, 3, level_at(100, 100)); }));
    const uint32_t vsyncs = board_test::front_panel().vsyncs;
    board_test::gpio_glitch(kPortB, kPowerPin);
    ASSERT_TRUE(wait_for([&] { return board_test::front_panel().vsyncs > vsyncs; }));
    ASSERT_TRUE(wait_for([] { return panel_shows(40, 3, level_at(100, 100)); }));
    // The restart's own line cycle does not restart it again.
    ASSERT_TRUE(wait_for([&] { return field(srv_->enabled); }));
    const uint32_t after = board_test::front_panel().vsyncs;
    vuxo_delay_ms(300);
    EXPECT_EQ(board_test::front_panel().vsyncs, after);
}
