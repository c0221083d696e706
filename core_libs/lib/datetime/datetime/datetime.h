/* Calendar conversions and ISO 8601 text for dates and times. */
#pragma once

#include <tz/tz.h>

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Date {year, month 1-12, dayofmonth 1-31, dayofweek 1 Monday .. 7 Sunday} and time of day. */
typedef TzDateTime DateTime;

typedef struct {
    DateTime dt;
    uint16_t millis; /* 0-999 */
} DateTimeMs;

/* A local date and time with its offset from UTC. */
typedef struct {
    DateTime dt;
    TzOffset offset;
} LocalTime;

#define DATETIME_OFFSET_TEXT_SIZE 8
#define DATETIME_TIMESTAMP_TEXT_SIZE 27

bool datetime_is_leap_year(uint16_t year);
uint16_t datetime_get_days_per_year(uint16_t year);
uint8_t datetime_get_days_per_month(bool leap_year, uint8_t month);

/* Seconds since 1970-01-01 00:00:00 UTC. The month must be 1-12 and the year 1970 or later (halts). */
uint64_t datetime_datetime_to_timestamp(const DateTime* datetime);
uint64_t datetime_datetime_to_timestamp_ms(const DateTimeMs* datetime);
/* seconds must not be negative (halts). */
void datetime_timestamp_to_datetime(DateTime* out, int64_t seconds);
void datetime_timestamp_ms_to_datetime(DateTimeMs* out, int64_t milliseconds);

/* "+05:00", "-03:30". */
void datetime_format_offset(TzOffset offset, char buf[DATETIME_OFFSET_TEXT_SIZE]);
/* "2025-01-31T08:05:09+02:00". */
void datetime_format_timestamp(const LocalTime* time, char buf[DATETIME_TIMESTAMP_TEXT_SIZE]);
/* ISO 8601 date, 'T', time and a mandatory offset ("Z" or +hh[[:]mm]), extended or basic form;
 * the result is in UTC. False leaves out untouched. */
bool datetime_parse_timestamp(const char* text, DateTime* out);

#ifdef __cplusplus
}
#endif
