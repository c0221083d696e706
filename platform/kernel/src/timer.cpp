// Software timers and pended function calls: one timer task applies the commands in order and
// runs every callback, so once a delete has been applied the callback cannot run any more.
#include "internal.h"

#include <new>

namespace krn {
namespace {

// Runs software timers and pended function calls from one task. API calls become Command values,
// stamped with the current tick and put on a single queue; the timer task applies them and keeps
// the list of active timers. Only that task changes the list: a command issued from a callback is
// applied on the spot, any other goes through the queue. Each pass of the task takes a command if
// one is waiting, else picks the most overdue timer, else sleeps until the next expiry or command.
// Shared state is touched under the kernel lock, while callbacks run after it is released and so
// may call back into this API.
struct Timer {
    // Checked by as_timer on each handle passed in; applying a delete overwrites it, so later
    // calls with that handle fail the check.
    uint32_t magic;
    // The pointer is kept, not the text, so the string must outlive its last use through
    // krn_timer_get_name.
    const char* name;
    KrnTick period;
    KrnTick base; // start of the current period; expiry is base + period
    void* id;
    KrnTimerCallback callback;
    Timer* next;
    Timer* prev;
    bool auto_reload;
    // True exactly while the timer is linked into s_active; arm and disarm rely on it to avoid
    // linking or unlinking twice.
    bool active;
};
static_assert(sizeof(Timer) <= sizeof(KrnTimerBuffer), "KrnTimerBuffer too small");

enum class Op : uint32_t { Start, Stop, Reset, ChangePeriod, Delete, Pend };

struct Command {
    Op op;
    KrnTick tick; // when it was issued: a (re)start counts from then
    KrnTick period;
    Timer* timer;
    KrnPendedFunction fn;
    void* param1;
    uint32_t param2;
};

alignas(8) KrnQueueBuffer s_queue_buffer;
alignas(8) uint8_t s_queue_storage[KRN_TIMER_QUEUE_LENGTH * sizeof(Command)];
Queue* s_queue = nullptr;
Timer* s_active = nullptr; // unordered: there are few, and it keeps wrap-around out of the way

// Created on first use, so commands can be queued before the timer task exists. The caller holds
// the lock, which keeps two first users from both creating it.
Queue* commands_locked() {
    if(s_queue == nullptr) {
        s_queue = as_queue(
            krn_queue_create_static(KRN_TIMER_QUEUE_LENGTH, sizeof(Command), s_queue_storage, &s_queue_buffer));
    }
    return s_queue;
}

Timer* as_timer(KrnTimer* timer) {
    Timer* t = reinterpret_cast<Timer*>(timer);
    KRN_CHECK(t != nullptr && t->magic == kTimerMagic, "not a timer");
    return t;
}

void disarm(Timer* t) {
    if(!t->active) return;
    if(t->prev != nullptr) {
        t->prev->next = t->next;
    } else {
        s_active = t->next;
    }
    if(t->next != nullptr) t->next->prev = t->prev;
    t->next = nullptr;
    t->prev = nullptr;
    t->active = false;
}

// Counts from the tick given, not from now: a start stamped 100 with period 10 and applied at tick
// 104 still expires at 110. An active timer keeps its place in the list and just gets a new base.
void arm(Timer* t, KrnTick from) {
    t->base = from;
    if(t->active) return;
    t->prev = nullptr;
    t->next = s_active;
    if(s_active != nullptr) s_active->prev = t;
    s_active = t;
    t->active = true;
}

void apply_locked(const Command& c) {
    switch(c.op) {
    case Op::Start:
    case Op::Reset: arm(c.timer, c.tick); break;
    // Also starts a dormant timer, and restarts a running one with the new period.
    case Op::ChangePeriod:
        c.timer->period = c.period;
        arm(c.timer, c.tick);
        break;
    case Op::Stop: disarm(c.timer); break;
    case Op::Delete:
        disarm(c.timer);
        c.timer->magic = kDeadMagic;
        break;
    // Nothing to do under the lock; timer_task_entry calls the function once it has unlocked.
    case Op::Pend: break;
    }
}

// The most overdue timer, advanced to its next period (drift-free: from its previous expiry, so
// a timer that missed several periods comes up again at once, once per missed period). Else
// null, with the ticks until the next expiry in *wait.
Timer* take_due_locked(KrnTick* wait) {
    const KrnTick now = g.tick.load(std::memory_order_relaxed);
    Timer* due = nullptr;
    KrnTick due_late = 0;
    // Stays like this when no timer is active, so the task then sleeps until a command arrives.
    KrnTick next = KRN_WAIT_FOREVER;
    for(Timer* t = s_active; t != nullptr; t = t->next) {
        // Compares elapsed time rather than absolute expiry, so a tick counter that wraps past
        // zero between base and now still gives the right distance.
        const KrnTick elapsed = now - t->base;
        if(elapsed >= t->period) {
            const KrnTick late = elapsed - t->period;
            if(due == nullptr || late > due_late) {
                due = t;
                due_late = late;
            }
        } else if(t->period - elapsed < next) {
            next = t->period - elapsed;
        }
    }
    if(due != nullptr) {
        if(due->auto_reload) {
            // With base 100, period 10 and now 125, the timer is 15 late and base becomes 110; the
            // next pass finds it 5 late and moves base to 120; after that the wait is 5 ticks.
            due->base += due->period;
        } else {
            // A one-shot is dormant before its callback runs, so the callback can start it again
            // without that being undone afterwards.
            disarm(due);
        }
    }
    *wait = next;
    return due;
}

// True means applied when called from the timer task, but merely queued from any other task: the
// timer may not have changed yet.
bool send(Command c, KrnTick timeout) {
    task_context();
    Guard guard;
    // Stamped before any wait for queue space, so a full queue does not push the expiry back.
    c.tick = g.tick.load(std::memory_order_relaxed);
    if(in_timer_task()) {
        if(c.op != Op::Pend) {
            // The timer task is the queue's only reader, so a callback waiting for space here
            // would wait for itself.
            apply_locked(c);
            return true;
        }
        timeout = 0; // never wait on its own queue
    }
    // Before the scheduler starts no task can empty the queue, so a wait for space could not end.
    if(!g.started.load()) timeout = 0;
    return queue_send_locked(commands_locked(), &c, timeout, KrnQueueBack);
}

// Queued even when the interrupt hit the timer task itself, which may be halfway through a
// callback.
bool send_from_isr(Command c, bool* woken) {
    Guard guard;
    c.tick = g.tick.load(std::memory_order_relaxed);
    return queue_send_from_isr_locked(commands_locked(), &c, KrnQueueBack, woken);
}

Command timer_command(Op op, KrnTimer* timer, KrnTick period = 0) {
    Command c{};
    c.op = op;
    c.timer = as_timer(timer);
    c.period = period;
    return c;
}

} // namespace

void timers_init_locked() {
    commands_locked();
}

void timer_task_entry(void*) {
    for(;;) {
        lock();
        Queue* q = commands_locked();
        Command c{};
        Timer* due = nullptr;
        KrnTimerCallback callback = nullptr;
        // Commands first: a delete already queued wins over an expiry in the same tick.
        bool got = queue_receive_locked(q, &c, 0);
        if(!got) {
            KrnTick wait = KRN_WAIT_FOREVER;
            due = take_due_locked(&wait);
            if(due != nullptr) {
                callback = due->callback;
            } else {
                // Sleeps until a command comes or the nearest expiry is reached. On a time-out got
                // stays false, nothing is run, and the next pass finds the timer due.
                got = queue_receive_locked(q, &c, wait);
            }
        }
        if(got) apply_locked(c);
        unlock();
        // The callback was copied under the lock. It holds up all other timers and pended calls
        // until it returns.
        if(callback != nullptr) {
            callback(reinterpret_cast<KrnTimer*>(due));
        } else if(got && c.op == Op::Pend) {
            c.fn(c.param1, c.param2);
        }
    }
}

} // namespace krn

using namespace krn;

KrnTimer* krn_timer_create_static(const char* name, KrnTick period, bool auto_reload, void* id,
                                  KrnTimerCallback callback, KrnTimerBuffer* buffer) {
    KRN_CHECK(buffer != nullptr && callback != nullptr, "timer without storage or callback");
    KRN_CHECK(period != 0, "timer period is 0");
    // Value-initialisation zeroes base, the links and active, so the timer starts out dormant. It
    // lives in the caller's buffer, which must stay in place until a delete has been applied.
    Timer* t = new(buffer) Timer();
    t->magic = kTimerMagic;
    t->name = name;
    t->period = period;
    t->id = id;
    t->callback = callback;
    t->auto_reload = auto_reload;
    return reinterpret_cast<KrnTimer*>(buffer);
}

bool krn_timer_start(KrnTimer* timer, KrnTick timeout) {
    return send(timer_command(Op::Start, timer), timeout);
}
bool krn_timer_stop(KrnTimer* timer, KrnTick timeout) {
    return send(timer_command(Op::Stop, timer), timeout);
}
bool krn_timer_reset(KrnTimer* timer, KrnTick timeout) {
    return send(timer_command(Op::Reset, timer), timeout);
}
bool krn_timer_delete(KrnTimer* timer, KrnTick timeout) {
    return send(timer_command(Op::Delete, timer), timeout);
}

bool krn_timer_change_period(KrnTimer* timer, KrnTick period, KrnTick timeout) {
    KRN_CHECK(period != 0, "timer period is 0");
    return send(timer_command(Op::ChangePeriod, timer, period), timeout);
}

bool krn_timer_start_from_isr(KrnTimer* timer, bool* higher_priority_woken) {
    return send_from_isr(timer_command(Op::Start, timer), higher_priority_woken);
}

bool krn_timer_stop_from_isr(KrnTimer* timer, bool* higher_priority_woken) {
    return send_from_isr(timer_command(Op::Stop, timer), higher_priority_woken);
}

bool krn_timer_reset_from_isr(KrnTimer* timer, bool* higher_priority_woken) {
    return send_from_isr(timer_command(Op::Reset, timer), higher_priority_woken);
}

bool krn_timer_change_period_from_isr(KrnTimer* timer, KrnTick period, bool* higher_priority_woken) {
    KRN_CHECK(period != 0, "timer period is 0");
    return send_from_isr(timer_command(Op::ChangePeriod, timer, period), higher_priority_woken);
}

// Reflects the commands applied so far; a start or stop still in the queue does not show.
bool krn_timer_is_active(KrnTimer* timer) {
    Guard guard;
    return as_timer(timer)->active;
}

void* krn_timer_get_id(KrnTimer* timer) {
    Guard guard;
    return as_timer(timer)->id;
}

void krn_timer_set_id(KrnTimer* timer, void* id) {
    Guard guard;
    as_timer(timer)->id = id;
}

KrnTick krn_timer_get_period(KrnTimer* timer) {
    Guard guard;
    return as_timer(timer)->period;
}

KrnTick krn_timer_get_expiry(KrnTimer* timer) {
    Guard guard;
    Timer* t = as_timer(timer);
    // Meaningful for an active timer. One never started has base 0 and just returns its period.
    return t->base + t->period;
}

const char* krn_timer_get_name(KrnTimer* timer) {
    Guard guard;
    return as_timer(timer)->name;
}

// The parameters are handed over as they are, so whatever param1 points to must stay valid until
// fn has run. From a callback the timeout is ignored, and a full queue means an immediate false.
bool krn_pend_function_call(KrnPendedFunction fn, void* param1, uint32_t param2, KrnTick timeout) {
    KRN_CHECK(fn != nullptr, "pended call without a function");
    Command c{};
    c.op = Op::Pend;
    c.fn = fn;
    c.param1 = param1;
    c.param2 = param2;
    return send(c, timeout);
}

bool krn_pend_function_call_from_isr(KrnPendedFunction fn, void* param1, uint32_t param2, bool* higher_priority_woken) {
    KRN_CHECK(fn != nullptr, "pended call without a function");
    Command c{};
    c.op = Op::Pend;
    c.fn = fn;
    c.param1 = param1;
    c.param2 = param2;
    return send_from_isr(c, higher_priority_woken);
}
