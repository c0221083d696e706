// The desktop: the mode switch and the start requests decide which application the loader runs.
// Every decision runs in the desktop thread; the switch state's and the loader's callbacks only
// queue a byte or take the semaphore.
#include "desktop_i.h"

#include <stdlib.h>
#include <string.h>
#include <vuxo/core/check.h>
#include <vuxo/core/log.h>
#include <vuxo/core/record.h>
#include <vuxo/core/thread.h>

// Indexed by switch position, so the entries must keep the order of InputSwitchPosition. A null
// second field means a start without arguments. The entry for the current position is requested
// after a switch change, and is also what follows any application once that has ended.
const DesktopDefaultApp desktop_default_apps[InputSwitchPositionMAX] = {
    {"tazu", nullptr},          // InputSwitchPositionTazu
    {"tazu", "custom"},         // InputSwitchPositionStatus
    {"soft_off", nullptr},      // InputSwitchPositionOff
    {"apps_menu", nullptr},     // InputSwitchPositionApps
    {"settings_menu", nullptr}, // InputSwitchPositionSettings
};

namespace {

constexpr const char* kTag = "Desktop";
constexpr const char* kMessageApp = "message";

// The application a position runs; before any position is known, the first one's.
const DesktopDefaultApp& default_app(InputSwitchPosition pos) {
    // A position at or past InputSwitchPositionMAX gets the first position's entry, so the table
    // is not read beyond its end.
    return desktop_default_apps[pos < InputSwitchPositionMAX
                                    ? pos
                                    : static_cast<InputSwitchPosition>(InputSwitchPositionTazu)];
}

bool power_on_running(Desktop* desktop) {
    return loader_is_running(desktop->loader, DESKTOP_POWER_ON_THREAD_NAME);
}

// A change begins: black fade, and the running application hears it is about to go.
void switch_start(Desktop* desktop) {
    VUXO_LOG_D(kTag, "Switch interaction started");
    desktop_overlay_show(desktop->overlay,
                         desktop->switch_direction == DesktopSwitchDirectionDown ? DesktopOverlayTransitionTypeDown
                                                                                 : DesktopOverlayTransitionTypeUp);
    // Only a notice: the stop itself is asked for later, in desktop_do_replace_current_app.
    loader_send_signal(desktop->loader, VuxoSignalAboutToExit, nullptr);
}

// True when a new change has to begin its own fade: none is requested yet and the power-on
// application is not on the display. Both the switch handler and replace_soon ask this, so a
// change already under way is not started twice.
bool quiet(Desktop* desktop) {
    return !desktop_overlay_is_show_requested(desktop->overlay) && !power_on_running(desktop);
}

// Takes ownership of request and frees the one it replaces; the first call finds null there, which
// the free accepts.
void set_current(Desktop* desktop, DesktopStartRequest* request) {
    desktop_start_request_free(desktop->current_request);
    desktop->current_request = request;
}

// Runs in the desktop thread, the same one that empties the start queue, so a full queue has to
// drop the request: waiting for room here would wait on itself.
void queue_request(Desktop* desktop, const char* name, const char* args) {
    if(!desktop_replace_current_app(desktop, name, args)) VUXO_LOG_E(kTag, "Start queue full, '%s' dropped", name);
}

void finish_switch(Desktop* desktop) {
    DesktopOverlayTransitionType type = DesktopOverlayTransitionTypeNone;
    // In the Off position the type stays None, so the overlay is hidden without a directional
    // transition.
    if(desktop->switch_pos != InputSwitchPositionOff) {
        type = desktop->switch_direction == DesktopSwitchDirectionDown ? DesktopOverlayTransitionTypeDown
                                                                       : DesktopOverlayTransitionTypeUp;
    }
    desktop_overlay_hide(desktop->overlay, type);
}

// Starts current_request, which must exist and have a name. On success the fade is lifted; on
// failure the error text goes to the message application as a new request, and the fade stays up
// until that one is handled.
void desktop_start_current_app(Desktop* desktop) {
    DesktopStartRequest* request = desktop->current_request;
    if(!request || vuxo_string_empty(request->name)) vuxo_crash("Desktop: nothing to start");
    // A request may get here while the delayed start is still pending; without the stop the timer
    // would fire afterwards and ask the loader to stop what has just been started.
    vuxo_event_loop_timer_stop(desktop->start_timer);
    const char* name = vuxo_string_get_cstr(request->name);
    const bool has_args = !vuxo_string_empty(request->args);
    if(has_args) {
        VUXO_LOG_D(kTag, "Starting application '%s' with args '%s'", name, vuxo_string_get_cstr(request->args));
    } else {
        VUXO_LOG_D(kTag, "Starting application '%s' with no args", name);
    }
    const LoaderStatus status = loader_start(
        desktop->loader, name, has_args ? vuxo_string_get_cstr(request->args) : nullptr, desktop->error_message);
    if(status != LoaderStatusOk) {
        VUXO_LOG_D(kTag, "Error starting app: %s", vuxo_string_get_cstr(desktop->error_message));
        // The message application failing too would ask for itself for ever, and nothing would
        // ever lift the fade: the change ends here, on whatever is below.
        if(strcmp(name, kMessageApp) != 0) {
            queue_request(desktop, kMessageApp, vuxo_string_get_cstr(desktop->error_message));
            return;
        }
        VUXO_LOG_E(kTag, "Cannot show the start error: %s", vuxo_string_get_cstr(desktop->error_message));
    }
    VUXO_LOG_D(kTag, "Switch interaction finished");
    finish_switch(desktop);
}

// Reached once or twice per change. If an application runs, loader_stop returns Ok and
// current_request is kept; its end leads through on_loader_event and on_exit_semaphore back here,
// where AppNotRunning lets the request start. A missing signal handler is tried twice, then the
// attempt is given up.
void desktop_do_replace_current_app(Desktop* desktop) {
    for(int attempt = 0; attempt < 2; attempt++) {
        switch(loader_stop(desktop->loader)) {
        case LoaderStatusOk: return; // it ends on its own: ApplicationStopped follows
        case LoaderStatusErrorAppNotRunning: {
            desktop_start_current_app(desktop);
            // Once started, the request is replaced by the default of the present position, ready
            // for when the application ends. For example, with the switch at index 3 a started
            // "message" leaves "apps_menu" as current_request, and that runs when the message
            // closes.
            const DesktopDefaultApp& next = default_app(desktop->switch_pos);
            set_current(desktop, desktop_start_request_alloc(next.name, next.args));
            return;
        }
        case LoaderStatusErrorNoSignalHandler: VUXO_LOG_W(kTag, "no signal handler installed"); break;
        default: vuxo_crash("Unexpected loader status");
        }
    }
    // It keeps running, and the request stays pending until it ends: lift the fade meanwhile, so
    // that it is not left running under a black display.
    desktop_overlay_hide(desktop->overlay, DesktopOverlayTransitionTypeNone);
}

// Behind the fade when nothing covers the change yet, at once otherwise.
void replace_soon(Desktop* desktop) {
    if(quiet(desktop)) {
        switch_start(desktop);
        vuxo_event_loop_timer_start(desktop->start_timer, DESKTOP_START_DELAY_MS);
    } else {
        // A fade or the power-on application already covers the display, so there is no delay to
        // wait out. A request for the message application after a failed start takes this path.
        desktop_do_replace_current_app(desktop);
    }
}

// ---- Events, in the desktop thread ----

void on_input_queue(void* object, void* context) {
    auto* desktop = static_cast<Desktop*>(context);
    auto* queue = static_cast<VuxoMessageQueue*>(object);
    InputSwitchPosition pos;
    while(vuxo_message_queue_get(queue, &pos, 0) == VuxoStatusOk) {
        // Compared with the old position, so it must come before switch_pos is updated, and before
        // switch_start, which picks the transition from it. Going from index 2 to 3 gives Down; 3
        // to 2, or the same position again, gives Up.
        desktop->switch_direction = pos > desktop->switch_pos ? DesktopSwitchDirectionDown : DesktopSwitchDirectionUp;
        if(quiet(desktop)) switch_start(desktop);
        desktop->switch_pos = pos;
        VUXO_LOG_D(kTag, "Switch position updated");
    }
    // The queue is drained first and the application is chosen only when the timer fires, so a
    // turn through several positions requests just the one it rests on.
    vuxo_event_loop_timer_start(desktop->switch_timer, DESKTOP_SWITCH_DEBOUNCE_MS);
}

void on_switch_timer(void* context) {
    auto* desktop = static_cast<Desktop*>(context);
    // Checked here because default_app would turn an out-of-range position into the first entry
    // and start that.
    if(desktop->switch_pos >= InputSwitchPositionMAX) return;
    const DesktopDefaultApp& app = default_app(desktop->switch_pos);
    queue_request(desktop, app.name, app.args);
}

void on_start_queue(void* object, void* context) {
    auto* desktop = static_cast<Desktop*>(context);
    auto* queue = static_cast<VuxoMessageQueue*>(object);
    DesktopStartRequest* request;
    bool any = false;
    while(vuxo_message_queue_get(queue, &request, 0) == VuxoStatusOk) {
        // Of several waiting requests only the last survives: with A, B and C queued, A and B are
        // freed unstarted and C is handed to replace_soon once.
        set_current(desktop, request);
        any = true;
    }
    if(any) replace_soon(desktop);
}

void on_start_timer(void* context) {
    desktop_do_replace_current_app(static_cast<Desktop*>(context));
}

// Given back before the loader is asked anything: the loader thread may already wait on it for
// the next application's end, and would not answer while it waits.
void on_exit_semaphore(void* object, void* context) {
    auto* desktop = static_cast<Desktop*>(context);
    vuxo_semaphore_release(static_cast<VuxoSemaphore*>(object));
    replace_soon(desktop);
}

// ---- Callbacks of other threads ----

void on_switch_state(const void* item, void* context) {
    auto* desktop = static_cast<Desktop*>(context);
    // While pinned, a position change is discarded rather than kept: switch_pos does not move, and
    // unpinning does not replay it.
    if(__atomic_load_n(&desktop->pin_current_app, __ATOMIC_ACQUIRE)) return;
    vuxo_check(vuxo_message_queue_put(desktop->input_queue, item, VuxoWaitForever) == VuxoStatusOk);
}

// Taking the semaphore is the whole message to the desktop thread. A second stop before
// on_exit_semaphore has given it back blocks here, so no end of an application is lost.
void on_loader_event(const void* message, void* context) {
    auto* desktop = static_cast<Desktop*>(context);
    if(static_cast<const LoaderEvent*>(message)->type != LoaderEventTypeApplicationStopped) return;
    vuxo_check(vuxo_semaphore_acquire(desktop->exit_semaphore, VuxoWaitForever) == VuxoStatusOk);
}

} // namespace

DesktopStartRequest* desktop_start_request_alloc(const char* name, const char* args) {
    vuxo_check(name);
    auto* request = static_cast<DesktopStartRequest*>(malloc(sizeof(DesktopStartRequest)));
    request->name = vuxo_string_alloc_set_str(name);
    // Null arguments become an empty string, which desktop_start_current_app turns back into null
    // for the loader.
    request->args = vuxo_string_alloc_set_str(args ? args : "");
    return request;
}

void desktop_start_request_free(DesktopStartRequest* request) {
    if(!request) return;
    vuxo_string_free(request->name);
    vuxo_string_free(request->args);
    free(request);
}

Desktop* desktop_alloc_ex(Loader* loader, Gui* gui, VuxoState* switch_state) {
    vuxo_check(loader && gui && switch_state);
    auto* desktop = static_cast<Desktop*>(calloc(1, sizeof(Desktop)));
    desktop->event_loop = vuxo_event_loop_alloc();
    // Starts full, at 1 of 1: the loop's Out event means there is room to release, which comes
    // about only after on_loader_event has taken it.
    desktop->exit_semaphore = vuxo_semaphore_alloc(1, 1);
    desktop->input_queue = vuxo_message_queue_alloc(DESKTOP_INPUT_QUEUE_SIZE, sizeof(InputSwitchPosition));
    desktop->start_queue = vuxo_message_queue_alloc(DESKTOP_START_QUEUE_SIZE, sizeof(DesktopStartRequest*));
    desktop->switch_timer =
        vuxo_event_loop_timer_alloc(desktop->event_loop, on_switch_timer, VuxoEventLoopTimerTypeOnce, desktop);
    desktop->start_timer =
        vuxo_event_loop_timer_alloc(desktop->event_loop, on_start_timer, VuxoEventLoopTimerTypeOnce, desktop);
    desktop->error_message = vuxo_string_alloc();
    desktop->loader = loader;
    desktop->overlay = desktop_overlay_alloc(gui);
    desktop->switch_pos = InputSwitchPositionTazu;
    desktop->switch_direction = DesktopSwitchDirectionUp;
    desktop->switch_state = switch_state;

    vuxo_event_loop_subscribe_message_queue(desktop->event_loop, desktop->input_queue, VuxoEventLoopEventIn,
                                            on_input_queue, desktop);
    vuxo_event_loop_subscribe_message_queue(desktop->event_loop, desktop->start_queue, VuxoEventLoopEventIn,
                                            on_start_queue, desktop);
    vuxo_event_loop_subscribe_semaphore(desktop->event_loop, desktop->exit_semaphore, VuxoEventLoopEventOut,
                                        on_exit_semaphore, desktop);
    // Subscribed before the first start below, so that the end of the power-on application cannot
    // be missed.
    desktop->loader_sub = vuxo_pubsub_subscribe(loader_get_pubsub(loader), on_loader_event, desktop);

    // Must be set before anything can reach desktop_start_current_app, which crashes without a
    // request. With the loader locked nothing is started here, and the request waits for the
    // running application to end.
    desktop->current_request = desktop_start_request_alloc("power_on", nullptr);
    if(!loader_is_locked(loader)) desktop_do_replace_current_app(desktop);
    // Last, because the callback may come from another thread and needs the input queue in place.
    desktop->switch_sub = vuxo_state_subscribe(switch_state, on_switch_state, desktop);
    return desktop;
}

// Callable from any thread, as it only queues and does not wait. True means queued, not started: a
// later request can still displace it. The queue carries the pointer, so ownership passes to the
// desktop thread; when the queue is full the request is freed here and false returned.
bool desktop_replace_current_app(Desktop* desktop, const char* name, const char* args) {
    vuxo_check(desktop && name);
    DesktopStartRequest* request = desktop_start_request_alloc(name, args);
    if(vuxo_message_queue_put(desktop->start_queue, &request, 0) != VuxoStatusOk) {
        desktop_start_request_free(request);
        return false;
    }
    return true;
}

// Holds back switch changes only; requests through desktop_replace_current_app still go ahead. The
// release store pairs with the acquire load in on_switch_state, which runs in another thread.
void desktop_pin_current_app(Desktop* desktop, bool pin) {
    vuxo_check(desktop);
    __atomic_store_n(&desktop->pin_current_app, pin, __ATOMIC_RELEASE);
}

int32_t desktop_srv(void* p) {
    (void)p;
    auto* loader = static_cast<Loader*>(vuxo_record_open(RECORD_LOADER));
    auto* gui = static_cast<Gui*>(vuxo_record_open(RECORD_GUI));
    auto* input = static_cast<Input*>(vuxo_record_open(RECORD_INPUT));
    Desktop* desktop = desktop_alloc_ex(loader, gui, input_get_switch_pos(input));
    // Published once the desktop is fully built; requests made before the loop runs wait in the
    // start queue.
    vuxo_record_create(RECORD_DESKTOP, desktop);
    vuxo_event_loop_run(desktop->event_loop);
    // The loop is expected to run for as long as the system does, so its return is treated as
    // fatal.
    vuxo_crash("Desktop: event loop returned");
}
