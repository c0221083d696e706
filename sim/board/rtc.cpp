// The real-time clock: BCD calendar, sub-second down-counter, shift, initialisation mode, the
// registers-synchronised flag, write protection. Clocked from LSE through the RCC's backup-domain
// control; the count is host time since an anchor, kept in state/rtc.json so that it runs on
// while the process is off, as it does on the battery.
#include "rtc.h"

#include "board.h"
#include "control.h"

#include <sim_wire/json.h>

#include <cmath>
#include <cstdio>
#include <ctime>

namespace board {

namespace {

constexpr uint32_t kTime = BOARD_OFF(ChipRtc, time);
constexpr uint32_t kDate = BOARD_OFF(ChipRtc, date);
constexpr uint32_t kSubsecond = BOARD_OFF(ChipRtc, subsecond);
constexpr uint32_t kStatus = BOARD_OFF(ChipRtc, init_status);
constexpr uint32_t kPrescaler = BOARD_OFF(ChipRtc, prescaler);
constexpr uint32_t kControl = BOARD_OFF(ChipRtc, control);
constexpr uint32_t kProtection = BOARD_OFF(ChipRtc, write_protection);
constexpr uint32_t kShift = BOARD_OFF(ChipRtc, shift);
constexpr uint32_t kSecurity = BOARD_OFF(ChipRtc, security_config);
constexpr uint32_t kPrivilege = BOARD_OFF(ChipRtc, privilege_config);

constexpr uint32_t kLseHz = 32768;
constexpr int64_t kDay = 86400;
constexpr int64_t kCentury = 36525 * kDay; // 2000-01-01 .. 2100-01-01: the two-digit year wraps
constexpr int64_t kEpoch2000 = 946684800;  // 2000-01-01 in seconds since 1970
// The shadow registers are copied every two RTC clock periods (our choice of the refresh delay).
constexpr uint64_t kShadowRefreshNs = 2ull * 1000000000ull / kLseHz;
// Async 127 and sync 255 divide 32,768 Hz by 128 to 256 ticks a second, then by 256 to one
// calendar step a second.
constexpr uint32_t kDefaultPrescaler = (127u << ChipRtc::PrescalerAsyncShift) | 255u;

// Packs two decimal digits into one byte, so 59 becomes 0x59; the value must be below 100 to fit.
uint32_t bcd(uint32_t v) {
    return ((v / 10) << 4) | (v % 10);
}
// Does no checking of its own: 0x5A would give 60. The calendar loader therefore also runs
// valid_bcd() on each field before it uses the result.
uint32_t from_bcd(uint32_t v) {
    return (v >> 4) * 10 + (v & 0xF);
}
bool valid_bcd(uint32_t v) {
    return (v & 0xF) <= 9 && (v >> 4) <= 9;
}

// Turns days since 1970-01-01 into a date. Years are counted from 1 March, so the leap day falls
// last and month lengths follow one formula; 719468 moves day 0 to 0000-03-01, and an era is 400
// years or 146097 days. Day 10957 gives era 4, year-of-era 399 and day-of-year 306, which is month
// index 10, so January, and the year is carried to 2000.
void civil_from_days(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    *d = doy - (153 * mp + 2) / 5 + 1;
    *m = mp < 10 ? mp + 3 : mp - 9;
    *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2);
}

// Wall-clock time counts from 1970, so a value saved by one process can be compared with the clock
// in the next one.
uint64_t realtime_us() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000ull + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

// Rounds towards minus infinity where plain division rounds towards zero. It matters after a
// shift, when the down-counter stands above the prescaler and the elapsed part of the second is
// negative: with a prescaler of 255 and a counter of 300, -45000 / 256 gives -176, not -175.
int64_t floor_div(int64_t a, int64_t b) {
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

} // namespace

// The inverse of civil_from_days(), with the same March-based year: January and February belong to
// the year before. 2000-01-01 becomes year 1999, era 4, day-of-era 146037, and so day 10957. The
// day and month are not checked here; callers check them first.
int64_t Rtc::days_from_civil(int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Starts from the same values as domain_reset(), which is also what remains when load() finds no
// usable file.
Rtc::Rtc() {
    prescaler_ = kDefaultPrescaler;
    security_ = privilege_ = ChipRtc::ConfigAll;
    cal_ = RtcCalendar{0, 1, 255};
}

uint32_t Rtc::sync_prescaler() const {
    return chip_get(prescaler_, ChipRtc::PrescalerSyncShift, ChipRtc::PrescalerSyncWidth);
}
uint32_t Rtc::async_prescaler() const {
    return chip_get(prescaler_, ChipRtc::PrescalerAsyncShift, ChipRtc::PrescalerAsyncWidth);
}

// Freezing stops only the count. clock_running() ignores it, so the synchronised flag can still
// rise on a frozen clock.
bool Rtc::counting() {
    return !frozen_ && clock_running();
}

// The RCC's backup control is looked at on each call, not cached. advance() applies the answer to
// the whole span since the anchor, so whoever changes the clock selection, the enable bit or LSE
// has to call advance() first, or the span before the change is counted by the new state.
bool Rtc::clock_running() {
    const uint32_t bdcr = the().rcc.at(BOARD_OFF(ChipRcc, backup_control));
    return !init_ && (bdcr & ChipRcc::BackupRtcEnable) &&
        chip_get(bdcr, ChipRcc::BackupRtcSelectShift, 2) == ChipRcc::BackupRtcSelectLse && the().rcc.lse_running();
}

void Rtc::advance(uint64_t now) {
    if(!counting() || now <= anchor_ns_) {
        // While the clock stands still the anchor follows the present, so the stopped time is not
        // made up when counting resumes.
        if(!counting()) anchor_ns_ = now;
        return;
    }
    // One tick is one period of the asynchronous prescaler's output: 128 / 32768 s, or 3,906,250
    // ns, by default.
    const long double period = 1e9L * (async_prescaler() + 1) / kLseHz;
    const int64_t ticks = static_cast<int64_t>(std::floor(static_cast<long double>(now - anchor_ns_) / period));
    if(ticks <= 0) return;
    // The anchor moves by whole ticks and not to now, so the remainder is kept for the next call
    // and frequent reads do not slow the clock. After 10 ms, 2 ticks are counted, the anchor moves
    // 7,812,500 ns and 2,187,500 ns stay owed.
    anchor_ns_ += static_cast<uint64_t>(std::llround(static_cast<long double>(ticks) * period));
    step(ticks);
}

// The down-counter runs from the synchronous prescaler to 0; the calendar counts when it wraps.
// After a shift it may start above the prescaler: then the calendar is a second ahead until it
// has counted down.
void Rtc::step(int64_t ticks) {
    if(ticks <= 0) return;
    // No wrap yet: a counter of 5 with 5 ticks ends at 0, and the second changes on the tick after
    // that.
    if(ticks <= cal_.ss) {
        cal_.ss -= ticks;
        return;
    }
    const int64_t p = sync_prescaler();
    // It takes ss + 1 ticks to count down to 0 and wrap; what is left runs in full periods of p +
    // 1. With ss 10, p 255 and 300 ticks, 289 remain, which makes 1 + 1 seconds and leaves the
    // counter at 255 - 33 = 222.
    ticks -= cal_.ss + 1;
    const int64_t seconds = 1 + ticks / (p + 1);
    cal_.ss = p - ticks % (p + 1);
    const int64_t day_before = cal_.seconds / kDay;
    cal_.seconds += seconds;
    const int64_t days = cal_.seconds / kDay - day_before;
    // The weekday moves by the midnights passed, so 7 plus one day gives 1. A value outside 1 to
    // 7, which the firmware can write as 0, is left as it is.
    if(cal_.weekday >= 1 && cal_.weekday <= 7) cal_.weekday = static_cast<uint32_t>((cal_.weekday - 1 + days) % 7) + 1;
    // The century wrap comes after the day difference is taken; wrapping earlier would make that
    // difference negative.
    cal_.seconds %= kCentury;
}

// Gives the 24-hour form, built from the seconds within the day.
uint32_t Rtc::time_register(const RtcCalendar& c) const {
    const int64_t s = c.seconds % kDay;
    return bcd(static_cast<uint32_t>(s % 60)) | (bcd(static_cast<uint32_t>(s / 60 % 60)) << ChipRtc::TimeMinutesShift) |
        (bcd(static_cast<uint32_t>(s / 3600)) << ChipRtc::TimeHoursShift);
}

// step() and load() keep the seconds below kCentury, so the year less 2000 fits the two BCD
// digits.
uint32_t Rtc::date_register(const RtcCalendar& c) const {
    int64_t y;
    unsigned m, d;
    civil_from_days(days_from_civil(2000, 1, 1) + c.seconds / kDay, &y, &m, &d);
    return bcd(d) | (bcd(m) << ChipRtc::DateMonthShift) | ((c.weekday & 7) << ChipRtc::DateWeekdayShift) |
        (bcd(static_cast<uint32_t>(y - 2000)) << ChipRtc::DateYearShift);
}

// Leaving initialisation mode: the calendar starts from what was written.
bool Rtc::load_calendar_from_registers() {
    const uint32_t t = time_written_, dr = date_written_;
    const uint32_t sec = t & ChipRtc::TimeSecondsMask,
                   min = (t & ChipRtc::TimeMinutesMask) >> ChipRtc::TimeMinutesShift,
                   hour = (t & ChipRtc::TimeHoursMask) >> ChipRtc::TimeHoursShift;
    const uint32_t day = dr & ChipRtc::DateDayMask, month = (dr & ChipRtc::DateMonthMask) >> ChipRtc::DateMonthShift,
                   year = (dr & ChipRtc::DateYearMask) >> ChipRtc::DateYearShift;
    // The digits are checked before the ranges, since a nibble above 9 could still convert to a
    // number within range.
    bool ok =
        valid_bcd(sec) && valid_bcd(min) && valid_bcd(hour) && valid_bcd(day) && valid_bcd(month) && valid_bcd(year);
    const int64_t y = 2000 + from_bcd(year);
    const unsigned mo = from_bcd(month), d = from_bcd(day);
    ok = ok && from_bcd(sec) < 60 && from_bcd(min) < 60 && from_bcd(hour) < 24 && mo >= 1 && mo <= 12 && d >= 1;
    if(ok) {
        static constexpr unsigned days_in[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
        // Dividing by 4 is enough for 29 February, because the years run from 2000 to 2099 and
        // 2000 is a leap year.
        ok = d <= days_in[mo - 1] && !(mo == 2 && d == 29 && y % 4 != 0);
    }
    if(!ok) {
        fprintf(stderr, "board: RTC calendar written with an invalid time 0x%06x or date 0x%06x: kept the old one\n", t,
                dr);
        // The calendar is untouched, but the caller still leaves initialisation mode and restarts
        // the sub-seconds.
        return false;
    }
    cal_.seconds = (days_from_civil(y, mo, d) - days_from_civil(2000, 1, 1)) * kDay + from_bcd(hour) * 3600 +
        from_bcd(min) * 60 + from_bcd(sec);
    // The weekday is taken as written and not compared with the date.
    cal_.weekday = (dr & ChipRtc::DateWeekdayMask) >> ChipRtc::DateWeekdayShift;
    // A calendar written with year 00 reports itself as not initialised.
    initialised_ = year != 0;
    return true;
}

// Brings the count up to date first, so each register shows the present moment. Time and date come
// from the snapshot while one is held; this lets firmware read sub-seconds, time and date in that
// order without a second or midnight passing between them.
uint32_t Rtc::read(uint32_t offset) {
    const uint64_t now = now_ns();
    advance(now);
    switch(offset) {
    case kTime:
        // In initialisation mode the registers show the values waiting to be loaded, not the
        // calendar.
        if(init_) return time_written_;
        return time_register(snapshot_held_ ? snapshot_ : cal_);
    case kDate: {
        if(init_) return date_written_;
        const uint32_t value = date_register(snapshot_held_ ? snapshot_ : cal_);
        // The date read ends the hold, so time and date follow the live calendar again.
        snapshot_held_ = false;
        return value;
    }
    case kSubsecond:
        if(init_) return sync_prescaler();
        // Reading the sub-seconds holds time and date until the date is read.
        snapshot_ = cal_;
        // A second read of the sub-seconds before the date is read replaces the held copy with a
        // newer one.
        snapshot_held_ = true;
        return static_cast<uint32_t>(cal_.ss) & ChipRtc::SubsecondMask;
    case kStatus: {
        // No timer raises the flag; it is worked out when the status is read, once the refresh
        // delay has passed and while LSE reaches the clock.
        if(!rsf_ && clock_running() && now >= rsf_at_ns_) rsf_ = true;
        uint32_t v = 0;
        if(init_) v |= ChipRtc::StatusInit | ChipRtc::StatusInitReady;
        if(rsf_) v |= ChipRtc::StatusSynchronised;
        if(initialised_) v |= ChipRtc::StatusInitialised;
        return v;
    }
    case kPrescaler: return prescaler_;
    case kControl: return control_;
    case kProtection: return 0;
    case kShift: return 0;
    case kSecurity: return security_;
    case kPrivilege: return privilege_;
    }
    return 0;
}

// The checks run in a fixed order. Backup-domain write access guards everything; the key register,
// security, privilege and the clearing of the synchronised flag then work without the keys; the
// rest needs both keys.
void Rtc::write(uint32_t offset, uint32_t value) {
    const uint64_t now = now_ns();
    advance(now);
    if(!the().backup.write_access()) {
        // Only the first ignored write is reported, and the count is shared with the check for the
        // keys below, so a polling loop cannot flood the log.
        if(ignored_writes_++ == 0)
            fprintf(stderr, "board: RTC written with the backup domain write-protected (ignored)\n");
        return;
    }
    if(offset == kProtection) {
        // The keys must come in order, the second directly after the first among writes to this
        // register. Writing either key again while unlocked leaves the unlocked stage and so locks
        // the registers.
        if(value == ChipRtc::WriteKey1)
            unlock_stage_ = 1;
        else if(value == ChipRtc::WriteKey2 && unlock_stage_ == 1)
            unlock_stage_ = 2;
        else
            unlock_stage_ = 0; // any other value, 0xFF included, locks
        return;
    }
    if(offset == kSecurity) {
        security_ = value & ChipRtc::ConfigAll;
        return;
    }
    if(offset == kPrivilege) {
        privilege_ = value & ChipRtc::ConfigAll;
        return;
    }
    if(offset == kStatus) {
        // The synchronised flag is cleared by writing 0, also while locked.
        if(!(value & ChipRtc::StatusSynchronised) && rsf_) {
            rsf_ = false;
            rsf_at_ns_ = now + kShadowRefreshNs;
        }
        if(!unlocked()) return;
        const bool want_init = value & ChipRtc::StatusInit;
        if(want_init && !init_) {
            // The pending values start as the current time and date, so firmware that writes only
            // one of them keeps the other.
            time_written_ = time_register(cal_);
            date_written_ = date_register(cal_);
            init_ = true;
            rsf_ = false;
            snapshot_held_ = false;
        } else if(!want_init && init_) {
            load_calendar_from_registers();
            // Reloaded from the prescaler as it is now, which may have been rewritten during
            // initialisation; together with the new anchor this makes the first second a full one.
            cal_.ss = sync_prescaler();
            init_ = false;
            anchor_ns_ = now;
            rsf_ = false;
            rsf_at_ns_ = now + kShadowRefreshNs;
            save();
        }
        return;
    }
    if(!unlocked()) {
        if(ignored_writes_++ == 0) fprintf(stderr, "board: RTC register written while write-protected (ignored)\n");
        return;
    }
    switch(offset) {
    case kTime:
        // Outside initialisation mode a write to time, date or prescaler is dropped.
        if(init_) time_written_ = value & ChipRtc::TimeFields;
        break;
    case kDate:
        if(init_) date_written_ = value & ChipRtc::DateFields;
        break;
    case kPrescaler:
        if(init_)
            prescaler_ = value &
                (chip_mask(ChipRtc::PrescalerSyncShift, ChipRtc::PrescalerSyncWidth) |
                 chip_mask(ChipRtc::PrescalerAsyncShift, ChipRtc::PrescalerAsyncWidth));
        break;
    case kControl: control_ = value; break;
    case kShift:
        if(init_) break;
        // Adding to a down-counter delays the clock. With a prescaler of 255, adding 100 sets it
        // back 100/256 s; with the extra second as well, the net effect is 156/256 s forward.
        cal_.ss += value & ChipRtc::ShiftSubtractMask;
        if(value & ChipRtc::ShiftAddOneSecond) {
            const int64_t ss = cal_.ss;
            // A counter of 0 makes the single tick wrap at once, so step() handles midnight,
            // weekday and century; the shifted counter is then put back.
            cal_.ss = 0;
            step(1); // one second on, with the day of week
            cal_.ss = ss;
        }
        // A copy taken before the shift would show the old time.
        snapshot_held_ = false;
        save();
        break;
    }
}

// Returns the calendar, registers and key stage to their start values. The freeze and the file
// path are not part of the domain and stay as they were.
void Rtc::domain_reset() {
    cal_ = RtcCalendar{0, 1, 255};
    prescaler_ = kDefaultPrescaler;
    control_ = 0;
    security_ = privilege_ = ChipRtc::ConfigAll;
    initialised_ = init_ = rsf_ = snapshot_held_ = false;
    unlock_stage_ = 0;
    anchor_ns_ = now_ns();
}

int64_t Rtc::epoch_ms() {
    advance(now_ns());
    const int64_t p = sync_prescaler();
    // p - ss is the number of ticks gone in this second: with p 255 and ss 127, 128 * 1000 / 256
    // gives 500 ms. The result is negative while a shift holds the counter above p, which takes
    // time off the already advanced second.
    return (kEpoch2000 + cal_.seconds) * 1000 + floor_div((p - cal_.ss) * 1000, p + 1);
}

// Accepts the start of 2000 up to, but not including, the start of 2100, and returns false without
// changing anything otherwise.
bool Rtc::set_epoch_ms(int64_t ms) {
    if(ms < kEpoch2000 * 1000 || ms >= (kEpoch2000 + kCentury) * 1000) return false;
    const uint64_t now = now_ns();
    advance(now);
    const int64_t p = sync_prescaler();
    cal_.seconds = ms / 1000 - kEpoch2000;
    // The reverse of epoch_ms(): 500 ms with a prescaler of 255 gives 255 - 128 = 127.
    cal_.ss = p - (ms % 1000) * (p + 1) / 1000;
    // Day 0 gives 5 + 1 = 6, and two days later the result is 1 for Monday.
    cal_.weekday = static_cast<uint32_t>((cal_.seconds / kDay + 5) % 7) + 1; // 2000-01-01 was a Saturday
    initialised_ = true;
    snapshot_held_ = false;
    // Drops the fraction of a tick still owed, which belonged to the old time.
    anchor_ns_ = now;
    save();
    return true;
}

// Steps the calendar directly, so the jump works on a frozen or stopped clock too. Milliseconds
// become whole ticks: at 256 ticks a second, 1000 ms is 256 ticks and exactly one second, while 10
// ms is 2 ticks.
void Rtc::advance_ms(int64_t ms) {
    advance(now_ns());
    step(ms * (kLseHz / (async_prescaler() + 1)) / 1000);
    save();
}

// The count is settled under the old state before the flag changes, then the anchor restarts, so
// the frozen span is never counted.
void Rtc::freeze(bool frozen) {
    advance(now_ns());
    frozen_ = frozen;
    anchor_ns_ = now_ns();
}

void Rtc::save() {
    if(path_.empty()) return;
    const uint64_t now = now_ns();
    advance(now);
    // The saved wall time is that of the anchor, not of the save, so it matches the saved counter
    // and load() can go on from there without losing part of a tick.
    const uint64_t anchor_real = realtime_us() - (now - anchor_ns_) / 1000u;
    sim_json::Object o;
    // The RCC's backup control is kept with the calendar because it decides whether the clock was
    // running while the process was off.
    o.set("backup_control", the().rcc.at(BOARD_OFF(ChipRcc, backup_control)));
    o.set("prescaler", prescaler_).set("control", control_).set("security", security_).set("privilege", privilege_);
    o.set("initialised", initialised_).set("seconds", static_cast<long long>(cal_.seconds));
    o.set("weekday", cal_.weekday).set("ss", static_cast<long long>(cal_.ss));
    o.set("realtime_us", static_cast<unsigned long long>(anchor_real));
    // The whole state goes on one line, since load() reads a single line.
    const std::string text = o.dump() + "\n";
    save_atomic(path_, text.data(), text.size());
}

// An empty directory turns persistence off: path_ stays empty and save() does nothing.
void Rtc::load(const std::string& state_dir) {
    path_ = state_dir.empty() ? std::string() : state_dir + "/rtc.json";
    anchor_ns_ = now_ns();
    if(path_.empty()) return;
    FILE* f = fopen(path_.c_str(), "r");
    if(!f) return; // a lost backup domain: everything at its reset value
    char line[1024] = {};
    const bool got = fgets(line, sizeof line, f) != nullptr;
    fclose(f);
    sim_json::Object o;
    if(!got || !sim_json::Object::parse(line, &o)) {
        fprintf(stderr, "board: %s is unreadable: the backup domain starts from its reset state\n", path_.c_str());
        return;
    }
    // Has to come before counting() below, which reads the clock selection and enable bit from
    // this register.
    the().rcc.restore_backup_control(static_cast<uint32_t>(o.num("backup_control")));
    prescaler_ = static_cast<uint32_t>(o.num("prescaler", kDefaultPrescaler));
    control_ = static_cast<uint32_t>(o.num("control"));
    security_ = static_cast<uint32_t>(o.num("security"));
    privilege_ = static_cast<uint32_t>(o.num("privilege"));
    initialised_ = o.boolean("initialised");
    cal_.seconds = static_cast<int64_t>(o.num("seconds")) % kCentury;
    cal_.weekday = static_cast<uint32_t>(o.num("weekday", 1));
    cal_.ss = static_cast<int64_t>(o.num("ss", 255));
    // The battery kept it counting while the process was off.
    const double saved = o.num("realtime_us");
    const uint64_t real = realtime_us();
    // Catches up only if the restored state counts and the host's clock has not gone backwards;
    // otherwise the calendar continues from the saved value.
    if(counting() && saved > 0 && static_cast<double>(real) > saved) {
        const long double period_us = 1e6L * (async_prescaler() + 1) / kLseHz;
        const long double elapsed = static_cast<long double>(real) - static_cast<long double>(saved);
        const int64_t ticks = static_cast<int64_t>(std::floor(elapsed / period_us));
        step(ticks);
        // The anchor is set back by the part of a tick left over: 10 ms off gives 2 ticks and an
        // anchor 2,187,500 ns in the past.
        anchor_ns_ = now_ns() - static_cast<uint64_t>((elapsed - ticks * period_us) * 1000.0L);
    }
}

// ---- Control commands ----

namespace {

// "2030-01-02T03:04:05.678Z" (UTC; the fraction and the "Z" may be left out) -> epoch ms.
bool parse_iso_ms(const std::string& text, int64_t* out) {
    unsigned y, mo, d, h, mi, s;
    int used = 0;
    // %n is not counted in the result, so six fields mean success, and used tells where the
    // optional fraction starts.
    if(sscanf(text.c_str(), "%4u-%2u-%2uT%2u:%2u:%2u%n", &y, &mo, &d, &h, &mi, &s, &used) != 6) return false;
    if(mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 59) return false;
    const char* rest = text.c_str() + used;
    int64_t ms = 0;
    if(*rest == '.') {
        int digits = 0;
        for(rest++; *rest >= '0' && *rest <= '9'; rest++, digits++) {
            // Digits after the third are read but dropped, so .6789 gives 678; the loop below pads
            // short fractions, so .5 gives 500.
            if(digits < 3) ms = ms * 10 + (*rest - '0');
        }
        if(digits == 0) return false;
        for(; digits < 3; digits++) ms *= 10;
    }
    if(*rest == 'Z') rest++;
    // Text left over makes the whole input invalid.
    if(*rest != '\0') return false;
    *out = (Rtc::days_from_civil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s) * 1000 + ms;
    return true;
}

std::string iso_ms(int64_t epoch_ms) {
    const time_t seconds = static_cast<time_t>(epoch_ms / 1000);
    tm t{};
    gmtime_r(&seconds, &t);
    char text[96];
    snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
             t.tm_hour, t.tm_min, t.tm_sec, static_cast<int>(epoch_ms % 1000));
    return text;
}

constexpr sim_json::Member kRtcMembers[] = {
    {nullptr, "set", sim_json::kTakesString | sim_json::kTakesNumber},
    {nullptr, "advance", sim_json::kTakesNumber},
};

// set: ISO 8601 UTC text or epoch milliseconds; advance: milliseconds forward.
std::string rtc(Board& b, const sim_json::Object& request, sim_json::Object& reply) {
    if(const sim_json::Value* v = request.find("set")) {
        int64_t ms = 0;
        // Infinity and NaN are refused before the cast, whose result would be undefined for them.
        if(v->kind == sim_json::Value::Number && std::isfinite(v->n))
            ms = static_cast<int64_t>(v->n);
        else if(v->kind != sim_json::Value::String || !parse_iso_ms(v->s, &ms))
            return "set: not a date-time or epoch milliseconds";
        // Each refusal returns its text before any reply field is set; an empty string means
        // success.
        if(!b.rtc.set_epoch_ms(ms)) return "set: the calendar holds 2000-01-01 to 2099-12-31 only";
    }
    if(const sim_json::Value* v = request.find("advance")) {
        // The negated comparison also refuses NaN. The upper limit keeps the product in
        // advance_ms() within 64 bits: 1e13 * 32768 is about 3.3e17.
        if(v->kind != sim_json::Value::Number || !(v->n >= 0) || v->n > 1e13) return "advance: milliseconds, 0 or more";
        b.rtc.advance_ms(static_cast<int64_t>(v->n));
    }
    // Read after both changes, so a request with set and advance reports the set time plus the
    // jump, and one with neither only queries.
    const int64_t ms = b.rtc.epoch_ms();
    reply.set("epoch_ms", static_cast<double>(ms)).set("iso", iso_ms(ms)).set("running", b.rtc.counting());
    return "";
}

constexpr ControlCommand kCommands[] = {{"rtc", kRtcMembers, rtc}};

} // namespace

std::span<const ControlCommand> rtc_control_commands() {
    return kCommands;
}

} // namespace board
