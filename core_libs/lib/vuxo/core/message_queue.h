/*
 * Message queues: a FIFO of fixed-size messages, copied in and out by value.
 *
 * Timeouts are in ticks (one tick is one millisecond): 0 does not wait, VuxoWaitForever waits
 * without limit. In an interrupt or with interrupts masked (once the scheduler runs) put and get
 * never wait: they take only timeout 0. Elsewhere a wait is allowed only where the kernel lets a
 * task block: a put or get that would have to wait in a critical section or before the scheduler
 * starts crashes (kernel assertion); with timeout 0 they work there.
 *
 * The queue, its storage included, is one block of the system heap, owned by the caller of
 * _alloc until _free. Every function crashes (vuxo_check) on a NULL queue. Each successful put
 * and get tells the queue's event loop subscriber (In: a message waits, Out: there is room).
 */
#pragma once

#include "base.h"
#include "event_loop.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct VuxoMessageQueue VuxoMessageQueue;

/* Levels for the event loop: In while a message waits, Out while there is room. */
extern const VuxoEventLoopContract vuxo_message_queue_event_loop_contract;

/* Room for `msg_count` messages of `msg_size` bytes, created empty. Never returns NULL (out of
 * memory halts). Crashes (vuxo_check) in an interrupt or with interrupts masked, when either
 * figure is 0, and when the storage (count times size) would be 0x7FFFFFFF bytes or more. */
VuxoMessageQueue* vuxo_message_queue_alloc(uint32_t msg_count, uint32_t msg_size);
/* Messages still queued are dropped. Crashes (vuxo_check) in an interrupt or with interrupts
 * masked and while an event loop is subscribed to it; crashes (kernel assertion) while a thread
 * waits on it. */
void vuxo_message_queue_free(VuxoMessageQueue* instance);
/* Copies msg_size bytes from `message` to the back, waiting up to `timeout` for room.
 * Ok; ErrorParameter: `message` is NULL, or a non-zero timeout in an interrupt or with interrupts
 * masked; ErrorResource: full and timeout 0; ErrorTimeout: still
 * full when the timeout ran out. */
VuxoStatus vuxo_message_queue_put(VuxoMessageQueue* instance, const void* message, uint32_t timeout);
/* Moves the oldest message into `message` (msg_size bytes), waiting up to `timeout` for one.
 * Results as for put, with "empty" for "full". */
VuxoStatus vuxo_message_queue_get(VuxoMessageQueue* instance, void* message, uint32_t timeout);
/* The figures below never block and may be called from anywhere; count (messages waiting) and
 * space (free slots) are a snapshot. */
uint32_t vuxo_message_queue_get_capacity(VuxoMessageQueue* instance);
uint32_t vuxo_message_queue_get_message_size(VuxoMessageQueue* instance);
uint32_t vuxo_message_queue_get_count(VuxoMessageQueue* instance);
uint32_t vuxo_message_queue_get_space(VuxoMessageQueue* instance);
/* Drops every message and wakes one thread waiting to put (the others go on waiting until their
 * timeout or a get). ErrorISR in an interrupt or with interrupts masked, where nothing changes. */
VuxoStatus vuxo_message_queue_reset(VuxoMessageQueue* instance);

#ifdef __cplusplus
}
#endif
