/*
 * Pipe: a bidirectional byte channel between two threads, made of two stream buffers.
 *
 * Its two ends (Alice's and Bob's) have identical interfaces: each sends into one buffer and
 * receives from the other. Either side may be closed or freed on its own; the other side then
 * sees the pipe as Broken, for good, and can still read what was written before. A side can be
 * a thread's standard input and output, and can be attached to an event loop for callbacks when
 * data arrives, when space frees up and when the pipe breaks.
 *
 * Each side belongs to one thread (or one event loop). Misuse halts.
 */
#pragma once

#include <vuxo/core/base.h>
#include <vuxo/core/event_loop.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    PipeRoleAlice = 0,
    PipeRoleBob = 1,
} PipeRole;

typedef enum {
    PipeStateOpen = 0,
    PipeStateBroken = 1,
} PipeState;

typedef struct PipeSide PipeSide;

typedef struct {
    PipeSide* alices_side;
    PipeSide* bobs_side;
} PipeSideBundle;

/* The receiving buffer of a side: holds `capacity` bytes and wakes its reader once
 * `trigger_level` bytes are in it. */
typedef struct {
    size_t capacity;
    size_t trigger_level;
} PipeSideReceiveSettings;

typedef void (*PipeSideDataArrivedCallback)(PipeSide* pipe, void* context);
typedef void (*PipeSideSpaceFreedCallback)(PipeSide* pipe, void* context);
typedef void (*PipeSideBrokenCallback)(PipeSide* pipe, void* context);

/* ---- Life cycle ---- */
PipeSideBundle pipe_alloc_ex(PipeSideReceiveSettings alice, PipeSideReceiveSettings bob);
/* Both sides with the same settings. */
PipeSideBundle pipe_alloc(size_t capacity, size_t trigger_level);
/* Breaks the pipe for both sides without freeing either. */
void pipe_close(PipeSide* pipe);
/* Frees this side (it must not be attached to an event loop); the last side frees the pipe. */
void pipe_free(PipeSide* pipe);

PipeRole pipe_role(const PipeSide* pipe);
PipeState pipe_state(const PipeSide* pipe);

/* ---- Data ----
 * Both block until all bytes have moved, waiting at most 100 ms at a time; they end early only
 * when a wait moved nothing while the pipe is broken. A broken pipe still delivers the bytes
 * left in it. */
size_t pipe_send(PipeSide* pipe, const void* data, size_t length);
size_t pipe_receive(PipeSide* pipe, void* data, size_t length);
size_t pipe_bytes_available(PipeSide* pipe);
size_t pipe_spaces_available(PipeSide* pipe);

/* Makes this side the calling thread's standard output and input. Reads wait until the bytes
 * come or the pipe breaks, whatever time-out the reader passes. */
void pipe_install_as_stdio(PipeSide* pipe);

/* ---- Event loop ----
 * The callbacks run in the loop's thread with the context set below. `event` may hold only
 * VuxoEventLoopEventFlagEdge and VuxoEventLoopEventFlagOnce; a NULL callback only removes the
 * earlier subscription. The broken callback is level-triggered unless Edge is given: it is
 * called on every cycle until the side is detached or the callback removed. */
void pipe_attach_to_event_loop(PipeSide* pipe, VuxoEventLoop* loop);
void pipe_detach_from_event_loop(PipeSide* pipe);
void pipe_set_callback_context(PipeSide* pipe, void* context);
void pipe_set_data_arrived_callback(PipeSide* pipe, PipeSideDataArrivedCallback callback, VuxoEventLoopEvent event);
void pipe_set_space_freed_callback(PipeSide* pipe, PipeSideSpaceFreedCallback callback, VuxoEventLoopEvent event);
void pipe_set_broken_callback(PipeSide* pipe, PipeSideBrokenCallback callback, VuxoEventLoopEvent event);

/* Forwards bytes of `source` to `dest` (NULL: only consumes them) until the text `terminator`
 * has been read; the terminator itself is not forwarded. False when the source broke first or a
 * forward fell short. */
bool pipe_copy_until(PipeSide* source, PipeSide* dest, const char* terminator);

#ifdef __cplusplus
}
#endif
