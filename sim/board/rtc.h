// The RTC: the calendar in BCD registers, counted from an anchor in host time and kept in
// state/rtc.json. Host code.
#pragma once

#include <chip/host.h>

#include <cstdint>
#include <string>

namespace board {

// The calendar in its registers' terms: seconds since 2000-01-01 of the two-digit year
// (2000-2099, then 00 again), the day of week as written, and the sub-second down-counter.
struct RtcCalendar {
    int64_t seconds = 0;
    uint32_t weekday = 1;
    int64_t ss = 255;
};

class Rtc : public chip::Model {
public:
    Rtc();
    uint32_t read(uint32_t offset) override;
    void write(uint32_t offset, uint32_t value) override;

    // Brings the count up to `now` (before anything that changes whether it counts).
    void advance(uint64_t now);
    void domain_reset();
    void load(const std::string& state_dir);
    void save();
    // Injections: epoch milliseconds (2000-2099), a jump forward, a stopped clock for tests.
    bool set_epoch_ms(int64_t epoch_ms);
    void advance_ms(int64_t ms);
    int64_t epoch_ms();
    void freeze(bool frozen);
    bool counting();      // the calendar advances with host time
    bool clock_running(); // LSE reaches it and it is out of initialisation mode
    uint32_t sync_prescaler() const;
    uint32_t async_prescaler() const;

    static int64_t days_from_civil(int64_t y, unsigned m, unsigned d);

private:
    void step(int64_t ticks);
    uint32_t time_register(const RtcCalendar& c) const;
    uint32_t date_register(const RtcCalendar& c) const;
    bool load_calendar_from_registers();
    bool unlocked() const { return unlock_stage_ == 2; }
    std::string path_;
    RtcCalendar cal_;
    RtcCalendar snapshot_;
    bool snapshot_held_ = false;
    uint64_t anchor_ns_ = 0;
    uint64_t rsf_at_ns_ = 0; // when the shadow registers are fresh again (0: they are)
    bool rsf_ = false;
    bool init_ = false;
    bool initialised_ = false;
    bool frozen_ = false;
    int unlock_stage_ = 0;
    uint32_t time_written_ = 0, date_written_ = 0;
    uint32_t prescaler_ = 0, control_ = 0, security_ = 0, privilege_ = 0;
    uint32_t ignored_writes_ = 0;
};

} // namespace board
