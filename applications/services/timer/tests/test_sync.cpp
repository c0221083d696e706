// Profiles, presets and snapshots through the service: the settings files, the set-profile
// decisions, applying snapshots from elsewhere, MQTT reception and the debounce of publication.
#include "stand_ins/tazu_app_stand_in.h"
#include "timer_test.h"
#include "timer_test_apps.h"

#include "storage_double.h"

#include <services/loader/loader.h>
#include <vuxo/core/record.h>
#include <vuxo/core/string.h>
#include <vuxo/core/thread.h>

#include <algorithm>
#include <atomic>
#include <cstring>

using namespace timer_test;

namespace {

constexpr const char* kTazuFile = "/ext/apps_data/tazu_timer/settings_tazu.json";
constexpr const char* kCustomFile = "/ext/apps_data/tazu_timer/settings_custom.json";

std::string file(const char* path) {
    size_t size = 0;
    const uint8_t* data = storage_double_peek(path, &size);
    return data ? std::string(reinterpret_cast<const char*>(data), size) : std::string();
}

TazuTimerProfile stored(TazuTimer* t, TazuTimerProfileId id) {
    TazuTimerProfile p{};
    tazu_timer_get_profile(t, id, &p);
    return p;
}

TazuTimerSnapshot interval_snapshot(int64_t stamp, uint32_t index, uint32_t total, uint32_t left, bool paused) {
    TazuTimerSnapshot s{};
    s.type = TazuTimerSnapshotTypeInterval;
    strcpy(s.common.card_id, "0a1b2c3d-4e5f-6789-abcd-ef0123456789");
    s.common.is_paused = paused;
    s.interval.state = {index, total, left};
    s.interval.config = {1200000, 300000, 3, false};
    strcpy(s.app_config.theme_name, "night");
    s.timestamp_ms = stamp;
    return s;
}

} // namespace

using TimerSync = Service;

// Runs first in the program (the service loads its files at start): a fresh card gets both
// built-in profiles written.
TEST(TimerSettings, AFreshCardGetsTheBuiltInProfiles) {
    TazuTimer* t = service();
    const TazuTimerProfile tazu = stored(t, TazuTimerProfileIdTazu);
    EXPECT_EQ(tazu.timer_config.mode, TazuTimerModeInterval);
    EXPECT_STREQ(tazu.metadata.card_id, "00000000-0000-0000-0000-000000000000");
    const std::string text = file(kTazuFile);
    EXPECT_NE(text.find("\"timer_config\":\t\"{\\\"type\\\":\\\"INTERVAL\\\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"timestamp_ms\":\t\"0\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"is_demo_mode_enabled\":\tfalse"), std::string::npos) << text;
    EXPECT_NE(file(kCustomFile).find("keep_out"), std::string::npos);
}

TEST(TimerSettings, UnusableStoredProfilesAreReplacedByTheBuiltIn) {
    service(); // the loads below run in a thread with the service's data folder
    const struct {
        const char* timer_config;
        const char* theme;
        bool replaced;
    } cases[] = {
        {R"({\"type\":\"SIMPLE\",\"total_time_ms\":60000})", "night", false},
        {R"({\"type\":\"SIMPLE\"})", "night", true},
        {R"(not json)", "night", true},
        {R"({\"type\":\"SIMPLE\",\"total_time_ms\":60000})", "", true},
        // A damaged file with 0 cycles would never end: taken as not set.
        {R"({\"type\":\"INTERVAL\",\"interval_work_ms\":300000,\"interval_rest_ms\":300000,\"interval_work_cycles_count\":0,\"is_autostart_enabled\":false})",
         "night", true},
    };
    for(const auto& c : cases) {
        const std::string text = std::string(R"({"version":1,"values":{"profile":{"app_config":{"theme_name":")") +
            c.theme + R"(","is_smart_home_enabled":false,"is_show_work_only_enabled":false},"timer_config":")" +
            c.timer_config +
            R"(","metadata":{"sort_order":4,"title":"t","id":"0a1b2c3d-4e5f-6789-abcd-ef0123456789"},"timestamp_ms":"1767225600123"},"is_demo_mode_enabled":true}})";
        storage_double_put(kCustomFile, text.data(), text.size());
        TazuTimerSettings s{};
        tazu_test_in_service_thread([&] { tazu_timer_settings_load(&s, TazuTimerProfileIdCustom); });
        if(c.replaced) {
            EXPECT_STREQ(s.profile.metadata.card_id, "00000000-0000-0000-0000-000000000001") << c.timer_config;
            EXPECT_FALSE(s.is_demo_mode_enabled);
            EXPECT_NE(file(kCustomFile).find("keep_out"), std::string::npos);
        } else {
            EXPECT_EQ(s.profile.timer_config.simple.total_time_ms, 60000u);
            EXPECT_EQ(s.profile.timestamp_ms, 1767225600123LL);
            EXPECT_EQ(s.profile.metadata.sort_order, 4);
            EXPECT_TRUE(s.is_demo_mode_enabled);
        }
    }
}

TEST_F(TimerSync, SetProfileDecisions) {
    TazuTimerProfile p = infinite_profile();
    p.timestamp_ms = now - 1000;
    tazu_timer_set_profile(t, TazuTimerProfileIdTazu, &p);
    settle();
    EXPECT_EQ(stored(t, TazuTimerProfileIdTazu).timestamp_ms, now - 1000);
    EXPECT_EQ(mqtt_stand_in_publish_count(TAZU_TIMER_TOPIC_PROFILE_TAZU), 1u);
    EXPECT_NE(file(kTazuFile).find("Deep work"), std::string::npos);
    vuxo_delay_ms(300);

    // Equal: the echo of our own publication, silent. Older: the stored one goes out again.
    tazu_timer_set_profile(t, TazuTimerProfileIdTazu, &p);
    settle();
    EXPECT_EQ(mqtt_stand_in_publish_count(TAZU_TIMER_TOPIC_PROFILE_TAZU), 1u);
    EXPECT_TRUE(log_has("Ignoring own profile with timestamp"));
    TazuTimerProfile older = p;
    older.timestamp_ms -= 1;
    strcpy(older.metadata.title, "old");
    tazu_timer_set_profile(t, TazuTimerProfileIdTazu, &older);
    settle();
    EXPECT_EQ(mqtt_stand_in_publish_count(TAZU_TIMER_TOPIC_PROFILE_TAZU), 2u);
    EXPECT_NE(std::string(mqtt_stand_in_get_publish(TAZU_TIMER_TOPIC_PROFILE_TAZU, 1)).find("Deep work"),
              std::string::npos);
    vuxo_delay_ms(300);

    // Invalid: nothing stored or sent. From the future: stored and sent with the current time.
    TazuTimerProfile invalid = p;
    invalid.timestamp_ms = now;
    invalid.timer_config.mode = TazuTimerModeSimple;
    invalid.timer_config.simple.total_time_ms = 86400001;
    tazu_timer_set_profile(t, TazuTimerProfileIdTazu, &invalid);
    settle();
    EXPECT_TRUE(log_has("Ignoring invalid profile with timestamp"));
    EXPECT_EQ(stored(t, TazuTimerProfileIdTazu).timestamp_ms, now - 1000);
    TazuTimerProfile future = p;
    future.timestamp_ms = now + 3600000;
    tazu_timer_set_profile(t, TazuTimerProfileIdTazu, &future);
    settle();
    EXPECT_TRUE(log_has("Profile from the future with timestamp"));
    EXPECT_EQ(stored(t, TazuTimerProfileIdTazu).timestamp_ms, now);
    const char* sent = mqtt_stand_in_get_publish(TAZU_TIMER_TOPIC_PROFILE_TAZU, 2);
    ASSERT_NE(sent, nullptr);
    EXPECT_NE(std::string(sent).find("\"profile_timestamp_ms\":" + std::to_string(now)), std::string::npos);
}

TEST_F(TimerSync, PresetsKeepTheMetadataAndStampNow) {
    TazuTimerPreset preset{};
    strcpy(preset.app_config.theme_name, "sunrise");
    preset.timer_config.mode = TazuTimerModeSimple;
    preset.timer_config.simple.total_time_ms = 600000;
    preset.is_demo_mode_enabled = true;
    const std::string card = stored(t, TazuTimerProfileIdCustom).metadata.card_id;
    tazu_timer_set_preset(t, TazuTimerProfileIdCustom, &preset);
    TazuTimerPreset back{};
    tazu_timer_get_preset(t, TazuTimerProfileIdCustom, &back);
    EXPECT_STREQ(back.app_config.theme_name, "sunrise");
    EXPECT_TRUE(back.is_demo_mode_enabled);
    const TazuTimerProfile p = stored(t, TazuTimerProfileIdCustom);
    EXPECT_EQ(p.metadata.card_id, card);
    EXPECT_EQ(p.timestamp_ms, now);
    EXPECT_NE(file(kCustomFile).find("sunrise"), std::string::npos);
    // Loading it makes it the run's configuration, touching nothing else.
    tazu_timer_load_profile(t, TazuTimerProfileIdCustom);
    const TazuTimerRunInfo info = run_info();
    EXPECT_EQ(info.state, TazuTimerStateIdle);
    EXPECT_EQ(info.config.mode, TazuTimerModeSimple);
    EXPECT_TRUE(take_events().empty() || types(take_events()).empty());
}

TEST_F(TimerSync, AnIntervalSnapshotResumesTheRunAndCountsTheTimeSinceItWasTaken) {
    load_profile(simple_profile(100000), true); // a demo run's flag does not carry over
    now = board_test::rtc_epoch_ms();
    const TazuTimerSnapshot n = interval_snapshot(now - 30000, 3, 300000, 120000, false);
    tazu_timer_set_snapshot(t, &n);
    settle();
    auto e = take_events();
    ASSERT_GE(e.size(), 5u);
    EXPECT_EQ(types(e, true),
              (std::vector<TazuTimerEventType>{TazuTimerEventTypeModeChanged, TazuTimerEventTypeStateChanged,
                                               TazuTimerEventTypeTick, TazuTimerEventTypePaused,
                                               TazuTimerEventTypeSnapshotCreated}));
    EXPECT_EQ(e[1].state_changed.state, TazuTimerStateRest);
    EXPECT_EQ(e[2].tick.time_elapsed_s, 180u);
    EXPECT_EQ(e[2].tick.time_remaining_s, 120u);
    EXPECT_FALSE(e[3].paused.is_paused);
    // The application was started and shown the snapshot's options.
    TazuAppStandInJournal journal;
    tazu_app_stand_in_get_journal(&journal);
    EXPECT_EQ(desktop_double_request_count(), 1u);
    EXPECT_EQ(journal.show_timer_count, 1u);
    EXPECT_STREQ(journal.last_config.theme_name, "night");
    // Published with its own timestamp, so peers take it as their own.
    EXPECT_EQ(std::string(mqtt_stand_in_get_publish(TAZU_TIMER_TOPIC_SNAPSHOT, 0)), snapshot_text(n));
    wait_counted();
    e = take_events();
    const auto tick =
        std::find_if(e.rbegin(), e.rend(), [](const TazuTimerEvent& x) { return x.type == TazuTimerEventTypeTick; });
    ASSERT_NE(tick, e.rend()) << ::testing::PrintToString(types(e, true));
    EXPECT_EQ(tick->tick.time_remaining_s, 90u);
    EXPECT_EQ(tick->tick.time_elapsed_s, 210u);

    // The same or an older timestamp is ignored.
    tazu_timer_set_snapshot(t, &n);
    settle();
    EXPECT_TRUE(log_has("Ignoring stale/own snapshot with timestamp"));
    EXPECT_TRUE(take_events().empty());
    // Invalid ones too.
    const TazuTimerSnapshot bad = interval_snapshot(now + 1, 69, 300000, 120000, false);
    tazu_timer_set_snapshot(t, &bad);
    settle();
    EXPECT_TRUE(log_has("Ignoring invalid snapshot with timestamp"));

    // NotStarted stops the run and closes the application, and is never stored.
    TazuTimerSnapshot stop{};
    stop.timestamp_ms = now + 2;
    tazu_timer_set_snapshot(t, &stop);
    settle();
    EXPECT_EQ(run_info().state, TazuTimerStateIdle);
    EXPECT_EQ(snapshot().timestamp_ms, now - 30000);
    tazu_app_stand_in_get_journal(&journal);
    EXPECT_EQ(journal.request_exit_count, 1u);
    ASSERT_TRUE(wait_until([] { return !tazu_app_stand_in_is_running(); }));
    tazu_timer_set_snapshot(t, &stop);
    settle();
    EXPECT_FALSE(log_has("Ignoring stale/own snapshot with timestamp " + std::to_string(now + 2)));
}

// The desktop starts the application (after power-on, say) and a run comes in before the
// application has made its record: asking for another start would replace it once it runs, and
// its end would stop the run. The service waits for the one under way instead.
TEST_F(TimerSync, ARunThatComesInWhileTheApplicationStartsIsShownOnThatOne) {
    tazu_app_stand_in_set_running(false);
    VuxoThread* thread = vuxo_thread_alloc_ex("LoaderSrv", 2048, loader_srv, nullptr);
    vuxo_thread_start(thread);
    auto* loader = static_cast<Loader*>(vuxo_record_open(RECORD_LOADER));
    VuxoString* error = vuxo_string_alloc();
    ASSERT_EQ(loader_start(loader, "tazu", nullptr, error), LoaderStatusOk);
    now = board_test::rtc_epoch_ms();
    const TazuTimerSnapshot n = interval_snapshot(now - 30000, 3, 300000, 120000, false);
    tazu_timer_set_snapshot(t, &n);
    vuxo_delay_ms(50); // the service is in the wait
    __atomic_store_n(&timer_test_app_let_go, 1, __ATOMIC_RELEASE);
    settle();
    TazuAppStandInJournal journal;
    tazu_app_stand_in_get_journal(&journal);
    EXPECT_EQ(desktop_double_request_count(), 0u);
    EXPECT_EQ(journal.show_timer_count, 1u);
    EXPECT_EQ(run_info().state, TazuTimerStateRest);
    EXPECT_TRUE(wait_until([&] { return !loader_is_locked(loader); }));
    vuxo_string_free(error);
    vuxo_record_close(RECORD_LOADER);
}

TEST_F(TimerSync, ASnapshotStampedFarAheadIsTakenAsStampedNow) {
    // Year-9999 stamps would win every comparison and block sync until then.
    TazuTimerSnapshot n = interval_snapshot(now + 400LL * 24 * 3600000, 0, 1200000, 1200000, true);
    tazu_timer_set_snapshot(t, &n);
    settle();
    EXPECT_TRUE(log_has("Snapshot from the future with timestamp"));
    EXPECT_EQ(snapshot().timestamp_ms, now);
    EXPECT_EQ(run_info().state, TazuTimerStateWork);
    // A snapshot from a peer a moment later is applied.
    n = interval_snapshot(now + 1000, 1, 300000, 300000, true);
    tazu_timer_set_snapshot(t, &n);
    settle();
    EXPECT_EQ(run_info().state, TazuTimerStateRest);
    // A little ahead (clocks differ) is kept as it is.
    n = interval_snapshot(now + 60000, 2, 1200000, 1200000, true);
    tazu_timer_set_snapshot(t, &n);
    settle();
    EXPECT_EQ(snapshot().timestamp_ms, now + 60000);
}

TEST_F(TimerSync, ABurstOfChangesIsPublishedTwice) {
    load_profile(interval_profile(1200000, 300000, 3, false));
    tazu_timer_start(t);
    settle();
    vuxo_delay_ms(400); // the start's window closes
    mqtt_stand_in_clear();
    take_events();
    for(int i = 0; i < 3; i++) tazu_timer_toggle(t);
    settle();
    EXPECT_EQ(mqtt_stand_in_publish_count(TAZU_TIMER_TOPIC_SNAPSHOT), 1u);
    ASSERT_TRUE(wait_until([] { return mqtt_stand_in_publish_count(TAZU_TIMER_TOPIC_SNAPSHOT) == 2; }));
    vuxo_delay_ms(400);
    EXPECT_EQ(mqtt_stand_in_publish_count(TAZU_TIMER_TOPIC_SNAPSHOT), 2u);
    // The second is the latest: paused after three toggles.
    EXPECT_NE(std::string(mqtt_stand_in_get_publish(TAZU_TIMER_TOPIC_SNAPSHOT, 1)).find("\"is_paused\":true"),
              std::string::npos);
    EXPECT_NE(std::string(mqtt_stand_in_get_publish(TAZU_TIMER_TOPIC_SNAPSHOT, 0)).find("\"is_paused\":true"),
              std::string::npos);
    const auto e = take_events();
    EXPECT_EQ(std::count_if(e.begin(), e.end(),
                            [](const TazuTimerEvent& x) { return x.type == TazuTimerEventTypeSnapshotCreated; }),
              2);
    // A single change goes out once.
    mqtt_stand_in_clear();
    tazu_timer_toggle(t);
    settle();
    vuxo_delay_ms(400);
    EXPECT_EQ(mqtt_stand_in_publish_count(TAZU_TIMER_TOPIC_SNAPSHOT), 1u);
}

TEST_F(TimerSync, MqttMessagesReachTheServiceWithoutWaitingOnIt) {
    EXPECT_TRUE(mqtt_stand_in_is_subscribed(TAZU_TIMER_TOPIC_SNAPSHOT, MqttQosAtLeastOnce));
    EXPECT_TRUE(mqtt_stand_in_is_subscribed(TAZU_TIMER_TOPIC_PROFILE_TAZU, MqttQosAtLeastOnce));
    EXPECT_TRUE(mqtt_stand_in_is_subscribed(TAZU_TIMER_TOPIC_PROFILE_CUSTOM, MqttQosAtLeastOnce));
    // Garbage is logged per topic.
    mqtt_stand_in_deliver(TAZU_TIMER_TOPIC_PROFILE_TAZU, "{", 1);
    mqtt_stand_in_deliver(TAZU_TIMER_TOPIC_PROFILE_CUSTOM, "[]", 2);
    mqtt_stand_in_deliver(TAZU_TIMER_TOPIC_SNAPSHOT, "{}", 2);
    EXPECT_TRUE(log_has("Invalid tazu profile data"));
    EXPECT_TRUE(log_has("Invalid custom profile data"));
    EXPECT_TRUE(log_has("Invalid snapshot data"));
    // A burst larger than the request queue: the newest of each topic wins, nothing blocks.
    for(int i = 1; i <= 8; i++) {
        TazuTimerProfile p = infinite_profile();
        p.timestamp_ms = now - 100 + i;
        p.metadata.sort_order = i;
        const std::string text = profile_text(p);
        EXPECT_EQ(mqtt_stand_in_deliver(TAZU_TIMER_TOPIC_PROFILE_CUSTOM, text.data(), text.size()), 1u);
    }
    const std::string snap = snapshot_text(interval_snapshot(now, 0, 1200000, 1000000, true));
    mqtt_stand_in_deliver(TAZU_TIMER_TOPIC_SNAPSHOT, snap.data(), snap.size());
    ASSERT_TRUE(wait_until([&] { return stored(t, TazuTimerProfileIdCustom).metadata.sort_order == 8; }));
    ASSERT_TRUE(wait_until([&] { return snapshot().timestamp_ms == now; }));
    EXPECT_EQ(run_info().state, TazuTimerStateWork);
}

namespace {

// Holds the timer thread in its next ProfileChanged publication until released, so that
// messages queue up in its inbox meanwhile.
struct TimerThreadHold {
    static inline std::atomic<bool> armed{false}, held{false}, released{false};
    TazuTimer* t;
    VuxoPubSubSubscription* subscription;
    explicit TimerThreadHold(TazuTimer* timer) : t(timer) {
        armed = true;
        held = false;
        released = false;
        subscription = vuxo_pubsub_subscribe(tazu_timer_get_pubsub(t), on_event, nullptr);
    }
    ~TimerThreadHold() {
        release();
        vuxo_pubsub_unsubscribe(tazu_timer_get_pubsub(t), subscription);
    }
    static void release() {
        armed = false;
        released = true;
    }
    static void on_event(const void* message, void*) {
        if(static_cast<const TazuTimerEvent*>(message)->type != TazuTimerEventTypeProfileChanged) return;
        if(!armed.exchange(false)) return;
        held = true;
        for(int i = 0; i < 5000 && !released; i++) vuxo_delay_ms(1);
    }
};

} // namespace

TEST_F(TimerSync, TheInboxKeepsTheNewestOfEachTopicByItsStamp) {
    auto deliver_profile = [](int64_t stamp, int32_t order) {
        TazuTimerProfile p = infinite_profile();
        p.timestamp_ms = stamp;
        p.metadata.sort_order = order;
        const std::string text = profile_text(p);
        mqtt_stand_in_deliver(TAZU_TIMER_TOPIC_PROFILE_CUSTOM, text.data(), text.size());
    };
    auto deliver_snapshot = [](int64_t stamp, uint32_t index) {
        const std::string text = snapshot_text(interval_snapshot(stamp, index, 1200000, 1000000, true));
        mqtt_stand_in_deliver(TAZU_TIMER_TOPIC_SNAPSHOT, text.data(), text.size());
    };
    const int64_t snapshot_before = snapshot().timestamp_ms;
    TimerThreadHold hold(t);
    // The first profile is taken; its publication holds the timer thread while the rest arrive,
    // each topic's newer copy before an older one.
    deliver_profile(now - 300, 1);
    ASSERT_TRUE(wait_until([] { return TimerThreadHold::held.load(); }));
    deliver_profile(now - 100, 3);
    deliver_profile(now - 200, 2);
    deliver_snapshot(now - 100, 2);
    deliver_snapshot(now - 200, 1);
    TimerThreadHold::release();
    ASSERT_TRUE(wait_until([&] { return stored(t, TazuTimerProfileIdCustom).timestamp_ms != now - 300; }));
    EXPECT_EQ(stored(t, TazuTimerProfileIdCustom).timestamp_ms, now - 100);
    EXPECT_EQ(stored(t, TazuTimerProfileIdCustom).metadata.sort_order, 3);
    ASSERT_TRUE(wait_until([&] { return snapshot().timestamp_ms != snapshot_before; }));
    EXPECT_EQ(snapshot().timestamp_ms, now - 100);
    EXPECT_EQ(snapshot().interval.state.index, 2u);
}
