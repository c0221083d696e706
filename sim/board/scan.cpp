// TIM5, TIM8 and SPI2 with the 595: the front matrix's scan.
#include "scan.h"

#include "board.h"

namespace board {

namespace {
constexpr uint32_t kControl1 = BOARD_OFF(ChipTim, control1);
constexpr uint32_t kControl2 = BOARD_OFF(ChipTim, control2);
constexpr uint32_t kSlave = BOARD_OFF(ChipTim, slave_mode);
constexpr uint32_t kEnable = BOARD_OFF(ChipTim, interrupt_enable);
constexpr uint32_t kStatus = BOARD_OFF(ChipTim, status);
constexpr uint32_t kEvent = BOARD_OFF(ChipTim, event);
constexpr uint32_t kMode1 = BOARD_OFF(ChipTim, capture_mode1);
constexpr uint32_t kMode2 = BOARD_OFF(ChipTim, capture_mode2);
constexpr uint32_t kCapture = BOARD_OFF(ChipTim, capture_enable);
constexpr uint32_t kPrescaler = BOARD_OFF(ChipTim, prescaler);
constexpr uint32_t kReload = BOARD_OFF(ChipTim, auto_reload);
constexpr uint32_t kRepetition = BOARD_OFF(ChipTim, repetition);
constexpr uint32_t kCompare = BOARD_OFF(ChipTim, compare);
constexpr uint32_t kBreak = BOARD_OFF(ChipTim, break_dead_time);
constexpr uint32_t kPortA = 0, kPortB = 1, kPortC = 2;

// Ticks to nanoseconds: 1000 ticks at 160 MHz take 6250 ns. A stopped clock gives 0, which callers
// must take as no duration.
uint64_t ticks_ns(uint64_t ticks, uint32_t clock) {
    return clock ? ticks * 1000000000ull / clock : 0;
}
} // namespace

// ---- TIM5 ----

void ScanTimer::reset_model() {
    clear();
    running_ = false;
}

// True when the running timer passes its update event on as the trigger output for other timers.
bool ScanTimer::triggers() {
    return running_ && chip_get(at(kControl2), ChipTim::Control2MasterShift, 3) == ChipTim::MasterUpdate;
}

// Channel 2 makes the latch pulse: PWM mode 1, output on, pin connected. The compare registers are
// 4 bytes apart, hence the + 4. A compare value above the reload would keep the output active for
// the whole line, with no edge to latch on.
bool ScanTimer::latches() {
    return running_ && chip_get(at(kMode1), ChipTim::Mode2Shift, 3) == ChipTim::ModePwm1 &&
        (at(kCapture) & ChipTim::enable(2)) && at(kCompare + 4) <= at(kReload) && the().gpio.connected(kPortA, 1, 2);
}

// Gives the first compare instant strictly later than after. With the first at 10 and a line of
// 100, asking from 9 gives 10, from 10 gives 110 and from 250 gives 310. A stopped timer gives
// UINT64_MAX, which means never.
uint64_t ScanTimer::next_compare1(uint64_t after) const {
    if(!running_ || line_ns_ == 0) return UINT64_MAX;
    const uint64_t first = start_ + cc1_offset_;
    if(after < first) return first;
    return first + ((after - first) / line_ns_ + 1) * line_ns_;
}

// A flag that is already up counts as not armed: it must be cleared before another compare can
// raise the interrupt.
bool ScanTimer::compare1_armed() {
    return running_ && (at(kEnable) & ChipTim::InterruptCompare1) && !(at(kStatus) & ChipTim::StatusCompare1);
}

void ScanTimer::raise_compare1() {
    at(kStatus) |= ChipTim::StatusCompare1;
}

// The flag rises at every compare instant, whether its interrupt is on or not.
void ScanTimer::materialise(uint64_t now) {
    // cc1_from_ is when the timer started or the flag was last cleared, so only a compare after
    // that moment sets it again.
    if(running_ && !(at(kStatus) & ChipTim::StatusCompare1) && next_compare1(cc1_from_) <= now)
        at(kStatus) |= ChipTim::StatusCompare1;
}

uint32_t ScanTimer::read(uint32_t offset) {
    matrix_.access(false);
    // The flag is worked out from elapsed time when it is looked at, as nothing need run at each
    // compare.
    if(offset == kStatus) materialise(matrix_.clock());
    return RegisterFile::read(offset);
}

void ScanTimer::write(uint32_t offset, uint32_t value) {
    matrix_.access(true);
    const uint64_t now = matrix_.clock();
    switch(offset) {
    case kControl1: {
        const bool enable = value & ChipTim::Control1Enable;
        at(kControl1) = value;
        if(enable && !running_) {
            const uint32_t clock = the().rcc.pclk(1);
            running_ = true;
            // The counter starts from 0 here, and compares are looked for from this moment.
            start_ = cc1_from_ = now;
            const uint64_t prescaler = at(kPrescaler) + 1;
            // Line length and compare offset are fixed at enable; a later write to prescaler,
            // reload or compare is stored but counts only from the next enable. Registers hold one
            // less than the divisor, so prescaler 15 and reload 999 make 16,000 ticks.
            line_ns_ = ticks_ns(prescaler * (at(kReload) + 1), clock);
            cc1_offset_ = ticks_ns(prescaler * at(kCompare), clock);
            // With no peripheral clock the line would have no length, so the timer does not run.
            if(line_ns_ == 0) running_ = false;
        } else if(!enable) {
            running_ = false;
        }
        matrix_.armed_changed();
        return;
    }
    case kStatus:
        // Flags clear on a written 0.
        materialise(now);
        if(!(value & ChipTim::StatusCompare1) && (at(kStatus) & ChipTim::StatusCompare1)) cc1_from_ = now;
        at(kStatus) &= value;
        matrix_.armed_changed();
        return;
    case kEnable:
        materialise(now);
        at(kEnable) = value;
        // Enabling the interrupt with the flag already up has to pend it here, since
        // compare1_armed() is false in that state.
        if((value & ChipTim::InterruptCompare1) && (at(kStatus) & ChipTim::StatusCompare1)) the().nvic.pend_line(kLine);
        matrix_.armed_changed();
        return;
    // A software update only sets the update flag; the line timing is not restarted.
    case kEvent: at(kStatus) |= value & ChipTim::EventUpdate ? ChipTim::StatusUpdate : 0; return;
    default: RegisterFile::write(offset, value);
    }
}

// ---- TIM8 ----

void GclkTimer::write(uint32_t offset, uint32_t value) {
    matrix_.access(true);
    // A software event has no effect on this timer and is not stored.
    if(offset == kEvent) return;
    RegisterFile::write(offset, value);
}

// Checks the whole setup for a burst on each trigger: one-pulse mode started by the slave trigger,
// channel 4 in PWM mode 1 on its complementary output, main output on and pin connected. The
// compare value must lie between 1 and the reload, as 0 gives no pulse and more than the reload
// gives no falling edge.
bool GclkTimer::bursts() {
    return (at(kControl1) & ChipTim::Control1OnePulse) &&
        chip_get(at(kSlave), ChipTim::SlaveModeShift, 3) == ChipTim::SlaveTrigger &&
        chip_get(at(kSlave), ChipTim::SlaveTriggerShift, 5) == 4 &&
        chip_get(at(kMode2), ChipTim::Mode2Shift, 3) == ChipTim::ModePwm1 &&
        (at(kCapture) & ChipTim::complementary(4)) && (at(kBreak) & ChipTim::BreakMainOutput) &&
        at(kCompare + 12) > 0 && at(kCompare + 12) <= at(kReload) && the().gpio.connected(kPortB, 2, 3);
}

// One-pulse mode stops at the update, which comes after the repetition count plus one periods, so
// 63 gives 64 pulses.
uint32_t GclkTimer::pulses_per_line() {
    return at(kRepetition) + 1;
}

uint32_t GclkTimer::pulse_hz() {
    const uint64_t ticks = uint64_t(at(kPrescaler) + 1) * (at(kReload) + 1);
    return static_cast<uint32_t>(the().rcc.pclk(2) / ticks);
}

// Length of one burst: with prescaler 0, reload 9 and repetition 63 at 160 MHz, 10 * 64 = 640
// ticks take 4000 ns.
uint64_t GclkTimer::burst_ns() {
    const uint64_t ticks = uint64_t(at(kPrescaler) + 1) * (at(kReload) + 1) * pulses_per_line();
    return ticks_ns(ticks, the().rcc.pclk(2));
}

// ---- SPI2 and the 595 ----

namespace {
constexpr uint32_t kSpiControl1 = BOARD_OFF(ChipSpi, control1);
constexpr uint32_t kSpiConfig1 = BOARD_OFF(ChipSpi, config1);
constexpr uint32_t kSpiConfig2 = BOARD_OFF(ChipSpi, config2);
constexpr uint32_t kSpiStatus = BOARD_OFF(ChipSpi, status);
constexpr uint32_t kSpiTransmit = BOARD_OFF(ChipSpi, transmit);
} // namespace

void RowSelect::reset_model() {
    clear();
    shift_ = 0;
}

// A byte reaches the 595 only if SPI2 is enabled and started as a transmit-only master, with 8-bit
// frames (the field holds the size less one), most significant bit first, clock idle low, sampling
// on the first edge, and both pins connected.
bool RowSelect::shifts() {
    const uint32_t c1 = at(kSpiControl1), cfg1 = at(kSpiConfig1), cfg2 = at(kSpiConfig2);
    Board& b = the();
    return (c1 & ChipSpi::Control1Enable) && (c1 & ChipSpi::Control1MasterStart) &&
        chip_get(cfg1, ChipSpi::Config1DataSizeShift, ChipSpi::Config1DataSizeWidth) == 7 &&
        chip_get(cfg2, ChipSpi::Config2CommunicationShift, 2) == 1 && (cfg2 & ChipSpi::Config2Master) &&
        !(cfg2 & (ChipSpi::Config2LsbFirst | ChipSpi::Config2Phase | ChipSpi::Config2Polarity)) &&
        b.gpio.connected(kPortB, 13, 5) && b.gpio.connected(kPortC, 1, 3);
}

uint32_t RowSelect::read(uint32_t offset) {
    matrix_.access(false);
    // The 595 takes a byte long before the next line: the transmitter is always ready.
    if(offset == kSpiStatus) return ChipSpi::StatusTransmitRoom | ChipSpi::StatusTransmitComplete;
    return RegisterFile::read(offset);
}

void RowSelect::write(uint32_t offset, uint32_t value) {
    matrix_.access(true);
    if(offset == kSpiTransmit) {
        // With any of these conditions missing, the byte is lost: the 595 keeps its old contents
        // and the byte count does not move.
        if(shifts()) {
            shift_ = static_cast<uint8_t>(value);
            bytes_++;
        }
        return;
    }
    if(offset == kSpiStatus) return;
    // The configuration is locked while enabled, as on SPI1.
    if((offset == kSpiConfig1 || offset == kSpiConfig2) && (at(kSpiControl1) & ChipSpi::Control1Enable)) return;
    RegisterFile::write(offset, value);
    // Reached only if the write was accepted; a write dropped by the lock leaves the matrix
    // undisturbed.
    if(offset == kSpiConfig1) matrix_.armed_changed();
}

} // namespace board
