// The processor's blocks: interrupt controller, system control, SysTick, cycle counter, debug
// control and memory protection.
#include "core_models.h"

#include "board.h"
#include "control.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sys/timerfd.h>
#include <unistd.h>

namespace board {

// Timerfd deadlines in Alarm use this same monotonic clock, so values from here can be passed to
// arm() as absolute times.
uint64_t now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// ---- Alarm ----

Alarm::Alarm() {
    // No TFD_NONBLOCK here: sleep() depends on read() blocking until the timer expires.
    fd_ = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
    if(fd_ < 0) {
        perror("board: timerfd_create");
        abort();
    }
}

// Splits an absolute time into seconds and nanoseconds: 2500000000 becomes 2 s and 500000000 ns. A
// time of 0 disarms the timer, so a sleeper then waits until ring() or move() sets it again.
void Alarm::arm(uint64_t when_ns) {
    itimerspec when{};
    when.it_value.tv_sec = static_cast<time_t>(when_ns / 1000000000u);
    when.it_value.tv_nsec = static_cast<long>(when_ns % 1000000000u);
    // Setting the timer also forgets an expiry nobody read.
    timerfd_settime(fd_, TFD_TIMER_ABSTIME, &when, nullptr);
    armed_ = when_ns;
}

// The caller holds the lock exactly once; a recursive mutex locked more deeply would stay held
// through the wait. The timer and both flags are set before the unlock, so a ring() that lands
// before read() starts is not lost: the expiry stays readable.
void Alarm::sleep(std::unique_lock<std::recursive_mutex>& lock, uint64_t when_ns) {
    arm(when_ns);
    sleeping_ = true;
    rung_ = false;
    lock.unlock();
    uint64_t expiries;
    // A signal restarts the wait; the expiry count itself is not used.
    while(read(fd_, &expiries, sizeof expiries) < 0 && errno == EINTR) {}
    lock.lock();
    sleeping_ = false;
}

// Ends the sleep early by making the timer expire at once. Once rung, further rings and moves are
// ignored until the next sleep(), so a later deadline cannot swallow the wake-up.
void Alarm::ring() {
    if(!sleeping_ || rung_) return;
    rung_ = true;
    // The value must not be 0, which would disarm the timer.
    arm(1); // long past: it goes off at once
}

// Changes the deadline of a sleep in progress without waking the sleeper. An unchanged deadline
// costs no system call, and 0 leaves the sleeper waiting for ring().
void Alarm::move(uint64_t when_ns) {
    if(!sleeping_ || rung_ || when_ns == armed_) return;
    arm(when_ns);
}

// ---- Nvic ----

namespace {
constexpr uint32_t kNvicSetEnable = BOARD_OFF(ChipNvic, set_enable);
constexpr uint32_t kNvicClearEnable = BOARD_OFF(ChipNvic, clear_enable);
constexpr uint32_t kNvicSetPending = BOARD_OFF(ChipNvic, set_pending);
constexpr uint32_t kNvicClearPending = BOARD_OFF(ChipNvic, clear_pending);
constexpr uint32_t kNvicActive = BOARD_OFF(ChipNvic, active);
constexpr uint32_t kNvicPriority = BOARD_OFF(ChipNvic, priority);
constexpr uint32_t kNvicTrigger = BOARD_OFF(ChipNvic, software_trigger);
// Size in bytes of one bank that holds a bit per line, used for the range checks below.
constexpr uint32_t kWords = ChipNvic::Words * 4;
// Levels 0-4 are above the kernel's mask (BASEPRI 0x50): the never-masked dispatcher runs them.
constexpr uint32_t kFirstMaskedLevel = 5;
// SysTick periods kept pending at most, when the host falls behind.
constexpr uint32_t kMaxTickBacklog = 1000;
} // namespace

// The set and clear banks are two views of the same state, so both read back the enabled or
// pending bits. Offsets are taken as word-aligned; an offset outside these banks reads 0.
uint32_t Nvic::read(uint32_t offset) {
    auto bits = [](const bool* v, uint32_t word) {
        uint32_t out = 0;
        for(uint32_t i = 0; i < 32; i++) out |= (v[word * 32 + i] ? 1u : 0u) << i;
        return out;
    };
    if(offset >= kNvicSetEnable && offset < kNvicSetEnable + kWords)
        return bits(enabled_, (offset - kNvicSetEnable) / 4);
    if(offset >= kNvicClearEnable && offset < kNvicClearEnable + kWords)
        return bits(enabled_, (offset - kNvicClearEnable) / 4);
    if(offset >= kNvicSetPending && offset < kNvicSetPending + kWords)
        return bits(pending_, (offset - kNvicSetPending) / 4);
    if(offset >= kNvicClearPending && offset < kNvicClearPending + kWords)
        return bits(pending_, (offset - kNvicClearPending) / 4);
    if(offset >= kNvicActive && offset < kNvicActive + kWords) return bits(active_, (offset - kNvicActive) / 4);
    if(offset >= kNvicPriority && offset < kNvicPriority + ChipNvic::Lines) {
        uint32_t first = offset - kNvicPriority;
        return priority_[first] | priority_[first + 1] << 8 | priority_[first + 2] << 16 |
            static_cast<uint32_t>(priority_[first + 3]) << 24;
    }
    return 0;
}

// In the bit banks a 1 acts on its line and a 0 leaves it alone, so firmware can change one line
// without reading the others first.
void Nvic::write(uint32_t offset, uint32_t value) {
    auto apply = [&](bool* v, uint32_t base, bool set) {
        uint32_t word = (offset - base) / 4;
        for(uint32_t i = 0; i < 32; i++) {
            if(value & (1u << i)) v[word * 32 + i] = set;
        }
    };
    if(offset >= kNvicSetEnable && offset < kNvicSetEnable + kWords) {
        apply(enabled_, kNvicSetEnable, true);
    } else if(offset >= kNvicClearEnable && offset < kNvicClearEnable + kWords) {
        apply(enabled_, kNvicClearEnable, false);
    } else if(offset >= kNvicSetPending && offset < kNvicSetPending + kWords) {
        apply(pending_, kNvicSetPending, true);
    } else if(offset >= kNvicClearPending && offset < kNvicClearPending + kWords) {
        apply(pending_, kNvicClearPending, false);
        // Remembers the clear for a line that take() has already moved from pending to active;
        // still_wanted() then drops it instead of running it.
        apply(cleared_while_taken_, kNvicClearPending, true);
    } else if(offset >= kNvicPriority && offset < kNvicPriority + ChipNvic::Lines) {
        uint32_t first = offset - kNvicPriority;
        // Four priority bits exist per line, in the top of the byte: writing 0x57 stores 0x50,
        // which level() reports as 5.
        for(uint32_t i = 0; i < 4; i++) priority_[first + i] = static_cast<uint8_t>((value >> (8 * i)) & 0xF0);
    } else if(offset == kNvicTrigger) {
        if((value & 0x1FF) < ChipNvic::Lines) pending_[value & 0x1FF] = true;
    }
    // Enabling a line or changing its priority can make an already pending interrupt deliverable,
    // so the dispatchers have to look again.
    wake();
}

// Splits the exceptions between the two dispatchers. The answer follows the current priority, so a
// line moves from one to the other when firmware rewrites its level.
bool Nvic::never_masked(uint32_t exception) const {
    return exception == ChipExceptionNmi || level(exception) < kFirstMaskedLevel;
}

// A disabled line is still marked pending; next() passes over it until it is enabled. Line numbers
// out of range are dropped.
void Nvic::pend_line(uint32_t line) {
    if(line >= ChipNvic::Lines) return;
    pending_[line] = true;
    notify(never_masked(line + ChipExceptionFirstLine));
}

// SysTick alone accumulates: with 990 pending, 20 more gives the cap of 1000. Other system
// exceptions are either pending or not, and for interrupt lines the count is ignored.
void Nvic::pend_exception(uint32_t exception, uint32_t count) {
    if(exception >= ChipExceptionFirstLine) {
        pend_line(exception - ChipExceptionFirstLine);
        return;
    }
    uint32_t& p = system_pending_[exception];
    p = exception == ChipExceptionSysTick ? std::min(p + count, kMaxTickBacklog) : 1;
    notify(never_masked(exception));
}

// The two kinds of waiter sleep differently: never-masked work waits on a condition variable,
// maskable work on the alarm. The counter is raised as well because watch() spins on it without
// holding the lock.
void Nvic::notify(bool never_masked) {
    if(never_masked) {
        never_masked_work_.notify_all();
    } else {
        maskable_pends_.fetch_add(1, std::memory_order_release);
        maskable_work_.ring();
    }
}

// Call this after a change to anything the maskable deadline depends on; otherwise a sleeper keeps
// its old wake-up time. With nobody asleep it has no effect.
void Nvic::wake_timekeeper() {
    maskable_work_.move(maskable_deadline_ns());
}

namespace {
// A host thread woken by its timer runs up to this late on an idle core: the watch begins that
// much before the expected pend.
constexpr uint64_t kWatchLeadNs = 250000;
// An expected pend that has not come by then (a transfer held for credit) is waited for asleep.
constexpr uint64_t kWatchAfterNs = 100000;

void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}
} // namespace

// Announces when a maskable pend is likely, so that the dispatcher can be awake for it. A time of
// 0 withdraws the expectation.
void Nvic::expect_maskable(uint64_t when_ns) {
    if(when_ns == expected_ns_) return;
    expected_ns_ = when_ns;
    wake_timekeeper();
}

// Returns 0 for no expectation. Early times are clamped to 1 to avoid both unsigned wrap and that
// 0: an expected time of 1000000 gives 750000, while 200000 gives 1.
uint64_t Nvic::watch_begin_ns() const {
    if(expected_ns_ == 0) return 0;
    return expected_ns_ > kWatchLeadNs ? expected_ns_ - kWatchLeadNs : 1;
}

// Spins for an expected pend rather than sleeping, to avoid the host's wake-up delay. Returns true
// if it spun, in which case the lock was released meanwhile and the caller must re-read shared
// state.
bool Nvic::watch(std::unique_lock<std::recursive_mutex>& lock, uint64_t now) {
    if(expected_ns_ == 0 || now < watch_begin_ns()) return false;
    const uint64_t until = expected_ns_ + kWatchAfterNs;
    // The expected time is too long past, so it is forgotten and the caller can sleep normally.
    if(now >= until) {
        expected_ns_ = 0;
        return false;
    }
    // Sampled before the unlock: a pend that arrives right after it changes the counter and ends
    // the loop at once.
    const uint64_t seen = maskable_pends_.load(std::memory_order_acquire);
    lock.unlock();
    while(maskable_pends_.load(std::memory_order_acquire) == seen && now_ns() < until) cpu_relax();
    lock.lock();
    // One watch a wait: whatever came (or nothing), the dispatcher looks and then sleeps again.
    expected_ns_ = 0;
    return true;
}

// For SysTick this discards the whole backlog, not one period.
void Nvic::clear_exception(uint32_t exception) {
    if(exception < 16) system_pending_[exception] = 0;
}

bool Nvic::exception_pending(uint32_t exception) const {
    if(exception >= ChipExceptionFirstLine) return pending_[exception - ChipExceptionFirstLine];
    return system_pending_[exception] != 0;
}

// Lower numbers are more urgent. A line's level is the top nibble of its priority byte, so 0x50 is
// level 5; the configurable system handlers get theirs from the Scb registers.
uint32_t Nvic::level(uint32_t exception) const {
    if(exception == ChipExceptionNmi || exception == ChipExceptionHardFault) return 0;
    if(exception >= ChipExceptionFirstLine) return priority_[exception - ChipExceptionFirstLine] >> 4;
    return the().scb.handler_level(exception);
}

// Picks the most urgent deliverable exception of one dispatcher's kind without changing any state.
// Returns 0 when there is none or the controller is stopped.
uint32_t Nvic::next(bool never_masked) const {
    if(stopped_) return 0;
    uint32_t best = 0, best_level = 99;
    auto consider = [&](uint32_t exception) {
        if(this->never_masked(exception) != never_masked) return;
        const uint32_t l = exception == ChipExceptionNmi ? 0 : level(exception);
        if(best == 0 || l < best_level || (l == best_level && exception < best)) {
            best = exception;
            best_level = l;
        }
    };
    for(uint32_t e : {ChipExceptionNmi, ChipExceptionDebugMon, ChipExceptionPendSv, ChipExceptionSysTick}) {
        // An exception whose handler is still active is not offered again; it stays pending until
        // done().
        if(system_pending_[e] && !system_active_[e]) consider(e);
    }
    for(uint32_t line = 0; line < ChipNvic::Lines; line++) {
        if(pending_[line] && enabled_[line] && !active_[line]) consider(line + ChipExceptionFirstLine);
    }
    return best;
}

// Moves the choice of next() from pending to active. The caller must end it with done(), unless
// still_wanted() has already withdrawn it.
uint32_t Nvic::take(bool never_masked) {
    const uint32_t best = next(never_masked);
    if(best == 0) return 0;
    if(best >= ChipExceptionFirstLine) {
        pending_[best - ChipExceptionFirstLine] = false;
        active_[best - ChipExceptionFirstLine] = true;
        // Clears made before this point belong to an earlier pend and must not cancel this one.
        cleared_while_taken_[best - ChipExceptionFirstLine] = false;
    } else {
        // Takes one from the count, so a backlog of three SysTick periods is delivered as three
        // separate runs.
        system_pending_[best]--;
        system_active_[best] = true;
    }
    return best;
}

// Checks again, after take(), whether a line should still run. If firmware disabled it meanwhile,
// it goes back to pending; if firmware cleared it, it is dropped. On false the active mark is
// already gone, and calling done() would count a run that did not happen.
bool Nvic::still_wanted(uint32_t exception) {
    if(exception < ChipExceptionFirstLine) return true;
    const uint32_t line = exception - ChipExceptionFirstLine;
    if(enabled_[line] && !cleared_while_taken_[line]) return true;
    active_[line] = false;
    pending_[line] = !cleared_while_taken_[line];
    return false;
}

// Makes the exception eligible for next() again, then counts the run and wakes those waiting for a
// dispatch to finish.
void Nvic::done(uint32_t exception) {
    if(exception >= ChipExceptionFirstLine) {
        active_[exception - ChipExceptionFirstLine] = false;
    } else {
        system_active_[exception] = false;
    }
    dispatched_++;
    if(exception < kExceptions) by_exception_[exception]++;
    dispatched_cv_.notify_all();
}

// ---- Scb ----

namespace {
constexpr uint32_t kScbInterrupt = BOARD_OFF(ChipScb, interrupt_control);
constexpr uint32_t kScbVectors = BOARD_OFF(ChipScb, vector_table);
constexpr uint32_t kScbReset = BOARD_OFF(ChipScb, reset_control);
constexpr uint32_t kScbFault = BOARD_OFF(ChipScb, fault_status);
constexpr uint32_t kScbHardFault = BOARD_OFF(ChipScb, hard_fault_status);
constexpr uint32_t kScbMemAddress = BOARD_OFF(ChipScb, mem_fault_address);
constexpr uint32_t kScbBusAddress = BOARD_OFF(ChipScb, bus_fault_address);
constexpr uint32_t kScbPriority = BOARD_OFF(ChipScb, handler_priority);
} // namespace

uint32_t Scb::read(uint32_t offset) {
    Nvic& nvic = the().nvic;
    // The upper half reads as the architecture's key status, which differs from the key a write
    // must carry.
    if(offset == kScbReset) return (0xFA05u << 16) | (at(kScbReset) & ChipScb::ResetPriorityGroupMask);
    if(offset == kScbInterrupt) {
        // Pending bits are computed from the Nvic at each read, since dispatching changes them
        // without a register write.
        return (nvic.exception_pending(ChipExceptionNmi) ? ChipScb::InterruptNmiPend : 0) |
            (nvic.exception_pending(ChipExceptionPendSv) ? ChipScb::InterruptPendSvSet : 0) |
            (nvic.exception_pending(ChipExceptionSysTick) ? ChipScb::InterruptSysTickSet : 0);
    }
    if(offset == BOARD_OFF(ChipScb, cpuid)) return 0x410FD214u; // a Cortex-M33
    return RegisterFile::read(offset);
}

void Scb::write(uint32_t offset, uint32_t value) {
    Nvic& nvic = the().nvic;
    switch(offset) {
    // Set bits are handled before clear bits, so a write with both for PendSV or SysTick ends with
    // it not pending. Nothing is stored: reads ask the Nvic.
    case kScbInterrupt:
        if(value & ChipScb::InterruptNmiPend) nvic.pend_exception(ChipExceptionNmi);
        if(value & ChipScb::InterruptPendSvSet) nvic.pend_exception(ChipExceptionPendSv);
        if(value & ChipScb::InterruptPendSvClear) nvic.clear_exception(ChipExceptionPendSv);
        if(value & ChipScb::InterruptSysTickSet) nvic.pend_exception(ChipExceptionSysTick);
        if(value & ChipScb::InterruptSysTickClear) nvic.clear_exception(ChipExceptionSysTick);
        return;
    // The table is aligned to 128 bytes: 0x08000123 is stored as 0x08000100.
    case kScbVectors: at(offset) = value & ~0x7Fu; return;
    case kScbReset:
        if((value & ChipScb::ResetKeyMask) != ChipScb::ResetKey) return; // without its key: ignored
        // The reset request itself is not stored, so it cannot read back as set.
        at(offset) = value & ChipScb::ResetPriorityGroupMask;
        if(value & ChipScb::ResetSystemRequest) system_reset();
        return;
    case kScbFault:
    case kScbHardFault: at(offset) &= ~value; return; // write 1 to clear
    // The write may have changed a handler priority, and with it which exception comes first.
    default: RegisterFile::write(offset, value); nvic.wake();
    }
}

// Priorities sit one byte per exception from number 4 on, with the level in the top nibble.
// Exception 15 has index 11: the third word, shifted right by 28. Numbers outside 4 to 15 give
// level 0.
uint32_t Scb::handler_level(uint32_t exception) {
    if(exception < 4 || exception > 15) return 0;
    const uint32_t index = exception - 4;
    return (at(kScbPriority + 4 * (index / 4)) >> (8 * (index % 4) + 4)) & 0xF;
}

// Status bits accumulate until firmware writes ones to them. An address register changes only when
// its valid bit comes with this fault, so an earlier address otherwise stays readable.
void Scb::set_fault(uint32_t status, uint32_t mem_address, uint32_t bus_address, bool forced) {
    at(kScbFault) |= status;
    if(status & ChipScb::FaultMemAddressValid) at(kScbMemAddress) = mem_address;
    if(status & ChipScb::FaultBusAddressValid) at(kScbBusAddress) = bus_address;
    if(forced) at(kScbHardFault) |= ChipScb::HardFaultForced;
}

// ---- SysTick ----

namespace {
constexpr uint32_t kTickControl = BOARD_OFF(ChipSysTick, control);
constexpr uint32_t kTickReload = BOARD_OFF(ChipSysTick, reload);
constexpr uint32_t kTickCurrent = BOARD_OFF(ChipSysTick, current);
} // namespace

// The counter runs from reload down to 0, hence reload + 1 clocks: at 160 MHz a reload of 159999
// gives 1000000 ns. Returns 0 when the clock is stopped, and callers must check that before
// dividing.
double SysTick::period_ns() const {
    Board& b = the();
    const uint32_t control = const_cast<SysTick*>(this)->at(kTickControl);
    double hz = b.rcc.hclk();
    if(!(control & ChipSysTick::ControlProcessorClock)) hz /= 8;
    const uint32_t reload = const_cast<SysTick*>(this)->at(kTickReload);
    return hz > 0 ? (reload + 1.0) * 1e9 / hz : 0;
}

// Gives 0 unless the counter is both enabled and allowed to interrupt. Adding 0.5 rounds to the
// nearest hertz.
uint32_t SysTick::rate_hz() const {
    const uint32_t control = const_cast<SysTick*>(this)->at(kTickControl);
    const uint32_t need = ChipSysTick::ControlEnable | ChipSysTick::ControlInterrupt;
    if((control & need) != need) return 0;
    const double p = period_ns();
    return p > 0 ? static_cast<uint32_t>(1e9 / p + 0.5) : 0;
}

// Starts period counting afresh from now. phase_ns_ and delivered_ belong together: delivered_
// counts periods since that phase, so resetting one without the other would lose or repeat ticks.
void SysTick::reschedule() {
    // A reload during a suppression ends it: what it skipped so far is still owed.
    if(suppressed_) carried_ = resume();
    phase_ns_ = now_ns();
    delivered_ = 0;
    the().nvic.wake_timekeeper();
}

uint64_t SysTick::periods_at(uint64_t now) const {
    const double p = period_ns();
    if(p <= 0 || now < phase_ns_) return 0;
    return static_cast<uint64_t>((now - phase_ns_) / p);
}

// Returns 0 when no tick needs a wake-up. With a phase of 0, a period of 1000000 ns and four
// periods delivered, the result is 5000001.
uint64_t SysTick::next_deadline_ns() const {
    const uint32_t control = const_cast<SysTick*>(this)->at(kTickControl);
    if(!(control & ChipSysTick::ControlEnable)) return 0;
    const double p = period_ns();
    if(p <= 0) return 0;
    uint64_t period = delivered_ + 1;
    if(suppressed_) {
        // Once the ending interrupt has pended, or when the suppression has no limit, no further
        // tick is due before resume().
        if(target_pended_ || suppress_until_ == UINT64_MAX) return 0;
        period = suppress_until_;
    }
    // A nanosecond late, so that the period has surely passed when the waiter looks.
    return phase_ns_ + static_cast<uint64_t>(static_cast<double>(period) * p) + 1;
}

// Silences the next given number of periods for a tickless sleep. Returns false if the tick is not
// running with its interrupt, or if a suppression is already active.
bool SysTick::suppress(uint64_t periods) {
    const uint32_t need = ChipSysTick::ControlEnable | ChipSysTick::ControlInterrupt;
    if((at(kTickControl) & need) != need || period_ns() <= 0 || suppressed_) return false;
    // Periods that have already passed must be pended first, otherwise they would be counted as
    // skipped.
    catch_up(now_ns());
    suppressed_ = true;
    target_pended_ = false;
    suppress_base_ = delivered_;
    // With 10 periods delivered and 5 to skip, periods 11 to 15 are silent and 16 interrupts. A
    // request that would overflow becomes UINT64_MAX, meaning no limit.
    suppress_until_ = periods >= UINT64_MAX - delivered_ - 1 ? UINT64_MAX : delivered_ + periods + 1;
    return true;
}

// Ends a suppression and returns how many periods passed without an interrupt, including those
// carried over from one that reschedule() ended. The carried count is handed out once.
uint64_t SysTick::resume() {
    uint64_t skipped = carried_;
    carried_ = 0;
    if(!suppressed_) return skipped;
    suppressed_ = false;
    // Never falls below delivered_, so time already accounted for is not delivered twice.
    const uint64_t periods = std::max(periods_at(now_ns()), delivered_);
    // The period that pended the ending interrupt is not a skipped one. From base 10, resuming at
    // 13 gives 3; resuming at 16 after that interrupt gives 16 - 10 - 1 = 5.
    skipped += periods - suppress_base_ - (target_pended_ ? 1 : 0);
    delivered_ = periods;
    the().nvic.wake_timekeeper(); // the next period's interrupt is due again
    return skipped;
}

// Ticks are not produced by a thread of their own: this compares elapsed periods with delivered_
// and pends the difference. Calling it again within the same period does nothing.
void SysTick::catch_up(uint64_t now) {
    const uint32_t control = at(kTickControl);
    if(!(control & ChipSysTick::ControlEnable)) return;
    const double p = period_ns();
    if(p <= 0 || now < phase_ns_) return;
    const uint64_t periods = static_cast<uint64_t>((now - phase_ns_) / p);
    if(periods <= delivered_) return;
    // Set even when the interrupt is off, so firmware can poll the flag instead.
    count_flag_ = true;
    if(suppressed_) {
        // Only the period that ends the suppression interrupts; resume() counts the others.
        if(target_pended_ || periods < suppress_until_) return;
        // Pends once even if the host woke several periods late; resume() counts the surplus as
        // skipped.
        target_pended_ = true;
        delivered_ = periods;
        if(control & ChipSysTick::ControlInterrupt) the().nvic.pend_exception(ChipExceptionSysTick);
        return;
    }
    const uint64_t fresh = periods - delivered_;
    delivered_ = periods;
    if(control & ChipSysTick::ControlInterrupt) {
        // The cap is applied in 64 bits, before the cast could cut off a large count.
        the().nvic.pend_exception(ChipExceptionSysTick,
                                  static_cast<uint32_t>(std::min<uint64_t>(fresh, kMaxTickBacklog)));
    }
}

uint32_t SysTick::read(uint32_t offset) {
    if(offset == kTickControl) {
        // Brings the count flag up to date before it is reported; reading the register then clears
        // it.
        catch_up(now_ns());
        uint32_t value = at(kTickControl) | (count_flag_ ? ChipSysTick::ControlCountFlag : 0);
        count_flag_ = false;
        return value;
    }
    if(offset == kTickCurrent) {
        const uint32_t reload = at(kTickReload);
        if(!(at(kTickControl) & ChipSysTick::ControlEnable)) return at(kTickCurrent);
        const double p = period_ns();
        if(p <= 0) return reload;
        const double elapsed = static_cast<double>(now_ns() - phase_ns_);
        // The elapsed fraction of the current period, scaled to clocks. With a reload of 999 and a
        // quarter of the period gone this is 250, and the register reads 749.
        const double cycles =
            (elapsed - static_cast<double>(static_cast<uint64_t>(elapsed / p)) * p) / p * (reload + 1.0);
        // The limit keeps floating-point rounding from taking the subtraction below 0.
        return reload - std::min<uint32_t>(reload, static_cast<uint32_t>(cycles));
    }
    return RegisterFile::read(offset);
}

void SysTick::write(uint32_t offset, uint32_t value) {
    switch(offset) {
    case kTickControl:
        at(offset) =
            value & (ChipSysTick::ControlEnable | ChipSysTick::ControlInterrupt | ChipSysTick::ControlProcessorClock);
        // Writing control restarts the current period even if the value is the same as before.
        reschedule();
        return;
    case kTickReload:
        at(offset) = value & 0xFFFFFF;
        reschedule();
        return;
    // The written value is ignored: any write zeroes the counter, clears the count flag and starts
    // a new period.
    case kTickCurrent:
        at(offset) = 0;
        count_flag_ = false;
        reschedule();
        return;
    default: RegisterFile::write(offset, value);
    }
}

// ---- Dwt and debug control ----

namespace {
constexpr uint32_t kDwtControl = BOARD_OFF(ChipDwt, control);
constexpr uint32_t kDwtCount = BOARD_OFF(ChipDwt, cycle_count);
constexpr uint32_t kMonitor = BOARD_OFF(ChipDebugControl, exception_monitor_control);
constexpr uint32_t kHalting = BOARD_OFF(ChipDebugControl, halting_control);
} // namespace

// The counter needs two enables in different blocks, so a write to either one has to end in
// rebase().
bool Dwt::running() {
    return (the().debug.at(kMonitor) & ChipDebugControl::MonitorTraceEnable) &&
        (at(kDwtControl) & ChipDwt::ControlCycleCountEnable);
}

// The count is derived from host time since the last rebase(), and wraps at 32 bits.
uint32_t Dwt::count() {
    if(!base_running_) return base_count_;
    const uint64_t delta = now_ns() - base_ns_;
    const uint64_t hz = base_hz_;
    // Whole seconds and the remainder are multiplied separately: at 160 MHz, nanoseconds times
    // hertz would overflow 64 bits after about 115 s. For 1.5 s this gives 160 million plus 80
    // million cycles.
    const uint64_t cycles = (delta / 1000000000ull) * hz + (delta % 1000000000ull) * hz / 1000000000ull;
    return base_count_ + static_cast<uint32_t>(cycles);
}

// Call this whenever the core clock or an enable changes. count() must come first, because it
// still needs the old base time, rate and running state.
void Dwt::rebase() {
    base_count_ = count();
    base_ns_ = now_ns();
    base_hz_ = the().rcc.hclk();
    base_running_ = running();
}

uint32_t Dwt::read(uint32_t offset) {
    if(offset == kDwtCount) return count();
    return RegisterFile::read(offset);
}

void Dwt::write(uint32_t offset, uint32_t value) {
    if(offset == kDwtCount) {
        // Restarts the time base at this moment, so that counting continues from the written
        // value.
        rebase();
        base_count_ = value;
        return;
    }
    RegisterFile::write(offset, value);
    // Follows the store, because running() reads the enable bit from the register.
    if(offset == kDwtControl) rebase();
}

uint32_t DebugControl::read(uint32_t offset) {
    if(offset == kHalting) {
        // The attached bit reflects the host debugger at the time of the read, whatever was last
        // written.
        return (at(kHalting) & ~ChipDebugControl::HaltingDebuggerAttached) |
            (board_debugger_attached() ? ChipDebugControl::HaltingDebuggerAttached : 0);
    }
    return RegisterFile::read(offset);
}

void DebugControl::write(uint32_t offset, uint32_t value) {
    RegisterFile::write(offset, value);
    // The trace enable here also gates the cycle counter, so its base must be renewed once the new
    // value is stored.
    if(offset == kMonitor) the().dwt.rebase();
}

// ---- Mpu ----

namespace {
constexpr uint32_t kMpuNumber = BOARD_OFF(ChipMpu, region_number);
constexpr uint32_t kMpuBase = BOARD_OFF(ChipMpu, region_base);
constexpr uint32_t kMpuLimit = BOARD_OFF(ChipMpu, region_limit);
} // namespace

// Base and limit are windows onto the region chosen by the number register; masking with 7 keeps
// the index within eight entries.
uint32_t Mpu::read(uint32_t offset) {
    if(offset == BOARD_OFF(ChipMpu, type)) return ChipMpu::Regions << 8;
    if(offset == kMpuBase) return base_[at(kMpuNumber) & 7];
    if(offset == kMpuLimit) return limit_[at(kMpuNumber) & 7];
    return RegisterFile::read(offset);
}

// The region number must be written before its base and limit. It is stored modulo 8, so 9 selects
// region 1.
void Mpu::write(uint32_t offset, uint32_t value) {
    if(offset == kMpuBase) {
        base_[at(kMpuNumber) & 7] = value;
    } else if(offset == kMpuLimit) {
        limit_[at(kMpuNumber) & 7] = value;
    } else {
        RegisterFile::write(offset, value & (offset == kMpuNumber ? 7u : 0xFFFFFFFFu));
    }
}

// ---- Control commands ----

namespace {

constexpr sim_json::Member kNvicPendMembers[] = {{nullptr, "line", sim_json::kTakesNumber}};

// As a debug probe would: the line pends whatever the firmware has masked.
std::string nvic_pend(Board& b, const sim_json::Object& request, sim_json::Object&) {
    const double line = request.num("line", -1);
    if(line < 0 || line >= ChipNvic::Lines) return "line out of range";
    b.nvic.pend_line(static_cast<uint32_t>(line));
    return "";
}

constexpr ControlCommand kCommands[] = {{"nvic_pend", kNvicPendMembers, nvic_pend}};

} // namespace

std::span<const ControlCommand> core_control_commands() {
    return kCommands;
}

} // namespace board
