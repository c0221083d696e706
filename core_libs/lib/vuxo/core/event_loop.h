/*
 * The per-thread event loop: waits on its thread's notification slot 2 and handles readiness of
 * subscribed objects, timer requests, pending callbacks, custom events, expired timers and a tick.
 */
#pragma once

#include "base.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    VuxoEventLoopEventIn = 0x00000001,
    VuxoEventLoopEventOut = 0x00000002,
    VuxoEventLoopEventMask = 0x00000003,
    VuxoEventLoopEventFlagEdge = 0x00000004,
    VuxoEventLoopEventFlagOnce = 0x00000008,
    VuxoEventLoopEventFlagMask = 0xFFFFFFFC,
} VuxoEventLoopEvent;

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

/* Embedded in every object that can be subscribed: one subscriber per direction. */
typedef struct {
    VuxoEventLoopItem* item_in;
    VuxoEventLoopItem* item_out;
} VuxoEventLoopLink;

typedef struct {
    VuxoEventLoopLink* (*get_link)(void* object);
    bool (*get_level)(void* object, VuxoEventLoopEvent event);
} VuxoEventLoopContract;

VuxoEventLoop* vuxo_event_loop_alloc(void);
void vuxo_event_loop_free(VuxoEventLoop* instance);
void vuxo_event_loop_run(VuxoEventLoop* instance);
void vuxo_event_loop_stop(VuxoEventLoop* instance);

typedef struct VuxoMessageQueue VuxoMessageQueue;
typedef struct VuxoSemaphore VuxoSemaphore;
typedef struct VuxoEventFlag VuxoEventFlag;
typedef struct VuxoStreamBuffer VuxoStreamBuffer;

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
void vuxo_event_loop_unsubscribe(VuxoEventLoop* instance, void* object);
bool vuxo_event_loop_is_subscribed(VuxoEventLoop* instance, void* object);

/* Called by an object, from any thread or interrupt, when a direction may have become ready. */
void vuxo_event_loop_link_notify(VuxoEventLoopLink* link, VuxoEventLoopEvent event);

void vuxo_event_loop_pend_callback(VuxoEventLoop* instance, VuxoEventLoopPendingCallback callback, void* context);
void vuxo_event_loop_set_custom_event_callback(VuxoEventLoop* instance, VuxoEventLoopCustomCallback callback,
                                               void* context);
void vuxo_event_loop_set_custom_event(VuxoEventLoop* instance, uint32_t events);
void vuxo_event_loop_tick_set(VuxoEventLoop* instance, uint32_t interval, VuxoEventLoopTickCallback callback,
                              void* context);

VuxoEventLoopTimer* vuxo_event_loop_timer_alloc(VuxoEventLoop* instance, VuxoEventLoopTimerCallback callback,
                                                VuxoEventLoopTimerType type, void* context);
void vuxo_event_loop_timer_free(VuxoEventLoopTimer* timer);
void vuxo_event_loop_timer_start(VuxoEventLoopTimer* timer, uint32_t interval);
void vuxo_event_loop_timer_restart(VuxoEventLoopTimer* timer);
void vuxo_event_loop_timer_stop(VuxoEventLoopTimer* timer);
uint32_t vuxo_event_loop_timer_get_remaining_time(const VuxoEventLoopTimer* timer);
uint32_t vuxo_event_loop_timer_get_interval(const VuxoEventLoopTimer* timer);
bool vuxo_event_loop_timer_is_running(const VuxoEventLoopTimer* timer);

#ifdef __cplusplus
}
#endif
