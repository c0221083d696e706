/* Calendar dates and the table of named time zones with their daylight-saving rules. */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Day of week: 1 Monday .. 7 Sunday (as the calendar registers store it). */
typedef struct {
    uint16_t year;
    uint8_t month;      /* 1-12 */
    uint8_t dayofmonth; /* 1-31 */
    uint8_t dayofweek;  /* 1-7 */
} TzDate;

typedef struct {
    uint8_t hour;
    uint8_t minute;
    uint8_t second;
} TzTime;

typedef struct {
    TzDate date;
    TzTime time;
} TzDateTime;

/* Offset from UTC. A negative offset with minutes is stored as (hours - 1, 60 - minutes):
 * -03:30 is hours -4, minutes 30, so that hours * 60 + minutes is always the offset. */
typedef struct {
    uint8_t minutes;
    int8_t hours;
} TzOffset;

typedef struct TzZoneRow TzZone;

/* Fills out with a valid date (day of week computed); false leaves out untouched. */
bool tz_date_init(TzDate* out, uint16_t year, uint8_t month, uint8_t dayofmonth);
/* Fills out with a valid time of day; false leaves out untouched. */
bool tz_time_init(TzTime* out, uint8_t hour, uint8_t minute, uint8_t second);
uint8_t tz_day_of_week(uint16_t year, uint8_t month, uint8_t dayofmonth);
bool tz_is_leap_year(uint16_t year);
uint8_t tz_days_in_month(uint16_t year, uint8_t month);

int32_t tz_offset_to_minutes(TzOffset offset);
TzOffset tz_offset_from_minutes(int32_t minutes);

/* The named zones, in their fixed order. */
size_t tz_zone_count(void);
const TzZone* tz_zone_get(size_t index);
/* NULL when no zone has this exact name. */
const TzZone* tz_zone_find(const char* name);
/* "Universal". */
const TzZone* tz_zone_default(void);
const char* tz_zone_get_name(const TzZone* zone);
/* Abbreviation pattern with one "%s" for the letters in force ("CE%sT"). */
const char* tz_zone_get_abbr_format(const TzZone* zone);
/* The offset in force at a UTC date and time; returns the abbreviation letters in force. */
const char* tz_zone_get_offset(const TzZone* zone, const TzDateTime* utc, TzOffset* offset);
/* The abbreviation in force ("CEST") into buf (always terminated); returns its length. */
size_t tz_zone_format_abbr(const TzZone* zone, const char* letters, char* buf, size_t size);

#ifdef __cplusplus
}
#endif
