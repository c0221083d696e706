/* Rows of the generated zone table. */
#pragma once

#include <tz/tz.h>

typedef enum {
    TzRuleKindNone = 0,
    TzRuleKindMonthWeekDay = 1, /* day (0 Sunday) of week 1-5 (5 = last) of month */
    TzRuleKindJulian1 = 2,      /* day 1-365, 29 February never counted */
    TzRuleKindJulian0 = 3,      /* day 0-365, 29 February counted */
} TzRuleKind;

typedef struct {
    TzRuleKind kind;
    int16_t month;
    int16_t week;
    int16_t day;
    int16_t minutes; /* local time of the change, minutes after midnight (may be negative or past 24 h) */
} TzRule;

struct TzZoneRow {
    const char* name;
    const char* abbr_format;
    const char* std_letters;
    const char* dst_letters;
    int16_t std_minutes; /* east-positive */
    int16_t dst_minutes;
    TzRule start; /* in local standard time */
    TzRule end;   /* in local daylight time */
};

extern const TzZoneRow tz_zone_rows[];
extern const size_t tz_zone_rows_count;
extern const size_t tz_zone_default_index;
