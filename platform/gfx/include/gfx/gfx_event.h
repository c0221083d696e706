/* gfx: events sent to objects and displays. */
#pragma once

#include <gfx/gfx_types.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    GFX_EVENT_ALL = 0,
    GFX_EVENT_DELETE,
    GFX_EVENT_SIZE_CHANGED,
    GFX_EVENT_CHILD_CREATED, /* to the parent; param: the child */
    GFX_EVENT_CHILD_DELETED, /* to the parent; param: the child */
    GFX_EVENT_FOCUSED,
    GFX_EVENT_DEFOCUSED,
    GFX_EVENT_SCROLL_BEGIN, /* param: the scroll animation (its duration may be changed) or NULL */
    GFX_EVENT_SCROLL,
    GFX_EVENT_SCROLL_END,
    GFX_EVENT_STYLE_CHANGED,
    GFX_EVENT_VALUE_CHANGED,
    GFX_EVENT_GET_SELF_SIZE, /* param: gfx_point_t*: in x the known content width (-1: free); set x and y */
    GFX_EVENT_DRAW_MAIN,     /* param: gfx_layer_t* */
    GFX_EVENT_DRAW_POST,     /* param: gfx_layer_t*, after the children */
    GFX_EVENT_REFR_READY,    /* display event: after every refresh run; param: bool*, set to true for one more
                                run although nothing is left to draw (the refresh timer would rest) */
    GFX_EVENT_RENDER_START,  /* display event */
    GFX_EVENT_LAST,
} gfx_event_code_t;

typedef struct {
    gfx_event_code_t code;
    gfx_obj_t* target; /* NULL for display events */
    gfx_obj_t* current_target;
    gfx_display_t* display;
    void* user_data;
    void* param;
} gfx_event_t;

typedef void (*gfx_event_cb_t)(gfx_event_t* e);

static inline gfx_event_code_t gfx_event_get_code(const gfx_event_t* e) {
    return e->code;
}
static inline gfx_obj_t* gfx_event_get_target(const gfx_event_t* e) {
    return e->target;
}
static inline void* gfx_event_get_user_data(const gfx_event_t* e) {
    return e->user_data;
}
static inline void* gfx_event_get_param(const gfx_event_t* e) {
    return e->param;
}

#ifdef __cplusplus
}
#endif
