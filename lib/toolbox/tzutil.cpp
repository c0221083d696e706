/*
 * Builds a table of the known time zones with their offset and abbreviation at a given moment,
 * sorted by offset and then by name. Compiling allocates the entries, and the caller hands them
 * back through the free function, which leaves the list empty.
 */
#include "tzutil.h"

#include <vuxo/core/check.h>
#include <vuxo/core/log.h>

#include <cstdlib>
#include <cstring>

#define TAG "tzutil"

namespace {

int compare(const void* a, const void* b) {
    const auto* x = static_cast<const TzutilTzInfo*>(a);
    const auto* y = static_cast<const TzutilTzInfo*>(b);
    // Offsets are compared in minutes. Equal ones fall back to the name, since qsort promises no
    // order among equal elements.
    const int32_t ox = tz_offset_to_minutes(x->offset), oy = tz_offset_to_minutes(y->offset);
    if(ox != oy) return ox < oy ? -1 : 1;
    return strcmp(x->name, y->name);
}

} // namespace

extern "C" {

void tzutil_compile_zone_list(TzutilTzInfoList* out, const DateTime* datetime) {
    vuxo_check(out && datetime);
    const size_t count = tz_zone_count();
    out->entries = static_cast<TzutilTzInfo*>(calloc(count, sizeof(TzutilTzInfo)));
    out->count = count;
    for(size_t i = 0; i < count; i++) {
        const char* name = tz_zone_get_name(tz_zone_get(i));
        const TzZone* zone = tz_zone_find(name);
        if(!zone) {
            VUXO_LOG_E(TAG, "Cannot get zone %s", name);
            vuxo_crash("Cannot get zone");
        }
        TzutilTzInfo& e = out->entries[i];
        e.name = tz_zone_get_name(zone);
        e.abbr_formatter = tz_zone_get_abbr_format(zone);
        // The offset depends on datetime, so a list compiled for one moment may be wrong, and
        // wrongly sorted, for another.
        e.abbr_param = tz_zone_get_offset(zone, datetime, &e.offset);
    }
    qsort(out->entries, count, sizeof(TzutilTzInfo), compare);
}

void tzutil_info_list_free(TzutilTzInfoList* list) {
    vuxo_check(list);
    free(list->entries);
    // Clearing both fields makes a second call harmless.
    list->entries = nullptr;
    list->count = 0;
}

} // extern "C"
