/*
 * The per-thread event loop: waits on its thread's notification slot 2 and handles readiness of
 * subscribed objects, timer requests, pending callbacks, custom events, expired timers and a tick.
 *
 * A loop belongs to the thread that allocated it: the calls on a loop or one of its timers crash
 * (vuxo_check) on any other thread and in an interrupt, except the timer getters (which do not
 * check) and vuxo_event_loop_stop, vuxo_event_loop_set_custom_event and
 * vuxo_event_loop_link_notify, which never block and work from any thread or interrupt. Every
 * callback runs on that thread, inside vuxo_event_loop_run, one at a time; a callback may
 * subscribe, unsubscribe, pend, start and stop timers and stop the loop.
 *
 * One pass of the loop handles, in order: one ready subscription (ready ones take turns), the
 * timer requests, every pending callback, the custom events; then one expired timer or, when
 * none expired, the tick. Intervals are in ticks (one tick is one millisecond).
 *
 * The loop, its subscriptions, timers and pending calls are blocks of the system heap that the
 * loop frees itself; the objects subscribed and every callback context stay their owners' and are
 * never freed by the loop. At most one loop per thread at a time (not checked: they would share
 * the wake slot).
 */
#pragma once

#include "base.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A subscription names one direction and any flags. Level-triggered (the default): the callback
 * comes back on every pass while the object stays ready, so it should drain it. Edge: once per
 * notification by the object, whatever its level. Once: unsubscribed just before its first
 * callback; a level-triggered one woken for an object no longer ready stays until it is. */
typedef enum {
    VuxoEventLoopEventIn = 0x00000001,
    VuxoEventLoopEventOut = 0x00000002,
    VuxoEventLoopEventMask = 0x00000003,
    VuxoEventLoopEventFlagEdge = 0x00000004,
    VuxoEventLoopEventFlagOnce = 0x00000008,
    VuxoEventLoopEventFlagMask = 0xFFFFFFFC,
} VuxoEventLoopEvent;

/* The wake bits of the loop's notification slot. */
typedef enum {
    VuxoEventLoopFlagEvent = 1,
    VuxoEventLoopFlagStop = 2,
    VuxoEventLoopFlagTimer = 4,
    VuxoEventLoopFlagPending = 8,
    VuxoEventLoopFlagCustom = 16,
    VuxoEventLoopFlagAll = 31,
} VuxoEventLoopFlag;

typedef enum {
    VuxoEventLoopStateStopped = 0,
    VuxoEventLoopStateRunning = 1,
} VuxoEventLoopState;

typedef enum {
    VuxoEventLoopTimerTypeOnce = 0,
    VuxoEventLoopTimerTypePeriodic = 1,
} VuxoEventLoopTimerType;

typedef struct VuxoEventLoop VuxoEventLoop;
typedef struct VuxoEventLoopItem VuxoEventLoopItem;
typedef struct VuxoEventLoopTimer VuxoEventLoopTimer;

typedef void (*VuxoEventLoopEventCallback)(void* object, void* context);
typedef void (*VuxoEventLoopTimerCallback)(void* context);
typedef void (*VuxoEventLoopTickCallback)(void* context);
typedef void (*VuxoEventLoopPendingCallback)(void* context);
typedef void (*VuxoEventLoopCustomCallback)(uint32_t events, void* context);

/* Embedded in every object that can be subscribed: one subscriber per direction. Zero when
 * nothing is subscribed; the loop fills and clears it. */
typedef struct {
    VuxoEventLoopItem* item_in;
    VuxoEventLoopItem* item_out;
} VuxoEventLoopLink;

/* What a type of object gives the loop. get_link returns the object's embedded link; get_level
 * tells whether the direction In or Out is ready now. Both are called on the loop's thread, also
 * inside a critical section: they must not block. */
typedef struct {
    VuxoEventLoopLink* (*get_link)(void* object);
    bool (*get_level)(void* object, VuxoEventLoopEvent event);
} VuxoEventLoopContract;

/* A stopped loop for the calling thread, whose wake slot it clears. When the thread has no
 * signal callback the loop sets one that stops it on VuxoSignalExit. Never returns NULL (out of
 * memory halts). Crashes (vuxo_check) on a thread that is not a VuxoThread. */
VuxoEventLoop* vuxo_event_loop_alloc(void);
/* Pending callbacks that have not run are dropped; the loop's signal callback is removed.
 * Crashes (vuxo_check) while the loop runs, while it has a timer that was not freed, and while
 * it has a subscription. */
void vuxo_event_loop_free(VuxoEventLoop* instance);
/* Runs the loop on the calling thread until it is stopped; it blocks while there is nothing to
 * do. Work left by a previous run (readiness, requests, pending calls, custom events) is
 * handled. */
void vuxo_event_loop_run(VuxoEventLoop* instance);
/* Makes the run in progress return once its current pass is over; made while the loop is not
 * running, it ends the next run at once. */
void vuxo_event_loop_stop(VuxoEventLoop* instance);

typedef struct VuxoMessageQueue VuxoMessageQueue;
typedef struct VuxoSemaphore VuxoSemaphore;
typedef struct VuxoEventFlag VuxoEventFlag;
typedef struct VuxoStreamBuffer VuxoStreamBuffer;

/* Calls callback(object, context) on the loop's thread when the object is ready in the
 * direction `event` names (see VuxoEventLoopEvent). A level-triggered subscription to an object
 * already ready gets its first callback on the next pass. Crashes (vuxo_check) when the object,
 * callback or contract is NULL, when the object is already subscribed to this loop (one
 * subscription per object and loop) and when its direction already has a subscriber (of any
 * loop); crashes (Fatal Error) when `event` names neither or both directions. The object must be
 * unsubscribed before it is freed (the core's objects crash in _free otherwise). */
void vuxo_event_loop_subscribe_message_queue(VuxoEventLoop* instance, VuxoMessageQueue* queue, VuxoEventLoopEvent event,
                                             VuxoEventLoopEventCallback callback, void* context);
void vuxo_event_loop_subscribe_semaphore(VuxoEventLoop* instance, VuxoSemaphore* semaphore, VuxoEventLoopEvent event,
                                         VuxoEventLoopEventCallback callback, void* context);
void vuxo_event_loop_subscribe_event_flag(VuxoEventLoop* instance, VuxoEventFlag* flag, VuxoEventLoopEvent event,
                                          VuxoEventLoopEventCallback callback, void* context);
void vuxo_event_loop_subscribe_stream_buffer(VuxoEventLoop* instance, VuxoStreamBuffer* stream_buffer,
                                             VuxoEventLoopEvent event, VuxoEventLoopEventCallback callback,
                                             void* context);
/* Common form, for object types defined elsewhere (pipes). */
void vuxo_event_loop_subscribe(VuxoEventLoop* instance, void* object, const VuxoEventLoopContract* contract,
                               VuxoEventLoopEvent event, VuxoEventLoopEventCallback callback, void* context);
/* Ends the object's subscription; its callback is not called again. Allowed in that callback,
 * which may then free the object. Crashes (vuxo_check) when the object is not subscribed. */
void vuxo_event_loop_unsubscribe(VuxoEventLoop* instance, void* object);
bool vuxo_event_loop_is_subscribed(VuxoEventLoop* instance, void* object);

/* Called by an object, from any thread or interrupt, when a direction may have become ready.
 * Never blocks; does nothing when the direction has no subscriber. With both direction bits set
 * only In is told; crashes (Fatal Error) with neither. */
void vuxo_event_loop_link_notify(VuxoEventLoopLink* link, VuxoEventLoopEvent event);

/* Runs callback(context) once, later, from the loop, in the order pended (one pended by a pending
 * callback runs in the same pass). Crashes (vuxo_check) when the callback is NULL. */
void vuxo_event_loop_pend_callback(VuxoEventLoop* instance, VuxoEventLoopPendingCallback callback, void* context);
/* Replaces the custom event callback (crashes, vuxo_check, on NULL); events set before it was
 * there are delivered to it. */
void vuxo_event_loop_set_custom_event_callback(VuxoEventLoop* instance, VuxoEventLoopCustomCallback callback,
                                               void* context);
/* ORs `events` into the loop's custom events, from any thread or interrupt. The callback gets all
 * the bits set since its last call at once, and they are zero again when it runs. */
void vuxo_event_loop_set_custom_event(VuxoEventLoop* instance, uint32_t events);
/* Calls callback(context) every `interval` ticks, counted from now and again from the start of
 * each run, on passes where no timer expired; ticks missed are made up one per pass. A NULL
 * callback turns the tick off. Crashes (vuxo_check) with a callback and an interval of 0. */
void vuxo_event_loop_tick_set(VuxoEventLoop* instance, uint32_t interval, VuxoEventLoopTickCallback callback,
                              void* context);
/* The next call of the tick comes on the first of its ticks at least `delay` ticks from now, the
 * ones before it skipped (0: none skipped); the calls after it follow every interval again, on the
 * same grid. Crashes (vuxo_check) without a tick. */
void vuxo_event_loop_tick_defer(VuxoEventLoop* instance, uint32_t delay);

/* Timers of the loop, created stopped; their callbacks run on the loop's thread. Starting,
 * stopping and freeing are requests the loop applies on its next pass (the latest one wins):
 * the interval counts from then, and is_running changes then. A timer whose stop or free was
 * requested does not fire any more. A one-shot timer is no longer running once it fired (its
 * callback may start it again). A late periodic timer fires once and keeps its phase.
 * Crashes (vuxo_check) when the callback is NULL or the type unknown. */
VuxoEventLoopTimer* vuxo_event_loop_timer_alloc(VuxoEventLoop* instance, VuxoEventLoopTimerCallback callback,
                                                VuxoEventLoopTimerType type, void* context);
/* The timer must not be used afterwards: a further request crashes (vuxo_check) until the loop
 * frees it. Allowed in its own callback. */
void vuxo_event_loop_timer_free(VuxoEventLoopTimer* timer);
/* Crashes (vuxo_check) for a periodic timer and an interval of 0. A running timer starts anew. */
void vuxo_event_loop_timer_start(VuxoEventLoopTimer* timer, uint32_t interval);
/* Starts again with the interval of the last start the loop applied (0 before any: crashes,
 * vuxo_check, for a periodic timer). */
void vuxo_event_loop_timer_restart(VuxoEventLoopTimer* timer);
void vuxo_event_loop_timer_stop(VuxoEventLoopTimer* timer);
/* The getters do not check the thread and do not lock: call them on the loop's thread.
 * Remaining ticks until expiry, counted from the last applied start (0 once due). */
uint32_t vuxo_event_loop_timer_get_remaining_time(const VuxoEventLoopTimer* timer);
uint32_t vuxo_event_loop_timer_get_interval(const VuxoEventLoopTimer* timer);
bool vuxo_event_loop_timer_is_running(const VuxoEventLoopTimer* timer);

#ifdef __cplusplus
}
#endif
