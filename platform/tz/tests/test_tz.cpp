/*
 * Checks the date, offset and zone functions with fixed cases, then compares the table with the
 * system's time zone data. For that comparison a Python script runs once per tested year and
 * prints the zones' changes, which are parsed into a map by zone name. The test walks the year in
 * half-hour steps, turns each step into a UTC date and time through the library's own
 * initialisers, and moves along the list of changes as the clock passes them.
 */
#include <tz/tz.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Each conversion is a check too: both initialisers must accept the system's fields, and the
// weekday must agree once Sunday's 0 is mapped to 7.
TzDateTime utc_of(time_t t) {
    struct tm tm;
    gmtime_r(&t, &tm);
    TzDateTime dt{};
    EXPECT_TRUE(tz_date_init(&dt.date, static_cast<uint16_t>(tm.tm_year + 1900), static_cast<uint8_t>(tm.tm_mon + 1),
                             static_cast<uint8_t>(tm.tm_mday)));
    EXPECT_TRUE(tz_time_init(&dt.time, static_cast<uint8_t>(tm.tm_hour), static_cast<uint8_t>(tm.tm_min),
                             static_cast<uint8_t>(tm.tm_sec)));
    EXPECT_EQ(dt.date.dayofweek, tm.tm_wday == 0 ? 7 : tm.tm_wday);
    return dt;
}

// One step of the reference: from Unix time t on, the zone is this many minutes from UTC and shows
// this abbreviation.
struct Change {
    long t;
    int minutes;
    std::string abbr;
};

std::map<std::string, std::vector<Change>> reference(int year) {
    const std::string cmd =
        std::string(TAZU_PYTHON " " TAZU_SOURCE_DIR "/platform/tz/tests/tz_reference.py " TAZU_SOURCE_DIR
                                "/tools/gen_tz_table.py ") +
        std::to_string(year);
    FILE* p = popen(cmd.c_str(), "r");
    std::map<std::string, std::vector<Change>> result;
    // An empty map is enough to signal failure, since the caller requires 113 zones before it
    // looks one up.
    if(!p) return result;
    char line[16384];
    while(fgets(line, sizeof(line), p)) {
        std::string s(line);
        if(!s.empty() && s.back() == '\n') s.pop_back();
        std::stringstream ss(s);
        std::string name, item;
        // A line is the zone name and its changes, split by '|'; a change is three words split by
        // spaces, so "Name|0 60 CET" yields one change at time 0.
        std::getline(ss, name, '|');
        while(std::getline(ss, item, '|')) {
            std::stringstream is(item);
            Change c;
            is >> c.t >> c.minutes >> c.abbr;
            // Order matters: the comparison goes through the changes once, front to back.
            result[name].push_back(c);
        }
    }
    pclose(p);
    return result;
}

TEST(Tz, DatesAreValidatedAndGetTheirWeekday) {
    // Start values that a failed call must leave as they are.
    TzDate d{1, 2, 3, 4};
    EXPECT_FALSE(tz_date_init(&d, 2023, 2, 29));
    EXPECT_FALSE(tz_date_init(&d, 2024, 13, 1));
    EXPECT_FALSE(tz_date_init(&d, 2024, 4, 31));
    EXPECT_FALSE(tz_date_init(&d, 2024, 1, 0));
    EXPECT_EQ(d.year, 1); // untouched on failure
    ASSERT_TRUE(tz_date_init(&d, 2024, 2, 29));
    EXPECT_EQ(d.dayofweek, 4); // a Thursday
    ASSERT_TRUE(tz_date_init(&d, 1970, 1, 1));
    EXPECT_EQ(d.dayofweek, 4);
    // A Sunday, which has to come out as 7 and not 0.
    ASSERT_TRUE(tz_date_init(&d, 2000, 1, 2));
    EXPECT_EQ(d.dayofweek, 7);
    TzTime t{};
    EXPECT_FALSE(tz_time_init(&t, 24, 0, 0));
    EXPECT_FALSE(tz_time_init(&t, 0, 60, 0));
    // Seconds end at 59, so a leap second's 60 is refused.
    EXPECT_FALSE(tz_time_init(&t, 0, 0, 60));
    EXPECT_TRUE(tz_time_init(&t, 23, 59, 59));
}

TEST(Tz, OffsetsKeepTheirStoredForm) {
    const TzOffset o = tz_offset_from_minutes(-210);
    EXPECT_EQ(o.hours, -4);
    EXPECT_EQ(o.minutes, 30);
    EXPECT_EQ(tz_offset_to_minutes(o), -210);
    // Round trips only: -570, for example, is stored as -10 hours and 30 minutes and must come
    // back as -600 + 30.
    for(int m : {-720, -660, -600, -570, -60, 0, 45, 330, 345, 765, 840}) {
        EXPECT_EQ(tz_offset_to_minutes(tz_offset_from_minutes(m)), m) << m;
    }
}

TEST(Tz, TableHoldsTheNamedZonesInOrder) {
    ASSERT_EQ(tz_zone_count(), 113u);
    EXPECT_STREQ(tz_zone_get_name(tz_zone_get(0)), "Adelaide");
    EXPECT_STREQ(tz_zone_get_name(tz_zone_get(112)), "Zhengzhou");
    EXPECT_EQ(tz_zone_get(113), nullptr);
    EXPECT_STREQ(tz_zone_get_name(tz_zone_default()), "Universal");
    EXPECT_EQ(tz_zone_find("Washington, D.C."), tz_zone_get(107));
    // The lookup compares exact bytes, so a different case is a different name.
    EXPECT_EQ(tz_zone_find("washington, d.c."), nullptr);
    EXPECT_EQ(tz_zone_find("Atlantis"), nullptr);
    for(size_t i = 1; i < tz_zone_count(); i++) {
        // Strictly rising byte order, which also rules out duplicate names.
        EXPECT_LT(strcmp(tz_zone_get_name(tz_zone_get(i - 1)), tz_zone_get_name(tz_zone_get(i))), 0);
    }
    char buf[8];
    const TzZone* utc = tz_zone_default();
    TzDateTime now = utc_of(1767225600);
    TzOffset off;
    tz_zone_format_abbr(utc, tz_zone_get_offset(utc, &now, &off), buf, sizeof(buf));
    EXPECT_STREQ(buf, "UTC");
    EXPECT_EQ(tz_offset_to_minutes(off), 0);
}

// Every zone, every half hour of two years, against the system's zoneinfo.
TEST(Tz, OffsetsAndAbbreviationsMatchZoneinfo) {
    for(int year : {2026, 2031}) {
        const auto ref = reference(year);
        ASSERT_EQ(ref.size(), 113u) << "the Python zoneinfo reference is missing";
        struct tm tm {};
        tm.tm_year = year - 1900;
        tm.tm_mday = 1;
        // timegm reads the fields as UTC, so the range covers exactly one UTC year, with the end
        // excluded.
        const time_t start = timegm(&tm);
        tm.tm_year += 1;
        const time_t end = timegm(&tm);
        for(size_t i = 0; i < tz_zone_count(); i++) {
            const TzZone* zone = tz_zone_get(i);
            const std::string name = tz_zone_get_name(zone);
            const auto& changes = ref.at(name);
            // Casablanca's daylight time follows the lunar calendar, listed year by year in tzdata and
            // not in its closing rule; the table keeps the rule.
            if(name == "Casablanca") continue;
            size_t next = 0;
            // Holds offset 0 and no abbreviation until a change is reached, so the reference has
            // to begin at or before the start of the year. A change at exactly t already counts,
            // as it does in the library.
            Change cur{};
            int mismatches = 0;
            for(time_t t = start; t < end; t += 1800) {
                while(next < changes.size() && changes[next].t <= t) cur = changes[next++];
                TzDateTime dt = utc_of(t);
                TzOffset off;
                const char* letters = tz_zone_get_offset(zone, &dt, &off);
                char abbr[8];
                tz_zone_format_abbr(zone, letters, abbr, sizeof(abbr));
                if(tz_offset_to_minutes(off) != cur.minutes || cur.abbr != abbr) {
                    // Reports the first three mismatches per zone and year; one wrong rule could
                    // otherwise print thousands of lines.
                    if(mismatches++ < 3) {
                        ADD_FAILURE() << name << " at " << t << ": " << tz_offset_to_minutes(off) << " " << abbr
                                      << " expected " << cur.minutes << " " << cur.abbr;
                    }
                }
            }
        }
    }
}

} // namespace
