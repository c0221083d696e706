// The test program's boot and the shared fixture.
#include "timer_test.h"
#include "stand_ins/tazu_app_stand_in.h"

#include "hal_boot.h"
#include "hal_test_run.h"
#include "storage_double.h"

#include <board/host.h>
#include <vuxo/core/kernel.h>
#include <vuxo/core/log.h>
#include <vuxo/core/record.h>
#include <vuxo/core/thread.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unistd.h>

namespace timer_test {
namespace {

// Gathers log bytes and timer events from callbacks into lists that tests take or search, all
// under one mutex. The first call to service() starts the doubles, then the service thread, then
// the event subscription, and later calls reuse that instance. Since the service outlives each
// test, SetUp stops the timer, moves the frozen clock forward, waits for pending work and only
// then empties the journals. main hooks the log capture into the boot and hands the test run to
// it.
std::mutex lock;
std::vector<TazuTimerEvent> events;
std::vector<std::string> lines;
// Holds the end of the log output until its "\r\n" arrives, as a line may come in several pieces.
std::string partial;
TazuTimer* instance;
// Kept across tests, so each SetUp continues from the time the last one chose.
int64_t next_base = kBaseMs;

// Only the first character counts, so "1" and "10" both turn the echo on; an unset variable is
// never dereferenced.
bool echo_log = getenv("TAZU_TEST_LOG") && *getenv("TAZU_TEST_LOG") == '1';

void capture(const uint8_t* data, size_t size, void*) {
    std::lock_guard<std::mutex> guard(lock);
    if(echo_log) fwrite(data, 1, size, stdout);
    partial.append(reinterpret_cast<const char*>(data), size);
    size_t end;
    // One write may complete several lines or none: "ab\r\ncd" stores "ab" and leaves "cd" for the
    // next call.
    while((end = partial.find("\r\n")) != std::string::npos) {
        lines.push_back(partial.substr(0, end));
        partial.erase(0, end + 2);
    }
}

void on_event(const void* message, void*) {
    std::lock_guard<std::mutex> guard(lock);
    events.push_back(*static_cast<const TazuTimerEvent*>(message));
}

int32_t service_thread(void*) {
    return tazu_timer_srv(nullptr);
}

// The desktop starts the stand-in application when asked for it.
bool on_desktop_request(const char* name, const char*, void*) {
    if(strcmp(name, "tazu") == 0) tazu_app_stand_in_set_running(true);
    return true;
}

} // namespace

TazuTimer* service() {
    if(instance) return instance;
    vuxo_log_set_level(VuxoLogLevelDebug); // the hardware layer's bring-up sets Info
    storage_double_init();
    mqtt_stand_in_init();
    desktop_double_start();
    desktop_double_set_hook(on_desktop_request, nullptr);
    // The doubles and the desktop hook are in place before the thread exists, so the service
    // cannot run ahead of them.
    VuxoThread* thread = vuxo_thread_alloc_ex("TazuTimer", 2048, service_thread, nullptr);
    vuxo_thread_set_appid(thread, "tazu_timer");
    vuxo_thread_start(thread);
    instance = static_cast<TazuTimer*>(vuxo_record_open(RECORD_TAZU_TIMER));
    vuxo_pubsub_subscribe(tazu_timer_get_pubsub(instance), on_event, nullptr);
    return instance;
}

std::vector<TazuTimerEvent> take_events() {
    std::lock_guard<std::mutex> guard(lock);
    // The result is built before the guard unlocks, and moving from a vector leaves it empty, so
    // no event is lost or returned twice.
    return std::move(events);
}

std::vector<std::string> take_log() {
    std::lock_guard<std::mutex> guard(lock);
    return std::move(lines);
}

bool log_has(const std::string& text) {
    std::lock_guard<std::mutex> guard(lock);
    for(const auto& l : lines) {
        if(l.find(text) != std::string::npos) return true;
    }
    return false;
}

void settle() {
    // The answer is discarded; the query is made only to wait until the service has worked through
    // the earlier requests.
    TazuTimerRunInfo info;
    tazu_timer_get_run_info(service(), &info);
}

void wait_counted() {
    settle();
    TazuTimer* t = service();
    // Two polls begun after the change: the first may have read the clock before it.
    const uint32_t start = __atomic_load_n(&t->poll_count, __ATOMIC_ACQUIRE);
    // A stopped timer ends the wait at once. The unsigned difference also holds when the counter
    // wraps: from 4294967295 to 1 is 2 polls.
    const bool done = wait_until(
        [&] {
            return !__atomic_load_n(&t->is_timer_running, __ATOMIC_ACQUIRE) ||
                __atomic_load_n(&t->poll_count, __ATOMIC_ACQUIRE) - start >= 2;
        },
        20000);
    EXPECT_TRUE(done) << "the service did not count the clock";
    settle();
}

void advance(int64_t ms) {
    board_test::rtc_advance_ms(ms);
    wait_counted();
}

void tazu_test_in_service_thread(const std::function<void()>& body) {
    struct Ctx {
        const std::function<void()>* body;
    } ctx{&body};
    VuxoThread* thread = vuxo_thread_alloc_ex(
        "TimerFiles", 16384,
        [](void* c) -> int32_t {
            (*static_cast<Ctx*>(c)->body)();
            return 0;
        },
        &ctx);
    vuxo_thread_set_appid(thread, "tazu_timer");
    vuxo_thread_start(thread);
    // The thread reads ctx and body from this call's stack, so it must end before the function
    // returns.
    vuxo_thread_join(thread);
    vuxo_thread_free(thread);
}

std::string snapshot_text(const TazuTimerSnapshot& s) {
    char* text = tazu_timer_snapshot_serialize(&s);
    // A std::string must not be built from a null pointer, so a null result becomes visible text
    // in the comparison.
    std::string out = text ? text : "(null)";
    __wrap_free(text);
    return out;
}

std::string profile_text(const TazuTimerProfile& p) {
    char* text = tazu_timer_profile_serialize(&p);
    std::string out = text ? text : "(null)";
    __wrap_free(text);
    return out;
}

void Service::SetUp() {
    t = service();
    board_test::rtc_freeze(true);
    tazu_timer_stop(t);
    settle();
    // A fresh hour for each test: later than every snapshot so far.
    next_base += 3600000LL * 24;
    // A test may have advanced the clock past the planned base. If it stands at 1893715200000 and
    // the base is 1893628800000, the new base is a day after the clock, 1893801600000.
    if(next_base < board_test::rtc_epoch_ms() + 3600000LL * 24) next_base = board_test::rtc_epoch_ms() + 3600000LL * 24;
    // Drops at most 999 ms, so the base stays ahead of the clock.
    next_base -= next_base % 1000;
    now = next_base;
    board_test::rtc_set_epoch_ms(now);
    // Let pending debounce windows close before the journals are emptied.
    vuxo_delay_ms(300);
    settle();
    // Emptied last, otherwise the effects of the stop and the clock change would show up in the
    // test's own results.
    mqtt_stand_in_clear();
    tazu_app_stand_in_reset_journal();
    desktop_double_reset_count();
    take_events();
    take_log();
}

void Service::load_profile(const TazuTimerProfile& profile, bool demo) {
    // A new second each time, so the stored profile is always older than this one.
    board_test::rtc_advance_ms(1000);
    now = board_test::rtc_epoch_ms();
    // The caller's profile keeps its own timestamp; only this copy is stamped.
    TazuTimerProfile p = profile;
    p.timestamp_ms = now;
    tazu_timer_set_profile(t, TazuTimerProfileIdCustom, &p);
    // The demo flag travels in the preset, which repeats the profile's two configurations so that
    // they stay the same.
    if(demo) {
        TazuTimerPreset preset{profile.app_config, profile.timer_config, demo};
        tazu_timer_set_preset(t, TazuTimerProfileIdCustom, &preset);
    }
    tazu_timer_load_profile(t, TazuTimerProfileIdCustom);
    settle();
    vuxo_delay_ms(300); // the profile's publications settle
    mqtt_stand_in_clear();
    // The log is not emptied here, so a test can still look for lines written during the load.
    take_events();
}

TazuTimerRunInfo Service::run_info() {
    TazuTimerRunInfo info{};
    tazu_timer_get_run_info(t, &info);
    return info;
}

TazuTimerSnapshot Service::snapshot() {
    TazuTimerSnapshot s{};
    tazu_timer_get_snapshot(t, &s);
    return s;
}

TazuTimerProfile interval_profile(uint32_t work_ms, uint32_t rest_ms, uint32_t cycles, bool autostart) {
    TazuTimerProfile p = infinite_profile();
    p.timer_config.mode = TazuTimerModeInterval;
    // The values follow the declaration order of the interval fields, so reordering those fields
    // would change their meaning here.
    p.timer_config.interval = {work_ms, rest_ms, cycles, autostart};
    return p;
}

TazuTimerProfile simple_profile(uint32_t total_ms) {
    TazuTimerProfile p = infinite_profile();
    p.timer_config.mode = TazuTimerModeSimple;
    p.timer_config.simple.total_time_ms = total_ms;
    return p;
}

TazuTimerProfile infinite_profile() {
    TazuTimerProfile p{};
    strcpy(p.app_config.theme_name, "keep_out");
    p.app_config.is_smart_home_enabled = true;
    p.timer_config.mode = TazuTimerModeInfinite;
    p.metadata.sort_order = 2;
    strcpy(p.metadata.title, "Deep work");
    strcpy(p.metadata.card_id, "0a1b2c3d-4e5f-6789-abcd-ef0123456789");
    // load_profile replaces this with the clock's time; it matters only where a test uses the
    // profile directly.
    p.timestamp_ms = 1000;
    return p;
}

std::vector<TazuTimerEventType> types(const std::vector<TazuTimerEvent>& list, bool ticks) {
    std::vector<TazuTimerEventType> out;
    for(const auto& e : list) {
        if(ticks) {
            out.push_back(e.type);
        } else if(e.type != TazuTimerEventTypeTick && e.type != TazuTimerEventTypeSnapshotCreated) {
            out.push_back(e.type);
        }
    }
    return out;
}

} // namespace timer_test

namespace {

void before_early() {
    vuxo_log_add_handler({timer_test::capture, nullptr});
    vuxo_log_set_level(VuxoLogLevelDebug);
}

} // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    // In this style the death test's child runs the program again from main instead of continuing
    // a fork of a process with running threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    board_power_on();
    board_test::rtc_freeze(true);
    static const TazuHalTestBoot boot = {before_early, nullptr, tazu_hal_test_run_all, nullptr};
    tazu_hal_test_boot(&boot);
}
