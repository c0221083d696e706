/*
 * Stream buffers: a byte pipe with one writer and one reader. Only one thread may wait on each
 * side at a time: a second one that has to wait on the same side crashes (kernel assertion).
 *
 * Timeouts are in ticks (one tick is one millisecond): 0 does not wait, VuxoWaitForever waits
 * without limit. In an interrupt send and receive never wait and ignore the timeout. Elsewhere a
 * wait is allowed only where the kernel lets a task block: a send or receive that would have to
 * wait with interrupts masked, in a critical section or before the scheduler starts crashes
 * (kernel assertion); with timeout 0 they work there.
 *
 * The buffer, its storage included, is one block of the system heap, owned by the caller of
 * _alloc until _free; neither may be called in an interrupt (the heap halts there). Data is
 * copied in and out. Every function crashes (vuxo_check) on a NULL buffer.
 */
#pragma once

#include "base.h"
#include "event_loop.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Levels for the event loop: In while a byte waits, Out while there is room. A send tells the
 * In subscriber only once the bytes waiting reach the trigger level; a receive that took bytes
 * tells the Out subscriber. */
extern const VuxoEventLoopContract vuxo_stream_buffer_event_loop_contract;

/* Holds exactly `size` bytes, created empty. The trigger level is how many bytes must wait before
 * a blocked reader wakes; 0 counts as 1. Never returns NULL (out of memory halts). Crashes
 * (vuxo_check) when size is 0 or 0x7FFFFFFF or more; crashes (kernel assertion) when the trigger level
 * is above size. */
VuxoStreamBuffer* vuxo_stream_buffer_alloc(size_t size, size_t trigger_level);
/* Bytes still buffered are dropped. Crashes (vuxo_check) while an event loop is subscribed to
 * it; crashes (kernel assertion) while a thread waits on it. */
void vuxo_stream_buffer_free(VuxoStreamBuffer* instance);
/* Waits up to `timeout` for room for all of `length` bytes (for more than the size: for an empty
 * buffer), then writes what fits and returns how many it wrote: fewer than `length`, or 0, when
 * the timeout ran out or there is no wait. Crashes (kernel assertion) when `data` is NULL and
 * `length` is not 0. */
size_t vuxo_stream_buffer_send(VuxoStreamBuffer* instance, const void* data, size_t length, uint32_t timeout);
/* Waits only while the buffer is empty: until the bytes waiting reach the trigger level, or the
 * timeout runs out (then it takes what came, even below the trigger level). Moves up to `length`
 * bytes into `data` and returns how many; 0 when nothing came. Crashes (kernel assertion) when
 * `data` is NULL and `length` is not 0. */
size_t vuxo_stream_buffer_receive(VuxoStreamBuffer* instance, void* data, size_t length, uint32_t timeout);
/* Snapshots, callable from anywhere: bytes waiting, and room left. */
size_t vuxo_stream_buffer_bytes_available(VuxoStreamBuffer* instance);
size_t vuxo_stream_buffer_spaces_available(VuxoStreamBuffer* instance);
/* Empties the buffer. Never blocks; callable from anywhere. VuxoStatusError, with nothing
 * changed, while a thread waits on either side. */
VuxoStatus vuxo_stream_buffer_reset(VuxoStreamBuffer* instance);

#ifdef __cplusplus
}
#endif
