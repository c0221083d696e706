/*
 * Runs callbacks on one owner thread, which sleeps on a notification slot until a bit is raised or
 * a timer or tick is due. A wake handles stop first, then one ready object, timer requests, pended
 * callbacks and custom events; every pass then ends with one expired timer or else the tick.
 * Objects report changes through their link, which puts the subscription on the waiting list. That
 * list and the custom events are shared with other threads under a critical section, while timers
 * and pended callbacks belong to the owner. Subscriptions and timers must be gone before the loop
 * is freed.
 */
#include "event_loop.h"

#include "check.h"
#include "event_flag.h"
#include "message_queue.h"
#include "semaphore.h"
#include "stream_buffer.h"
#include "kernel.h"
#include "log.h"
#include "thread.h"

#include <kernel/kernel.h>
#include <stdlib.h>

#define TAG "VuxoEventLoop"

namespace {

// Alloc and free wipe this notification slot and run consumes its bits, so other code on the
// thread must not use it. Two loops on one thread would take each other's wakes.
constexpr uint32_t kWakeSlot = 2;

// What happens to a subscription after its callback: Complete leaves it idle, Incomplete queues it
// again because the object is still ready, and FreeLater releases it because it was unsubscribed
// meanwhile.
enum class Result { Complete, Incomplete, FreeLater };

// The request a timer has waiting in the queue. None means it has been carried out; Free is final
// and refuses any later request.
enum VuxoEventLoopTimerRequest : uint8_t {
    VuxoEventLoopTimerRequestNone = 0,
    VuxoEventLoopTimerRequestStart = 1,
    VuxoEventLoopTimerRequestStop = 2,
    VuxoEventLoopTimerRequestFree = 3,
};

// One heap node per pended callback, owned by the loop until it is run or the loop is freed.
struct PendingNode {
    VuxoEventLoopPendingCallback callback;
    void* context;
    PendingNode* next;
};

} // namespace

// One subscription. It can be in three places at once: the loop's subscription list, the object's
// link and the waiting list. Unsubscribing has to take it out of all three before the memory goes.
struct VuxoEventLoopItem {
    VuxoEventLoop* owner; // NULL once it must be freed after its callback
    // The direction, In or Out, combined with the optional edge and once flags.
    uint32_t event;
    void* object;
    const VuxoEventLoopContract* contract;
    VuxoEventLoopEventCallback callback;
    void* callback_context;
    VuxoEventLoopItem* wait_prev;
    VuxoEventLoopItem* wait_next;
    // True while the item is on the waiting list. It keeps repeated notifications from linking the
    // item twice, which would corrupt the list.
    bool waiting;
    VuxoEventLoopItem* next_subscription;
};

// A timer can be on two lists with separate links: the active list ordered by due time, and the
// queue of requests not yet carried out.
struct VuxoEventLoopTimer {
    VuxoEventLoop* owner;
    VuxoEventLoopTimerCallback callback;
    void* context;
    uint32_t interval;
    uint32_t start_time;
    // Interval of a start that is still queued. It is copied to interval when the request is
    // processed, so a running timer keeps its old length until then.
    uint32_t next_interval;
    VuxoEventLoopTimer* list_prev;
    VuxoEventLoopTimer* list_next;
    VuxoEventLoopTimer* queue_next;
    bool queued;
    VuxoEventLoopTimerRequest request;
    // Set while the timer is on the active list; a one-shot timer loses it before its callback
    // runs.
    bool active;
    bool periodic;
};

struct VuxoEventLoop {
    VuxoThreadId thread_id;
    volatile VuxoEventLoopState state;
    // The subscription whose callback is running. Unsubscribing it must not free it, as the loop
    // still reads it afterwards.
    VuxoEventLoopItem* volatile current_item;
    // Subscriptions: few per loop, so a list keyed by object address serves as the map.
    VuxoEventLoopItem* subscriptions;
    VuxoEventLoopItem* waiting_head;
    VuxoEventLoopItem* waiting_tail;
    VuxoEventLoopTimer* timer_head; // active timers, earliest first
    VuxoEventLoopTimer* timer_queue_head;
    VuxoEventLoopTimer* timer_queue_tail;
    // Timers allocated and not yet released. One with a queued free still counts until that
    // request is processed.
    uint32_t timer_count;
    PendingNode* pending_head;
    PendingNode* pending_tail;
    struct {
        uint32_t interval;
        uint32_t prev_time;
        uint32_t skip; /* intervals until the next call: more than one skips ticks */
        VuxoEventLoopTickCallback callback;
        void* callback_context;
    } tick;
    struct {
        volatile uint32_t events;
        VuxoEventLoopCustomCallback callback;
        void* context;
    } custom;
};

namespace {

// Relies on a thread id being the kernel's task handle, as notifications are addressed to the
// task.
KrnTask* task_of(const VuxoEventLoop* loop) {
    return static_cast<KrnTask*>(loop->thread_id);
}

void check_owner(const VuxoEventLoop* loop) {
    vuxo_check(loop);
    vuxo_check(vuxo_thread_get_current_id() == loop->thread_id);
}

// Bits are merged into those already set, so several raises before a wake cause one wake. Handlers
// must therefore empty their list or raise the bit again for what is left.
void raise(const VuxoEventLoop* loop, uint32_t bits) {
    if(krn_in_isr()) {
        bool woken = false;
        krn_notify_from_isr(task_of(loop), kWakeSlot, bits, KrnNotifySetBits, nullptr, &woken);
    } else {
        krn_notify(task_of(loop), kWakeSlot, bits, KrnNotifySetBits, nullptr);
    }
}

// Waiting list: callers hold a critical section.
void waiting_append(VuxoEventLoop* loop, VuxoEventLoopItem* item) {
    item->wait_prev = loop->waiting_tail;
    item->wait_next = nullptr;
    if(loop->waiting_tail) {
        loop->waiting_tail->wait_next = item;
    } else {
        loop->waiting_head = item;
    }
    loop->waiting_tail = item;
    item->waiting = true;
}

// Does nothing for an item that is not queued, so unsubscribing can call it without asking first.
void waiting_remove(VuxoEventLoop* loop, VuxoEventLoopItem* item) {
    if(!item->waiting) return;
    if(item->wait_prev) {
        item->wait_prev->wait_next = item->wait_next;
    } else {
        loop->waiting_head = item->wait_next;
    }
    if(item->wait_next) {
        item->wait_next->wait_prev = item->wait_prev;
    } else {
        loop->waiting_tail = item->wait_prev;
    }
    item->wait_prev = item->wait_next = nullptr;
    item->waiting = false;
}

// Queues the item once and raises the bit even if it was queued already. Callers may hold a
// critical section of their own, so sections have to nest.
void notify_item(VuxoEventLoopItem* item) {
    vuxo::CriticalSection critical;
    vuxo_assert(item->owner);
    if(!item->waiting) waiting_append(item->owner, item);
    raise(item->owner, VuxoEventLoopFlagEvent);
}

VuxoEventLoopLink* link_of(VuxoEventLoopItem* item) {
    return item->contract->get_link(item->object);
}

// Looks up by address alone, whatever the direction. One loop can therefore hold a single
// subscription per object, not an In and an Out side by side.
VuxoEventLoopItem* find(VuxoEventLoop* loop, void* object) {
    for(VuxoEventLoopItem* item = loop->subscriptions; item; item = item->next_subscription) {
        if(item->object == object) return item;
    }
    return nullptr;
}

void unsubscribe_item(VuxoEventLoop* loop, VuxoEventLoopItem* item) {
    // Walks the pointers that lead to the items, so removing the first one needs no separate case.
    VuxoEventLoopItem** at = &loop->subscriptions;
    while(*at && *at != item) at = &(*at)->next_subscription;
    vuxo_check(*at == item);
    *at = item->next_subscription;
    item->next_subscription = nullptr;

    VuxoEventLoopLink* link = link_of(item);
    // An item stands for one direction, so just the matching side of the link is cleared; the
    // other may belong to another loop.
    if(item->event & VuxoEventLoopEventIn) {
        vuxo_check(link->item_in == item);
        link->item_in = nullptr;
    } else {
        vuxo_check(link->item_out == item);
        link->item_out = nullptr;
    }
    waiting_remove(loop, item);
    // During its own callback the item is only marked, because process_waiting looks at it again
    // after the callback.
    if(loop->current_item == item) {
        item->owner = nullptr; // freed once its callback returns
    } else {
        free(item);
    }
}

uint32_t elapsed_since(uint32_t start) {
    // Unsigned subtraction stays right when the tick counter wraps: from 0xFFFFFFF0 to 0x10 gives
    // 0x20, or 32 ticks.
    return vuxo_get_tick() - start;
}

uint32_t remaining(const VuxoEventLoopTimer* timer) {
    uint32_t elapsed = elapsed_since(timer->start_time);
    // An overdue timer has 0 left instead of a wrapped difference: with interval 100 and 130
    // elapsed, the subtraction would give a huge number.
    return elapsed >= timer->interval ? 0 : timer->interval - elapsed;
}

void timer_list_remove(VuxoEventLoop* loop, VuxoEventLoopTimer* timer) {
    if(timer->list_prev) {
        // The head is moved only if it is this timer, so a timer that is on no list leaves the
        // list as it was.
        timer->list_prev->list_next = timer->list_next;
    } else if(loop->timer_head == timer) {
        loop->timer_head = timer->list_next;
    }
    if(timer->list_next) timer->list_next->list_prev = timer->list_prev;
    timer->list_prev = timer->list_next = nullptr;
}

// After the last timer whose remaining time is not more than this one's, else at the front.
void timer_list_insert(VuxoEventLoop* loop, VuxoEventLoopTimer* timer) {
    uint32_t mine = remaining(timer);
    // Searched from the tail, so timers with equal time left stay in the order they were inserted:
    // a new 20 put into 10, 20, 30 lands after the old 20.
    VuxoEventLoopTimer* last = loop->timer_head;
    while(last && last->list_next) last = last->list_next;
    while(last && remaining(last) > mine) last = last->list_prev;
    if(last) {
        timer->list_prev = last;
        timer->list_next = last->list_next;
        if(last->list_next) last->list_next->list_prev = timer;
        last->list_next = timer;
    } else {
        timer->list_prev = nullptr;
        timer->list_next = loop->timer_head;
        if(loop->timer_head) loop->timer_head->list_prev = timer;
        loop->timer_head = timer;
    }
}

// Must run before the timer is queued again, since it has one queue link and a second entry would
// cut the queue.
void timer_queue_remove(VuxoEventLoop* loop, VuxoEventLoopTimer* timer) {
    if(!timer->queued) return;
    VuxoEventLoopTimer* previous = nullptr;
    for(VuxoEventLoopTimer* at = loop->timer_queue_head; at; previous = at, at = at->queue_next) {
        if(at != timer) continue;
        if(previous) {
            previous->queue_next = at->queue_next;
        } else {
            loop->timer_queue_head = at->queue_next;
        }
        if(loop->timer_queue_tail == at) loop->timer_queue_tail = previous;
        break;
    }
    timer->queue_next = nullptr;
    timer->queued = false;
}

// Requests are recorded here and carried out by process_timer_requests. A timer callback can thus
// stop, restart or free its own timer without changing the list under the code that called it.
void queue_request(VuxoEventLoopTimer* timer, VuxoEventLoopTimerRequest request) {
    vuxo_check(timer);
    VuxoEventLoop* loop = timer->owner;
    check_owner(loop);
    // Catches use of a timer whose free is still queued, a second free included.
    vuxo_check(timer->request != VuxoEventLoopTimerRequestFree);
    timer_queue_remove(loop, timer); // the latest request wins and goes to the back
    timer->request = request;
    timer->queue_next = nullptr;
    if(loop->timer_queue_tail) {
        loop->timer_queue_tail->queue_next = timer;
    } else {
        loop->timer_queue_head = timer;
    }
    loop->timer_queue_tail = timer;
    timer->queued = true;
    raise(loop, VuxoEventLoopFlagTimer);
}

void process_timer_requests(VuxoEventLoop* loop) {
    while(VuxoEventLoopTimer* timer = loop->timer_queue_head) {
        // Taken off the queue before the request is carried out, because a Free request releases
        // the memory that holds the link.
        loop->timer_queue_head = timer->queue_next;
        if(!loop->timer_queue_head) loop->timer_queue_tail = nullptr;
        timer->queue_next = nullptr;
        timer->queued = false;
        // Every request starts from an unlinked timer: a start inserts it at its new place, while
        // stop and free leave it out.
        if(timer->active) timer_list_remove(loop, timer);
        switch(timer->request) {
        case VuxoEventLoopTimerRequestStart:
            timer->active = true;
            timer->interval = timer->next_interval;
            // Time counts from here, not from the call that asked. A start of 50 ticks requested
            // at tick 100 and processed at 103 is due at 153.
            timer->start_time = vuxo_get_tick();
            timer->request = VuxoEventLoopTimerRequestNone;
            timer_list_insert(loop, timer);
            break;
        case VuxoEventLoopTimerRequestStop:
            timer->active = false;
            timer->request = VuxoEventLoopTimerRequestNone;
            break;
        case VuxoEventLoopTimerRequestFree:
            loop->timer_count--;
            free(timer);
            break;
        default: vuxo_crash(VUXO_CRASH_CODE_FATAL);
        }
    }
}

// Fires one timer at most, so other events get their turn. If the next one is overdue too, the
// wait time is 0 and the following pass takes it.
bool process_expired_timer(VuxoEventLoop* loop) {
    VuxoEventLoopTimer* timer = loop->timer_head;
    if(!timer) return false;
    uint32_t elapsed = elapsed_since(timer->start_time);
    if(elapsed < timer->interval) return false;
    // The owner has already asked for this timer to end, so it must not fire again. Its queued
    // request has raised a bit, and the next wake takes it off the list.
    if(timer->request == VuxoEventLoopTimerRequestStop || timer->request == VuxoEventLoopTimerRequestFree) return false;
    timer_list_remove(loop, timer);
    // The list is brought up to date before the callback. With interval 100 and start 0, a pass at
    // 250 moves the start to 200, so the next call is due at 300.
    if(timer->periodic) {
        // A late periodic timer fires once and keeps its phase.
        timer->start_time += (elapsed / timer->interval) * timer->interval;
        timer_list_insert(loop, timer);
    } else {
        timer->active = false;
    }
    timer->callback(timer->context);
    return true;
}

void process_tick(VuxoEventLoop* loop) {
    if(!loop->tick.callback) return;
    // The distance to the next call: interval 10 with a skip of 3 gives 30 ticks.
    const uint32_t span = loop->tick.interval * loop->tick.skip;
    if(elapsed_since(loop->tick.prev_time) >= span) {
        // Advances by the span and not to the present, which keeps the phase. With interval 10, a
        // pass at 35 moves the time from 0 to 10, and the two other missed ticks follow in later
        // passes.
        loop->tick.prev_time += span;
        // Reset before the callback, so a deferral made inside it is kept.
        loop->tick.skip = 1;
        loop->tick.callback(loop->tick.callback_context);
    }
}

void process_pending(VuxoEventLoop* loop) {
    // The head is read anew each time, so callbacks pended by a callback run in this same pass.
    while(PendingNode* node = loop->pending_head) {
        loop->pending_head = node->next;
        if(!loop->pending_head) loop->pending_tail = nullptr;
        VuxoEventLoopPendingCallback callback = node->callback;
        void* context = node->context;
        // The node is copied out and released first; the callback is then free to change the list.
        free(node);
        callback(context);
    }
}

void process_custom(VuxoEventLoop* loop) {
    // Without a callback the events stay stored, and installing one later raises the bit again.
    if(!loop->custom.callback) return;
    uint32_t events;
    {
        // Read and clear must be one step, or events set in between would be lost. Events set
        // after the wake but before this read are delivered now, yet their bit remains, so a later
        // call can carry 0.
        vuxo::CriticalSection critical;
        events = loop->custom.events;
        loop->custom.events = 0;
    }
    loop->custom.callback(events, loop->custom.context);
}

Result process_level(VuxoEventLoopItem* item) {
    auto direction = static_cast<VuxoEventLoopEvent>(item->event & VuxoEventLoopEventMask);
    // The object may have been drained since it was queued; then there is nothing to call for.
    if(!item->contract->get_level(item->object, direction)) return Result::Complete;
    item->callback(item->object, item->callback_context);
    // The item may have been unsubscribed by its callback; its object may be gone then.
    if(!item->owner) return Result::Complete;
    // Still ready after one callback: the item goes to the back of the waiting list, so a busy
    // object cannot shut out the others.
    return item->contract->get_level(item->object, direction) ? Result::Incomplete : Result::Complete;
}

void process_waiting(VuxoEventLoop* loop) {
    VuxoEventLoopItem* item;
    {
        vuxo::CriticalSection critical;
        item = loop->waiting_head;
        // Removed before the callback, so a change that arrives while it runs queues the item
        // again and is not missed.
        if(item) waiting_remove(loop, item);
    }
    if(!item) return;

    // A once subscription is used up by its callback only: woken for an object that is no longer
    // ready (someone drained it), a level-triggered one stays for the next time it is.
    const bool once = item->event & VuxoEventLoopEventFlagOnce;
    const auto direction = static_cast<VuxoEventLoopEvent>(item->event & VuxoEventLoopEventMask);
    if(once && !(item->event & VuxoEventLoopEventFlagEdge) && !item->contract->get_level(item->object, direction)) {
        vuxo::CriticalSection critical;
        // The wake's bit is already used up, so it has to be raised again for the items still
        // waiting.
        if(loop->waiting_head) raise(loop, VuxoEventLoopFlagEvent);
        return;
    }

    // Must be set before the once subscription is removed below, or unsubscribe_item would free
    // the item about to be used.
    loop->current_item = item;
    if(once) {
        vuxo::CriticalSection critical;
        // Removed ahead of the callback, which can therefore subscribe to the same object again.
        unsubscribe_item(loop, item);
    }
    Result result;
    // An edge subscription reports the change itself, so no level is tested. A level-triggered
    // once item was already tested above.
    if(item->event & (VuxoEventLoopEventFlagEdge | VuxoEventLoopEventFlagOnce)) {
        item->callback(item->object, item->callback_context);
        result = Result::Complete;
    } else {
        result = process_level(item);
    }
    loop->current_item = nullptr;
    // The owner is cleared by an unsubscription, whether made by the callback or by the once step.
    // This overrides the result, since a removed item must not be queued again.
    if(!item->owner) result = Result::FreeLater;

    if(result == Result::Incomplete) {
        notify_item(item);
    } else if(result == Result::FreeLater) {
        // The object's link and both lists have let go of the item by now, so this is the last
        // pointer to it.
        free(item);
    }
    // Others append under the critical section: read the list there too.
    vuxo::CriticalSection critical;
    if(loop->waiting_head) raise(loop, VuxoEventLoopFlagEvent);
}

// The shorter of the time to the first timer and the time to the tick, or no limit when there is
// neither. A timer with 40 left and a tick with 10 left give 10; anything overdue gives 0, which
// polls.
uint32_t wait_time(VuxoEventLoop* loop) {
    uint32_t timeout = KRN_WAIT_FOREVER;
    if(loop->timer_head) timeout = remaining(loop->timer_head);
    if(loop->tick.callback) {
        const uint32_t span = loop->tick.interval * loop->tick.skip;
        uint32_t elapsed = elapsed_since(loop->tick.prev_time);
        uint32_t tick_wait = elapsed >= span ? 0 : span - elapsed;
        if(tick_wait < timeout) timeout = tick_wait;
    }
    return timeout;
}

// Lets a thread's exit signal end its loop. Other signals are reported as not handled.
bool signal_callback(uint32_t signal, void* arg, void* context) {
    (void)arg;
    vuxo_assert(context);
    if(signal == VuxoSignalExit) {
        vuxo_event_loop_stop(static_cast<VuxoEventLoop*>(context));
        return true;
    }
    return false;
}

} // namespace

VuxoEventLoop* vuxo_event_loop_alloc(void) {
    VuxoThread* thread = vuxo_thread_get_current();
    vuxo_check(thread);
    auto* loop = static_cast<VuxoEventLoop*>(calloc(1, sizeof(VuxoEventLoop)));
    loop->thread_id = vuxo_thread_get_id(thread);
    loop->state = VuxoEventLoopStateStopped;
    // Bits left by an earlier user of the slot would otherwise wake the new loop for work it does
    // not have.
    krn_notify_state_clear(task_of(loop), kWakeSlot);
    krn_notify_value_clear(task_of(loop), kWakeSlot, 0xFFFFFFFFU);
    // A callback the thread already has is kept, and then that callback decides what an exit
    // signal does.
    if(!vuxo_thread_get_signal_callback(thread)) vuxo_thread_set_signal_callback(thread, signal_callback, loop);
    return loop;
}

void vuxo_event_loop_free(VuxoEventLoop* instance) {
    check_owner(instance);
    vuxo_check(instance->state == VuxoEventLoopStateStopped);
    VuxoThread* thread = vuxo_thread_get_current();
    // Removes the callback just when it is the loop's own, since its context is about to be freed.
    if(vuxo_thread_get_signal_callback(thread) == signal_callback) {
        vuxo_thread_set_signal_callback(thread, nullptr, nullptr);
    }
    // Frees requested after the loop stopped are still queued; they are carried out here so the
    // count below can reach 0.
    process_timer_requests(instance);
    vuxo_check(instance->timer_count == 0);
    // Each subscribed object's link points at its subscription: freed here, it would dangle.
    vuxo_check(instance->subscriptions == nullptr);
    vuxo_check(instance->waiting_head == nullptr);
    // Callbacks that never got to run are dropped without being called, so whatever their contexts
    // own stays with the caller.
    while(PendingNode* node = instance->pending_head) {
        instance->pending_head = node->next;
        free(node);
    }
    bool received = krn_notify_state_clear(task_of(instance), kWakeSlot);
    uint32_t left = krn_notify_value_clear(task_of(instance), kWakeSlot, 0xFFFFFFFFU);
    if(received && left) {
        VUXO_LOG_D(TAG, "Some events were not processed: 0x%lx", static_cast<unsigned long>(left));
    }
    free(instance);
}

void vuxo_event_loop_run(VuxoEventLoop* instance) {
    check_owner(instance);
    // The tick starts afresh with each run, so time spent outside the loop does not count as
    // missed ticks.
    if(instance->tick.callback) instance->tick.prev_time = vuxo_get_tick();
    instance->state = VuxoEventLoopStateRunning;

    // Work left from a previous run (its Stop dropped the other bits of that wake) is not lost.
    uint32_t left = 0;
    {
        vuxo::CriticalSection critical;
        if(instance->waiting_head) left |= VuxoEventLoopFlagEvent;
        if(instance->custom.events && instance->custom.callback) left |= VuxoEventLoopFlagCustom;
    }
    if(instance->timer_queue_head) left |= VuxoEventLoopFlagTimer;
    if(instance->pending_head) left |= VuxoEventLoopFlagPending;
    // Raised even though the lists are already filled, because the loop below looks at them only
    // when their bit is set.
    if(left) raise(instance, left);

    for(;;) {
        uint32_t flags = 0;
        // Keeps bits raised before the wait and clears them on return. A timeout skips the
        // handlers and goes on to the timers and the tick.
        if(krn_notify_wait(kWakeSlot, 0, VuxoEventLoopFlagAll, &flags, wait_time(instance))) {
            // Stop wins over the other bits of the same wake; their work stays in the lists for a
            // later run.
            if(flags & VuxoEventLoopFlagStop) break;
            if(flags & VuxoEventLoopFlagEvent) process_waiting(instance);
            if(flags & VuxoEventLoopFlagTimer) process_timer_requests(instance);
            if(flags & VuxoEventLoopFlagPending) process_pending(instance);
            if(flags & VuxoEventLoopFlagCustom) process_custom(instance);
        }
        // A fired timer puts the tick off to the next pass, which comes at once if the tick is
        // due.
        if(!process_expired_timer(instance)) process_tick(instance);
    }
    instance->state = VuxoEventLoopStateStopped;
}

// Only raises a bit, so other threads may call it and the callback in progress finishes first. A
// stop given before run is kept and makes that run end at its first wait.
void vuxo_event_loop_stop(VuxoEventLoop* instance) {
    vuxo_check(instance);
    raise(instance, VuxoEventLoopFlagStop);
}

void vuxo_event_loop_subscribe(VuxoEventLoop* instance, void* object, const VuxoEventLoopContract* contract,
                               VuxoEventLoopEvent event, VuxoEventLoopEventCallback callback, void* context) {
    check_owner(instance);
    vuxo_check(object && callback && contract);
    uint32_t direction = event & VuxoEventLoopEventMask;
    // Exactly one direction is accepted; In and Out together would match neither.
    if(direction != VuxoEventLoopEventIn && direction != VuxoEventLoopEventOut) vuxo_crash(VUXO_CRASH_CODE_FATAL);

    auto* item = static_cast<VuxoEventLoopItem*>(calloc(1, sizeof(VuxoEventLoopItem)));
    item->owner = instance;
    item->event = event;
    item->object = object;
    item->contract = contract;
    item->callback = callback;
    item->callback_context = context;

    // Linking and testing the level are one step, so a change by another thread falls either
    // before the test or after the link exists.
    vuxo::CriticalSection critical;
    vuxo_check(find(instance, object) == nullptr);
    VuxoEventLoopLink* link = contract->get_link(object);
    if(direction == VuxoEventLoopEventIn) {
        vuxo_check(link->item_in == nullptr);
        link->item_in = item;
    } else {
        vuxo_check(link->item_out == nullptr);
        link->item_out = item;
    }
    item->next_subscription = instance->subscriptions;
    instance->subscriptions = item;
    // An object that is ready already may see no further change, so a level-triggered subscription
    // is queued at once. An edge one waits for the next change.
    if(!(event & VuxoEventLoopEventFlagEdge) &&
       contract->get_level(object, static_cast<VuxoEventLoopEvent>(direction))) {
        notify_item(item);
    }
}

// May be called from the object's own callback. A once subscription is gone by the time its
// callback runs, so calling this for it there crashes.
void vuxo_event_loop_unsubscribe(VuxoEventLoop* instance, void* object) {
    check_owner(instance);
    vuxo::CriticalSection critical;
    VuxoEventLoopItem* item = find(instance, object);
    vuxo_check(item && item->owner == instance);
    unsubscribe_item(instance, item);
}

bool vuxo_event_loop_is_subscribed(VuxoEventLoop* instance, void* object) {
    check_owner(instance);
    vuxo::CriticalSection critical;
    return find(instance, object) != nullptr;
}

// Called by the objects after a state change. Without a subscriber for that direction nothing
// happens.
void vuxo_event_loop_link_notify(VuxoEventLoopLink* link, VuxoEventLoopEvent event) {
    vuxo_check(link);
    vuxo::CriticalSection critical;
    if(event & VuxoEventLoopEventIn) {
        if(link->item_in) notify_item(link->item_in);
    } else if(event & VuxoEventLoopEventOut) {
        if(link->item_out) notify_item(link->item_out);
    } else {
        vuxo_crash(VUXO_CRASH_CODE_FATAL);
    }
}

// Restricted to the owner thread, which is why the list needs no critical section. Callbacks run
// in the order they were pended.
void vuxo_event_loop_pend_callback(VuxoEventLoop* instance, VuxoEventLoopPendingCallback callback, void* context) {
    check_owner(instance);
    vuxo_check(callback);
    auto* node = static_cast<PendingNode*>(malloc(sizeof(PendingNode)));
    node->callback = callback;
    node->context = context;
    node->next = nullptr;
    if(instance->pending_tail) {
        instance->pending_tail->next = node;
    } else {
        instance->pending_head = node;
    }
    instance->pending_tail = node;
    raise(instance, VuxoEventLoopFlagPending);
}

void vuxo_event_loop_set_custom_event_callback(VuxoEventLoop* instance, VuxoEventLoopCustomCallback callback,
                                               void* context) {
    check_owner(instance);
    vuxo_check(callback);
    vuxo::CriticalSection critical;
    instance->custom.callback = callback;
    instance->custom.context = context;
    // Events may have been set before there was a callback; their wake was ignored then, so it is
    // repeated.
    if(instance->custom.events) raise(instance, VuxoEventLoopFlagCustom);
}

void vuxo_event_loop_set_custom_event(VuxoEventLoop* instance, uint32_t events) {
    vuxo_check(instance);
    vuxo::CriticalSection critical;
    // Events are bits and merge until delivered: setting 0x1 and then 0x4 before the loop wakes
    // gives one callback with 0x5.
    instance->custom.events = instance->custom.events | events;
    raise(instance, VuxoEventLoopFlagCustom);
}

void vuxo_event_loop_tick_set(VuxoEventLoop* instance, uint32_t interval, VuxoEventLoopTickCallback callback,
                              void* context) {
    check_owner(instance);
    // A NULL callback turns the tick off, and then the interval does not matter. Otherwise 0 would
    // make the tick due on every pass and divide by zero when deferred.
    vuxo_check(callback == nullptr || interval > 0);
    instance->tick.interval = interval;
    instance->tick.skip = 1;
    instance->tick.callback = callback;
    instance->tick.callback_context = context;
    instance->tick.prev_time = vuxo_get_tick();
}

void vuxo_event_loop_tick_defer(VuxoEventLoop* instance, uint32_t delay) {
    check_owner(instance);
    vuxo_check(instance->tick.callback);
    const uint32_t interval = instance->tick.interval;
    const uint32_t elapsed = elapsed_since(instance->tick.prev_time);
    // Rounds up to whole intervals since the last tick, so the call comes no earlier than asked
    // and stays in phase. Interval 10, elapsed 3 and delay 25 give 37 / 10 = 3, so the tick comes
    // 27 ticks from now. A delay of 0 restores the normal pace.
    const uint32_t skip = delay == 0 ? 1 : (elapsed + delay + interval - 1) / interval;
    instance->tick.skip = skip > 1 ? skip : 1;
}

// The timer is idle until started. It must be freed, and the loop checks this, before the loop
// itself can go.
VuxoEventLoopTimer* vuxo_event_loop_timer_alloc(VuxoEventLoop* instance, VuxoEventLoopTimerCallback callback,
                                                VuxoEventLoopTimerType type, void* context) {
    check_owner(instance);
    vuxo_check(callback);
    vuxo_check(type == VuxoEventLoopTimerTypeOnce || type == VuxoEventLoopTimerTypePeriodic);
    auto* timer = static_cast<VuxoEventLoopTimer*>(calloc(1, sizeof(VuxoEventLoopTimer)));
    timer->owner = instance;
    timer->callback = callback;
    timer->context = context;
    timer->periodic = type == VuxoEventLoopTimerTypePeriodic;
    timer->start_time = vuxo_get_tick();
    instance->timer_count++;
    return timer;
}

// The memory is released when the request is processed, but the caller must treat the timer as
// gone from here on.
void vuxo_event_loop_timer_free(VuxoEventLoopTimer* timer) {
    queue_request(timer, VuxoEventLoopTimerRequestFree);
}

void vuxo_event_loop_timer_start(VuxoEventLoopTimer* timer, uint32_t interval) {
    vuxo_check(timer);
    // A periodic timer of no length would re-arm by dividing by zero.
    vuxo_check(interval > 0 || !timer->periodic);
    check_owner(timer->owner);
    vuxo_check(timer->request != VuxoEventLoopTimerRequestFree);
    // Written after the checks and kept apart from interval, which the active timer still uses for
    // its due time.
    timer->next_interval = interval;
    queue_request(timer, VuxoEventLoopTimerRequestStart);
}

void vuxo_event_loop_timer_restart(VuxoEventLoopTimer* timer) {
    vuxo_check(timer);
    vuxo_check(timer->interval > 0 || !timer->periodic);
    check_owner(timer->owner);
    vuxo_check(timer->request != VuxoEventLoopTimerRequestFree);
    // Repeats the interval of the last start that was processed. A start still in the queue is
    // replaced, and its new interval is not used.
    timer->next_interval = timer->interval;
    queue_request(timer, VuxoEventLoopTimerRequestStart);
}

// Takes effect when the request is processed, but a timer with a queued stop no longer fires.
void vuxo_event_loop_timer_stop(VuxoEventLoopTimer* timer) {
    queue_request(timer, VuxoEventLoopTimerRequestStop);
}

uint32_t vuxo_event_loop_timer_get_remaining_time(const VuxoEventLoopTimer* timer) {
    vuxo_check(timer);
    // Calculated from the last processed start, so a queued start does not show yet, and a stopped
    // timer's figure keeps falling to 0.
    return remaining(timer);
}

uint32_t vuxo_event_loop_timer_get_interval(const VuxoEventLoopTimer* timer) {
    vuxo_check(timer);
    return timer->interval;
}

bool vuxo_event_loop_timer_is_running(const VuxoEventLoopTimer* timer) {
    vuxo_check(timer);
    // Follows processed requests: right after a start call it is still false, and after a stop
    // call still true.
    return timer->active;
}

// The typed wrappers pair each kind of object with its own contract. The object travels on as a
// plain pointer, so a wrong pairing would not be caught by the compiler.
void vuxo_event_loop_subscribe_message_queue(VuxoEventLoop* instance, VuxoMessageQueue* queue, VuxoEventLoopEvent event,
                                             VuxoEventLoopEventCallback callback, void* context) {
    vuxo_event_loop_subscribe(instance, queue, &vuxo_message_queue_event_loop_contract, event, callback, context);
}

void vuxo_event_loop_subscribe_semaphore(VuxoEventLoop* instance, VuxoSemaphore* semaphore, VuxoEventLoopEvent event,
                                         VuxoEventLoopEventCallback callback, void* context) {
    vuxo_event_loop_subscribe(instance, semaphore, &vuxo_semaphore_event_loop_contract, event, callback, context);
}

void vuxo_event_loop_subscribe_event_flag(VuxoEventLoop* instance, VuxoEventFlag* flag, VuxoEventLoopEvent event,
                                          VuxoEventLoopEventCallback callback, void* context) {
    vuxo_event_loop_subscribe(instance, flag, &vuxo_event_flag_event_loop_contract, event, callback, context);
}

void vuxo_event_loop_subscribe_stream_buffer(VuxoEventLoop* instance, VuxoStreamBuffer* stream_buffer,
                                             VuxoEventLoopEvent event, VuxoEventLoopEventCallback callback,
                                             void* context) {
    vuxo_event_loop_subscribe(instance, stream_buffer, &vuxo_stream_buffer_event_loop_contract, event, callback,
                              context);
}
