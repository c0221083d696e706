/* The real-time clock: calendar time in UTC with milliseconds, kept by the backup domain. */
#pragma once

#include <datetime/datetime.h>

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

void vuxo_hal_rtc_init_early(void);
void vuxo_hal_rtc_deinit_early(void);
void vuxo_hal_rtc_init(void);

/* Thread context only; may wait up to 1 s for the calendar to synchronise (halts after). */
void vuxo_hal_rtc_get_datetime(DateTimeMs* datetime);
/* What the clock can hold: 2000-01-01 to 2099-12-31, a real day of the month, day of week
 * 1-7, hour < 24, minute and second < 60, millis < 1000. Callers with outside input check it
 * first: vuxo_hal_rtc_set_datetime halts on anything else ("RTC datetime out of range"). */
bool vuxo_hal_rtc_is_datetime_valid(const DateTimeMs* datetime);
/* Thread context only; NULL halts. */
void vuxo_hal_rtc_set_datetime(const DateTimeMs* datetime);
/* Seconds and milliseconds since 1970-01-01 00:00:00 UTC (64 bits: the clock reaches 2099). */
int64_t vuxo_hal_rtc_get_timestamp(void);
uint64_t vuxo_hal_rtc_get_timestamp_ms(void);

#ifdef __cplusplus
}
#endif
