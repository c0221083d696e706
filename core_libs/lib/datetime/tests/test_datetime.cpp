/*
 * Checks the calendar conversions, the text formatting and the ISO 8601 parser against fixed
 * values, the host's gmtime_r and each other. Two helpers carry most cases: one builds a valid
 * date and time through the tz functions, the other flattens a result to a string, so that one
 * comparison covers every field and a failure prints readably. The cases cluster around leap days,
 * year ends, offsets that cross midnight and malformed text. A death test covers the halt on a bad
 * month.
 */
#include <datetime/datetime.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <string>

namespace {

// Expects valid values: an impossible date or time fails the calling test.
DateTime make(uint16_t y, uint8_t mo, uint8_t d, uint8_t h, uint8_t mi, uint8_t s) {
    DateTime dt{};
    EXPECT_TRUE(tz_date_init(&dt.date, y, mo, d));
    EXPECT_TRUE(tz_time_init(&dt.time, h, mi, s));
    return dt;
}

// The number after the slash is the weekday, 1 for Monday to 7 for Sunday, so comparing texts also
// checks that the conversion set it.
std::string text(const DateTime& dt) {
    char buf[32];
    snprintf(buf, sizeof(buf), "%04u-%02u-%02u %02u:%02u:%02u/%u", dt.date.year, dt.date.month, dt.date.dayofmonth,
             dt.time.hour, dt.time.minute, dt.time.second, dt.date.dayofweek);
    return buf;
}

TEST(DateTime, CalendarHelpers) {
    EXPECT_TRUE(datetime_is_leap_year(2000));
    EXPECT_TRUE(datetime_is_leap_year(2024));
    // 1900 divides by 100 but not by 400, unlike 2000 above.
    EXPECT_FALSE(datetime_is_leap_year(1900));
    EXPECT_FALSE(datetime_is_leap_year(2023));
    EXPECT_EQ(datetime_get_days_per_year(2024), 366);
    EXPECT_EQ(datetime_get_days_per_month(true, 2), 29);
    EXPECT_EQ(datetime_get_days_per_month(false, 2), 28);
    EXPECT_EQ(datetime_get_days_per_month(false, 12), 31);
}

// Round trips against the host C library at awkward instants.
TEST(DateTime, TimestampsRoundTripLikeGmtime) {
    // Among these are the first and last second of 29 February 2000, noon on 29 February 2024, the
    // last second of 2024 and the largest signed 32-bit value.
    for(int64_t t : {0LL, 59LL, 86399LL, 951782400LL, 951868799LL, 1709208000LL, 1735689599LL, 2147483647LL}) {
        DateTime dt{};
        datetime_timestamp_to_datetime(&dt, t);
        const time_t tt = static_cast<time_t>(t);
        struct tm tm;
        gmtime_r(&tt, &tm);
        // struct tm counts years from 1900 and months from 0.
        const DateTime expected = make(static_cast<uint16_t>(tm.tm_year + 1900), static_cast<uint8_t>(tm.tm_mon + 1),
                                       static_cast<uint8_t>(tm.tm_mday), static_cast<uint8_t>(tm.tm_hour),
                                       static_cast<uint8_t>(tm.tm_min), static_cast<uint8_t>(tm.tm_sec));
        EXPECT_EQ(text(dt), text(expected)) << t;
        EXPECT_EQ(datetime_datetime_to_timestamp(&dt), static_cast<uint64_t>(t));
    }
    // Past 2038 (the host's 32-bit time_t ends there).
    DateTime late{};
    // The last second of February 2100, which is no leap year: treating it as one would still pass
    // here, but the year count up to 2100 must be right.
    datetime_timestamp_to_datetime(&late, 4107542399LL);
    EXPECT_EQ(text(late), "2100-02-28 23:59:59/7");
    EXPECT_EQ(datetime_datetime_to_timestamp(&late), 4107542399ULL);
    DateTimeMs ms{};
    datetime_timestamp_ms_to_datetime(&ms, 1709208000123LL);
    EXPECT_EQ(ms.millis, 123);
    EXPECT_EQ(datetime_datetime_to_timestamp_ms(&ms), 1709208000123ULL);
}

TEST(DateTime, OffsetsAndTimestampsFormat) {
    char buf[DATETIME_OFFSET_TEXT_SIZE];
    // Negative with a half hour: the sign must appear once, in front, and not on the minutes.
    datetime_format_offset(tz_offset_from_minutes(-210), buf);
    EXPECT_STREQ(buf, "-03:30");
    // The minutes come first in TzOffset and the hours second.
    datetime_format_offset(TzOffset{0, 5}, buf);
    EXPECT_STREQ(buf, "+05:00");
    datetime_format_offset(TzOffset{45, 5}, buf);
    EXPECT_STREQ(buf, "+05:45");
    datetime_format_offset(TzOffset{0, 0}, buf);
    EXPECT_STREQ(buf, "+00:00");

    char ts[DATETIME_TIMESTAMP_TEXT_SIZE];
    LocalTime lt{make(2025, 1, 31, 8, 5, 9), TzOffset{0, 2}};
    datetime_format_timestamp(&lt, ts);
    EXPECT_STREQ(ts, "2025-01-31T08:05:09+02:00");
}

struct ParseCase {
    const char* text;
    const char* utc; // nullptr: refused
};

TEST(DateTime, ParsesIso8601) {
    // Valid rows cover the extended and basic forms and the three ways to write an offset. Refused
    // rows cover mixed separators, fractions, a missing offset, trailing text, values just past
    // their range and instants before 1970.
    const ParseCase cases[] = {
        {"2024-02-29T12:00:00Z", "2024-02-29 12:00:00/4"},
        {"2023-02-29T12:00:00Z", nullptr},
        {"20240229T120000Z", "2024-02-29 12:00:00/4"},
        {"2024-0229T12:00:00Z", nullptr},
        {"202402-29T12:00:00Z", nullptr},
        {"2024-02-29T12:00:00.5Z", nullptr},
        {"2024-02-29T12:0000Z", nullptr},
        {"2024-01-01T01:30:00+02:00", "2023-12-31 23:30:00/7"},
        {"2024-01-01T01:30:00+0200", "2023-12-31 23:30:00/7"},
        {"2024-01-01T01:30:00+02", "2023-12-31 23:30:00/7"},
        {"2024-01-01T01:30:00-03:30", "2024-01-01 05:00:00/1"},
        {"2024-01-01T01:30:00", nullptr},
        {"2024-01-01 01:30:00Z", nullptr},
        {"2024-01-01T01:30:00+99:99", nullptr},
        {"2024-01-01T01:30:00+24:00", nullptr},
        {"2024-01-01T01:30:00+02:60", nullptr},
        {"2024-01-01T01:30:00Zx", nullptr},
        {"2024-13-01T01:30:00Z", nullptr},
        {"2024-01-01T24:00:00Z", nullptr},
        {"2024-01-01T23:60:00Z", nullptr},
        {"1969-12-31T23:59:59Z", nullptr},
        {"1970-01-01T00:30:00+01:00", nullptr},
        {"", nullptr},
        {"x", nullptr},
    };
    for(const auto& c : cases) {
        // Starts from a known date, so that a refused text can be shown to leave out untouched.
        DateTime out = make(2000, 1, 1, 0, 0, 0);
        const DateTime before = out;
        const bool ok = datetime_parse_timestamp(c.text, &out);
        EXPECT_EQ(ok, c.utc != nullptr) << c.text;
        if(c.utc) {
            EXPECT_EQ(text(out), c.utc) << c.text;
        } else {
            EXPECT_EQ(text(out), text(before)) << c.text;
        }
    }
}

TEST(DateTime, FormatAndParseRoundTrip) {
    // Both signs, zero, and offsets with half and quarter hours: 345 is +05:45.
    for(int minutes : {-600, -210, 0, 60, 345, 780}) {
        LocalTime lt{make(2031, 3, 30, 1, 59, 58), tz_offset_from_minutes(minutes)};
        char ts[DATETIME_TIMESTAMP_TEXT_SIZE];
        datetime_format_timestamp(&lt, ts);
        DateTime utc{};
        ASSERT_TRUE(datetime_parse_timestamp(ts, &utc)) << ts;
        // Reading the local fields as if they were UTC gives a count that is ahead by the offset.
        // For -210 minutes the parsed instant must therefore be 12600 s later. The casts keep the
        // subtraction signed.
        EXPECT_EQ(static_cast<int64_t>(datetime_datetime_to_timestamp(&utc)),
                  static_cast<int64_t>(datetime_datetime_to_timestamp(&lt.dt)) - minutes * 60)
            << ts;
    }
}

TEST(DateTimeDeathTest, MonthOutsideTheTableHalts) {
    DateTime dt = make(2024, 1, 1, 0, 0, 0);
    // Set directly, since make() expects a valid date. Month 13 is the first one past the table's
    // twelve columns.
    dt.date.month = 13;
    // Matching the message shows that the check itself stopped the call, rather than some later
    // crash.
    EXPECT_DEATH(datetime_datetime_to_timestamp(&dt), "vuxo_check failed");
}

} // namespace
