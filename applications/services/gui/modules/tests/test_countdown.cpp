// The countdown against the virtual board's real-time clock, frozen and moved by the tests.
#include "module_test.h"

#include <services/gui/modules/countdown.h>

#include <board/test.h>
#include <vuxo/core/kernel.h>
#include <vuxo_hal/vuxo_hal_rtc.h>

#include <atomic>
#include <string>

using namespace module_test;

namespace {

constexpr int64_t kNow = 1767225600; // 2026-01-01 00:00:00 UTC

class CountdownTest : public ModuleTest {
protected:
    static void SetUpTestSuite() {
        // These programs boot only the core: the clock is started here, as the device's early init does.
        vuxo_hal_rtc_init_early();
        vuxo_hal_rtc_init();
        // With the clock frozen, time moves only through rtc_advance_ms(), so the expected texts
        // do not depend on how long a test takes.
        board_test::rtc_freeze(true);
    }
    void SetUp() override {
        // The clock is set in milliseconds, hence the factor 1000. Every test starts at the same
        // instant, whatever the one before did to the clock.
        board_test::rtc_set_epoch_ms(kNow * 1000);
        calls = 0;
    }
    Countdown* make(GuiDisplayId id = GuiDisplayIdBack) {
        Countdown* c = countdown_alloc(main_root(id));
        return keep(c, countdown_get_base(c));
    }
    std::string text_of(Countdown* c) {
        std::string text;
        gui_test::locked([&](Gui*) { text = countdown_get_text(c); });
        // Copied into a string under the lock, so the result stays the same when a later poll
        // changes the countdown's text.
        return text;
    }
    // Bounded: the 100 ms poll runs on the GUI thread.
    bool wait_text(Countdown* c, const std::string& expected) {
        // Up to 5000 tries, 1 ms apart, which leaves room for many 100 ms polls before the wait
        // gives up.
        for(int i = 0; i < 5000; i++) {
            if(text_of(c) == expected) return true;
            vuxo_delay_ms(1);
        }
        return false;
    }
    // Several polls of the timer have run (frames of 16 ms, polls of 100 ms).
    void let_polls_run() {
        // Twenty waits of at least one 16 ms frame make about 320 ms, or three polls. Used where
        // the test has to show that nothing more happens.
        for(int i = 0; i < 20; i++) gui_test::wait_frames(gui_test::service());
    }
    static void count(void* context) { static_cast<std::atomic<int>*>(context)->fetch_add(1); }
    // Atomic because the callback adds to it on the GUI thread while the test reads it on its own.
    std::atomic<int> calls{0};
};

TEST_F(CountdownTest, Texts) {
    // 3725 seconds are 1 * 3600 + 2 * 60 + 5, so "01:02:05". Hours are not wrapped at a day or cut
    // to two digits: 100 * 3600 gives "100:00:00". An instant on the wrong side of now, such as
    // -10 for time left or 10 for time since, gives zero and never a negative time.
    const struct {
        int64_t offset; // instant - now
        CountdownDirection direction;
        CountdownShowHour hours;
        const char* text;
    } cases[] = {
        {3725, CountdownDirectionTimeLeft, CountdownShowHourAlways, "01:02:05"},
        {3725, CountdownDirectionTimeLeft, CountdownShowHourWhenNonZero, "01:02:05"},
        {65, CountdownDirectionTimeLeft, CountdownShowHourWhenNonZero, "01:05"},
        {65, CountdownDirectionTimeLeft, CountdownShowHourAlways, "00:01:05"},
        {100 * 3600, CountdownDirectionTimeLeft, CountdownShowHourAlways, "100:00:00"},
        {300 * 3600 + 1, CountdownDirectionTimeLeft, CountdownShowHourWhenNonZero, "300:00:01"},
        {-65, CountdownDirectionTimeSince, CountdownShowHourWhenNonZero, "01:05"},
        {-3725, CountdownDirectionTimeSince, CountdownShowHourAlways, "01:02:05"},
        {-10, CountdownDirectionTimeLeft, CountdownShowHourWhenNonZero, "00:00"},
        {-10, CountdownDirectionTimeLeft, CountdownShowHourAlways, "00:00:00"},
        {10, CountdownDirectionTimeSince, CountdownShowHourAlways, "00:00:00"},
    };
    gui_test::locked([&](Gui*) {
        Countdown* c = make();
        // Every begin shows its own text at once, all in the same clock second.
        for(const auto& t : cases) {
            countdown_begin(c, static_cast<time_t>(kNow + t.offset), t.direction, t.hours);
            EXPECT_STREQ(countdown_get_text(c), t.text) << t.offset;
        }
    });
}

TEST_F(CountdownTest, FollowsTheClockUntilStopped) {
    Countdown* c = nullptr;
    gui_test::locked([&](Gui*) {
        c = make();
        countdown_begin(c, static_cast<time_t>(kNow + 65), CountdownDirectionTimeLeft, CountdownShowHourAlways);
    });
    EXPECT_EQ(text_of(c), "00:01:05");
    board_test::rtc_advance_ms(1000);
    EXPECT_TRUE(wait_text(c, "00:01:04"));
    gui_test::locked([&](Gui*) { countdown_stop(c); });
    // One more second would make it "00:01:03"; the text has to stay at "00:01:04", because a
    // stopped countdown no longer follows the clock.
    board_test::rtc_advance_ms(1000);
    let_polls_run();
    EXPECT_EQ(text_of(c), "00:01:04");
}

TEST_F(CountdownTest, AtItsInstantATimeLeftCountdownCallsBackOnceASecondUntilStopped) {
    Countdown* c = nullptr;
    gui_test::locked([&](Gui*) {
        c = make();
        countdown_set_callback(c, count, &calls);
        countdown_begin(c, static_cast<time_t>(kNow + 1), CountdownDirectionTimeLeft, CountdownShowHourWhenNonZero);
    });
    let_polls_run();
    // One second is still left, so the polls so far must not have called back.
    EXPECT_EQ(calls.load(), 0);
    board_test::rtc_advance_ms(1000); // the instant
    EXPECT_TRUE(wait_text(c, "00:00"));
    let_polls_run();
    // Several polls fall into this same second, yet only one of them may call: the calls follow
    // the clock's seconds, not the polls.
    EXPECT_EQ(calls.load(), 1); // once in that second
    board_test::rtc_advance_ms(1000);
    for(int i = 0; i < 5000 && calls.load() < 2; i++) vuxo_delay_ms(1);
    EXPECT_EQ(calls.load(), 2);
    // Past its instant the countdown stays at zero while it goes on calling.
    EXPECT_EQ(text_of(c), "00:00");
    gui_test::locked([&](Gui*) { countdown_stop(c); });
    board_test::rtc_advance_ms(1000);
    let_polls_run();
    EXPECT_EQ(calls.load(), 2);
}

// A callback may free the countdown it belongs to.
TEST_F(CountdownTest, ACallbackMayFreeItsCountdown) {
    struct Ctx {
        Countdown* c;
        std::atomic<int> freed{0};
    } ctx{};
    gui_test::locked([&](Gui*) {
        // Allocated directly and not through make(), since the callback frees this countdown
        // itself.
        ctx.c = countdown_alloc(main_root(GuiDisplayIdBack));
        countdown_set_callback(
            ctx.c,
            [](void* context) {
                auto* x = static_cast<Ctx*>(context);
                countdown_free(x->c);
                x->freed.fetch_add(1);
            },
            &ctx);
        // The instant is now, so the callback already runs during begin and frees the countdown
        // there. That is why freed is expected to be 1 below without any wait, and why begin must
        // not touch the countdown after the call.
        countdown_begin(ctx.c, static_cast<time_t>(kNow), CountdownDirectionTimeLeft, CountdownShowHourAlways);
    });
    EXPECT_EQ(ctx.freed.load(), 1);
    board_test::rtc_advance_ms(1000);
    let_polls_run();
    // A timer that outlived the countdown would call again in the new second and free it twice.
    EXPECT_EQ(ctx.freed.load(), 1);
}

TEST_F(CountdownTest, GoldenFrames) {
    for(GuiDisplayId id : {GuiDisplayIdBack, GuiDisplayIdFront}) {
        Countdown* c = nullptr;
        gui_test::locked([&](Gui*) {
            c = countdown_alloc(main_root(id));
            widget_set_align(countdown_get_base(c), AlignCenter);
            countdown_begin(c, static_cast<time_t>(kNow + 3725), CountdownDirectionTimeLeft, CountdownShowHourAlways);
            countdown_stop(c);
        });
        EXPECT_TRUE(gui_test::matches_golden(id == GuiDisplayIdBack ? "countdown_back" : "countdown_front", id));
        gui_test::locked([&](Gui*) {
            // Color lists blue, green, red, alpha, so the third byte makes this red.
            countdown_set_text_color(c, Color{0x00, 0x00, 0xFF, 0xFF}); // red
        });
        // Read only after a frame has been rendered with the new colour.
        after_frame([&] {
            // Red on the front; its luminance on the grey back panel.
            const uint32_t bright = brightest(id, &countdown_get_base(c)->base);
            EXPECT_EQ(bright, id == GuiDisplayIdFront ? 0xFF0000u : gfx_color_luminance(gfx_color_hex(0xFF0000)));
            countdown_free(c);
        });
    }
}

TEST(CountdownDeathTest, OutOfRangeValuesHalt) {
    auto make = [] {
        Countdown* c = nullptr;
        gui_test::locked([&](Gui*) { c = countdown_alloc(main_root(GuiDisplayIdBack)); });
        return c;
    };
    // The allocation is part of the death test's statement, so it happens in the child process
    // that halts, and the test has nothing to free. The MAX values are the first ones past the
    // valid range.
    EXPECT_EXIT(countdown_begin(make(), 0, CountdownDirectionMAX, CountdownShowHourAlways), testing::ExitedWithCode(44),
                "");
    EXPECT_EXIT(countdown_begin(make(), 0, CountdownDirectionTimeLeft, CountdownShowHourMAX),
                testing::ExitedWithCode(44), "");
    EXPECT_EXIT(countdown_alloc(nullptr), testing::ExitedWithCode(44), "");
}

} // namespace
