/* The desktop's object (desktop thread only) and its overlay; tests build one over their own
 * loader, GUI and switch state. */
#pragma once

#include <services/desktop/desktop.h>
#include <services/gui/gui.h>
#include <services/gui/modules/anim_player.h>
#include <services/loader/loader.h>

#include <vuxo/core/event_loop.h>
#include <vuxo/core/message_queue.h>
#include <vuxo/core/semaphore.h>
#include <vuxo/core/state.h>
#include <vuxo/core/string.h>

#ifdef __cplusplus
extern "C" {
#endif

#define DESKTOP_OVERLAY_ANIM_PATH "/ext/apps_assets/desktop/animations/horizontal_mask_transition_72x16.anim"
/* Switch moves closer than this give one request; a request waits this long behind the fade. */
#define DESKTOP_SWITCH_DEBOUNCE_MS 100U
#define DESKTOP_START_DELAY_MS 100U
#define DESKTOP_FADE_MS 100U
#define DESKTOP_INPUT_QUEUE_SIZE 8U
#define DESKTOP_START_QUEUE_SIZE 3U
/* The thread name of the power-on application, during which switch moves neither fade nor signal. */
#define DESKTOP_POWER_ON_THREAD_NAME "Power On"

typedef struct {
    VuxoString* name;
    VuxoString* args; /* empty: none */
} DesktopStartRequest;

typedef enum {
    DesktopSwitchDirectionUp = 0,
    DesktopSwitchDirectionDown = 1,
} DesktopSwitchDirection;

typedef enum {
    DesktopOverlayTransitionTypeUp = 0,
    DesktopOverlayTransitionTypeDown = 1,
    DesktopOverlayTransitionTypeNone = 2,
} DesktopOverlayTransitionType;

typedef struct {
    Gui* gui;
    Widget* fade_out_widget; /* black, over the whole front System layer */
    AnimPlayer* mask_anim;   /* the wipe, multiplied over what is below */
    bool show_requested;
} DesktopOverlay;

struct Desktop {
    VuxoEventLoop* event_loop;
    VuxoSemaphore* exit_semaphore; /* taken by the loader thread when an application stopped */
    VuxoMessageQueue* input_queue; /* InputSwitchPosition bytes */
    VuxoMessageQueue* start_queue; /* DesktopStartRequest pointers */
    VuxoEventLoopTimer* switch_timer;
    VuxoEventLoopTimer* start_timer;
    VuxoString* error_message;
    Loader* loader;
    DesktopOverlay* overlay;
    DesktopStartRequest* current_request; /* what starts next once the loader is free */
    InputSwitchPosition switch_pos;
    DesktopSwitchDirection switch_direction;
    bool pin_current_app; /* read by the switch state's thread */
    VuxoState* switch_state;
    VuxoStateSub* switch_sub;
    VuxoPubSubSubscription* loader_sub;
};

DesktopStartRequest* desktop_start_request_alloc(const char* name, const char* args);
void desktop_start_request_free(DesktopStartRequest* request);

/* Builds the desktop on the calling thread (its event loop is that thread's) and starts
 * "power_on"; the caller then runs the loop. `switch_state` holds one InputSwitchPosition. */
Desktop* desktop_alloc_ex(Loader* loader, Gui* gui, VuxoState* switch_state);

DesktopOverlay* desktop_overlay_alloc(Gui* gui);
void desktop_overlay_free(DesktopOverlay* overlay);
/* Up or Down: the front display fades to black; None only notes that a change is under way. */
void desktop_overlay_show(DesktopOverlay* overlay, DesktopOverlayTransitionType type);
/* Removes the black; Up wipes right to left, Down left to right, None shows at once. */
void desktop_overlay_hide(DesktopOverlay* overlay, DesktopOverlayTransitionType type);
bool desktop_overlay_is_show_requested(const DesktopOverlay* overlay);

#ifdef __cplusplus
}
#endif
