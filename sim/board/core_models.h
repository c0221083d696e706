// The processor's own blocks: interrupt controller, system control, SysTick, cycle counter,
// debug control and memory protection. Host code.
#pragma once

#include "model.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace board {

// The maskable dispatcher's sleep: a deadline that other threads move without waking the sleeper
// (a condition variable's is fixed once it sleeps), so a stop of the tick or a newly armed event
// costs the dispatcher no wake-up of its own; ring() wakes it now. Every call with the model lock
// held.
class Alarm {
public:
    Alarm();
    // Until `when_ns` on the monotonic clock (0: none) or ring(), the lock released meanwhile.
    void sleep(std::unique_lock<std::recursive_mutex>& lock, uint64_t when_ns);
    void ring();
    void move(uint64_t when_ns); // while it sleeps and has not been rung: its new deadline

private:
    void arm(uint64_t when_ns);
    int fd_ = -1;
    bool sleeping_ = false;
    bool rung_ = false;
    uint64_t armed_ = 0;
};

class Nvic : public chip::Model {
public:
    uint32_t read(uint32_t offset) override;
    void write(uint32_t offset, uint32_t value) override;

    void pend_line(uint32_t line);
    void pend_exception(uint32_t exception, uint32_t count = 1);
    void clear_exception(uint32_t exception);
    bool exception_pending(uint32_t exception) const;
    uint32_t level(uint32_t exception) const; // 0..15; NMI -1 shown as 0
    bool line_enabled(uint32_t line) const { return enabled_[line]; }
    bool line_pending(uint32_t line) const { return pending_[line]; }
    bool line_active(uint32_t line) const { return active_[line]; }

    // Dispatch: the next exception for the never-masked (true) or maskable class, or 0. Each
    // class's dispatcher waits for its own work, so a pend wakes only the one that runs it.
    uint32_t take(bool never_masked);
    void done(uint32_t exception);
    // A line taken, whose dispatcher then waited for the kernel lock: a thread may have disabled it
    // or cleared its pending state meanwhile, which on the device would have come before the take.
    // False (and the take undone: pending again unless cleared since) when it must not run.
    bool still_wanted(uint32_t exception);
    // The never-masked dispatcher has no deadline; the maskable one sleeps until `when_ns` (0: none),
    // which wake_timekeeper() moves.
    void wait_for_work(std::unique_lock<std::recursive_mutex>& lock) { never_masked_work_.wait(lock); }
    void wait_for_work_until(std::unique_lock<std::recursive_mutex>& lock, uint64_t when_ns) {
        maskable_work_.sleep(lock, when_ns);
    }
    // Until the next exception has been dispatched, or `d` passed.
    template <class Duration> void wait_for_dispatch(std::unique_lock<std::recursive_mutex>& lock, Duration d) {
        dispatched_cv_.wait_for(lock, d);
    }
    // The same until `when`; false once it has passed.
    template <class Time> bool wait_for_dispatch_until(std::unique_lock<std::recursive_mutex>& lock, Time when) {
        return dispatched_cv_.wait_until(lock, when) == std::cv_status::no_timeout;
    }
    // After a register write: wakes the dispatchers that now have something to take.
    void wake() {
        for(bool cls : {false, true}) {
            if(next(cls) != 0) notify(cls);
        }
    }
    // SysTick's timing or an armed event changed: the maskable dispatcher, which keeps them, sleeps
    // until the new deadline.
    void wake_timekeeper();
    // A thread that waits for an event at `when_ns` which pends a maskable line (the USART service
    // at a DMA block's end) says so: the maskable dispatcher is then awake too, from a little
    // before it until a pend came or a little after it, so that the handler runs without the
    // wake-up of a sleeping thread (tens of microseconds on a host, a twentieth of a link frame).
    void expect_maskable(uint64_t when_ns);
    uint64_t watch_begin_ns() const; // 0: nothing expected
    // Dispatcher, nothing to take: waits awake (lock released) for a pend while a watch lasts, at
    // most until a little after the expected time. False when there is none now: it must sleep.
    bool watch(std::unique_lock<std::recursive_mutex>& lock, uint64_t now);
    uint64_t dispatched() const { return dispatched_; }
    uint64_t dispatched(uint32_t exception) const { return exception < kExceptions ? by_exception_[exception] : 0; }
    static constexpr uint32_t kExceptions = ChipExceptionFirstLine + ChipNvic::Lines;
    void stop_dispatch() { stopped_ = true; }
    bool stopped() const { return stopped_; }

private:
    bool enabled_[ChipNvic::Lines] = {};
    bool pending_[ChipNvic::Lines] = {};
    bool active_[ChipNvic::Lines] = {};
    bool cleared_while_taken_[ChipNvic::Lines] = {};
    uint8_t priority_[ChipNvic::Lines] = {};
    uint32_t system_pending_[16] = {}; // counts, for SysTick catch-up
    bool system_active_[16] = {};
    bool never_masked(uint32_t exception) const;
    uint32_t next(bool never_masked) const; // what take() would return, or 0
    uint64_t dispatched_ = 0;
    uint64_t by_exception_[kExceptions] = {};
    bool stopped_ = false;
    void notify(bool never_masked);
    uint64_t expected_ns_ = 0;
    std::atomic<uint64_t> maskable_pends_{0};
    Alarm maskable_work_;
    std::condition_variable_any never_masked_work_;
    std::condition_variable_any dispatched_cv_;
};

class Scb : public RegisterFile {
public:
    uint32_t read(uint32_t offset) override;
    void write(uint32_t offset, uint32_t value) override;
    uint32_t vector_table() { return at(BOARD_OFF(ChipScb, vector_table)); }
    void set_vector_table(uint32_t value) { at(BOARD_OFF(ChipScb, vector_table)) = value; }
    uint32_t handler_level(uint32_t exception); // exceptions 4..15
    void set_fault(uint32_t status, uint32_t mem_address, uint32_t bus_address, bool forced);
};

class SysTick : public RegisterFile {
public:
    uint32_t read(uint32_t offset) override;
    void write(uint32_t offset, uint32_t value) override;
    void reschedule();                 // after a write or a clock change
    uint64_t next_deadline_ns() const; // 0: none
    void catch_up(uint64_t now);       // pends the periods that passed
    uint32_t rate_hz() const;          // interrupts a second the registers give, 0 when off
    // The kernel's tickless idle: no interrupt for the next `periods` periods (UINT64_MAX: until
    // resume), then one as usual; false while the interrupt is off. resume() ends it and returns
    // the periods that passed without an interrupt (the one that came is not among them).
    bool suppress(uint64_t periods);
    uint64_t resume();
    bool suppressed() const { return suppressed_; }

private:
    double period_ns() const;
    uint64_t periods_at(uint64_t now) const;
    uint64_t phase_ns_ = 0; // when the counter was last reloaded
    uint64_t delivered_ = 0;
    bool count_flag_ = false;
    bool suppressed_ = false;
    bool target_pended_ = false;  // the interrupt that ends the suppression
    uint64_t suppress_base_ = 0;  // periods delivered when it began
    uint64_t suppress_until_ = 0; // the period whose interrupt comes
    uint64_t carried_ = 0;        // skipped periods of a suppression a reload cut short
};

class Dwt : public RegisterFile {
public:
    uint32_t read(uint32_t offset) override;
    void write(uint32_t offset, uint32_t value) override;
    void rebase(); // the core clock or the enables changed
    uint32_t count();

private:
    bool running();
    uint32_t base_count_ = 0;
    uint64_t base_ns_ = 0;
    uint32_t base_hz_ = 0;
    bool base_running_ = false;
};

class DebugControl : public RegisterFile {
public:
    uint32_t read(uint32_t offset) override;
    void write(uint32_t offset, uint32_t value) override;
};

class Mpu : public RegisterFile {
public:
    uint32_t read(uint32_t offset) override;
    void write(uint32_t offset, uint32_t value) override;
    uint32_t base(uint32_t region) const { return base_[region & 7]; }
    uint32_t limit(uint32_t region) const { return limit_[region & 7]; }

private:
    uint32_t base_[ChipMpu::Regions] = {};
    uint32_t limit_[ChipMpu::Regions] = {};
};

} // namespace board
