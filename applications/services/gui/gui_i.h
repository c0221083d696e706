// The GUI service's internals: its object, displays, layers and callback lists.
#pragma once

#include <services/gui/gui.h>
#include <services/gui/widget.h>

#include <gfx/gfx.h>
#include <vuxo/core/event_loop.h>
#include <vuxo/core/message_queue.h>
#include <vuxo/core/pubsub.h>

#define GUI_INPUT_QUEUE_SIZE 16
#define GUI_TICK_MS 8

typedef struct GuiInputItem {
    GuiInputCallback callback;
    void* context;
    struct GuiInputItem* next;
} GuiInputItem;

struct GuiLayer {
    GuiInputItem* input_list; /* newest first */
    gfx_obj_t* root_objs[GuiDisplayIdMax];
};

typedef struct {
    gfx_display_t* lv_display;
    uint8_t* draw_buffer; /* the display's only render buffer: always the whole frame */
    void* driver;         /* FrontDisplaySrv* or BackDisplaySrv*, kept for ever */
} GuiDisplay;

struct Gui {
    VuxoEventLoop* event_loop;
    /* The tick is off while the library has no timer running; its wake callback turns it on. */
    bool asleep; /* atomic */
    /* While ticking, ticks with no timer due are skipped; new work (the wake callback) ends that. */
    bool deferred;                 /* atomic */
    bool ticking;                  /* the loop's thread only */
    VuxoMessageQueue* input_queue; /* of InputEvent */
    GuiDisplay displays[GuiDisplayIdMax];
    GuiLayer layers[GuiLayerIdMax];
    VuxoPubSub* input_events;
    VuxoPubSubSubscription* input_subscription;
};

#ifdef __cplusplus
extern "C" {
#endif

/* Builds the GUI on the calling thread (which then runs its event loop) and publishes "gui". */
Gui* gui_alloc(void);

#ifdef __cplusplus
}
#endif
