// The back display service on the virtual board: its frames through the SSD1320 driver into the
// controller model's frame store, read back as grey levels, with the model's frame sync (FR)
// driven by hand so that every edge is one the test chose.
#include "back_display_i.h"

#include <hal_boot.h>
#include <hal_test_run.h>

#include <board/host.h>
#include <board/test.h>
#include <gtest/gtest.h>
#include <vuxo/core/kernel.h>
#include <vuxo/core/record.h>
#include <vuxo/core/thread.h>

#include <vector>

namespace {

constexpr size_t kPixels = BACK_DISPLAY_WIDTH * BACK_DISPLAY_HEIGHT;

template <typename F> bool wait_until(F condition, int ms = 20000) {
    for(int i = 0; i < ms; i += 2) {
        if(condition()) return true;
        vuxo_delay_ms(2);
    }
    return condition();
}

BackDisplaySrv* srv;

int32_t service_thread(void*) {
    return back_display_srv(nullptr);
}

// The service as the services table starts it; once a process (a death test starts its own).
BackDisplaySrv* service() {
    if(srv) return srv;
    board_test::back_display_fr_by_hand(true);
    VuxoThread* thread = vuxo_thread_alloc_ex("BackDisplaySrv", 4096, service_thread, nullptr);
    vuxo_thread_set_appid(thread, "back_display");
    vuxo_thread_start(thread);
    srv = static_cast<BackDisplaySrv*>(vuxo_record_open(RECORD_BACK_DISPLAY));
    return srv;
}

uint32_t edges_handled() {
    return __atomic_load_n(&service()->edges_handled, __ATOMIC_ACQUIRE);
}

// One frame-sync pulse while a frame waits: the service arms the interrupt once it has taken the
// frame; returns once the service has handled the edge.
void edge() {
    ASSERT_TRUE(wait_until([] { return board_test::back_display_fr_listened(); }));
    const uint32_t before = edges_handled();
    board_test::back_display_fr_edge();
    ASSERT_TRUE(wait_until([&] { return edges_handled() != before; }));
}

// One pulse with no frame waiting: the interrupt is off, so the device does not even wake.
void idle_edge() {
    EXPECT_FALSE(board_test::back_display_fr_listened());
    board_test::back_display_fr_edge();
}

// Every contrast and sleep request made so far has reached the panel: a contrast request made
// now is applied in the same pass as those or after them, and the pass holds the property mutex
// until its commands are sent.
void settle_properties(uint8_t contrast) {
    back_display_set_contrast(service(), {contrast});
    ASSERT_TRUE(wait_until([&] { return board_test::back_display_contrast() == contrast; }));
    vuxo_mutex_acquire(srv->property_mutex, VuxoWaitForever);
    vuxo_mutex_release(srv->property_mutex);
}

std::vector<uint8_t> pattern(uint8_t seed) {
    std::vector<uint8_t> f(kPixels);
    for(size_t i = 0; i < f.size(); i++) f[i] = static_cast<uint8_t>(i * 37 + seed * 101 + i / 160);
    return f;
}

std::vector<uint8_t> levels_of(const std::vector<uint8_t>& frame) {
    std::vector<uint8_t> out(frame.size());
    for(size_t i = 0; i < frame.size(); i++) out[i] = frame[i] >> 4;
    return out;
}

TEST(BackDisplayPacking, EachGreyKeepsItsTopFourBitsEvenPixelInTheLowNibble) {
    struct Case {
        uint8_t even, odd, packed;
    };
    const Case cases[] = {
        {0x1F, 0x00, 0x01}, {0x0F, 0x00, 0x00}, {0xFF, 0x00, 0x0F}, {0x00, 0x1F, 0x10},
        {0x00, 0xFF, 0xF0}, {0x80, 0x7F, 0x78}, {0xFF, 0xFF, 0xFF}, {0x10, 0xEF, 0xE1},
    };
    for(const Case& c : cases) {
        const uint8_t in[2] = {c.even, c.odd};
        uint8_t out = 0xAA;
        buffer_l8_to_l4(in, &out, 2);
        EXPECT_EQ(out, c.packed) << std::hex << int(c.even) << " " << int(c.odd);
    }
}

TEST(BackDisplayService, StartsAwakeAtContrast25WithABlackPanel) {
    service();
    EXPECT_EQ(board_test::back_display_contrast(), BACK_DISPLAY_CONTRAST_START);
    EXPECT_FALSE(board_test::back_display_asleep());
    EXPECT_EQ(board_test::back_display_levels(), std::vector<uint8_t>(kPixels, 0));
    EXPECT_EQ(board_test::back_display_unknown_commands(), 0u);
}

// The frame store, decoded, is the GUI's frame at 4 bits a pixel: every pixel in its place.
TEST(BackDisplayService, AFrameReachesThePanelAtTheNextEdge) {
    service();
    const std::vector<uint8_t> frame = pattern(1);
    const uint32_t frames = board_test::back_display_frames();
    back_display_draw(srv, frame.data());
    edge();
    ASSERT_TRUE(wait_until([&] { return board_test::back_display_frames() == frames + 1; }));
    EXPECT_EQ(board_test::back_display_levels(), levels_of(frame));
    EXPECT_EQ(board_test::back_display_torn_frames(), 0u);
}

TEST(BackDisplayService, OnlyTheNewestOfTwoFramesBetweenEdgesIsSent) {
    service();
    const uint32_t frames = board_test::back_display_frames();
    const std::vector<uint8_t> first = pattern(2), second = pattern(3);
    back_display_draw(srv, first.data());
    back_display_draw(srv, second.data());
    edge();
    EXPECT_EQ(board_test::back_display_frames(), frames + 1);
    EXPECT_EQ(board_test::back_display_levels(), levels_of(second));
}

// A draw lands while the loop handles the one before it: the loop then sees the Draw bit a second
// time with that frame already swapped in. Raised alone here, the bit must not swap the older
// frame back in front.
TEST(BackDisplayService, ADrawBitWithoutANewFrameKeepsTheNewest) {
    service();
    const std::vector<uint8_t> older = pattern(5), newest = pattern(6);
    back_display_draw(srv, older.data());
    edge();
    back_display_draw(srv, newest.data());
    settle_properties(31); // the draw's swap has been handled
    const uint32_t frames = board_test::back_display_frames();
    vuxo_event_loop_set_custom_event(srv->event_loop, BackDisplayEventDraw);
    settle_properties(32);
    edge();
    EXPECT_EQ(board_test::back_display_frames(), frames + 1);
    EXPECT_EQ(board_test::back_display_levels(), levels_of(newest));
}

TEST(BackDisplayService, AnEdgeWithoutANewFrameSendsNothing) {
    service();
    const uint32_t frames = board_test::back_display_frames();
    const uint32_t handled = edges_handled();
    idle_edge();
    idle_edge();
    settle_properties(29);
    EXPECT_EQ(board_test::back_display_frames(), frames);
    EXPECT_EQ(edges_handled(), handled);
    // And no frame goes out before an edge.
    const std::vector<uint8_t> frame = pattern(4);
    back_display_draw(srv, frame.data());
    settle_properties(30); // the draw's swap has been handled too: it came first
    EXPECT_EQ(board_test::back_display_frames(), frames);
    edge();
    EXPECT_EQ(board_test::back_display_frames(), frames + 1);
    EXPECT_EQ(board_test::back_display_levels(), levels_of(frame));
    // Sent, the interrupt is off again until the next frame.
    EXPECT_FALSE(board_test::back_display_fr_listened());
}

TEST(BackDisplayService, ContrastIsAppliedOnTheServiceThread) {
    service();
    for(uint8_t level : {uint8_t{0}, uint8_t{255}, uint8_t{100}}) {
        back_display_set_contrast(srv, {level});
        EXPECT_TRUE(wait_until([&] { return board_test::back_display_contrast() == level; })) << int(level);
    }
}

// Two clients ask for sleep; the panel wakes only once both have let go. Frames drawn meanwhile
// still reach the frame store (FR keeps running while the display is off).
TEST(BackDisplayService, SleepRequestsPairUp) {
    service();
    back_display_sleep_mode(srv, true);
    back_display_sleep_mode(srv, true);
    settle_properties(40);
    EXPECT_TRUE(board_test::back_display_asleep());
    back_display_sleep_mode(srv, false);
    settle_properties(41);
    EXPECT_TRUE(board_test::back_display_asleep());

    const std::vector<uint8_t> frame = pattern(5);
    const uint32_t frames = board_test::back_display_frames();
    back_display_draw(srv, frame.data());
    edge();
    EXPECT_EQ(board_test::back_display_frames(), frames + 1);
    EXPECT_EQ(board_test::back_display_levels(), levels_of(frame));

    back_display_sleep_mode(srv, false);
    settle_properties(42);
    EXPECT_FALSE(board_test::back_display_asleep());
}

TEST(BackDisplayService, MisuseHalts) {
    service();
    const std::vector<uint8_t> frame = pattern(6);
    EXPECT_DEATH(back_display_draw(nullptr, frame.data()), "");
    EXPECT_DEATH(back_display_draw(srv, nullptr), "");
    EXPECT_DEATH(back_display_set_contrast(nullptr, {1}), "");
    EXPECT_DEATH(back_display_sleep_mode(nullptr, true), "");
    // A release nobody asked for would wrap the count and keep the panel dark.
    EXPECT_DEATH(back_display_sleep_mode(srv, false), "");
}

} // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    board_power_on();
    static const TazuHalTestBoot boot = {nullptr, nullptr, tazu_hal_test_run_all, nullptr};
    tazu_hal_test_boot(&boot);
}
