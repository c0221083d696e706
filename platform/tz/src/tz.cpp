/*
 * Converts calendar dates to a count of days since 1970 and uses that count for weekdays and for
 * the moments when a zone's daylight time begins and ends. An offset lookup turns the UTC time and
 * the zone's two rules for that year into seconds, compares them, and picks the standard or
 * daylight minutes and letters. The caller passes those letters to the formatter to get the full
 * abbreviation. Zone rows are constant, so nothing here keeps state between calls.
 */
#include <tz/tz.h>

#include "tz_table.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr uint8_t kDaysInMonth[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

// Days since 1970-01-01 of a proleptic Gregorian date.
constexpr int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
    // The year is taken to begin in March, so 29 February falls at its end and the month formula
    // needs no leap case. 1970-01-01 becomes year 1969, day 306: 4 * 146097 + 135080 - 719468 = 0.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// 0 Sunday .. 6 Saturday.
constexpr unsigned weekday_sunday0(int64_t days) {
    // Day 0 was a Thursday, hence the 4. Below -4 the remainder is zero or negative, so 6 is
    // added: day -5 gives 0 + 6, a Saturday.
    return static_cast<unsigned>(days >= -4 ? (days + 4) % 7 : (days + 5) % 7 + 6);
}

// Day (since 1970) on which a rule changes the clock in a year.
int64_t rule_day(const TzRule& rule, uint16_t year) {
    switch(rule.kind) {
    case TzRuleKindMonthWeekDay: {
        const int64_t first = days_from_civil(year, rule.month, 1);
        const unsigned wd = weekday_sunday0(first);
        // Week 5 can pass the month's end, and the loop then steps back by whole weeks: October
        // 2026 begins on a Thursday, so its last Sunday comes out as 1 + 3 + 28 = 32 and becomes
        // 25.
        int day = 1 + (rule.day - static_cast<int>(wd) + 7) % 7 + (rule.week - 1) * 7;
        const int dim = tz_days_in_month(year, static_cast<uint8_t>(rule.month));
        while(day > dim) day -= 7;
        return first + day - 1;
    }
    case TzRuleKindJulian1: {
        int64_t day = days_from_civil(year, 1, 1) + rule.day - 1;
        // Day 60 means 1 March in every year, so in a leap year it and the days after it move by
        // one.
        if(tz_is_leap_year(year) && rule.day >= 60) day += 1;
        return day;
    }
    case TzRuleKindJulian0: return days_from_civil(year, 1, 1) + rule.day;
    default: return 0;
    }
}

} // namespace

extern "C" {

bool tz_is_leap_year(uint16_t year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

uint8_t tz_days_in_month(uint16_t year, uint8_t month) {
    if(month < 1 || month > 12) return 0;
    return month == 2 && tz_is_leap_year(year) ? 29 : kDaysInMonth[month - 1];
}

uint8_t tz_day_of_week(uint16_t year, uint8_t month, uint8_t dayofmonth) {
    const unsigned wd = weekday_sunday0(days_from_civil(year, month, dayofmonth));
    return static_cast<uint8_t>(wd == 0 ? 7 : wd);
}

bool tz_date_init(TzDate* out, uint16_t year, uint8_t month, uint8_t dayofmonth) {
    if(month < 1 || month > 12 || dayofmonth < 1 || dayofmonth > tz_days_in_month(year, month)) return false;
    out->year = year;
    out->month = month;
    out->dayofmonth = dayofmonth;
    out->dayofweek = tz_day_of_week(year, month, dayofmonth);
    return true;
}

bool tz_time_init(TzTime* out, uint8_t hour, uint8_t minute, uint8_t second) {
    if(hour > 23 || minute > 59 || second > 59) return false;
    out->hour = hour;
    out->minute = minute;
    out->second = second;
    return true;
}

int32_t tz_offset_to_minutes(TzOffset offset) {
    return offset.hours * 60 + offset.minutes;
}

TzOffset tz_offset_from_minutes(int32_t minutes) {
    // Rounds toward minus infinity so that the minutes stay 0 to 59: -210 gives -(269 / 60) = -4
    // hours and -210 + 240 = 30 minutes.
    int32_t hours = minutes >= 0 ? minutes / 60 : -((-minutes + 59) / 60);
    return TzOffset{static_cast<uint8_t>(minutes - hours * 60), static_cast<int8_t>(hours)};
}

size_t tz_zone_count(void) {
    return tz_zone_rows_count;
}

const TzZone* tz_zone_get(size_t index) {
    return index < tz_zone_rows_count ? &tz_zone_rows[index] : nullptr;
}

const TzZone* tz_zone_find(const char* name) {
    if(!name) return nullptr;
    for(size_t i = 0; i < tz_zone_rows_count; i++) {
        if(strcmp(tz_zone_rows[i].name, name) == 0) return &tz_zone_rows[i];
    }
    return nullptr;
}

const TzZone* tz_zone_default(void) {
    return &tz_zone_rows[tz_zone_default_index];
}

const char* tz_zone_get_name(const TzZone* zone) {
    return zone->name;
}

const char* tz_zone_get_abbr_format(const TzZone* zone) {
    return zone->abbr_format;
}

const char* tz_zone_get_offset(const TzZone* zone, const TzDateTime* utc, TzOffset* offset) {
    bool dst = false;
    if(zone->start.kind != TzRuleKindNone) {
        const uint16_t y = utc->date.year;
        const int64_t t = days_from_civil(y, utc->date.month, utc->date.dayofmonth) * 86400 + utc->time.hour * 3600 +
            utc->time.minute * 60 + utc->time.second;
        // Each change is given in the local time in force just before it, so that offset is
        // subtracted to reach UTC: 02:00 at +60 minutes is 01:00.
        const int64_t start = rule_day(zone->start, y) * 86400 + (zone->start.minutes - zone->std_minutes) * 60;
        const int64_t end = rule_day(zone->end, y) * 86400 + (zone->end.minutes - zone->dst_minutes) * 60;
        // Southern zones keep daylight time across the new year.
        dst = start < end ? (t >= start && t < end) : (t < end || t >= start);
    }
    if(offset) *offset = tz_offset_from_minutes(dst ? zone->dst_minutes : zone->std_minutes);
    return dst ? zone->dst_letters : zone->std_letters;
}

size_t tz_zone_format_abbr(const TzZone* zone, const char* letters, char* buf, size_t size) {
    if(size == 0) return 0;
    const char* f = zone->abbr_format;
    const char* mark = strstr(f, "%s");
    size_t n = 0;
    auto put = [&](const char* s, size_t len) {
        // Stops one short of size to keep room for the terminator; a longer abbreviation is cut,
        // and the returned length is that of the cut text.
        for(size_t i = 0; i < len && n + 1 < size; i++) buf[n++] = s[i];
    };
    if(mark) {
        put(f, static_cast<size_t>(mark - f));
        put(letters, strlen(letters));
        put(mark + 2, strlen(mark + 2));
    } else {
        put(f, strlen(f));
    }
    buf[n] = '\0';
    return n;
}

} // extern "C"
