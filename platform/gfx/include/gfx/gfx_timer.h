/* gfx: timers run by the library's handler, under its lock. */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct gfx_timer_t gfx_timer_t;
typedef void (*gfx_timer_cb_t)(gfx_timer_t* timer);
#define GFX_TIMER_PERIOD_INFINITE 0xFFFFFFFFU
#define GFX_NO_TIMER_READY 0xFFFFFFFFU

/* Running, repeating for ever. */
gfx_timer_t* gfx_timer_create(gfx_timer_cb_t cb, uint32_t period, void* user_data);
void gfx_timer_delete(gfx_timer_t* timer);
void gfx_timer_pause(gfx_timer_t* timer);
void gfx_timer_resume(gfx_timer_t* timer);
bool gfx_timer_is_paused(const gfx_timer_t* timer);
/* Due at the next handler pass. */
void gfx_timer_ready(gfx_timer_t* timer);
void gfx_timer_reset(gfx_timer_t* timer);
void gfx_timer_set_period(gfx_timer_t* timer, uint32_t period);
void gfx_timer_set_cb(gfx_timer_t* timer, gfx_timer_cb_t cb);
/* -1: for ever; n: n more runs, then the timer deletes itself. */
void gfx_timer_set_repeat_count(gfx_timer_t* timer, int32_t count);
void* gfx_timer_get_user_data(const gfx_timer_t* timer);
void gfx_timer_set_user_data(gfx_timer_t* timer, void* user_data);
/* Called with the lock held, on the thread that made the change, whenever a timer may be due
 * sooner than the handler last returned (created, resumed, made ready, given a new period, or a
 * display's resting refresh timer woken by new work): the handler's thread may be asleep and
 * should run the handler again soon. It must not block. NULL: none. */
typedef void (*gfx_timer_wake_cb_t)(void* user_data);
void gfx_timer_set_wake_cb(gfx_timer_wake_cb_t cb, void* user_data);
/* Runs due timers under the lock; returns ms until the next is due (GFX_NO_TIMER_READY: none). */
uint32_t gfx_timer_handler(void);
/* Runs the handler only when a timer is due; returns ms until the next is due. */
uint32_t gfx_timer_periodic_handler(void);

#ifdef __cplusplus
}
#endif
