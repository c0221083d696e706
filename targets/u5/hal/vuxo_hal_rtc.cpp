// The real-time clock on LSE (32.768 kHz, prescalers 127 and 255: 256 sub-second steps), in UTC.
#include <vuxo_hal/vuxo_hal_rtc.h>

#include <chip/chip.h>
#include <vuxo/core/check.h>
#include <vuxo/core/kernel.h>
#include <vuxo/core/log.h>
#include <vuxo_hal/vuxo_hal_bus.h>
#include <vuxo_hal/vuxo_hal_cortex.h>

namespace {

constexpr const char* TAG = "VuxoHalRtc";
// Kept in backup register 0 as the sign that the clock has been set. If other code overwrote that
// register, the next vuxo_hal_rtc_init would put the date back to its start value.
constexpr uint32_t kClockSetMarker = 4337;
constexpr uint32_t kAsyncPrescaler = 127;
constexpr uint32_t kSyncPrescaler = 255;
constexpr uint32_t kSyncTimeoutUs = 1000000;

// Packs two decimal digits into one byte, so 59 becomes 0x59. It holds for 0 to 99 only.
constexpr uint32_t bcd(uint32_t v) {
    return ((v / 10) << 4) | (v % 10);
}
constexpr uint32_t from_bcd(uint32_t v) {
    return (v >> 4) * 10 + (v & 0xF);
}

// The registers accept writes only after both keys arrive in this order, so this comes before
// enter_init_mode and every calendar change.
void unlock() {
    CHIP_RTC.write_protection = ChipRtc::WriteKey1;
    CHIP_RTC.write_protection = ChipRtc::WriteKey2;
}

void lock() {
    CHIP_RTC.write_protection = ChipRtc::WriteLock;
}

// The calendar stands still in this mode, and its time, date and prescaler may be written only
// once the ready flag is set.
void enter_init_mode() {
    CHIP_RTC.init_status |= ChipRtc::StatusInit;
    while(!(CHIP_RTC.init_status & ChipRtc::StatusInitReady)) {}
}

void leave_init_mode() {
    CHIP_RTC.init_status &= ~ChipRtc::StatusInit;
}

// First start after the backup domain lost power: LSE becomes the RTC's clock.
void select_lse() {
    // The PWR bus clock is left as it was found, on or off.
    const bool pwr_was_on = vuxo_hal_bus_is_enabled(VuxoHalBusPWR);
    if(!pwr_was_on) vuxo_hal_bus_enable(VuxoHalBusPWR);
    CHIP_PWR.backup_protection |= ChipPwr::BackupWriteAccess;
    while(!(CHIP_PWR.backup_protection & ChipPwr::BackupWriteAccess)) {}
    // The RTC clock source cannot be changed once chosen until the backup domain is reset, so the
    // pulse has to come before the new selection.
    CHIP_RCC.backup_control |= ChipRcc::BackupDomainReset;
    CHIP_RCC.backup_control &= ~ChipRcc::BackupDomainReset;
    CHIP_RCC.backup_control.modify(chip_mask(ChipRcc::BackupLseDriveShift, 2), 0);
    CHIP_RCC.backup_control |= ChipRcc::BackupLseOn;
    // The oscillator must be running before the RTC is switched to it; there is no time limit on
    // this wait.
    while(!(CHIP_RCC.backup_control & ChipRcc::BackupLseReady)) {}
    CHIP_RCC.backup_control.modify(chip_mask(ChipRcc::BackupRtcSelectShift, 2),
                                   chip_field(ChipRcc::BackupRtcSelectLse, ChipRcc::BackupRtcSelectShift, 2));
    if(!pwr_was_on) vuxo_hal_bus_disable(VuxoHalBusPWR);
}

bool rtc_clocked_from_lse() {
    return chip_get(CHIP_RCC.backup_control, ChipRcc::BackupRtcSelectShift, 2) == ChipRcc::BackupRtcSelectLse;
}

} // namespace

// When the RTC already runs from LSE the backup domain is left alone, so the calendar keeps its
// time across a restart.
void vuxo_hal_rtc_init_early(void) {
    if(!rtc_clocked_from_lse()) select_lse();
    CHIP_RCC.backup_control |= ChipRcc::BackupRtcEnable;
    CHIP_RCC.enable[ChipRccGroupApb3] |= ChipRcc::Apb3RtcApb;
    CHIP_RCC.reset[ChipRccGroupApb3] &= ~ChipRcc::Apb3RtcApb;
    CHIP_RCC.sleep_enable[ChipRccGroupApb3] |= ChipRcc::Apb3RtcApb;
}

void vuxo_hal_rtc_deinit_early(void) {}

void vuxo_hal_rtc_init(void) {
    {
        vuxo::CriticalSection critical;
        unlock();
        enter_init_mode();
        CHIP_RTC.control &= ~ChipRtc::ControlHourFormat12;
        // 32768 Hz / (127 + 1) / (255 + 1) gives the 1 Hz that drives the seconds.
        CHIP_RTC.prescaler = chip_field(kSyncPrescaler, ChipRtc::PrescalerSyncShift, ChipRtc::PrescalerSyncWidth) |
            chip_field(kAsyncPrescaler, ChipRtc::PrescalerAsyncShift, ChipRtc::PrescalerAsyncWidth);
        leave_init_mode();
        lock();
    }
    CHIP_TAMP.security_config = 0;
    CHIP_TAMP.privilege_config = 0;
    CHIP_RTC.security_config = 0;
    CHIP_RTC.privilege_config = 0;
    if(CHIP_TAMP.backup[0] != kClockSetMarker) {
        CHIP_TAMP.backup[0] = kClockSetMarker;
        DateTimeMs start = {};
        // The weekday has to come out of this call as 1 to 7, because vuxo_hal_rtc_set_datetime
        // crashes on the 0 left by the empty initialiser. The time fields stay zero, which means
        // midnight.
        vuxo_check(tz_date_init(&start.dt.date, 2026, 1, 1));
        vuxo_hal_rtc_set_datetime(&start);
    }
    VUXO_LOG_I(TAG, "Init OK");
}

// Must be called from a thread with interrupts unmasked, since it yields while it waits for the
// shadow registers.
void vuxo_hal_rtc_get_datetime(DateTimeMs* datetime) {
    vuxo_check(datetime);
    vuxo_check(!vuxo_kernel_is_irq_or_masked());
    const VuxoHalCortexTimer timeout = vuxo_hal_cortex_timer_get(kSyncTimeoutUs);
    uint32_t p, s, time, date;
    for(;;) {
        // Sampled before the flag: a yield that outlasts the time-out still finds the flag set.
        const bool expired = vuxo_hal_cortex_timer_is_expired(timeout);
        if(!(CHIP_RTC.init_status & ChipRtc::StatusSynchronised)) {
            if(expired) vuxo_crash("RTC sync timeout: RS flag not set in time");
            vuxo_delay_tick(0);
            continue;
        }
        vuxo::CriticalSection critical;
        // Tested again under the mask: another reader may have taken the registers and cleared the
        // flag since the first test.
        if(!(CHIP_RTC.init_status & ChipRtc::StatusSynchronised)) continue;
        p = chip_get(CHIP_RTC.prescaler, ChipRtc::PrescalerSyncShift, ChipRtc::PrescalerSyncWidth);
        // Reading the sub-seconds freezes the time and date shadows until the date is read. This
        // order therefore gives one consistent moment, even across midnight.
        s = CHIP_RTC.subsecond & ChipRtc::SubsecondMask;
        time = CHIP_RTC.time & (ChipRtc::TimeSecondsMask | ChipRtc::TimeMinutesMask | ChipRtc::TimeHoursMask);
        date = CHIP_RTC.date;
        // The next read waits for fresh shadow registers.
        CHIP_RTC.init_status &= ~ChipRtc::StatusSynchronised;
        break;
    }
    DateTime& dt = datetime->dt;
    dt.time.second = static_cast<uint8_t>(from_bcd(time & ChipRtc::TimeSecondsMask));
    dt.time.minute = static_cast<uint8_t>(from_bcd((time & ChipRtc::TimeMinutesMask) >> ChipRtc::TimeMinutesShift));
    dt.time.hour = static_cast<uint8_t>(from_bcd((time & ChipRtc::TimeHoursMask) >> ChipRtc::TimeHoursShift));
    dt.date.year = static_cast<uint16_t>(2000 + from_bcd((date & ChipRtc::DateYearMask) >> ChipRtc::DateYearShift));
    dt.date.month = static_cast<uint8_t>(from_bcd((date & ChipRtc::DateMonthMask) >> ChipRtc::DateMonthShift));
    dt.date.dayofmonth = static_cast<uint8_t>(from_bcd(date & ChipRtc::DateDayMask));
    dt.date.dayofweek = static_cast<uint8_t>((date & ChipRtc::DateWeekdayMask) >> ChipRtc::DateWeekdayShift);
    if(s > p) {
        // Just after a shift the calendar is a second ahead of the sub-second counter.
        const uint64_t ts = datetime_datetime_to_timestamp(&dt);
        datetime_timestamp_to_datetime(&dt, static_cast<int64_t>(ts) - 1);
        // With p = 255 and s = 300, the time goes back one second, s becomes 44 and the line below
        // gives 824 ms.
        s %= p + 1;
    }
    // The sub-second counter runs down: 255 means 0 ms, 127 means 500 ms and 0 means 996 ms. One
    // step is about 3.9 ms.
    datetime->millis = static_cast<uint16_t>((p - s) * 1000 / (p + 1));
}

// Covers the years 2000 to 2099, as the calendar holds two digits. The weekday is only checked for
// its range, not against the date.
bool vuxo_hal_rtc_is_datetime_valid(const DateTimeMs* datetime) {
    if(!datetime) return false;
    const DateTime& dt = datetime->dt;
    if(dt.date.year < 2000 || dt.date.year > 2099 || dt.date.month < 1 || dt.date.month > 12) return false;
    // The month is known to be 1 to 12 by now, so the lookup gets a real month.
    const uint8_t days = datetime_get_days_per_month(datetime_is_leap_year(dt.date.year), dt.date.month);
    return dt.date.dayofmonth >= 1 && dt.date.dayofmonth <= days && dt.date.dayofweek >= 1 && dt.date.dayofweek <= 7 &&
        dt.time.hour < 24 && dt.time.minute < 60 && dt.time.second < 60 && datetime->millis < 1000;
}

void vuxo_hal_rtc_set_datetime(const DateTimeMs* datetime) {
    vuxo_check(datetime);
    vuxo_check(!vuxo_kernel_is_irq_or_masked());
    // Out-of-range fields would become garbage BCD in the calendar.
    if(!vuxo_hal_rtc_is_datetime_valid(datetime)) vuxo_crash("RTC datetime out of range");
    const DateTime& dt = datetime->dt;
    // Held until the registers are locked again, so no other code can lock them or read a
    // half-written calendar between the steps.
    vuxo::CriticalSection critical;
    unlock();
    enter_init_mode();
    CHIP_RTC.time.modify(ChipRtc::TimeFields,
                         bcd(dt.time.second) | (bcd(dt.time.minute) << ChipRtc::TimeMinutesShift) |
                             (bcd(dt.time.hour) << ChipRtc::TimeHoursShift));
    CHIP_RTC.date.modify(ChipRtc::DateFields,
                         bcd(dt.date.dayofmonth) | (bcd(dt.date.month) << ChipRtc::DateMonthShift) |
                             (static_cast<uint32_t>(dt.date.dayofweek & 7) << ChipRtc::DateWeekdayShift) |
                             (bcd(dt.date.year - 2000u) << ChipRtc::DateYearShift));
    leave_init_mode();
    // The shift below is written only after the new time has reached the shadow registers.
    while(!(CHIP_RTC.init_status & ChipRtc::StatusSynchronised)) {}
    // One second on, less the part of it not yet due: lands on the milliseconds plus one step.
    const uint32_t p = chip_get(CHIP_RTC.prescaler, ChipRtc::PrescalerSyncShift, ChipRtc::PrescalerSyncWidth);
    // For 500 ms: 500 * 256 / 1000 = 128, so 255 - 128 = 127 is added to a counter that restarted
    // at 255. It then holds 382, which vuxo_hal_rtc_get_datetime reads as the set second and 503
    // ms.
    const uint32_t subtract = p - (datetime->millis * (p + 1) / 1000u);
    CHIP_RTC.shift = ChipRtc::ShiftAddOneSecond | (subtract & ChipRtc::ShiftSubtractMask);
    lock();
}

// Whole seconds only: the milliseconds are read and dropped.
int64_t vuxo_hal_rtc_get_timestamp(void) {
    DateTimeMs now;
    vuxo_hal_rtc_get_datetime(&now);
    return static_cast<int64_t>(datetime_datetime_to_timestamp(&now.dt));
}

uint64_t vuxo_hal_rtc_get_timestamp_ms(void) {
    DateTimeMs now;
    vuxo_hal_rtc_get_datetime(&now);
    return datetime_datetime_to_timestamp_ms(&now);
}
