// Timers: run from the handler on the thread that calls it, with the lock held.
#include "gfx_internal.h"

using namespace gfx;

namespace {

// Time until the timer is due; 0 when due now.
uint32_t time_to_due(const gfx_timer_t* t, uint32_t now) {
    if(t->paused || t->dormant || t->deleted || t->period == GFX_TIMER_PERIOD_INFINITE) return GFX_NO_TIMER_READY;
    uint32_t elapsed = now - t->last_run;
    return elapsed >= t->period ? 0 : t->period - elapsed;
}

void unlink_deleted(void) {
    gfx_timer_t** link = &g.timers;
    while(*link) {
        gfx_timer_t* t = *link;
        if(t->deleted) {
            *link = t->next;
            free(t);
        } else {
            link = &t->next;
        }
    }
}

uint32_t next_due(uint32_t now) {
    uint32_t best = GFX_NO_TIMER_READY;
    for(gfx_timer_t* t = g.timers; t; t = t->next) {
        uint32_t d = time_to_due(t, now);
        if(d < best) best = d;
    }
    return best;
}

} // namespace

namespace gfx {

void timers_changed(void) {
    if(g.timer_wake_cb) g.timer_wake_cb(g.timer_wake_user_data);
}

void timer_wake(gfx_timer_t* t) {
    if(!t->dormant) return;
    t->dormant = false;
    timers_changed();
}

} // namespace gfx

extern "C" {

void gfx_timer_set_wake_cb(gfx_timer_wake_cb_t cb, void* user_data) {
    gfx_lock();
    g.timer_wake_cb = cb;
    g.timer_wake_user_data = user_data;
    gfx_unlock();
}

gfx_timer_t* gfx_timer_create(gfx_timer_cb_t cb, uint32_t period, void* user_data) {
    auto* t = static_cast<gfx_timer_t*>(alloc_zeroed(sizeof(gfx_timer_t)));
    t->cb = cb;
    t->period = period;
    t->user_data = user_data;
    t->repeat_count = -1;
    t->last_run = gfx_tick_get();
    // New timers wait for the next pass: a timer made by a callback never runs in that pass.
    t->run_pass = g.timer_pass;
    t->next = g.timers;
    g.timers = t;
    g.timer_list_changed = true;
    timers_changed();
    return t;
}

void gfx_timer_delete(gfx_timer_t* t) {
    if(!t) return;
    t->deleted = true;
    g.timer_list_changed = true;
    if(!g.timer_handler_running) unlink_deleted();
}

void gfx_timer_pause(gfx_timer_t* t) {
    t->paused = true;
}
void gfx_timer_resume(gfx_timer_t* t) {
    if(!t->paused) return;
    t->paused = false;
    timers_changed();
}
bool gfx_timer_is_paused(const gfx_timer_t* t) {
    return t->paused;
}
void gfx_timer_ready(gfx_timer_t* t) {
    t->last_run = gfx_tick_get() - (t->period == GFX_TIMER_PERIOD_INFINITE ? 0 : t->period);
    timers_changed();
}
void gfx_timer_reset(gfx_timer_t* t) {
    t->last_run = gfx_tick_get();
}
void gfx_timer_set_period(gfx_timer_t* t, uint32_t period) {
    t->period = period;
    timers_changed();
}
void gfx_timer_set_cb(gfx_timer_t* t, gfx_timer_cb_t cb) {
    t->cb = cb;
}
void gfx_timer_set_repeat_count(gfx_timer_t* t, int32_t count) {
    t->repeat_count = count;
}
void* gfx_timer_get_user_data(const gfx_timer_t* t) {
    return t->user_data;
}
void gfx_timer_set_user_data(gfx_timer_t* t, void* user_data) {
    t->user_data = user_data;
}

uint32_t gfx_timer_handler(void) {
    gfx_lock();
    if(g.timer_handler_running) { // called from a timer callback
        gfx_unlock();
        return 1;
    }
    g.timer_handler_running = true;
    uint32_t pass = ++g.timer_pass;
    // Each due timer runs at most once a pass (so a period of 0 never loops). The list may change
    // under a callback: start over, skipping timers that already ran in this pass.
    bool again;
    do {
        again = false;
        g.timer_list_changed = false;
        for(gfx_timer_t* t = g.timers; t; t = t->next) {
            if(t->deleted || t->run_pass == pass) continue;
            uint32_t now = gfx_tick_get();
            if(time_to_due(t, now) != 0) continue;
            t->run_pass = pass;
            t->last_run = now;
            if(t->repeat_count > 0) t->repeat_count--;
            if(t->cb) t->cb(t);
            if(!t->deleted && t->repeat_count == 0) gfx_timer_delete(t);
            if(g.timer_list_changed) {
                again = true;
                break;
            }
        }
    } while(again);
    g.timer_handler_running = false;
    unlink_deleted();
    uint32_t due = next_due(gfx_tick_get());
    gfx_unlock();
    return due;
}

uint32_t gfx_timer_periodic_handler(void) {
    gfx_lock();
    uint32_t due = next_due(gfx_tick_get());
    gfx_unlock();
    if(due != 0) return due;
    return gfx_timer_handler();
}

} // extern "C"
