// The SNTP service on the virtual board: its schedule, settings file and local time, and the
// whole service against a time server of the test's own on lwIP's loopback, with its intervals
// counted in milliseconds instead of seconds (a boot delay of 60 is 60 ms, a background interval
// of 7200 is 7.2 s). The real-time clock is frozen, so what the service set is read back exactly.
// One process per suite: the service runs once in a process.
#include "hal_boot.h"
#include "hal_test_run.h"
#include "nk_loopback.h"
#include "sntp_i.h"
#include "storage_double.h"

#include <board/host.h>
#include <board/test.h>
#include <gtest/gtest.h>
#include <services/network/network.h>
#include <vuxo/core/kernel.h>
#include <vuxo/core/log.h>
#include <vuxo/core/record.h>
#include <vuxo/core/thread.h>
#include <vuxo_hal/vuxo_hal_rtc.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <test_support/worker.h>
#include <thread>

namespace {

constexpr const char* kSettingsFile = "/ext/apps_data/sntp/settings.json";
constexpr uint16_t kServerPort = 12390;
constexpr int kWaitMs = 40000;

std::mutex log_mutex;
std::string log_text;

const bool echo_log = getenv("TAZU_TEST_LOG") && *getenv("TAZU_TEST_LOG") == '1';

void capture(const uint8_t* data, size_t size, void*) {
    std::lock_guard<std::mutex> g(log_mutex);
    if(echo_log) fwrite(data, 1, size, stdout);
    log_text.append(reinterpret_cast<const char*>(data), size);
}

size_t log_count(const std::string& text) {
    std::lock_guard<std::mutex> g(log_mutex);
    size_t n = 0;
    for(size_t at = log_text.find(text); at != std::string::npos; at = log_text.find(text, at + 1)) n++;
    return n;
}

template <typename F> bool eventually(F check, int wait_ms = kWaitMs) {
    for(int i = 0; i <= wait_ms / 10; i++) {
        if(check()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

std::string settings_file(const std::string& values) {
    return R"({"version": 1, "values": {)" + values + "}}";
}

// Runs `fn` in a thread of the service's application id (its files are under it).
void as_service(void (*fn)(void*), void* arg) {
    struct Call {
        void (*fn)(void*);
        void* arg;
    } call{fn, arg};
    VuxoThread* thread = vuxo_thread_alloc_ex(
        "SntpSettings", 4096,
        [](void* c) -> int32_t {
            auto* call = static_cast<Call*>(c);
            call->fn(call->arg);
            return 0;
        },
        &call);
    vuxo_thread_set_appid(thread, "sntp");
    vuxo_thread_start(thread);
    vuxo_thread_join(thread);
    vuxo_thread_free(thread);
}

SntpSettings load_stored() {
    SntpSettings s;
    as_service([](void* out) { sntp_settings_load(static_cast<SntpSettings*>(out)); }, &s);
    return s;
}

std::string stored() {
    size_t size = 0;
    const uint8_t* data = storage_double_peek(kSettingsFile, &size);
    return data ? std::string(reinterpret_cast<const char*>(data), size) : "";
}

DateTime utc(uint16_t y, uint8_t mo, uint8_t d, uint8_t h, uint8_t mi) {
    DateTime t{};
    tz_date_init(&t.date, y, mo, d);
    tz_time_init(&t.time, h, mi, 0);
    return t;
}

} // namespace

// ---- Schedule and clock arithmetic ----

TEST(SntpSchedule, EachStateWaitsItsInterval) {
    SntpSettings s;
    sntp_settings_defaults(&s);
    // Defaults: 300 s after boot, 10800 s after a success, 600 s after a failure.
    EXPECT_EQ(sntp_next_sync_s(&s, SntpStateBoot), 300u);
    EXPECT_EQ(sntp_next_sync_s(&s, SntpStateInSync), 10800u);
    EXPECT_EQ(sntp_next_sync_s(&s, SntpStateRetry), 600u);
    s.boot_delay = SNTP_BOOT_DELAY_MIN;
    s.background_sync_interval = SNTP_BACKGROUND_SYNC_INTERVAL_MAX;
    s.retry_sync_interval = SNTP_RETRY_SYNC_INTERVAL_MAX;
    EXPECT_EQ(sntp_next_sync_s(&s, SntpStateBoot), 60u);
    EXPECT_EQ(sntp_next_sync_s(&s, SntpStateInSync), 172800u); // 172800000 ms still fits the timer
    EXPECT_EQ(sntp_next_sync_s(&s, SntpStateRetry), 3600u);
}

TEST(SntpSchedule, AdjustmentSignSecondsAndMillis) {
    struct Case {
        uint64_t old_ms, new_ms;
        char sign;
        unsigned long long s, ms;
    };
    const Case cases[] = {
        {1000002500, 1000000000, '-', 2, 500}, // a clock 2.5 s fast
        {1000000000, 1000000999, '+', 0, 999},
        {1000000000, 1000000000, '+', 0, 0},
        {946684800000, 1893456000000, '+', 946771200, 0}, // 2000 to 2030
    };
    for(const Case& c : cases) {
        const SntpAdjustment a = sntp_adjustment(c.old_ms, c.new_ms);
        EXPECT_EQ(a.sign, c.sign) << c.new_ms;
        EXPECT_EQ(a.seconds, c.s) << c.new_ms;
        EXPECT_EQ(a.millis, c.ms) << c.new_ms;
    }
}

TEST(SntpSchedule, ClockIsSetOnlyWithinItsRange) {
    board_test::rtc_freeze(true);
    ASSERT_TRUE(board_test::rtc_set_epoch_ms(1893456000000)); // 2030-01-01
    EXPECT_FALSE(sntp_adjust_clock(4102444800000ull));        // 2100-01-01
    EXPECT_FALSE(sntp_adjust_clock(0));                       // 1970
    EXPECT_EQ(board_test::rtc_epoch_ms(), 1893456000000);
    EXPECT_EQ(log_count("Exact UTC time"), 0u);
    EXPECT_TRUE(sntp_adjust_clock(1893455997500ull));     // 2.5 s back
    EXPECT_GE(board_test::rtc_epoch_ms(), 1893455997500); // the calendar's own rounding: a few ms
    EXPECT_LT(board_test::rtc_epoch_ms(), 1893455997600);
    EXPECT_EQ(log_count("Exact UTC time: 2029-12-31 23:59:57.500"), 1u);
    EXPECT_EQ(log_count("RTC time adjusted by -2.500 seconds"), 1u);
}

// ---- Settings file ----

TEST(SntpSettings, OutOfRangeAndUnknownValuesFallBackToTheirDefaults) {
    storage_double_init();
    const std::string file = settings_file(
        R"("is_enabled": false, "server_address": "udp://pool.example:123", "timezone": "Berlin",
           "boot_delay": 30, "background_sync_interval": 7200, "retry_sync_interval": 3601, "time_format": "12h")");
    storage_double_put(kSettingsFile, file.data(), file.size());
    const SntpSettings s = load_stored();
    EXPECT_FALSE(s.is_enabled);
    EXPECT_STREQ(s.server_address, "udp://pool.example:123");
    EXPECT_STREQ(tz_zone_get_name(s.timezone), "Berlin");
    EXPECT_EQ(s.boot_delay, 300); // 30 is below 60
    EXPECT_EQ(s.background_sync_interval, 7200);
    EXPECT_EQ(s.retry_sync_interval, 600); // 3601 is above 3600
    EXPECT_EQ(s.time_format, SntpSettingTimeFormat12h);
    EXPECT_NE(stored().find("\"boot_delay\":\t300"), std::string::npos) << stored(); // repaired

    const std::string bad = settings_file(R"("server_address": "http://x:80", "timezone": "Atlantis")");
    storage_double_put(kSettingsFile, bad.data(), bad.size());
    const SntpSettings d = load_stored();
    EXPECT_TRUE(d.is_enabled);
    EXPECT_STREQ(d.server_address, "udp://time.sim:123");
    EXPECT_STREQ(tz_zone_get_name(d.timezone), "Universal");
}

TEST(SntpSettings, SavingOutOfRangeChangesNothing) {
    storage_double_init();
    SntpSettings good;
    sntp_settings_defaults(&good);
    good.timezone = tz_zone_find("Auckland");
    bool ok = false;
    struct Save {
        SntpSettings s;
        bool* ok;
    } save{good, &ok};
    auto run = [](void* a) {
        auto* s = static_cast<Save*>(a);
        *s->ok = sntp_settings_save(&s->s);
    };
    as_service(run, &save);
    ASSERT_TRUE(ok);
    const std::string before = stored();
    EXPECT_NE(before.find("\"timezone\":\t\"Auckland\""), std::string::npos) << before;
    void (*spoil[])(SntpSettings&) = {
        [](SntpSettings& s) { s.boot_delay = 59; },
        [](SntpSettings& s) { s.background_sync_interval = 172801; },
        [](SntpSettings& s) { s.retry_sync_interval = 299; },
        [](SntpSettings& s) { s.timezone = nullptr; },
        [](SntpSettings& s) { s.time_format = SntpSettingTimeFormatMax; },
        [](SntpSettings& s) { strcpy(s.server_address, "udp://evil host:123"); },
    };
    for(auto f : spoil) {
        save.s = good;
        f(save.s);
        ok = true;
        as_service(run, &save);
        EXPECT_FALSE(ok);
        EXPECT_EQ(stored(), before);
    }
}

TEST(SntpSettings, ServerAddressForm) {
    const struct {
        const char* text;
        bool valid;
    } cases[] = {
        {"udp://time.sim:123", true}, {"udp://10.0.2.2:123", true},    {"udp://ntp_1.example-x.org:65535", true},
        {"udp://time.sim", false},    {"udp://:123", false},           {"tcp://time.sim:123", false},
        {"udp://time.sim:0", false},  {"udp://time.sim:65536", false}, {"udp://time.sim:12a", false},
        {"udp://a/b:123", false},     {"udp://time.sim:", false},      {"", false},
    };
    for(const auto& c : cases) EXPECT_EQ(sntp_settings_is_server_address_valid(c.text), c.valid) << c.text;
    EXPECT_FALSE(sntp_settings_is_server_address_valid(nullptr));
}

// ---- Local time ----

TEST(SntpLocalTime, TheZonesOffsetAtThatMomentWithDaylightSaving) {
    const struct {
        const char* zone;
        DateTime utc;
        int minutes;
        uint8_t hour, day;
    } cases[] = {
        {"Berlin", utc(2026, 7, 1, 12, 0), 120, 14, 1},  // summer time
        {"Berlin", utc(2026, 1, 15, 12, 0), 60, 13, 15}, // winter
        {"Atlanta", utc(2026, 7, 1, 2, 30), -240, 22, 30},
        {"Adelaide", utc(2026, 1, 15, 20, 0), 630, 6, 16}, // southern summer, a day on
        {"Universal", utc(2026, 7, 1, 12, 0), 0, 12, 1},
    };
    for(const auto& c : cases) {
        const LocalTime l = sntp_local_time_at(tz_zone_find(c.zone), &c.utc);
        EXPECT_EQ(tz_offset_to_minutes(l.offset), c.minutes) << c.zone;
        EXPECT_EQ(l.dt.time.hour, c.hour) << c.zone;
        EXPECT_EQ(l.dt.date.dayofmonth, c.day) << c.zone;
    }
}

// ---- The service ----

namespace {

// 2030-07-01 12:00:00 UTC.
constexpr int64_t kT1 = 1909137600000;

void put32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// A time server on 127.0.0.1 answering with `now_ms`, or silent.
struct TimeServer {
    std::atomic<int64_t> now_ms{kT1};
    std::atomic<bool> silent{false}, stop{false}, ready{false};
    std::atomic<int> requests{0};
    std::unique_ptr<tazu_test::Worker> worker;

    TimeServer() {
        worker = std::make_unique<tazu_test::Worker>([this] { run(); }, "TimeServer");
        while(!ready) vuxo_delay_ms(1);
    }
    void run() {
        sys_arch_netconn_sem_alloc();
        const int fd = lwip_socket(AF_INET, SOCK_DGRAM, 0);
        struct sockaddr_in sa = nk_test_loopback(kServerPort);
        EXPECT_EQ(lwip_bind(fd, reinterpret_cast<struct sockaddr*>(&sa), sizeof(sa)), 0);
        struct timeval tv {
            0, 50000
        };
        lwip_setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        ready = true;
        uint8_t q[64];
        while(!stop) {
            struct sockaddr_in from {};
            socklen_t fl = sizeof(from);
            if(lwip_recvfrom(fd, q, sizeof(q), 0, reinterpret_cast<struct sockaddr*>(&from), &fl) < 48) continue;
            requests++;
            if(silent) continue;
            uint8_t b[48] = {};
            b[0] = (4 << 3) | 4;
            b[1] = 1;
            memcpy(b + 24, q + 40, 8);
            const int64_t ms = now_ms;
            const uint32_t s = uint32_t(ms / 1000 + 2208988800ll);
            const uint32_t f = uint32_t((uint64_t(ms % 1000) << 32) / 1000 + 1);
            put32(b + 32, s);
            put32(b + 36, f);
            put32(b + 40, s);
            put32(b + 44, f);
            lwip_sendto(fd, b, sizeof(b), 0, reinterpret_cast<struct sockaddr*>(&from), fl);
        }
        lwip_close(fd);
    }
};

Sntp* start_service(const std::string& settings, bool network = true) {
    storage_double_init();
    storage_double_put(kSettingsFile, settings.data(), settings.size());
    nk_test_stack_up();
    if(network) vuxo_record_create(RECORD_NETWORK, nullptr);
    VuxoThread* thread = vuxo_thread_alloc_ex(
        "SntpSrv", 4096,
        [](void*) -> int32_t {
            Sntp* sntp = sntp_alloc(1); // a second of the intervals is a millisecond
            vuxo_event_loop_run(sntp->event_loop);
            return 0;
        },
        nullptr);
    vuxo_thread_set_appid(thread, "sntp");
    vuxo_thread_start(thread);
    return static_cast<Sntp*>(vuxo_record_open(RECORD_SNTP));
}

// The clock set to the server's time, which stands still: the client adds half of the round trip,
// a few ms on loopback, more on a loaded host.
bool clock_near(int64_t ms) {
    const int64_t now = board_test::rtc_epoch_ms();
    return now >= ms && now < ms + 2000;
}

} // namespace

TEST(SntpService, BootSyncBackgroundResyncRetryAndSettings) {
    nk_test_stack_up();
    sys_arch_netconn_sem_alloc();
    vuxo_log_set_level(VuxoLogLevelDebug); // the hardware layer's bring-up sets Info
    board_test::rtc_freeze(true);
    ASSERT_TRUE(board_test::rtc_set_epoch_ms(978307200000)); // 2001-01-01, a clock never set
    TimeServer server;
    char values[160];
    snprintf(values, sizeof(values),
             R"("server_address": "udp://127.0.0.1:%u", "boot_delay": 60, "background_sync_interval": 7200,
                "retry_sync_interval": 300)",
             kServerPort);
    Sntp* sntp = start_service(settings_file(values));
    EXPECT_EQ(log_count("Service starting..."), 1u);

    // After the boot delay: the server's time.
    ASSERT_TRUE(eventually([] { return log_count("SNTP time update successful") == 1; }));
    EXPECT_TRUE(clock_near(kT1)) << board_test::rtc_epoch_ms();
    EXPECT_EQ(log_count("Exact UTC time: 2030-07-01 12:00:00."), 1u);
    EXPECT_EQ(log_count("RTC time adjusted by +930830400."), 1u); // 2001 to 2030
    EXPECT_EQ(sntp->state, SntpStateInSync);

    // The server's time jumps a day and 2.5 s on: the background resync follows it.
    server.now_ms = kT1 + 86402500;
    ASSERT_TRUE(eventually([] { return log_count("SNTP time update successful") == 2; }));
    EXPECT_TRUE(clock_near(kT1 + 86402500)) << board_test::rtc_epoch_ms();
    EXPECT_EQ(log_count("SNTP time update failed"), 0u);

    // Silent: the next one fails, the clock untouched, and it is retried after the retry interval
    // (a failure every 3.3 s: the client's wait, then 300 "seconds").
    server.silent = true;
    const int64_t before = board_test::rtc_epoch_ms();
    ASSERT_TRUE(eventually([] { return log_count("SNTP time update failed") >= 2; }));
    EXPECT_EQ(board_test::rtc_epoch_ms(), before);
    EXPECT_EQ(sntp->state, SntpStateRetry);
    server.now_ms = kT1 + 3 * 86400000ll;
    server.silent = false;
    ASSERT_TRUE(eventually([] { return clock_near(kT1 + 3 * 86400000ll); }));
    ASSERT_TRUE(eventually([&] { return sntp->state == SntpStateInSync; }));

    // Saving while a synchronisation runs starts no second worker.
    const size_t failed = log_count("SNTP time update failed");
    server.silent = true;
    const size_t workers = log_count("Starting thread...");
    const int requests = server.requests;
    SntpSettings s;
    sntp_get_settings(sntp, &s);
    s.timezone = tz_zone_find("Berlin");
    s.retry_sync_interval = SNTP_RETRY_SYNC_INTERVAL_MAX; // 3.6 s: no retry while this is looked at
    ASSERT_TRUE(sntp_set_settings(sntp, &s));             // starts one at once
    s.time_format = SntpSettingTimeFormat12h;
    ASSERT_TRUE(sntp_set_settings(sntp, &s)); // while it waits for the silent server
    ASSERT_TRUE(eventually([&] { return log_count("SNTP time update failed") == failed + 1; }));
    EXPECT_EQ(log_count("Starting thread..."), workers + 1);
    EXPECT_EQ(server.requests, requests + 1);
    EXPECT_TRUE(eventually([] { return log_count("Thread stopped") == log_count("Starting thread..."); }));

    // Refused settings leave those in force.
    SntpSettings bad = s;
    bad.boot_delay = 30;
    EXPECT_FALSE(sntp_set_settings(sntp, &bad));
    SntpSettings now;
    sntp_get_settings(sntp, &now);
    EXPECT_EQ(now.boot_delay, 60);
    EXPECT_EQ(now.time_format, SntpSettingTimeFormat12h);

    // Local time in the stored zone, summer time of Berlin.
    ASSERT_TRUE(board_test::rtc_set_epoch_ms(kT1));
    const LocalTime local = sntp_get_local_time(sntp);
    EXPECT_EQ(local.dt.time.hour, 14);
    EXPECT_EQ(local.offset.hours, 2);
    EXPECT_EQ(local.offset.minutes, 0);

    // Disabled: once the running one ends, nothing is scheduled; enabled again, it syncs at once.
    server.silent = false;
    s.is_enabled = false;
    ASSERT_TRUE(sntp_set_settings(sntp, &s));
    ASSERT_TRUE(eventually([&] { return !sntp->is_time_update_ongoing; }));
    EXPECT_TRUE(eventually([&] { return !vuxo_event_loop_timer_is_running(sntp->timer); })); // the loop applies it
    server.now_ms = kT1 + 5 * 86400000ll;
    s.is_enabled = true;
    ASSERT_TRUE(sntp_set_settings(sntp, &s));
    ASSERT_TRUE(eventually([] { return clock_near(kT1 + 5 * 86400000ll); }));
    server.stop = true;
}

TEST(SntpNoNetwork, AMissingNetworkIsAFailureRetriedNotAWaitForEver) {
    vuxo_log_set_level(VuxoLogLevelDebug);
    Sntp* sntp = start_service(settings_file(R"("boot_delay": 60, "retry_sync_interval": 300)"), false);
    ASSERT_TRUE(eventually([] { return log_count("SNTP time update failed") >= 2; }));
    EXPECT_GE(log_count("SNTP error: no network"), 2u);
    EXPECT_EQ(sntp->state, SntpStateRetry);
}

namespace {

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
