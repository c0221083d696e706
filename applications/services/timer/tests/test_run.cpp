// The run state machine, counted from the board's real-time clock: whole cycles of every mode,
// each state change, event and captured snapshot.
#include "timer_test.h"

#include <cstring>

using namespace timer_test;

namespace {

using T = TazuTimerEventType;
constexpr T kTick = TazuTimerEventTypeTick;
constexpr T kMode = TazuTimerEventTypeModeChanged;
constexpr T kState = TazuTimerEventTypeStateChanged;
constexpr T kEnded = TazuTimerEventTypeIntervalEnded;
constexpr T kPaused = TazuTimerEventTypePaused;
constexpr T kSnapshot = TazuTimerEventTypeSnapshotCreated;

// Searches from the back, so a batch holding several events of one type yields the newest. The
// pointer leads into the caller's vector and is valid only while that vector lives unchanged; null
// means no such event.
const TazuTimerEvent* last_of(const std::vector<TazuTimerEvent>& events, T type) {
    for(auto it = events.rbegin(); it != events.rend(); ++it) {
        if(it->type == type) return &*it;
    }
    return nullptr;
}

// Checks the newest tick alone, so a batch may hold several. ASSERT_NE leaves just this helper
// when there is no tick: the failure is recorded, but the calling test runs on.
void expect_tick(const std::vector<TazuTimerEvent>& events, uint32_t elapsed, uint32_t remaining) {
    const TazuTimerEvent* tick = last_of(events, kTick);
    ASSERT_NE(tick, nullptr);
    EXPECT_EQ(tick->tick.time_elapsed_s, elapsed);
    EXPECT_EQ(tick->tick.time_remaining_s, remaining);
}

// Max stands for "no state change in this batch", so a comparison with a real state fails instead
// of reading through null.
TazuTimerState state_of(const std::vector<TazuTimerEvent>& events) {
    const TazuTimerEvent* e = last_of(events, kState);
    return e ? e->state_changed.state : TazuTimerStateMax;
}

} // namespace

using TimerRun = Service;

// Two cycles make three intervals, Work, Rest, Work, with indexes 0 to 2: the last cycle has no
// Rest. Each of the first two ends in a pause that a new start must lift.
TEST_F(TimerRun, IntervalWithoutAutostartPausesAtEachEndAndRunsTwoCycles) {
    load_profile(interval_profile(300000, 300000, 2, false));
    tazu_timer_start(t);
    settle();
    auto e = take_events();
    // With true the list also holds Tick and SnapshotCreated; without it they are left out, even
    // where expect_tick then finds a tick in the same batch.
    EXPECT_EQ(types(e, true), (std::vector<T>{kMode, kState, kTick, kSnapshot}));
    EXPECT_EQ(state_of(e), TazuTimerStateWork);
    expect_tick(e, 0, 300);
    TazuTimerSnapshot s = snapshot();
    EXPECT_EQ(s.type, TazuTimerSnapshotTypeInterval);
    EXPECT_EQ(s.interval.state.index, 0u);
    EXPECT_EQ(s.interval.state.time_left_ms, 300000u);
    EXPECT_FALSE(s.common.is_paused);
    EXPECT_EQ(s.timestamp_ms, now);

    const TazuTimerState expected[] = {TazuTimerStateRest, TazuTimerStateWork};
    for(uint32_t index = 1; index <= 2; index++) {
        // The countdown shows 0 for a second; the interval ends on the next.
        advance(300000);
        expect_tick(take_events(), 300, 0);
        advance(1000);
        e = take_events();
        // The end brings this one event: no tick and no StateChanged, though the run info below
        // already names the next interval. The state change is announced only by the start that
        // follows.
        EXPECT_EQ(types(e, true), (std::vector<T>{kEnded})) << index;
        EXPECT_FALSE(e[0].interval_ended.is_forced);
        TazuTimerRunInfo info = run_info();
        EXPECT_EQ(info.state, expected[index - 1]);
        EXPECT_EQ(info.current_interval_idx, index);
        // A natural end captures no snapshot.
        EXPECT_EQ(snapshot().interval.state.index, index - 1);
        // Start on a waiting run goes on with the interval already chosen: index 1 enters Rest,
        // index 2 the second Work, both from 0 of 300 s.
        tazu_timer_start(t);
        settle();
        e = take_events();
        EXPECT_EQ(types(e), (std::vector<T>{kMode, kState}));
        EXPECT_EQ(state_of(e), expected[index - 1]);
        expect_tick(e, 0, 300);
        EXPECT_TRUE(log_has("Resumed"));
    }
    // The whole last interval in one step: 300 s of countdown plus the second that shows 0.
    advance(301000);
    e = take_events();
    EXPECT_EQ(types(e), (std::vector<T>{kState, kEnded}));
    EXPECT_EQ(state_of(e), TazuTimerStateIdle);
    TazuTimerRunInfo info = run_info();
    EXPECT_EQ(info.state, TazuTimerStateIdle);
    EXPECT_EQ(info.current_interval_idx, 3u); // kept until the next start
    // The user leaves the finished run: a NotStarted snapshot with the current time.
    tazu_timer_finalize(t);
    settle();
    s = snapshot();
    EXPECT_EQ(s.type, TazuTimerSnapshotTypeNotStarted);
    // The stamp has to be taken at finalize, 903 s of clock time (three times 301) after the
    // start, not carried over from the run's earlier snapshots.
    EXPECT_EQ(s.timestamp_ms, board_test::rtc_epoch_ms());
}

TEST_F(TimerRun, AutostartCatchesUpAClockJumpAcrossIntervals) {
    load_profile(interval_profile(300000, 600000, 2, true));
    tazu_timer_start(t);
    settle();
    take_events();
    // Ten minutes at once: Work ends after 301 s, the remaining 299 s go into Rest.
    advance(600000);
    auto e = take_events();
    // Passing from one interval to the next by autostart publishes no IntervalEnded; that event
    // comes only with the end of the run, checked further down.
    EXPECT_EQ(types(e), (std::vector<T>{kState}));
    EXPECT_EQ(state_of(e), TazuTimerStateRest);
    expect_tick(e, 299, 301);
    // Rest has 301 s left and shows 0 for one more, so 302 s land exactly on the start of the
    // second Work, with nothing to carry into it.
    advance(302000);
    e = take_events();
    EXPECT_EQ(state_of(e), TazuTimerStateWork);
    expect_tick(e, 0, 300);
    EXPECT_EQ(run_info().current_interval_idx, 2u);
    // The last work interval ends the run: no third Rest.
    advance(301000);
    e = take_events();
    EXPECT_EQ(types(e), (std::vector<T>{kState, kEnded}));
    EXPECT_EQ(state_of(e), TazuTimerStateIdle);
}

TEST_F(TimerRun, SimpleCountdownsEndInIdle) {
    // A countdown of zero length still starts, shows 0 for its second and ends on the next, like
    // any other.
    load_profile(simple_profile(0));
    tazu_timer_start(t);
    settle();
    auto e = take_events();
    expect_tick(e, 0, 0);
    advance(1000);
    e = take_events();
    EXPECT_EQ(types(e), (std::vector<T>{kState, kEnded}));
    EXPECT_EQ(state_of(e), TazuTimerStateIdle);

    load_profile(simple_profile(5500));
    tazu_timer_start(t);
    settle();
    take_events();
    // 5500 ms counts as 5 whole seconds, so elapsed and remaining add up to 5 each time. The half
    // second left over from 2500 ms joins the next 500 ms to make the third second.
    advance(2500); // fractions carry over
    expect_tick(take_events(), 2, 3);
    advance(500);
    expect_tick(take_events(), 3, 2);
    advance(2000);
    expect_tick(take_events(), 5, 0);
    advance(1000);
    EXPECT_EQ(state_of(take_events()), TazuTimerStateIdle);
}

TEST_F(TimerRun, InfiniteRunsNeverCountAndPauseAndStop) {
    load_profile(infinite_profile());
    tazu_timer_start(t);
    settle();
    auto e = take_events();
    EXPECT_EQ(types(e), (std::vector<T>{kMode, kState}));
    EXPECT_EQ(e[0].mode_changed.mode, TazuTimerModeInfinite);
    board_test::rtc_advance_ms(10000);
    vuxo_delay_ms(100);
    settle();
    // Asked with true, so that a stray tick would show up as well.
    EXPECT_TRUE(types(take_events(), true).empty());
    tazu_timer_toggle(t);
    settle();
    e = take_events();
    EXPECT_EQ(types(e), (std::vector<T>{kPaused}));
    EXPECT_TRUE(e[0].paused.is_paused);
    TazuTimerSnapshot s = snapshot();
    EXPECT_EQ(s.type, TazuTimerSnapshotTypeInfinite);
    EXPECT_TRUE(s.common.is_paused);
    EXPECT_STREQ(s.common.card_id, "0a1b2c3d-4e5f-6789-abcd-ef0123456789");
    EXPECT_STREQ(s.app_config.theme_name, "keep_out");
    // rtc_advance_ms moved the clock but not now, so the snapshot captured by the pause is stamped
    // 10 s later.
    EXPECT_EQ(s.timestamp_ms, now + 10000);
    // Stop publishes no event, only the NotStarted snapshot; a second Stop does nothing.
    tazu_timer_stop(t);
    settle();
    e = take_events();
    EXPECT_TRUE(types(e).empty());
    EXPECT_EQ(snapshot().type, TazuTimerSnapshotTypeNotStarted);
    tazu_timer_stop(t);
    settle();
    EXPECT_TRUE(take_events().empty());
}

TEST_F(TimerRun, ClockSetBackOnlyMovesTheReference) {
    load_profile(simple_profile(600000));
    tazu_timer_start(t);
    settle();
    advance(5000);
    take_events();
    // One hour back. The 5 s already counted must neither be lost nor grow, and counting goes on
    // from the new time.
    board_test::rtc_set_epoch_ms(board_test::rtc_epoch_ms() - 3600000);
    std::vector<TazuTimerEvent> e;
    // take_events hands each event out once, so every batch is kept in e; the wait ends with the
    // first that is not empty.
    ASSERT_TRUE(wait_until([&] {
        auto more = take_events();
        e.insert(e.end(), more.begin(), more.end());
        return !e.empty();
    }));
    expect_tick(e, 5, 595);
    advance(1000);
    expect_tick(take_events(), 6, 594);
}

TEST_F(TimerRun, DemoModeTakesUpToAMinuteASecond) {
    load_profile(simple_profile(100000), true);
    tazu_timer_start(t);
    settle();
    take_events();
    // One real second takes 60 s off 100, then 30, then 5, and from 5 on a single second. Elapsed
    // jumps along: 60, 90, 95, 96. The 0 still lasts its own second, so the run takes 9 s.
    for(uint32_t left : {40u, 10u, 5u, 4u, 3u, 2u, 1u, 0u}) {
        advance(1000);
        const auto e = take_events();
        expect_tick(e, 100 - left, left);
    }
    advance(1000);
    EXPECT_EQ(state_of(take_events()), TazuTimerStateIdle);
}

TEST_F(TimerRun, AddTimeRoundsToTheStepAndKeepsToTheLimits) {
    // The profiles are in milliseconds, expected is in seconds. The time goes to the next multiple
    // of 300 s in the direction asked: 430 becomes 600 or 300, not 730 or 130. A decrease from
    // below 300 s is ignored, while an increase at the upper limit still answers with the
    // unchanged time.
    const struct {
        TazuTimerProfile profile;
        int32_t minutes;
        uint32_t expected; // 0: ignored
    } cases[] = {
        {simple_profile(430000), 5, 600},
        {simple_profile(430000), -5, 300},
        {simple_profile(240000), -5, 0},
        {simple_profile(299000), -5, 0},
        {simple_profile(600000), -5, 300},
        {simple_profile(86280000), 5, 86400},
        {simple_profile(86400000), 5, 86400},
        {simple_profile(430000), 0, 0},
        // Interval runs stop at 8 hours: more would make snapshots that every peer rejects.
        {interval_profile(28800000, 300000, 2, false), 5, 28800},
        {interval_profile(1200000, 300000, 2, false), 5, 1500},
    };
    for(const auto& c : cases) {
        load_profile(c.profile);
        tazu_timer_start(t);
        settle();
        take_events();
        tazu_timer_add_time(t, c.minutes);
        settle();
        const auto e = take_events();
        if(c.expected == 0) {
            EXPECT_TRUE(e.empty()) << c.minutes;
        } else {
            // An accepted change shows only as a tick and a snapshot; mode and state stay as they
            // were.
            EXPECT_EQ(types(e), (std::vector<T>{})) << c.expected;
            expect_tick(e, 0, c.expected);
            const TazuTimerSnapshot s = snapshot();
            EXPECT_TRUE(tazu_timer_snapshot_is_valid(&s)) << c.expected;
            EXPECT_EQ(c.profile.timer_config.mode == TazuTimerModeSimple ? s.simple.time_left_ms
                                                                         : s.interval.state.time_left_ms,
                      c.expected * 1000);
        }
        // Ends the run, so that the next case starts a new one from its own profile.
        tazu_timer_stop(t);
        settle();
    }
    // While paused nothing happens.
    load_profile(simple_profile(430000));
    tazu_timer_start(t);
    tazu_timer_toggle(t);
    settle();
    take_events();
    tazu_timer_add_time(t, 5);
    settle();
    EXPECT_TRUE(take_events().empty());
}

TEST_F(TimerRun, AddTimeTurnsAnInfiniteRunIntoFiveMinutes) {
    load_profile(infinite_profile());
    tazu_timer_start(t);
    settle();
    take_events();
    // There is no time to take from, so a decrease is ignored. An increase gives 300 s whatever
    // the amount, here 30 minutes.
    tazu_timer_add_time(t, -5);
    settle();
    EXPECT_TRUE(take_events().empty());
    tazu_timer_add_time(t, 30);
    settle();
    auto e = take_events();
    EXPECT_EQ(types(e, true), (std::vector<T>{kMode, kState, kTick}));
    EXPECT_EQ(e[0].mode_changed.mode, TazuTimerModeSimple);
    EXPECT_EQ(e[1].state_changed.state, TazuTimerStateWork);
    expect_tick(e, 0, 300);
    EXPECT_EQ(snapshot().type, TazuTimerSnapshotTypeInfinite); // nothing captured
    advance(301000);
    EXPECT_EQ(state_of(take_events()), TazuTimerStateIdle);
}

TEST_F(TimerRun, SkipEndsTheIntervalOnlyWhileRunning) {
    load_profile(interval_profile(300000, 300000, 2, false));
    tazu_timer_start(t);
    settle();
    take_events();
    // Unlike a natural end without autostart, a skip goes straight into the next interval with no
    // pause and no IntervalEnded.
    tazu_timer_skip(t);
    settle();
    auto e = take_events();
    EXPECT_EQ(types(e), (std::vector<T>{kState}));
    EXPECT_EQ(state_of(e), TazuTimerStateRest);
    expect_tick(e, 0, 300);
    tazu_timer_toggle(t);
    settle();
    take_events();
    tazu_timer_skip(t);
    settle();
    EXPECT_TRUE(take_events().empty());
    // Three requests before one settle: they must be handled in order, as a skip handled before
    // the resume would be ignored.
    tazu_timer_toggle(t);
    tazu_timer_skip(t); // Rest -> Work 2, the last
    tazu_timer_skip(t);
    settle();
    e = take_events();
    EXPECT_EQ(types(e), (std::vector<T>{kPaused, kState, kState, kEnded}));
    const TazuTimerEvent* ended = last_of(e, kEnded);
    EXPECT_TRUE(ended->interval_ended.is_forced);
    EXPECT_EQ(state_of(e), TazuTimerStateIdle);
    // Skipping past the last interval captures NotStarted by itself; after a natural end that
    // takes a finalize.
    EXPECT_EQ(snapshot().type, TazuTimerSnapshotTypeNotStarted);
}

TEST_F(TimerRun, ToggleInIdleStartsNothing) {
    // Start pressed just as a countdown ends must not begin a run nobody asked for.
    load_profile(simple_profile(0));
    tazu_timer_start(t);
    settle();
    advance(1000);
    ASSERT_EQ(run_info().state, TazuTimerStateIdle);
    take_events();
    // Forgets what the countdown published, so the count below covers only the toggle and the time
    // after it.
    mqtt_stand_in_clear();
    tazu_timer_toggle(t);
    settle();
    // Time enough for a wrongly started run to tick or end and so be noticed.
    advance(3000);
    EXPECT_TRUE(take_events().empty());
    EXPECT_EQ(run_info().state, TazuTimerStateIdle);
    EXPECT_EQ(mqtt_stand_in_publish_count(nullptr), 0u);
    tazu_timer_finalize(t);
    settle();
    EXPECT_EQ(snapshot().type, TazuTimerSnapshotTypeNotStarted);
    // Published once the debounce window of the run's own captures lets it.
    EXPECT_TRUE(wait_until([] { return mqtt_stand_in_publish_count(TAZU_TIMER_TOPIC_SNAPSHOT) == 1; }));
    EXPECT_STREQ(mqtt_stand_in_get_publish(TAZU_TIMER_TOPIC_SNAPSHOT, 0), snapshot_text(snapshot()).c_str());
}

TEST_F(TimerRun, AGapOfFiftyDaysIsCaughtUpNotWrapped) {
    // A 32-bit gap would wrap to 5 s and leave the day-long countdown running.
    load_profile(simple_profile(86400000));
    tazu_timer_start(t);
    settle();
    take_events();
    // 4294972296 ms, nearly 50 days; its low 32 bits are 5000. The LL matters, because shifting a
    // 32-bit int by 32 is undefined.
    advance((1LL << 32) + 5000);
    const auto e = take_events();
    EXPECT_EQ(state_of(e), TazuTimerStateIdle);
    EXPECT_EQ(run_info().state, TazuTimerStateIdle);
}

// EXPECT_DEATH runs its statement in a child process, so the halt does not take down the service
// used by the other tests.
TEST(TimerRunDeath, BrokenRequestsHalt) {
    EXPECT_DEATH(tazu_timer_load_profile(service(), TazuTimerProfileIdMax), "vuxo_check failed");
    EXPECT_DEATH(tazu_timer_start(nullptr), "vuxo_check failed");
    EXPECT_DEATH(tazu_timer_get_run_info(service(), nullptr), "vuxo_check failed");
    // The message is put on the queue directly to carry a type outside the valid range. The
    // service thread finds it, not the caller, so settle must keep the process going until the
    // halt.
    EXPECT_DEATH(
        {
            TazuTimerApiMessage m{};
            m.type = TazuTimerApiMessageTypeMax;
            vuxo_message_queue_put(service()->api_queue, &m, VuxoWaitForever);
            settle();
        },
        "Invalid TazuTimerApiMessageType value");
}
