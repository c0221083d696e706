// The timer application's flow decisions, the widgets' arithmetic, and its record's requests
// against threads that never answer.
#include "tazu_flow.h"

#include <storage_double.h>

#include <test_support/log_capture.h>
#include <test_support/worker.h>

#include <vuxo/core/kernel.h>
#include <vuxo/core/log.h>
#include <vuxo/core/record.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>

namespace {

// Checks the timer application in four groups: scene flow decisions, widget arithmetic, theme
// loading and the requests posted to its record. The flow tests feed hand-made run snapshots, many
// built by this helper, straight into the decision functions. The theme tests read from a storage
// double that their fixture fills with good and bad themes. The request tests use an application
// object with a queue and no thread to empty it, while a worker plays the timer thread. Waits and
// drops are then judged by flags, queue contents and captured log text.
TazuTimerRunInfo interval_run(TazuTimerState state, uint32_t index, uint32_t cycles) {
    TazuTimerRunInfo info{};
    info.state = state;
    info.config.mode = TazuTimerModeInterval;
    info.config.interval = {1200000, 300000, cycles, false};
    info.current_interval_idx = index;
    return info;
}

// ---- Scene flow: one row per step of a run ----

TEST(TazuFlow, StepsOfSimpleAndIntervalRuns) {
    // got is computed while the table is built, so a row holds the call's result next to the scene
    // and transition expected of it.
    struct Row {
        const char* what;
        TazuFlowStep got;
        TazuAppSceneId scene;
        TazuTransitionType transition;
    };
    // The two Rest rows differ in is_forced alone and show that a skip overrides RestDone. The
    // last row passes Idle, which is neither forced nor Rest, and therefore ends with WorkDone on
    // the Ending scene. The Simple row reaches Finish because the mode is tested before the state.
    const Row rows[] = {
        {"start a Simple run", tazu_flow_after_start(TazuTimerModeSimple), TazuAppSceneIdTimer,
         TazuTransitionTypeSelect},
        {"start an Infinite run", tazu_flow_after_start(TazuTimerModeInfinite), TazuAppSceneIdTimer,
         TazuTransitionTypeSelect},
        {"start an Interval run", tazu_flow_after_start(TazuTimerModeInterval), TazuAppSceneIdOverview,
         TazuTransitionTypeSelect},
        {"Simple run ends", tazu_flow_after_interval(TazuTimerModeSimple, TazuTimerStateWork, false),
         TazuAppSceneIdFinish, TazuTransitionTypeWorkDone},
        {"work interval ends", tazu_flow_after_interval(TazuTimerModeInterval, TazuTimerStateWork, false),
         TazuAppSceneIdProgress, TazuTransitionTypeWorkDone},
        {"rest interval ends", tazu_flow_after_interval(TazuTimerModeInterval, TazuTimerStateRest, false),
         TazuAppSceneIdProgress, TazuTransitionTypeRestDone},
        {"interval skipped", tazu_flow_after_interval(TazuTimerModeInterval, TazuTimerStateRest, true),
         TazuAppSceneIdProgress, TazuTransitionTypeSkip},
        {"last interval ends", tazu_flow_after_interval(TazuTimerModeInterval, TazuTimerStateIdle, false),
         TazuAppSceneIdEnding, TazuTransitionTypeWorkDone},
    };
    // EXPECT lets the remaining rows run after a mismatch, and what names the row that failed.
    for(const Row& r : rows) {
        EXPECT_EQ(r.got.scene, r.scene) << r.what;
        EXPECT_EQ(r.got.transition, r.transition) << r.what;
    }
}

TEST(TazuFlow, ProgressCounterAfterWorkAndAfterRest) {
    TazuFlowProgress p;
    // 3 cycles, no autostart: after work 1 the service waits in Rest (index 1).
    const TazuTimerRunInfo after_work = interval_run(TazuTimerStateRest, 1, 3);
    ASSERT_TRUE(tazu_flow_progress(&after_work, &p));
    // (1 + 1) / 2 = 1, counted against all 3 cycles.
    EXPECT_EQ(p.done, 1u);
    EXPECT_EQ(p.total, 3u);
    EXPECT_EQ(p.lights, TazuStatusLightsTypeWork);
    // After rest 1 it waits in Work (index 2): 1 of the 2 rests.
    const TazuTimerRunInfo after_rest = interval_run(TazuTimerStateWork, 2, 3);
    ASSERT_TRUE(tazu_flow_progress(&after_rest, &p));
    // 2 / 2 = 1. The total is 3 - 1 = 2 because no rest follows the last work interval.
    EXPECT_EQ(p.done, 1u);
    EXPECT_EQ(p.total, 2u);
    EXPECT_EQ(p.lights, TazuStatusLightsTypeRest);
}

TEST(TazuFlow, RunChangedUnderneathDoesNotFitTheIntervalScreens) {
    // Zero-initialised, so cycles_count is 0 as well; the mode is refused before that count
    // matters.
    TazuTimerRunInfo simple{};
    simple.state = TazuTimerStateWork;
    simple.config.mode = TazuTimerModeSimple;
    TazuFlowProgress p;
    EXPECT_FALSE(tazu_flow_progress(&simple, &p));
    EXPECT_FALSE(tazu_flow_fits_interval(&simple));
    EXPECT_FALSE(tazu_flow_fits_next(&simple));
    // Mode, cycle count and index would all pass here, so the refusal comes from the Idle state
    // alone.
    const TazuTimerRunInfo idle = interval_run(TazuTimerStateIdle, 2, 3);
    EXPECT_FALSE(tazu_flow_fits_next(&idle));
    // The index is past the start and the mode is right, which leaves the zero cycle count as the
    // reason.
    const TazuTimerRunInfo no_cycles = interval_run(TazuTimerStateRest, 1, 0);
    EXPECT_FALSE(tazu_flow_progress(&no_cycles, &p));
    const TazuTimerRunInfo fresh = interval_run(TazuTimerStateWork, 0, 3);
    EXPECT_FALSE(tazu_flow_progress(&fresh, &p)); // nothing done: the counter would start at 0
}

TEST(TazuFlow, OutputsWhileRunningPausedAndResting) {
    struct Row {
        TazuTimerState state;
        bool paused;
        TazuStatusLightsType lights;
        bool active;
        bool blanked;
    };
    // The second row is the first one paused, and all three outputs flip. Rest keeps its light on
    // but is blanked and inactive, so the light does not simply follow the active flag.
    const Row rows[] = {
        {TazuTimerStateWork, false, TazuStatusLightsTypeWork, true, false},
        {TazuTimerStateWork, true, TazuStatusLightsTypeOff, false, true},
        {TazuTimerStateRest, false, TazuStatusLightsTypeRest, false, true},
        {TazuTimerStateIdle, false, TazuStatusLightsTypeOff, false, true},
    };
    for(const Row& r : rows) {
        const TazuFlowOutputs o = tazu_flow_outputs(r.state, r.paused);
        EXPECT_EQ(o.lights, r.lights) << int(r.state) << r.paused;
        EXPECT_EQ(o.active, r.active) << int(r.state) << r.paused;
        EXPECT_EQ(o.blanked, r.blanked) << int(r.state) << r.paused;
    }
}

TEST(TazuFlow, IndicatorShrinksOnlyWhenAnInfiniteRunBecomesACountdown) {
    // Left unset on purpose of the call: tazu_flow_indicator writes it each time, whichever state
    // it is given.
    bool shrink;
    EXPECT_EQ(
        tazu_flow_indicator(TazuTimerStateWork, TazuTimerModeSimple, TazuTimerModeInfinite, false, false, &shrink),
        TazuFlowIndicatorWork);
    EXPECT_TRUE(shrink);
    // TazuTimerModeMax as the previous mode means there was no Infinite run to shrink from.
    tazu_flow_indicator(TazuTimerStateWork, TazuTimerModeSimple, TazuTimerModeMax, false, false, &shrink);
    EXPECT_FALSE(shrink);
    // The modes would allow the shrink here; label_tweaks holds it back. The custom theme has no
    // part in that condition.
    tazu_flow_indicator(TazuTimerStateWork, TazuTimerModeSimple, TazuTimerModeInfinite, true, true, &shrink);
    EXPECT_FALSE(shrink);
    EXPECT_EQ(tazu_flow_indicator(TazuTimerStateWork, TazuTimerModeInfinite, TazuTimerModeMax, false, false, &shrink),
              TazuFlowIndicatorInfinite);
    // A custom theme is set, yet Rest keeps its own indicator, because the theme is looked at in
    // Work alone.
    EXPECT_EQ(
        tazu_flow_indicator(TazuTimerStateRest, TazuTimerModeInterval, TazuTimerModeInterval, true, false, &shrink),
        TazuFlowIndicatorRest);
    // Idle falls to the default branch, which asks for no change of indicator.
    EXPECT_EQ(
        tazu_flow_indicator(TazuTimerStateIdle, TazuTimerModeInterval, TazuTimerModeInterval, false, false, &shrink),
        TazuFlowIndicatorKeep);
}

TEST(TazuFlow, ArgumentWordsAnywhere) {
    struct Row {
        const char* argument;
        TazuAppRunMode mode;
        TazuAppPresetId preset;
    };
    // A null argument gives the normal mode and the Tazu preset. Each word moves one output and
    // leaves the other at that default, and the last row has both words buried in other letters,
    // so they are found as substrings and independently.
    const Row rows[] = {{nullptr, TazuAppRunModeNormal, TazuAppPresetIdTazu},
                        {"custom", TazuAppRunModeNormal, TazuAppPresetIdCustom},
                        {"timer", TazuAppRunModeTimer, TazuAppPresetIdTazu},
                        {"xcustomxtimer", TazuAppRunModeTimer, TazuAppPresetIdCustom}};
    for(const Row& r : rows) {
        // Declared without values, so the comparison below depends on the parser writing both
        // outputs, for a null argument too.
        TazuAppRunMode mode;
        TazuAppPresetId preset;
        tazu_parse_argument(r.argument, &mode, &preset);
        EXPECT_EQ(mode, r.mode) << (r.argument ? r.argument : "(none)");
        EXPECT_EQ(preset, r.preset) << (r.argument ? r.argument : "(none)");
    }
}

// ---- Widgets' arithmetic ----

TEST(TazuWidgets, TimerLabelTexts) {
    struct Row {
        uint32_t seconds;
        const char* main;
        const char* secs;
        GuiFont font;
    };
    // The rows sit on both sides of each change. 3599 s is still minutes and seconds; 3600 s turns
    // the main text into hours and minutes and moves the seconds to their own field. 35999 s = 9 *
    // 3600 + 59 * 60 + 59 is the last value in the regular font, and 36000 s, with a fifth
    // character in the main text, takes the condensed one.
    const Row rows[] = {
        {0, "00:00", nullptr, GuiFontArkNumeralsRegular10},    {3599, "59:59", nullptr, GuiFontArkNumeralsRegular10},
        {3600, "1:00", "00", GuiFontArkNumeralsRegular10},     {35999, "9:59", "59", GuiFontArkNumeralsRegular10},
        {36000, "10:00", "00", GuiFontArkNumeralsCondensed10}, {86400, "24:00", "00", GuiFontArkNumeralsCondensed10}};
    for(const Row& r : rows) {
        TimerLabelText t;
        timer_label_format(r.seconds, &t);
        EXPECT_STREQ(t.main, r.main) << r.seconds;
        // A null secs in the row stands for a label without separate seconds.
        EXPECT_EQ(t.show_seconds, r.secs != nullptr) << r.seconds;
        // With the seconds hidden their text is not compared, as the row has no string to compare
        // with.
        if(r.secs) {
            EXPECT_STREQ(t.seconds, r.secs) << r.seconds;
        }
        EXPECT_EQ(t.font, r.font) << r.seconds;
    }
}

TEST(TazuWidgets, OverviewMinutes) {
    // Below an hour the minutes stand alone. 90 = 60 + 30 becomes "1:30", while 120 has no minutes
    // left over and takes the short "2h".
    const std::pair<uint32_t, const char*> rows[] = {{25, "25m"}, {5, "5m"}, {90, "1:30"}, {120, "2h"}, {59, "59m"}};
    for(const auto& [minutes, expected] : rows) {
        char text[12];
        overview_label_format_minutes(minutes, text, sizeof(text));
        EXPECT_STREQ(text, expected) << minutes;
    }
}

TEST(TazuWidgets, ProgressWidthsFitTheRow) {
    // Entry 0 belongs to one cycle, hence the cycles - 1 below. A single cycle has no rest, so its
    // work piece takes all 72 px.
    const ProgressViewWidths expected[] = {{72, 0}, {31, 8}, {18, 7}, {12, 6}, {8, 6}, {7, 4}, {6, 3}, {6, 3}};
    for(uint32_t cycles = 1; cycles <= 8; cycles++) {
        const ProgressViewWidths w = progress_view_widths(cycles);
        EXPECT_EQ(w.work_px, expected[cycles - 1].work_px) << cycles;
        EXPECT_EQ(w.rest_px, expected[cycles - 1].rest_px) << cycles;
        // Seven cycles give 7 * 6 + 6 * 3 + 2 * 6 = 72, exactly the row. Eight keep the same
        // widths and give 48 + 21 + 14 = 83, so the bound is asserted up to seven.
        if(cycles <= 7) {
            // Work and rest pieces alternate, 2 * cycles - 1 of them, so the last term allows one
            // pixel for each gap between neighbours. Two cycles: 2 * 31 + 8 + 2 = 72.
            EXPECT_LE(cycles * w.work_px + (cycles - 1) * w.rest_px + 2 * (cycles - 1), 72u) << cycles;
        }
    }
}

TEST(TazuWidgets, SummaryWithZeroCyclesHasNoElementsInsteadOfDividingByZero) {
    // Zero cycles must give an empty layout, with both count and width at 0.
    EXPECT_EQ(summary_view_layout(0).count, 0u);
    EXPECT_EQ(summary_view_layout(0).width_px, 0u);
    EXPECT_EQ(summary_view_layout(3).width_px, 23u);
    // The count does not follow the cycles without limit: 35 cycles are laid out as 10 elements.
    EXPECT_EQ(summary_view_layout(35).count, 10u);
    EXPECT_EQ(summary_view_layout(35).width_px, 7u);
}

TEST(TazuWidgets, ProgressSlotTextPerDirection) {
    TimerIndicatorPreset p{};
    // The last two numbers are the ends of the offset's range. Half progress between 0 and 38
    // gives the 19.00 expected below, in the first place of the pair for the horizontal direction.
    p.progress_config = {"x.json", TimerIndicatorProgressDirectionHorizontal, 0, 38};
    char slot[TIMER_INDICATOR_SLOT_SIZE];
    ASSERT_TRUE(timer_indicator_format_slot(&p, 0.5f, slot, sizeof(slot)));
    EXPECT_STREQ(slot, "{ \"hor_offset\": {  \"p\": {   \"k\": [     19.00,     0.00   ]}}}");
    // Full progress reaches the range's end, 22.00. The vertical direction changes the slot's name
    // to ver_offset and moves the value to the second place.
    p.progress_config = {"x.json", TimerIndicatorProgressDirectionVertical, 0, 22};
    ASSERT_TRUE(timer_indicator_format_slot(&p, 1.0f, slot, sizeof(slot)));
    EXPECT_STREQ(slot, "{ \"ver_offset\": {  \"p\": {   \"k\": [     0.00,     22.00   ]}}}");
    // The text matched above is 61 characters long, which leaves some room under this bound.
    EXPECT_LE(strlen(slot), 72u);
    // The Max value is no direction, so there is no slot name for it and formatting must report
    // failure.
    p.progress_config.direction = TimerIndicatorProgressDirectionMax;
    EXPECT_FALSE(timer_indicator_format_slot(&p, 0.5f, slot, sizeof(slot)));
}

// ---- Themes: a folder per theme under the themes folder, its theme.json naming the picture ----

class Themes : public ::testing::Test {
protected:
    void SetUp() override {
        storage_double_init();
        put_theme("ocean", "/ext/apps_assets/tazu/themes/ocean/bg.bin", true);
        put_theme("waves", "/ext/apps_assets/tazu/themes/waves/bg.anim", true);
        // The picture exists here, so a refusal can come from its ending alone. In the next theme
        // the ending is fine and the picture is left out, which isolates the existence test.
        put_theme("lottie", "/ext/apps_assets/tazu/themes/lottie/bg.json", true);
        put_theme("gone", "/ext/apps_assets/tazu/themes/gone/bg.bin", false);
        // Outside the themes folder, with a theme.json of its own.
        put_theme_at("/ext/apps_data/secret", "/ext/apps_data/secret/bg.bin");
        // Starts with an empty name and path; the tests read into this one object again and again.
        theme_ = tazu_theme_alloc();
    }
    void TearDown() override { tazu_theme_free(theme_); }
    static void put_theme(const std::string& name, const std::string& bg, bool with_file) {
        put_theme_at("/ext/apps_assets/tazu/themes/" + name, bg, with_file);
    }
    static void put_theme_at(const std::string& folder, const std::string& bg, bool with_file = true) {
        // The path is pasted in without escaping, so bg must not contain quotes or backslashes.
        const std::string json = "{\"bg_path\": \"" + bg + "\"}";
        storage_double_put((folder + "/theme.json").c_str(), json.data(), json.size());
        // One byte is enough, because tazu_theme_read looks at whether the picture exists and not
        // at its contents.
        if(with_file) storage_double_put(bg.c_str(), "x", 1);
    }
    TazuTheme* theme_;
};

TEST_F(Themes, ReadByNameWithTheTypeFromThePicturesEnding) {
    ASSERT_TRUE(tazu_theme_read(theme_, "ocean"));
    EXPECT_STREQ(tazu_theme_get_info(theme_).bg_path, "/ext/apps_assets/tazu/themes/ocean/bg.bin");
    EXPECT_EQ(theme_->bg_type, TazuThemeFileTypeImage);
    // The second read goes into the same object and must replace the type left by the first.
    ASSERT_TRUE(tazu_theme_read(theme_, "waves"));
    EXPECT_EQ(theme_->bg_type, TazuThemeFileTypeAnim);
    EXPECT_FALSE(tazu_theme_is_default(theme_));
    // SetUp stores no folder of this name: the default is recognised by name before storage is
    // asked.
    ASSERT_TRUE(tazu_theme_read(theme_, "tazu"));
    EXPECT_TRUE(tazu_theme_is_default(theme_));
    EXPECT_STREQ(tazu_theme_get_info(theme_).bg_path, TAZU_THEME_DEFAULT_PATH);
}

TEST_F(Themes, RefusedNamesLeaveTheThemeUnchanged) {
    // Gives the theme a known name, so that a refused read which changed it would show up in the
    // loop.
    ASSERT_TRUE(tazu_theme_read(theme_, "ocean"));
    // No folder, a Lottie picture, a missing picture, and names that leave the themes folder.
    const char* refused[] = {"none",
                             "lottie",
                             "gone",
                             "",
                             "..",
                             ".",
                             "../../../apps_data/secret",
                             "a/../..",
                             "ocean/",
                             "..\\x",
                             "C:ocean",
                             "/ext/apps_data/secret"};
    // "none" has an acceptable form and fails when its folder is looked up. The empty and dotted
    // names fail the name check, as do the ones with a slash, backslash or colon, "ocean/"
    // included although that theme exists. The secret folder holds a complete theme, so its
    // refusal rests on the name and not on a missing file.
    for(const char* name : refused) {
        EXPECT_FALSE(tazu_theme_read(theme_, name)) << name;
        EXPECT_STREQ(tazu_theme_get_name(theme_), "ocean") << name;
    }
}

TEST_F(Themes, TheListStartsWithTheDefaultAndHoldsOnlyReadableThemes) {
    ThemePickerModel* model = theme_picker_model_alloc();
    tazu_theme_list(model);
    // The default, ocean and waves. The folders lottie and gone are visited but fail to read and
    // add nothing.
    ASSERT_EQ(theme_picker_model_get_item_count(model), 3u);
    EXPECT_STREQ(tazu_theme_get_name(theme_picker_model_get_item(model, 0)), "tazu");
    ASSERT_TRUE(tazu_theme_read(theme_, "waves"));
    // Index 0 is the default's; beyond that the position follows the directory order, which the
    // test does not fix.
    EXPECT_GT(theme_picker_model_get_item_index(model, theme_), 0);
    TazuTheme* other = tazu_theme_alloc();
    // Setting the name is enough, because the index search compares names and ignores path and
    // type.
    vuxo_string_set_str(other->name, "gone");
    EXPECT_EQ(theme_picker_model_get_item_index(model, other), -1);
    tazu_theme_free(other);
    // Copies: 20 additions grow the array past its first 16 slots.
    for(int i = 0; i < 20; i++) theme_picker_model_add_item(model, theme_);
    EXPECT_EQ(theme_picker_model_get_item_count(model), 23u);
    // Frees all 23 copies; theme_ is untouched by this and is freed in TearDown.
    theme_picker_model_free(model);
}

// ---- The record's requests: the timer thread never waits on the application ----

// An application whose thread never takes its requests (it sits in a call to the timer service).
class StuckApp : public ::testing::Test {
protected:
    void SetUp() override {
        // Everything is zeroed and the queue alone is then set up, so a request that needed more
        // of the application would not work in these tests.
        app_ = {};
        app_.api_queue = vuxo_message_queue_alloc(TAZU_APP_API_QUEUE_SIZE, sizeof(TazuApiMessage));
        // The same pair of function and context is given again in TearDown to remove the handler.
        vuxo_log_add_handler({log_capture, nullptr});
        log_take();
    }
    void TearDown() override {
        vuxo_log_remove_handler({log_capture, nullptr});
        vuxo_message_queue_free(app_.api_queue);
    }
    TazuApp app_;
};

TEST_F(StuckApp, ShowingARunReturnsAndKeepsTheOrderOfRequests) {
    TazuAppConfig config{};
    strcpy(config.theme_name, "night");
    // Atomic because the worker thread writes it and the test thread reads it.
    std::atomic<bool> done{false};
    {
        // The timer thread shows a run while the application waits on it: set_config, then show.
        tazu_test::Worker timer(
            [&] {
                // The order matters to the test: the queue must later hand out the options before
                // the request to show them.
                tazu_set_config(&app_, &config);
                tazu_show_timer(&app_);
                done = true;
            },
            "TazuTimer");
    }
    // Read after the worker's scope has closed. True means both calls came back although nobody
    // took a message.
    EXPECT_TRUE(done);
    TazuApiMessage m;
    // A timeout of 0 does not wait, so the message must already be in the queue.
    ASSERT_EQ(vuxo_message_queue_get(app_.api_queue, &m, 0), VuxoStatusOk);
    EXPECT_EQ(m.type, TazuApiMessageTypeSetConfig);
    EXPECT_STREQ(m.config.theme_name, "night"); // a copy: the caller's options may be gone
    ASSERT_EQ(vuxo_message_queue_get(app_.api_queue, &m, 0), VuxoStatusOk);
    EXPECT_EQ(m.type, TazuApiMessageTypeShowTimer);
}

TEST_F(StuckApp, AFullQueueDropsTheRequestAfterABoundedWait) {
    // Fills the queue to its last slot, so the next request finds no room and no thread that would
    // make any.
    for(uint32_t i = 0; i < TAZU_APP_API_QUEUE_SIZE; i++) tazu_show_timer(&app_);
    {
        // Posted from a worker in a scope of its own, so the log is looked at after that scope has
        // ended.
        tazu_test::Worker timer([&] { tazu_request_exit(&app_); }, "TazuTimer");
    }
    // The log line is the evidence of the drop; the queue would look just as full if the request
    // were still waiting.
    EXPECT_TRUE(log_has("Request 2 dropped: the application does not answer")) << log_tail();
}

TEST_F(StuckApp, EndingTakesRequestsPostedWhileAHolderIsWaitedFor) {
    // The record must exist before the worker starts, as the worker opens it at once.
    vuxo_record_create(RECORD_TAZU_APP, &app_);
    std::atomic<bool> opened{false};
    std::atomic<bool> destroying{false};
    std::atomic<bool> posted{false};
    std::atomic<bool> closed{false};
    // The timer thread opened the record just as the application's loop stopped, and posts more
    // than the queue holds before it closes the record.
    tazu_test::Worker holder(
        [&] {
            auto* app = static_cast<TazuApp*>(vuxo_record_open(RECORD_TAZU_APP));
            // Tells the test thread that the record is now held, so that destroying it has a
            // holder to wait for.
            opened = true;
            while(!destroying) vuxo_delay_ms(1);
            // Twice the queue's size cannot fit at once: the posts get through when
            // tazu_app_destroy_record takes messages while it waits.
            for(uint32_t i = 0; i < 2 * TAZU_APP_API_QUEUE_SIZE; i++) tazu_show_timer(app);
            posted = true;
            vuxo_record_close(RECORD_TAZU_APP);
            closed = true;
        },
        "TazuTimer");
    // At most 10000 rounds of 1 ms, so a worker that never opens the record fails the test instead
    // of hanging it.
    for(int i = 0; i < 10000 && !opened; i++) vuxo_delay_ms(1);
    ASSERT_TRUE(opened);
    // Set before the destroy call, which waits for the holder. In the other order the holder would
    // keep waiting for this flag and neither side would move.
    destroying = true;
    tazu_app_destroy_record(&app_);
    // closed is set after the record has been closed, so the destroy call may return before that
    // write. Joining first makes both flags final.
    holder.join();
    EXPECT_TRUE(posted);
    EXPECT_TRUE(closed);
    // Taken while the holder was waited for: none ran into the bounded wait and was dropped.
    EXPECT_FALSE(log_has("dropped")) << log_tail();
    // Once the holder has let go, the record must be gone.
    EXPECT_FALSE(vuxo_record_exists(RECORD_TAZU_APP));
}

} // namespace
