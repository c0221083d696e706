// Time arithmetic of the service: the schedule, local time in a zone, and setting the clock from a
// server's time.
#include "sntp_i.h"

#include <vuxo/core/log.h>
#include <vuxo_hal/vuxo_hal_rtc.h>

namespace {

constexpr const char* kTag = "SntpTimeUpdate";

} // namespace

extern "C" {

uint32_t sntp_next_sync_s(const SntpSettings* settings, SntpState state) {
    int seconds = settings->boot_delay;
    if(state == SntpStateInSync) seconds = settings->background_sync_interval;
    if(state == SntpStateRetry) seconds = settings->retry_sync_interval;
    return seconds > 0 ? static_cast<uint32_t>(seconds) : 0;
}

LocalTime sntp_local_time_at(const TzZone* zone, const DateTime* utc) {
    LocalTime local{};
    tz_zone_get_offset(zone ? zone : tz_zone_default(), utc, &local.offset);
    const int64_t seconds = static_cast<int64_t>(datetime_datetime_to_timestamp(utc)) +
        static_cast<int64_t>(tz_offset_to_minutes(local.offset)) * 60;
    // West of UTC on 1970-01-01 the local date would be before the calendar's start.
    datetime_timestamp_to_datetime(&local.dt, seconds < 0 ? 0 : seconds);
    return local;
}

SntpAdjustment sntp_adjustment(uint64_t old_ms, uint64_t new_ms) {
    SntpAdjustment a;
    a.sign = new_ms < old_ms ? '-' : '+';
    const uint64_t diff = new_ms < old_ms ? old_ms - new_ms : new_ms - old_ms;
    a.seconds = diff / 1000;
    a.millis = diff % 1000;
    return a;
}

bool sntp_adjust_clock(uint64_t utc_ms) {
    const uint64_t old_ms = vuxo_hal_rtc_get_timestamp_ms();
    DateTimeMs now;
    datetime_timestamp_ms_to_datetime(&now, static_cast<int64_t>(utc_ms));
    // The clock holds 2000-2099 and halts on anything else: a server's word does not reach it.
    if(!vuxo_hal_rtc_is_datetime_valid(&now)) return false;
    vuxo_hal_rtc_set_datetime(&now);
    const DateTime& d = now.dt;
    VUXO_LOG_I(kTag, "Exact UTC time: %04hu-%02hhu-%02hhu %02hhu:%02hhu:%02hhu.%03hu", d.date.year, d.date.month,
               d.date.dayofmonth, d.time.hour, d.time.minute, d.time.second, now.millis);
    const SntpAdjustment a = sntp_adjustment(old_ms, utc_ms);
    VUXO_LOG_I(kTag, "RTC time adjusted by %c%llu.%03llu seconds", a.sign, a.seconds, a.millis);
    return true;
}

} // extern "C"
