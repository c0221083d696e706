// Animations, stepped by one library timer that runs on every handler pass while any is running.
#include "gfx_internal.h"

using namespace gfx;

namespace {

// Runs value animations from heap copies of the caller's description. gfx_anim_start first ends a
// matching animation, then appends its copy to one list and resumes the shared timer. On each
// timer pass, step adds the elapsed ticks to a copy, apply turns its time into a value for
// exec_cb, and finish ends it after the last repeat. An ended animation is marked dead at once but
// stays allocated until remove_dead runs, so a callback may delete or start animations in the
// middle of a pass.
struct AnimNode {
    gfx_anim_t a; // first: the running copy handed out is this
    bool dead;
};

// An array of pointers, so growing or compacting it leaves the nodes, and the pointer
// gfx_anim_start returned, where they are.
AnimNode** anims;
uint32_t anim_count;
uint32_t anim_capacity;
gfx_timer_t* anim_timer;
bool anim_stepping;

int64_t bezier_axis(int64_t u, int64_t p1, int64_t p2) {
    // B(u) = 3(1-u)^2 u p1 + 3(1-u) u^2 p2 + u^3, all on 0..1024.
    int64_t v = 1024 - u;
    // The products reach 2^40, so they need 64 bits, and the shift divides by 1024^3. With u =
    // 512, p1 = 0 and p2 = 1024 the sum is 2^39, which gives 512.
    return (3 * v * v * u * p1 + 3 * v * u * u * p2 + u * u * u * 1024) >> 30;
}

void remove_dead(void) {
    uint32_t j = 0;
    for(uint32_t i = 0; i < anim_count; i++) {
        if(anims[i]->dead) {
            free(anims[i]);
        } else {
            anims[j++] = anims[i];
        }
    }
    anim_count = j;
    if(anim_count == 0) {
        // Nothing runs: give the list back and stop the timer.
        free(anims);
        anims = nullptr;
        anim_capacity = 0;
        if(anim_timer) gfx_timer_pause(anim_timer);
    }
}

// dead is set before the callbacks, so a completed_cb that starts a new animation for the same var
// does not find this one and have its deleted_cb called a second time.
void finish(AnimNode* n) {
    n->dead = true;
    if(n->a.completed_cb) n->a.completed_cb(&n->a);
    if(n->a.deleted_cb) n->a.deleted_cb(&n->a);
}

// Maps elapsed time to progress on 0..1024, bends it by the path, then scales it to the value
// range. From 0 to 200 over 500 ms, 125 ms gives t = 256 and, on a linear path, 50. A duration of
// 0 goes straight to the end.
void apply(gfx_anim_t* a) {
    uint32_t dur = a->reversing ? a->reverse_duration : a->duration;
    int32_t t = dur == 0
        ? 1024
        : static_cast<int32_t>((static_cast<int64_t>(a->act_time > (int32_t)dur ? dur : a->act_time) * 1024) / dur);
    gfx_anim_path_cb_t path = a->path_cb;
    if(a->reversing && a->reverse_path_cb) path = a->reverse_path_cb;
    int32_t y = path ? path(a, t) : t;
    int32_t from = a->reversing ? a->end_value : a->start_value;
    int32_t to = a->reversing ? a->start_value : a->end_value;
    int32_t v = from + static_cast<int32_t>((static_cast<int64_t>(to) - from) * y / 1024);
    // current_value already holds start_value before the first pass, so t == 0 needs its own test
    // for that value to be written.
    if(v != a->current_value || t == 0) {
        a->current_value = v;
        if(a->exec_cb) a->exec_cb(a->var, v);
    }
}

void step(AnimNode* n, uint32_t now) {
    gfx_anim_t* a = &n->a;
    // The unsigned difference stays right when the tick wraps. A negative act_time is delay still
    // to run.
    a->act_time += static_cast<int32_t>(now - a->last_tick);
    a->last_tick = now;
    if(a->act_time < 0) return;
    if(!a->started) {
        a->started = true;
        if(a->start_cb) a->start_cb(a);
        if(n->dead) return;
    }
    apply(a);
    if(n->dead) return;
    uint32_t dur = a->reversing ? a->reverse_duration : a->duration;
    if(a->act_time < static_cast<int32_t>(dur)) return;
    // Time past the end counts towards the next phase, so late passes do not add up to drift: 512
    // ms into a duration of 500 with a reverse_delay of 100 gives act_time = -88.
    int32_t over = a->act_time - static_cast<int32_t>(dur);
    if(!a->reversing && a->reverse_duration > 0) {
        a->reversing = true;
        a->act_time = over - static_cast<int32_t>(a->reverse_delay);
        return;
    }
    // Reached only after the way back, if there is one, so a repeat is a full round trip.
    if(a->repeat_count != GFX_ANIM_REPEAT_INFINITE) a->repeat_count--;
    if(a->repeat_count == 0) {
        finish(n);
        return;
    }
    a->reversing = false;
    a->act_time = over - static_cast<int32_t>(a->repeat_delay);
}

void anim_timer_cb(gfx_timer_t*) {
    uint32_t now = gfx_tick_get();
    anim_stepping = true;
    // Animations started by callbacks join at the end and are stepped from the next pass on.
    uint32_t count = anim_count;
    for(uint32_t i = 0; i < count && i < anim_count; i++) {
        if(!anims[i]->dead) step(anims[i], now);
    }
    anim_stepping = false;
    remove_dead();
}

AnimNode* find(void* var, gfx_anim_exec_cb_t exec, uint32_t from) {
    for(uint32_t i = from; i < anim_count; i++) {
        AnimNode* n = anims[i];
        if(!n->dead && n->a.var == var && (exec == nullptr || n->a.exec_cb == exec)) return n;
    }
    return nullptr;
}

} // namespace

extern "C" {

void gfx_anim_init(gfx_anim_t* a) {
    memset(a, 0, sizeof(*a));
    a->duration = 500;
    a->repeat_count = 1;
    a->path_cb = gfx_anim_path_linear;
    a->early_apply = true;
    a->end_value = 100;
}
void gfx_anim_set_var(gfx_anim_t* a, void* var) {
    a->var = var;
}
void gfx_anim_set_exec_cb(gfx_anim_t* a, gfx_anim_exec_cb_t cb) {
    a->exec_cb = cb;
}
void gfx_anim_set_values(gfx_anim_t* a, int32_t start, int32_t end) {
    a->start_value = start;
    a->end_value = end;
}
void gfx_anim_set_duration(gfx_anim_t* a, uint32_t ms) {
    a->duration = ms;
}
void gfx_anim_set_delay(gfx_anim_t* a, uint32_t ms) {
    a->delay = ms;
}
void gfx_anim_set_reverse_duration(gfx_anim_t* a, uint32_t ms) {
    a->reverse_duration = ms;
}
void gfx_anim_set_reverse_delay(gfx_anim_t* a, uint32_t ms) {
    a->reverse_delay = ms;
}
void gfx_anim_set_repeat_count(gfx_anim_t* a, uint32_t count) {
    a->repeat_count = count;
}
void gfx_anim_set_repeat_delay(gfx_anim_t* a, uint32_t ms) {
    a->repeat_delay = ms;
}
void gfx_anim_set_path_cb(gfx_anim_t* a, gfx_anim_path_cb_t cb) {
    a->path_cb = cb;
}
void gfx_anim_set_reverse_path_cb(gfx_anim_t* a, gfx_anim_path_cb_t cb) {
    a->reverse_path_cb = cb;
}
void gfx_anim_set_bezier3_param(gfx_anim_t* a, int16_t x1, int16_t y1, int16_t x2, int16_t y2) {
    a->bezier3 = {x1, y1, x2, y2};
}
void gfx_anim_set_reverse_bezier3_param(gfx_anim_t* a, int16_t x1, int16_t y1, int16_t x2, int16_t y2) {
    a->reverse_bezier3 = {x1, y1, x2, y2};
}
void gfx_anim_set_start_cb(gfx_anim_t* a, gfx_anim_cb_t cb) {
    a->start_cb = cb;
}
void gfx_anim_set_completed_cb(gfx_anim_t* a, gfx_anim_cb_t cb) {
    a->completed_cb = cb;
}
void gfx_anim_set_deleted_cb(gfx_anim_t* a, gfx_anim_cb_t cb) {
    a->deleted_cb = cb;
}
void gfx_anim_set_user_data(gfx_anim_t* a, void* user_data) {
    a->user_data = user_data;
}
void gfx_anim_set_early_apply(gfx_anim_t* a, bool en) {
    a->early_apply = en;
}

gfx_anim_t* gfx_anim_start(const gfx_anim_t* desc) {
    // Must come before the new node is appended, or it would delete that too. With a null exec_cb
    // it ends every animation of var.
    gfx_anim_delete(desc->var, desc->exec_cb);
    if(!anim_timer) anim_timer = gfx_timer_create(anim_timer_cb, 0, nullptr);
    // The delete above may have emptied the list and paused the timer.
    gfx_timer_resume(anim_timer);
    auto* n = static_cast<AnimNode*>(alloc_zeroed(sizeof(AnimNode)));
    n->a = *desc;
    gfx_anim_t* a = &n->a;
    if(a->repeat_count == 0) a->repeat_count = 1;
    a->act_time = -static_cast<int32_t>(a->delay);
    a->last_tick = gfx_tick_get();
    a->started = false;
    a->reversing = false;
    a->current_value = a->start_value;
    grow(anims, anim_count, anim_capacity);
    anims[anim_count++] = n;
    if(a->early_apply && a->exec_cb) a->exec_cb(a->var, a->start_value);
    return a;
}

bool gfx_anim_delete(void* var, gfx_anim_exec_cb_t exec_cb) {
    bool any = false;
    // Searches from the start each time, because deleted_cb may change the list. completed_cb is
    // not called for a deleted animation.
    for(AnimNode* n = find(var, exec_cb, 0); n; n = find(var, exec_cb, 0)) {
        n->dead = true;
        any = true;
        if(n->a.deleted_cb) n->a.deleted_cb(&n->a);
    }
    if(any && !anim_stepping) remove_dead();
    return any;
}

gfx_anim_t* gfx_anim_get(void* var, gfx_anim_exec_cb_t exec_cb) {
    AnimNode* n = find(var, exec_cb, 0);
    return n ? &n->a : nullptr;
}

uint32_t gfx_anim_count_running(void) {
    uint32_t n = 0;
    for(uint32_t i = 0; i < anim_count; i++) n += anims[i]->dead ? 0 : 1;
    return n;
}

int32_t gfx_bezier3(int32_t t, int32_t x1, int32_t y1, int32_t x2, int32_t y2) {
    if(t <= 0) return 0;
    if(t >= 1024) return 1024;
    // Find u with x(u) = t (x is monotonic for control x in 0..1024), then y(u).
    int64_t lo = 0, hi = 1024;
    while(hi - lo > 1) {
        int64_t mid = (lo + hi) / 2;
        if(bezier_axis(mid, x1, x2) < t)
            lo = mid;
        else
            hi = mid;
    }
    int64_t xlo = bezier_axis(lo, x1, x2), xhi = bezier_axis(hi, x1, x2);
    // Takes the nearer neighbour: t = 302 between 300 and 303 picks hi.
    int64_t u = (xhi == xlo) ? hi : (t - xlo >= xhi - t ? hi : lo);
    return static_cast<int32_t>(bezier_axis(u, y1, y2));
}

int32_t gfx_anim_path_linear(const gfx_anim_t*, int32_t t) {
    return t;
}
int32_t gfx_anim_path_ease_in(const gfx_anim_t*, int32_t t) {
    return gfx_bezier3(t, 430, 0, 1024, 1024);
}
int32_t gfx_anim_path_ease_out(const gfx_anim_t*, int32_t t) {
    return gfx_bezier3(t, 0, 0, 594, 1024);
}
int32_t gfx_anim_path_ease_in_out(const gfx_anim_t*, int32_t t) {
    return gfx_bezier3(t, 430, 0, 594, 1024);
}
int32_t gfx_anim_path_step(const gfx_anim_t*, int32_t t) {
    return t >= 1024 ? 1024 : 0;
}
int32_t gfx_anim_path_bezier3(const gfx_anim_t* a, int32_t t) {
    // A path shared by both directions keeps the forward points on the way back; reverse_bezier3
    // counts only when this function is also the reverse path.
    const gfx_anim_bezier3_t& b =
        (a->reversing && a->reverse_path_cb == gfx_anim_path_bezier3) ? a->reverse_bezier3 : a->bezier3;
    return gfx_bezier3(t, b.x1, b.y1, b.x2, b.y2);
}

} // extern "C"
