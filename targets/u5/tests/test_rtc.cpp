// The real-time clock and the non-volatile record on the virtual board's backup domain.
#include "hal_test.h"

#include <board/test.h>
#include <chip/chip.h>
#include <datetime/datetime.h>
#include <vuxo_hal/vuxo_hal_nvm.h>
#include <vuxo_hal/vuxo_hal_rtc.h>

#include <cstring>

namespace {

// The day of week comes from the timestamp conversion, so dates built here are consistent. The
// milliseconds are stored as given, without a range check.
DateTimeMs at(int64_t timestamp, uint16_t millis) {
    DateTimeMs d{};
    datetime_timestamp_to_datetime(&d.dt, timestamp);
    d.millis = millis;
    return d;
}

// The fixed 1 fills the day-of-week place whatever the date is; tests that need the real weekday
// pass the result through at.
int64_t stamp(int y, int mo, int d, int h, int mi, int s) {
    DateTime dt{};
    dt.date = {static_cast<uint16_t>(y), static_cast<uint8_t>(mo), static_cast<uint8_t>(d), 1};
    dt.time = {static_cast<uint8_t>(h), static_cast<uint8_t>(mi), static_cast<uint8_t>(s)};
    return static_cast<int64_t>(datetime_datetime_to_timestamp(&dt));
}

// The milliseconds to expect are a separate argument, and expected.millis is not looked at,
// because a time read back may differ from the one set by a counter step. The clock is read once,
// so all fields belong to the same instant.
void expect_reads(const DateTimeMs& expected, uint16_t millis, const char* what) {
    DateTimeMs got{};
    vuxo_hal_rtc_get_datetime(&got);
    EXPECT_EQ(got.dt.date.year, expected.dt.date.year) << what;
    EXPECT_EQ(got.dt.date.month, expected.dt.date.month) << what;
    EXPECT_EQ(got.dt.date.dayofmonth, expected.dt.date.dayofmonth) << what;
    EXPECT_EQ(got.dt.date.dayofweek, expected.dt.date.dayofweek) << what;
    EXPECT_EQ(got.dt.time.hour, expected.dt.time.hour) << what;
    EXPECT_EQ(got.dt.time.minute, expected.dt.time.minute) << what;
    EXPECT_EQ(got.dt.time.second, expected.dt.time.second) << what;
    EXPECT_EQ(got.millis, millis) << what;
}

// The clock stands still for the test: reads depend on the registers alone.
struct Frozen {
    // Freezing is tied to the object's lifetime, so the clock runs again even when an ASSERT
    // leaves the test early.
    Frozen() { board_test::rtc_freeze(true); }
    ~Frozen() { board_test::rtc_freeze(false); }
};

} // namespace

TEST(Rtc, FirstStartAfterTheBackupDomainLostPower) {
    // Set to something other than the default first, so that finding Normal at the end shows the
    // record was started afresh.
    vuxo_hal_nvm_set_boot_mode(VuxoHalNvmBootModeUpdate);
    board_test::backup_domain_reset();
    vuxo_hal_rtc_init_early(); // selects LSE again, resetting the domain
    vuxo_hal_nvm_init_early();
    // This comes after the early step, whose domain reset would wipe a date written before it.
    vuxo_hal_rtc_init();
    EXPECT_EQ(CHIP_TAMP.backup[0].read(), 4337u);
    // The two registers are joined with OR, so the result is zero only when both are.
    EXPECT_EQ(CHIP_RTC.security_config.read() | CHIP_RTC.privilege_config.read(), 0u);
    EXPECT_EQ(CHIP_TAMP.security_config.read() | CHIP_TAMP.privilege_config.read(), 0u);
    DateTimeMs now{};
    vuxo_hal_rtc_get_datetime(&now);
    EXPECT_EQ(now.dt.date.year, 2026);
    EXPECT_EQ(now.dt.date.month, 1);
    EXPECT_EQ(now.dt.date.dayofmonth, 1);
    EXPECT_EQ(now.dt.date.dayofweek, 4); // Thursday
    EXPECT_EQ(now.dt.time.hour, 0);
    EXPECT_EQ(now.dt.time.minute, 0);
    EXPECT_EQ(now.dt.time.second, 0);
    // The clock is running in this test, so the milliseconds get an upper bound instead of an
    // exact value, and the checks count on being reached within the first second.
    EXPECT_LT(now.millis, 500);
    EXPECT_EQ(vuxo_hal_nvm_get_boot_mode(), VuxoHalNvmBootModeNormal);
    EXPECT_EQ(vuxo_hal_rtc_get_timestamp(), stamp(2026, 1, 1, 0, 0, 0));
}

TEST(Rtc, SetThenReadAtOnceLandsOneStepLater) {
    Frozen frozen;
    const DateTimeMs noon = at(stamp(2030, 6, 15, 12, 0, 0), 500);
    vuxo_hal_rtc_set_datetime(&noon);
    // The shift leaves the sub-seconds above the prescaler: the calendar reads a second ahead
    // and the read takes it back.
    EXPECT_GT(CHIP_RTC.subsecond & 0xFFFFu, 255u);
    // The counter makes 256 steps a second, about 3.9 ms each. 500 ms is step 128; one step later
    // is 129 * 1000 / 256 = 503.9, cut to 503.
    expect_reads(noon, 503, "12:00:00.500");
    // This is a second, separate read; it can be compared exactly because the clock is frozen.
    EXPECT_EQ(vuxo_hal_rtc_get_timestamp_ms(), static_cast<uint64_t>(stamp(2030, 6, 15, 12, 0, 0)) * 1000 + 503);
}

TEST(Rtc, CalendarEdges) {
    Frozen frozen;
    struct Case {
        const char* what;
        int64_t set;
        uint16_t millis;
        // Zero means the time is read back straight after setting, without moving the clock.
        int64_t advance_ms;
        int64_t expected;
        uint16_t expected_millis;
        uint8_t weekday = 0; // 0: the expected date's own
    };
    // Worked through for "into a leap day": 23:59:59.500 is set, the set adds one counter step of
    // 3.9 ms, and advancing 1000 ms gives 00:00:00.503 on the 29th. Rows set at 0 ms read 3 for
    // the same reason.
    const Case cases[] = {
        // Read at once after a whole second: the step back crosses the day, month, year.
        {"leap day end", stamp(2024, 2, 29, 23, 59, 59), 0, 0, stamp(2024, 2, 29, 23, 59, 59), 3},
        {"year end", stamp(2023, 12, 31, 23, 59, 59), 0, 0, stamp(2023, 12, 31, 23, 59, 59), 3},
        // The calendar counting on.
        {"into a leap day", stamp(2024, 2, 28, 23, 59, 59), 500, 1000, stamp(2024, 2, 29, 0, 0, 0), 503},
        {"past February", stamp(2023, 2, 28, 23, 59, 59), 500, 1000, stamp(2023, 3, 1, 0, 0, 0), 503},
        {"past April", stamp(2025, 4, 30, 23, 59, 59), 500, 1000, stamp(2025, 5, 1, 0, 0, 0), 503},
        {"2000 is a leap year", stamp(2000, 2, 28, 23, 59, 59), 500, 1000, stamp(2000, 2, 29, 0, 0, 0), 503},
        // The two-digit year wraps; the day of week just counts on (Thursday, then Friday).
        {"2099 wraps to 2000", stamp(2099, 12, 31, 23, 59, 59), 500, 1000, stamp(2000, 1, 1, 0, 0, 0), 503, 5},
    };
    for(const Case& c : cases) {
        const DateTimeMs when = at(c.set, c.millis);
        vuxo_hal_rtc_set_datetime(&when);
        // With the clock frozen, this is what carries it over midnight, so the result does not
        // depend on how fast the host is.
        if(c.advance_ms) board_test::rtc_advance_ms(c.advance_ms);
        DateTimeMs expected = at(c.expected, 0);
        // Needed for the 2099 row: 1 January 2000 was a Saturday (6), but the weekday counter
        // simply goes from Thursday (4) to Friday (5).
        if(c.weekday) expected.dt.date.dayofweek = c.weekday;
        expect_reads(expected, c.expected_millis, c.what);
    }
}

TEST(Rtc, MillisFromTheSubSecondCounter) {
    Frozen frozen;
    const int64_t base = (stamp(2027, 3, 4, 5, 6, 7)) * 1000;
    const struct {
        int64_t millis;
        // Milliseconds are rounded down to a whole step and then to a whole number: 8 ms is step
        // 2, and 2 * 1000 / 256 = 7.8 reads as 7; 999 ms is step 255 and reads as 996.
        uint16_t read;
    } rows[] = {{0, 0}, {4, 3}, {8, 7}, {500, 500}, {999, 996}};
    for(const auto& r : rows) {
        // The board's clock is placed directly, not through vuxo_hal_rtc_set_datetime, so the
        // extra step seen in the tests above is absent and 0 reads as 0.
        ASSERT_TRUE(board_test::rtc_set_epoch_ms(base + r.millis));
        DateTimeMs got{};
        vuxo_hal_rtc_get_datetime(&got);
        EXPECT_EQ(got.millis, r.read) << r.millis;
        // Even at 999 ms the read must stay in second 7 and not round up into the next.
        EXPECT_EQ(got.dt.time.second, 7);
    }
}

TEST(Rtc, RegistersIgnoreWritesWhileLocked) {
    Frozen frozen;
    const DateTimeMs when = at(stamp(2028, 8, 9, 10, 11, 12), 0);
    vuxo_hal_rtc_set_datetime(&when);
    const uint32_t before = CHIP_RTC.prescaler;
    // Setting the bit must have no effect, so the ready flag checked next stays clear.
    CHIP_RTC.init_status |= ChipRtc::StatusInit; // locked: no initialisation mode
    EXPECT_FALSE(CHIP_RTC.init_status & ChipRtc::StatusInitReady);
    CHIP_RTC.write_protection = ChipRtc::WriteKey2; // keys in the wrong order
    CHIP_RTC.write_protection = ChipRtc::WriteKey1;
    // Had the swapped keys opened the registers, this would move the clock on by a second and the
    // final read would show 13 instead of 12.
    CHIP_RTC.shift = ChipRtc::ShiftAddOneSecond;
    CHIP_RTC.write_protection = ChipRtc::WriteLock;
    EXPECT_EQ(CHIP_RTC.prescaler.read(), before);
    // The 3 ms are the usual single step after a set, so the locked writes added nothing.
    expect_reads(when, 3, "after locked writes");
}

TEST(Rtc, OutOfRangeInputIsRefused) {
    // A valid date on the last day of a 31-day month; each row spoils a fresh copy, so one row's
    // damage does not carry into the next.
    const DateTimeMs good = at(stamp(2030, 1, 31, 8, 0, 0), 0);
    EXPECT_TRUE(vuxo_hal_rtc_is_datetime_valid(&good));
    const struct {
        const char* what;
        void (*spoil)(DateTimeMs&);
    } rows[] = {
        {"year 1999", [](DateTimeMs& d) { d.dt.date.year = 1999; }},
        {"year 2100", [](DateTimeMs& d) { d.dt.date.year = 2100; }},
        {"month 13", [](DateTimeMs& d) { d.dt.date.month = 13; }},
        {"February 29 of 2030",
         [](DateTimeMs& d) {
             // Month and day change together, because keeping day 31 would be refused in any
             // February and would not test the leap-year rule.
             d.dt.date.month = 2;
             d.dt.date.dayofmonth = 29;
         }},
        {"day 0", [](DateTimeMs& d) { d.dt.date.dayofmonth = 0; }},
        {"day of week 0", [](DateTimeMs& d) { d.dt.date.dayofweek = 0; }},
        {"hour 24", [](DateTimeMs& d) { d.dt.time.hour = 24; }},
        {"second 60", [](DateTimeMs& d) { d.dt.time.second = 60; }},
        {"millis 1000", [](DateTimeMs& d) { d.millis = 1000; }},
    };
    for(const auto& r : rows) {
        DateTimeMs bad = good;
        r.spoil(bad);
        EXPECT_FALSE(vuxo_hal_rtc_is_datetime_valid(&bad)) << r.what;
        // The query merely answers false, while setting the same date halts; both must draw the
        // line at the same values.
        EXPECT_DEATH(vuxo_hal_rtc_set_datetime(&bad), "RTC datetime out of range") << r.what;
    }
    EXPECT_DEATH(vuxo_hal_rtc_set_datetime(nullptr), "vuxo_check failed");
}

TEST(Rtc, StoppedClockTimesOut) {
    DateTimeMs now{};
    // The first read uses up the synchronisation flag. With the clock then disabled nothing sets
    // it again, so the second read has to run into its timeout. Without the first read, the flag
    // might still be set and the second would succeed. The block runs in a child process, so the
    // clock stays on for later tests.
    EXPECT_DEATH(
        {
            vuxo_hal_rtc_get_datetime(&now); // takes the fresh shadow registers
            CHIP_RCC.backup_control &= ~ChipRcc::BackupRtcEnable;
            vuxo_hal_rtc_get_datetime(&now);
        },
        "RTC sync timeout: RS flag not set in time");
}

TEST(Nvm, RecordOfAnotherVersionIsReset) {
    std::vector<uint8_t> record(24, 0);
    // The magic is the right one and just the version differs from the 1 expected below, so the
    // reset can be put down to the version check.
    const uint32_t magic = 0xB00B0005u, version = 2, flags = 1u << VuxoHalNvmFlagDebug;
    memcpy(&record[0], &magic, 4);
    memcpy(&record[4], &version, 4);
    memcpy(&record[8], &flags, 4);
    record[12] = VuxoHalNvmBootModeUpdate;
    // The record is written straight into the backup SRAM, as if left there by another firmware;
    // the driver meets it in vuxo_hal_nvm_init_early.
    board_test::backup_sram_write(0, record);
    vuxo_hal_nvm_init_early();
    EXPECT_EQ(vuxo_hal_nvm_get_boot_mode(), VuxoHalNvmBootModeNormal);
    EXPECT_FALSE(vuxo_hal_nvm_is_flag_set(VuxoHalNvmFlagDebug));
    // The magic 0xB00B0005 lies in memory lowest byte first, followed by version 1. The 16 bytes
    // after it, with the flags and the boot mode, must all be cleared.
    const std::vector<uint8_t> expected = {0x05, 0x00, 0x0B, 0xB0, 1, 0, 0, 0};
    EXPECT_EQ(board_test::backup_sram(0, 8), expected);
    EXPECT_EQ(board_test::backup_sram(8, 16), std::vector<uint8_t>(16, 0));
}

TEST(Nvm, FlagsAndBootModeLiveInTheBackupSram) {
    vuxo_hal_nvm_reset();
    vuxo_hal_nvm_set_flag(VuxoHalNvmFlagRebootIntoShippingMode);
    vuxo_hal_nvm_set_boot_mode(VuxoHalNvmBootModeUpdate);
    // Bytes 8 to 11 are the flags, lowest byte first, and 0x08 is bit 3, this flag's number. Byte
    // 12 is the boot mode, 1 for Update.
    EXPECT_EQ(board_test::backup_sram(8, 5), (std::vector<uint8_t>{0x08, 0, 0, 0, 1}));
    EXPECT_TRUE(vuxo_hal_nvm_is_flag_set(VuxoHalNvmFlagRebootIntoShippingMode));
    vuxo_hal_nvm_reset_flag(VuxoHalNvmFlagRebootIntoShippingMode);
    EXPECT_FALSE(vuxo_hal_nvm_is_flag_set(VuxoHalNvmFlagRebootIntoShippingMode));
    // Flag numbers of 32 or more name no bit (a shift by them would wrap onto flag 0).
    vuxo_hal_nvm_reset();
    // Taken modulo 32, these numbers would become 0, 1 and 0. Asking about them answers false,
    // whereas setting or clearing one halts.
    for(uint32_t flag : {32u, 33u, 64u}) EXPECT_FALSE(vuxo_hal_nvm_is_flag_set(flag)) << flag;
    EXPECT_DEATH(vuxo_hal_nvm_set_flag(32), "vuxo_check failed");
    EXPECT_DEATH(vuxo_hal_nvm_reset_flag(32), "vuxo_check failed");
    EXPECT_FALSE(vuxo_hal_nvm_is_flag_set(VuxoHalNvmFlagDebug));
    // Leaves the stored boot mode at Normal for whatever runs next.
    vuxo_hal_nvm_set_boot_mode(VuxoHalNvmBootModeNormal);
}
