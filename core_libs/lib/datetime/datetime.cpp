/*
 * Converts between calendar dates and seconds since 1970, and writes and reads ISO 8601 text. Both
 * directions of the conversion walk year by year and then month by month over the same leap-year
 * rule and month table, so they invert each other. The parser checks a local date and time, turns
 * it into a timestamp, subtracts the offset and converts back, which lets day, month and year
 * borrow correctly. No state is kept between calls, and failed preconditions halt through
 * vuxo_check, while bad text just returns false.
 */
#include <datetime/datetime.h>

#include <vuxo/core/check.h>

#include <cstdio>
#include <cstdlib>

namespace {

// Row 0 is for common years and row 1 for leap years; columns are month minus one.
constexpr uint8_t kDaysPerMonth[2][12] = {
    {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
    {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
};

constexpr uint32_t kSecondsPerDay = 86400;

// Reads up to count decimal digits; stops early at the end of the text, fails on anything else.
bool read_digits(const char*& p, int count, unsigned& value) {
    // Stopping at the end of the text still counts as success, so empty text yields 0. The
    // caller's later checks refuse it, for example as a year below 1970.
    value = 0;
    for(int i = 0; i < count && *p; i++, p++) {
        if(*p < '0' || *p > '9') return false;
        value = value * 10 + static_cast<unsigned>(*p - '0');
    }
    return true;
}

} // namespace

extern "C" {

bool datetime_is_leap_year(uint16_t year) {
    // Centuries are leap years only when divisible by 400: 2000 is one, 1900 is not.
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

uint16_t datetime_get_days_per_year(uint16_t year) {
    return datetime_is_leap_year(year) ? 366 : 365;
}

uint8_t datetime_get_days_per_month(bool leap_year, uint8_t month) {
    vuxo_check(month >= 1 && month <= 12);
    return kDaysPerMonth[leap_year ? 1 : 0][month - 1];
}

uint64_t datetime_datetime_to_timestamp(const DateTime* datetime) {
    vuxo_check(datetime);
    // The month indexes a table: out-of-range months would read past it.
    vuxo_check(datetime->date.month >= 1 && datetime->date.month <= 12);
    vuxo_check(datetime->date.year >= 1970);
    uint64_t days = 0;
    // Counts the whole years before this one, then the whole months, then the days before today,
    // so 1970-01-01 gives 0.
    for(uint16_t y = 1970; y < datetime->date.year; y++) days += datetime_get_days_per_year(y);
    const bool leap = datetime_is_leap_year(datetime->date.year);
    for(uint8_t m = 1; m < datetime->date.month; m++) days += datetime_get_days_per_month(leap, m);
    days += datetime->date.dayofmonth - 1u;
    // Example: 1970-01-02 00:01:00 is 1 * 86400 + 60 = 86460.
    return days * kSecondsPerDay + datetime->time.hour * 3600u + datetime->time.minute * 60u + datetime->time.second;
}

uint64_t datetime_datetime_to_timestamp_ms(const DateTimeMs* datetime) {
    vuxo_check(datetime);
    return datetime_datetime_to_timestamp(&datetime->dt) * 1000u + datetime->millis;
}

void datetime_timestamp_to_datetime(DateTime* out, int64_t seconds) {
    vuxo_check(out);
    vuxo_check(seconds >= 0);
    int64_t days = seconds / kSecondsPerDay;
    const int64_t rest = seconds % kSecondsPerDay;
    uint16_t year = 1970;
    // Example: 951782400 s is day 11016. The years 1970 to 1999 take 10957 days and leave 59;
    // January takes 31 and leaves 28, which is less than February's 29 in 2000, so the result is
    // 29 February.
    while(days >= datetime_get_days_per_year(year)) {
        days -= datetime_get_days_per_year(year);
        year++;
    }
    const bool leap = datetime_is_leap_year(year);
    uint8_t month = 1;
    // Ends by December at the latest, because days is now smaller than the length of the year.
    while(days >= datetime_get_days_per_month(leap, month)) {
        days -= datetime_get_days_per_month(leap, month);
        month++;
    }
    // The remainder counts from 0 and days of the month from 1. The weekday is filled in here as
    // well.
    tz_date_init(&out->date, year, month, static_cast<uint8_t>(days + 1));
    out->time.hour = static_cast<uint8_t>(rest / 3600);
    out->time.minute = static_cast<uint8_t>(rest % 3600 / 60);
    out->time.second = static_cast<uint8_t>(rest % 60);
}

void datetime_timestamp_ms_to_datetime(DateTimeMs* out, int64_t milliseconds) {
    vuxo_check(out);
    datetime_timestamp_to_datetime(&out->dt, milliseconds / 1000);
    out->millis = static_cast<uint16_t>(milliseconds % 1000);
}

void datetime_format_offset(TzOffset offset, char buf[DATETIME_OFFSET_TEXT_SIZE]) {
    vuxo_check(buf);
    const int32_t minutes = tz_offset_to_minutes(offset);
    // The sign is split off first, since dividing a negative number would put a minus on both
    // parts: -210 becomes '-', 210 / 60 = 3 and 210 % 60 = 30.
    const uint32_t magnitude = static_cast<uint32_t>(minutes < 0 ? -minutes : minutes);
    snprintf(buf, DATETIME_OFFSET_TEXT_SIZE, "%c%02hhu:%02hhu", minutes < 0 ? '-' : '+',
             static_cast<unsigned char>(magnitude / 60), static_cast<unsigned char>(magnitude % 60));
}

void datetime_format_timestamp(const LocalTime* time, char buf[DATETIME_TIMESTAMP_TEXT_SIZE]) {
    vuxo_check(time && buf);
    char offset[DATETIME_OFFSET_TEXT_SIZE];
    datetime_format_offset(time->offset, offset);
    snprintf(buf, DATETIME_TIMESTAMP_TEXT_SIZE, "%04hu-%02hhu-%02hhuT%02hhu:%02hhu:%02hhu%6s", time->dt.date.year,
             time->dt.date.month, time->dt.date.dayofmonth, time->dt.time.hour, time->dt.time.minute,
             time->dt.time.second, offset);
}

bool datetime_parse_timestamp(const char* text, DateTime* out) {
    vuxo_check(text && out);
    const char* p = text;
    unsigned year, month, day, hour, minute, second;
    if(!read_digits(p, 4, year)) return false;
    // The first separator fixes the form for the whole date: 2024-02-29 and 20240229 pass,
    // 2024-0229 does not.
    const bool date_sep = *p == '-';
    if(date_sep) p++;
    if(!read_digits(p, 2, month)) return false;
    if((*p == '-') != date_sep) return false; // both separators or neither
    if(date_sep) p++;
    if(!read_digits(p, 2, day)) return false;
    DateTime local{};
    // The plain ranges are tested before the values are narrowed; tz_date_init refuses days the
    // month lacks, such as 29 February 2023.
    if(year < 1970 || month > 12 || day > 31 ||
       !tz_date_init(&local.date, static_cast<uint16_t>(year), static_cast<uint8_t>(month),
                     static_cast<uint8_t>(day))) {
        return false;
    }

    // At the end of the text this returns before p, by then past the terminator, is read again.
    if(*p++ != 'T') return false;
    if(!read_digits(p, 2, hour)) return false;
    // Chosen separately from the date's form, so a dashed date may be followed by a time without
    // colons.
    const bool time_sep = *p == ':';
    if(time_sep) p++;
    if(!read_digits(p, 2, minute)) return false;
    if((*p == ':') != time_sep) return false;
    if(time_sep) p++;
    if(!read_digits(p, 2, second)) return false;
    if(hour > 23 || minute > 59 || second > 59 ||
       !tz_time_init(&local.time, static_cast<uint8_t>(hour), static_cast<uint8_t>(minute),
                     static_cast<uint8_t>(second))) {
        return false;
    }

    int32_t offset_minutes = 0;
    if(*p == 'Z') {
        p++;
    } else if(*p == '+' || *p == '-') {
        const int sign = *p++ == '-' ? -1 : 1;
        unsigned oh, om = 0;
        if(!read_digits(p, 2, oh)) return false;
        if(*p == ':') p++;
        // Minutes may be left out: "+02" ends here with om still 0.
        if(*p && !read_digits(p, 2, om)) return false;
        // The offset is a time of day: "+99:99" is no offset.
        if(oh > 23 || om > 59) return false;
        offset_minutes = sign * static_cast<int32_t>(oh * 60 + om);
    } else {
        return false;
    }
    if(*p) return false; // fractions of seconds and anything else

    // Local time is ahead of UTC by the offset, so it is subtracted: 01:30+02:00 becomes 23:30 of
    // the day before, and 01:30-03:30 becomes 05:00.
    const int64_t utc = static_cast<int64_t>(datetime_datetime_to_timestamp(&local)) - offset_minutes * 60;
    // 1970-01-01T00:30:00+01:00 gives 1800 - 3600 = -1800, on which the conversion below would
    // halt. out is first written after this test, so each refusal leaves it as it was.
    if(utc < 0) return false;
    datetime_timestamp_to_datetime(out, utc);
    return true;
}

} // extern "C"
