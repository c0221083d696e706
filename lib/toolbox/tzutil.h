/* The named time zones with the offset and abbreviation each has at a date, for pickers. */
#pragma once

#include <datetime/datetime.h>

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    const char* name;
    const char* abbr_formatter; /* pattern with one "%s" */
    const char* abbr_param;     /* the letters in force */
    TzOffset offset;
} TzutilTzInfo;

typedef struct {
    TzutilTzInfo* entries;
    size_t count;
} TzutilTzInfoList;

/* Every named zone at the given UTC date and time, sorted by offset (west to east), then by name. */
void tzutil_compile_zone_list(TzutilTzInfoList* out, const DateTime* datetime);
void tzutil_info_list_free(TzutilTzInfoList* list);

#ifdef __cplusplus
}
#endif
