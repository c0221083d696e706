/* gfx: animations of a value over time, with their paths. */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct gfx_anim_t;
typedef void (*gfx_anim_exec_cb_t)(void* var, int32_t value);
typedef void (*gfx_anim_cb_t)(struct gfx_anim_t* a);
/* Progress 0..1024 of the current phase to 0..1024 of the value (may overshoot). */
typedef int32_t (*gfx_anim_path_cb_t)(const struct gfx_anim_t* a, int32_t t);
#define GFX_ANIM_REPEAT_INFINITE 0xFFFFFFFFU

typedef struct {
    int16_t x1, y1, x2, y2; /* cubic Bézier control points on the 0..1024 scale */
} gfx_anim_bezier3_t;

typedef struct gfx_anim_t {
    void* var;
    gfx_anim_exec_cb_t exec_cb;
    gfx_anim_cb_t start_cb;
    gfx_anim_cb_t completed_cb;
    gfx_anim_cb_t deleted_cb;
    void* user_data;
    gfx_anim_path_cb_t path_cb;
    gfx_anim_path_cb_t reverse_path_cb; /* NULL: the forward path */
    gfx_anim_bezier3_t bezier3;
    gfx_anim_bezier3_t reverse_bezier3;
    int32_t start_value;
    int32_t end_value;
    uint32_t duration;
    uint32_t delay;
    uint32_t reverse_duration;
    uint32_t reverse_delay;
    uint32_t repeat_count; /* runs in all (1: once) */
    uint32_t repeat_delay;
    bool early_apply; /* the start value is set at once, before the delay */
    /* Running state. */
    int32_t act_time;
    int32_t current_value;
    uint32_t last_tick;
    bool started;
    bool reversing;
} gfx_anim_t;

void gfx_anim_init(gfx_anim_t* a);
void gfx_anim_set_var(gfx_anim_t* a, void* var);
void gfx_anim_set_exec_cb(gfx_anim_t* a, gfx_anim_exec_cb_t cb);
void gfx_anim_set_values(gfx_anim_t* a, int32_t start, int32_t end);
void gfx_anim_set_duration(gfx_anim_t* a, uint32_t ms);
void gfx_anim_set_delay(gfx_anim_t* a, uint32_t ms);
void gfx_anim_set_reverse_duration(gfx_anim_t* a, uint32_t ms);
void gfx_anim_set_reverse_delay(gfx_anim_t* a, uint32_t ms);
void gfx_anim_set_repeat_count(gfx_anim_t* a, uint32_t count);
void gfx_anim_set_repeat_delay(gfx_anim_t* a, uint32_t ms);
void gfx_anim_set_path_cb(gfx_anim_t* a, gfx_anim_path_cb_t cb);
void gfx_anim_set_reverse_path_cb(gfx_anim_t* a, gfx_anim_path_cb_t cb);
void gfx_anim_set_bezier3_param(gfx_anim_t* a, int16_t x1, int16_t y1, int16_t x2, int16_t y2);
void gfx_anim_set_reverse_bezier3_param(gfx_anim_t* a, int16_t x1, int16_t y1, int16_t x2, int16_t y2);
void gfx_anim_set_start_cb(gfx_anim_t* a, gfx_anim_cb_t cb);
void gfx_anim_set_completed_cb(gfx_anim_t* a, gfx_anim_cb_t cb);
void gfx_anim_set_deleted_cb(gfx_anim_t* a, gfx_anim_cb_t cb);
void gfx_anim_set_user_data(gfx_anim_t* a, void* user_data);
void gfx_anim_set_early_apply(gfx_anim_t* a, bool en);
/* Copies the descriptor into the running list (an animation of the same var and exec is
 * replaced) and returns the running copy. */
gfx_anim_t* gfx_anim_start(const gfx_anim_t* a);
/* Deletes the animations of `var` with `exec_cb` (NULL: every one of var); true if any. */
bool gfx_anim_delete(void* var, gfx_anim_exec_cb_t exec_cb);
gfx_anim_t* gfx_anim_get(void* var, gfx_anim_exec_cb_t exec_cb);
uint32_t gfx_anim_count_running(void);

int32_t gfx_anim_path_linear(const gfx_anim_t* a, int32_t t);
int32_t gfx_anim_path_ease_in(const gfx_anim_t* a, int32_t t);
int32_t gfx_anim_path_ease_out(const gfx_anim_t* a, int32_t t);
int32_t gfx_anim_path_ease_in_out(const gfx_anim_t* a, int32_t t);
int32_t gfx_anim_path_step(const gfx_anim_t* a, int32_t t);
/* Uses the bezier3 parameters of the phase (forward or reverse). */
int32_t gfx_anim_path_bezier3(const gfx_anim_t* a, int32_t t);
/* The cubic Bézier value at time t (0..1024, clamped) with control points (x1,y1), (x2,y2). */
int32_t gfx_bezier3(int32_t t, int32_t x1, int32_t y1, int32_t x2, int32_t y2);

#ifdef __cplusplus
}
#endif
