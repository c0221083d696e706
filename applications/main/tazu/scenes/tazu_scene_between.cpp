// The screens between intervals (progress, then the prompt for the next one) and at the end of a
// run (summary, then the finish).
#include "tazu_scenes_i.h"

#include <vuxo/core/check.h>
#include <vuxo/core/log.h>

// Implements four scenes of a timer run: Progress leads to Next and on to Timer, Ending leads to
// Finish and back to the start. Each entry takes a snapshot of the run from the timer service,
// builds its views under the GUI lock and starts the transition that the scene before it prepared.
// Input and animation callbacks only send custom events; the event handlers change scenes. Each
// exit removes the input callback, frees the views and zeroes the scene's data, so the next entry
// starts clean.
#define TAZU_ASSET(path) "/ext/apps_assets/tazu/" path

namespace {

// The run changed underneath a screen that needs it (a snapshot from elsewhere): back to the
// start instead of showing something that does not exist.
bool run_fits(TazuApp* app, bool fits, const char* scene) {
    // On false the caller leaves its entry with nothing built. The return is sent as an event and
    // so handled by the scene's own event handler, and the exit must cope with empty data.
    if(fits) return true;
    VUXO_LOG_W(TAZU_APP_TAG, "%s: the run changed, back to the start", scene);
    tazu_send_custom_event(app, TazuCustomEventReturnToStart);
    return false;
}

// Shared by Next and Progress, where the run is still under way and has to be stopped before the
// screen is left.
void stop_and_return(TazuApp* app) {
    tazu_timer_stop(app->tazu_timer);
    tazu_prepare_transition(app, TazuTransitionTypeDefault);
    tazu_return_to_start_or_exit(app);
}

// Start on the prompt screens: press and release move the prompt, a Short press goes on.
template <TazuAppSceneId id, typename Data> bool prompt_input(const InputEvent* event, void* context) {
    if(event->key != InputKeyStart) return false;
    auto* app = static_cast<TazuApp*>(context);
    auto* d = static_cast<Data*>(scene_manager_get_scene_data(app->scene_manager, id));
    if(event->type == InputTypePress && d->prompt) prompt_overlay_set_pressed(d->prompt, true);
    if(event->type == InputTypeRelease && d->prompt) prompt_overlay_set_pressed(d->prompt, false);
    if(event->type == InputTypeShort) tazu_send_custom_event(app, TazuCustomEventStartShortPressed);
    // Start is taken in every input type, also those that do nothing here.
    return true;
}

// For the scenes without a prompt: only the Short press is taken, other input types of Start are
// passed on.
bool start_input(const InputEvent* event, void* context) {
    if(event->key != InputKeyStart || event->type != InputTypeShort) return false;
    tazu_send_custom_event(static_cast<TazuApp*>(context), TazuCustomEventStartShortPressed);
    return true;
}

GuiLayer* main_layer(TazuApp* app) {
    return gui_get_layer(app->gui, GuiLayerIdMain);
}

} // namespace

// ---- Next ----

namespace {

struct NextData {
    FlexLayout* row;
    AnimPlayer* arrow;
    PromptOverlay* prompt;
    ProgressView* progress;
    // The state shown on entry. The event handler picks the transition from it, so the transition
    // agrees with the text on the screen even if the service has moved on.
    TazuTimerState state;
    // Stays false when entry turned back early; exit and the Start event then leave the null
    // pointers alone.
    bool built;
};

// One name for the instantiation, so that adding and removing the callback use the same function
// pointer.
constexpr auto next_input = prompt_input<TazuAppSceneIdNext, NextData>;

} // namespace

const size_t tazu_scene_next_data_size = sizeof(NextData);

void tazu_scene_next_on_enter(void* context) {
    auto* app = static_cast<TazuApp*>(context);
    auto* d = tazu_scene_data<NextData>(app, TazuAppSceneIdNext);
    TazuTimerRunInfo info;
    // Taken before the GUI lock, because this call waits on the timer service and would otherwise
    // hold up the GUI. The other scenes keep the same order.
    tazu_timer_get_run_info(app->tazu_timer, &info);
    if(!run_fits(app, tazu_flow_fits_next(&info), "Next")) return;
    // One flag drives arrow, word and colour: red with TAZU before work, green with REST
    // otherwise.
    const bool work = info.state == TazuTimerStateWork;
    d->state = info.state;
    gui_lock(app->gui);
    d->row = flex_layout_alloc(app->front_window, FlexLayoutTypeRow);
    Widget* row = flex_layout_get_base(d->row);
    flex_layout_set_spacing(d->row, 2);
    flex_layout_set_align(d->row, FlexLayoutAlignStart, FlexLayoutAlignCenter, FlexLayoutAlignCenter);
    widget_set_align(row, AlignTopMid);
    widget_set_pos_y(row, 3);
    Label* start = label_alloc(row);
    label_set_font(start, GuiFontTiny5_8);
    label_set_text(start, "Start");
    d->arrow = anim_player_alloc(row);
    anim_player_set_source(
        d->arrow, work ? TAZU_ASSET("animations/arrow_red_5x5.anim") : TAZU_ASSET("animations/arrow_green_5x5.anim"));
    Label* what = label_alloc(row);
    label_set_font(what, GuiFontTiny5_8);
    label_set_text(what, work ? "TAZU" : "REST");
    label_set_text_color(what, work ? Color{74, 60, 255, 255} : Color{116, 233, 10, 255});
    d->progress = progress_view_alloc(app->front_window);
    widget_set_align(progress_view_get_base(d->progress), AlignBottomMid);
    progress_view_set_progress(d->progress, info.current_interval_idx - 1, info.config.interval.cycles_count, true);
    d->prompt = prompt_overlay_alloc(app->front_window);
    // The prompt moves the row, so it holds on to it; exit frees the prompt before the row.
    prompt_overlay_set_animation_target(d->prompt, row);
    gui_layer_add_input_callback(main_layer(app), next_input, app);
    gui_unlock(app->gui);
    d->built = true;
    VUXO_LOG_I(TAZU_APP_TAG, "Scene Next");
    // Called once the views exist and the lock is released.
    tazu_start_transition(app);
}

void tazu_scene_next_on_exit(void* context) {
    auto* app = static_cast<TazuApp*>(context);
    auto* d = tazu_scene_data<NextData>(app, TazuAppSceneIdNext);
    if(d->built) {
        gui_lock(app->gui);
        // Removed before anything is freed and under the same lock, so no key press can reach a
        // freed prompt.
        gui_layer_remove_input_callback(main_layer(app), next_input);
        prompt_overlay_free(d->prompt);
        progress_view_free(d->progress);
        // The arrow is a child of the row and goes before it.
        anim_player_free(d->arrow);
        flex_layout_free(d->row);
        gui_unlock(app->gui);
    }
    *d = {};
}

bool tazu_scene_next_on_event(const SceneManagerEvent* event, void* context) {
    auto* app = static_cast<TazuApp*>(context);
    auto* d = tazu_scene_data<NextData>(app, TazuAppSceneIdNext);
    // Without the views a Start press is not acted on; it falls through to the last line, which
    // reports it as handled.
    if(tazu_is_custom(event, TazuCustomEventStartShortPressed) && d->built) {
        tazu_prepare_transition(app, d->state == TazuTimerStateWork ? TazuTransitionTypeWork : TazuTransitionTypeRest);
        // Timer's entry resumes the service in the upcoming state.
        if(!scene_manager_search_and_switch_to_previous_scene(app->scene_manager, TazuAppSceneIdTimer))
            scene_manager_next_scene(app->scene_manager, TazuAppSceneIdTimer);
        return true;
    }
    // ReturnToStart is also what run_fits sends when the entry found an unsuitable run.
    if(tazu_is_custom(event, TazuCustomEventReturnToStart) || event->type == SceneManagerEventTypeBack) {
        stop_and_return(app);
        return true;
    }
    // Custom events without a use here count as handled; other event types are reported as not
    // handled.
    return event->type == SceneManagerEventTypeCustom;
}

// ---- Progress ----

namespace {

struct ProgressData {
    // Also tells whether the views were built: null means that entry turned back.
    ProgressCounter* counter;
    ProgressView* progress;
    // The pending switch to Next; null when none is waiting.
    RunLater* later;
};

// Goes on to Next when nobody pressed Start in time.
void progress_later(void* context) {
    auto* app = static_cast<TazuApp*>(context);
    // Cleared first: the call has already fired, and the exit that follows must not cancel a used
    // handle.
    tazu_scene_data<ProgressData>(app, TazuAppSceneIdProgress)->later = nullptr;
    tazu_prepare_transition(app, TazuTransitionTypeAutomatic);
    scene_manager_next_scene(app->scene_manager, TazuAppSceneIdNext);
}

} // namespace

const size_t tazu_scene_progress_data_size = sizeof(ProgressData);

void tazu_scene_progress_on_enter(void* context) {
    auto* app = static_cast<TazuApp*>(context);
    auto* d = tazu_scene_data<ProgressData>(app, TazuAppSceneIdProgress);
    TazuTimerRunInfo info;
    tazu_timer_get_run_info(app->tazu_timer, &info);
    TazuFlowProgress p;
    if(!run_fits(app, tazu_flow_progress(&info, &p), "Progress")) return;
    // Set only for a run that fits, while exit switches the lights off in either case.
    tazu_set_status_lights(app, p.lights);
    gui_lock(app->gui);
    d->counter = progress_counter_alloc(app->front_window);
    Widget* counter = progress_counter_get_base(d->counter);
    widget_set_align(counter, AlignTopMid);
    widget_set_pos_y(counter, 3);
    progress_counter_set_values(d->counter, p.done, p.total);
    d->progress = progress_view_alloc(app->front_window);
    Widget* view = progress_view_get_base(d->progress);
    widget_set_align(view, AlignBottomMid);
    progress_view_set_progress(d->progress, info.current_interval_idx - 1, info.config.interval.cycles_count, false);
    // Slides the bar from offset -6 to its resting place at 0.
    animate_pos_y(view, -6, 0, 300);
    gui_layer_add_input_callback(main_layer(app), start_input, app);
    gui_unlock(app->gui);
    // Started last, when the views are complete. It runs through the application's event loop,
    // like the scene's events.
    d->later = run_later(app->event_loop, progress_later, app, 2000);
    VUXO_LOG_I(TAZU_APP_TAG, "Scene Progress");
    tazu_start_transition(app);
}

void tazu_scene_progress_on_exit(void* context) {
    auto* app = static_cast<TazuApp*>(context);
    auto* d = tazu_scene_data<ProgressData>(app, TazuAppSceneIdProgress);
    // Without this, leaving early by Start or Back would let the delayed call push Next on top of
    // whatever scene is current by then. The handle is null when the call has run or was never
    // made.
    run_later_cancel(d->later);
    if(d->counter) {
        gui_lock(app->gui);
        gui_layer_remove_input_callback(main_layer(app), start_input);
        progress_view_free(d->progress);
        progress_counter_free(d->counter);
        gui_unlock(app->gui);
    }
    tazu_set_status_lights(app, TazuStatusLightsTypeOff);
    *d = {};
}

bool tazu_scene_progress_on_event(const SceneManagerEvent* event, void* context) {
    auto* app = static_cast<TazuApp*>(context);
    auto* d = tazu_scene_data<ProgressData>(app, TazuAppSceneIdProgress);
    if(tazu_is_custom(event, TazuCustomEventStartShortPressed) && d->counter) {
        // Start goes to the same scene as the delay does, only with the Skip transition in place
        // of the automatic one.
        tazu_prepare_transition(app, TazuTransitionTypeSkip);
        scene_manager_next_scene(app->scene_manager, TazuAppSceneIdNext);
        return true;
    }
    if(tazu_is_custom(event, TazuCustomEventReturnToStart) || event->type == SceneManagerEventTypeBack) {
        stop_and_return(app);
        return true;
    }
    return event->type == SceneManagerEventTypeCustom;
}

// ---- Ending ----

namespace {

struct EndingData {
    SummaryView* summary;
    AnimPlayer* animation;
    // The animation callbacks receive this struct as their context, so the application is reached
    // through it.
    TazuApp* app;
    // Keeps a finished animation from sending its event more than once; a second one could arrive
    // in the next scene.
    bool completed_sent;
};

// Sends the event that leads to Finish. A frame flagged as both finished and failed sends nothing,
// and the scene then waits for Start or Back.
void ending_frame(AnimPlayer*, const AnimFileFrameInfo* frame, void* context) {
    auto* d = static_cast<EndingData*>(context);
    if((frame->flags & AnimFileFrameFlagFinished) && !(frame->flags & AnimFileFrameFlagError) && !d->completed_sent) {
        d->completed_sent = true;
        tazu_send_custom_event(d->app, TazuCustomEventAnimationCompleted);
    }
}

// GUI thread, lock held.
void ending_summary_done(void* context) {
    auto* d = static_cast<EndingData*>(context);
    widget_set_visible(anim_player_get_base(d->animation), true);
    anim_player_start(d->animation);
}

} // namespace

const size_t tazu_scene_ending_data_size = sizeof(EndingData);

void tazu_scene_ending_on_enter(void* context) {
    auto* app = static_cast<TazuApp*>(context);
    auto* d = tazu_scene_data<EndingData>(app, TazuAppSceneIdEnding);
    TazuTimerRunInfo info;
    tazu_timer_get_run_info(app->tazu_timer, &info);
    // The summary needs the interval settings, which are read only for a run in this mode.
    if(!run_fits(app, info.config.mode == TazuTimerModeInterval, "Ending")) return;
    d->app = app;
    gui_lock(app->gui);
    d->summary = summary_view_alloc(app->front_window);
    Widget* summary = summary_view_get_base(d->summary);
    widget_set_align(summary, AlignCenter);
    // The callback uses d->animation, which is created further down. The GUI lock, held until the
    // scene is complete, keeps the GUI thread from calling it too early.
    summary_view_set_completed_callback(d->summary, ending_summary_done, d);
    summary_view_set_cycles_count(d->summary, info.config.interval.cycles_count);
    animate_pos_y(summary, -6, 0, 500);
    d->animation = anim_player_alloc(app->front_window);
    anim_player_set_source(d->animation, TAZU_ASSET("animations/tazu_ending_72x16.anim"));
    anim_player_set_section(d->animation, 0, "default");
    // Paused and hidden until ending_summary_done, so it neither covers the summary nor finishes
    // before it.
    anim_player_pause(d->animation);
    anim_player_set_frame_callback(d->animation, ending_frame, d);
    widget_set_visible(anim_player_get_base(d->animation), false);
    gui_layer_add_input_callback(main_layer(app), start_input, app);
    gui_unlock(app->gui);
    VUXO_LOG_I(TAZU_APP_TAG, "Scene Ending");
    tazu_start_transition(app);
}

void tazu_scene_ending_on_exit(void* context) {
    auto* app = static_cast<TazuApp*>(context);
    auto* d = tazu_scene_data<EndingData>(app, TazuAppSceneIdEnding);
    if(d->summary) {
        gui_lock(app->gui);
        gui_layer_remove_input_callback(main_layer(app), start_input);
        // Detached before the player is freed, so no frame reaches the data that is zeroed at the
        // end.
        anim_player_set_frame_callback(d->animation, nullptr, nullptr);
        anim_player_free(d->animation);
        summary_view_free(d->summary);
        gui_unlock(app->gui);
    }
    *d = {};
}

bool tazu_scene_ending_on_event(const SceneManagerEvent* event, void* context) {
    auto* app = static_cast<TazuApp*>(context);
    auto* d = tazu_scene_data<EndingData>(app, TazuAppSceneIdEnding);
    // Start and the finished animation lead to the same scene; the event only decides between the
    // Skip and the Ending transition.
    if(d->summary &&
       (tazu_is_custom(event, TazuCustomEventStartShortPressed) ||
        tazu_is_custom(event, TazuCustomEventAnimationCompleted))) {
        tazu_prepare_transition(
            app, event->event == TazuCustomEventStartShortPressed ? TazuTransitionTypeSkip : TazuTransitionTypeEnding);
        scene_manager_next_scene(app->scene_manager, TazuAppSceneIdFinish);
        return true;
    }
    if(tazu_is_custom(event, TazuCustomEventReturnToStart) || event->type == SceneManagerEventTypeBack) {
        tazu_prepare_transition(app, TazuTransitionTypeDefault);
        tazu_return_to_start_or_exit(app);
        return true;
    }
    return event->type == SceneManagerEventTypeCustom;
}

// ---- Finish ----

namespace {

// Has no flag for a built scene, because entry has no early return: exit can free all three
// without a check.
struct FinishData {
    AnimPlayer* confetti;
    SummaryLabel* label;
    PromptOverlay* prompt;
};

constexpr auto finish_input = prompt_input<TazuAppSceneIdFinish, FinishData>;

// The context is the label, not the application, so the prompt that calls this must be freed
// before the label.
void finish_prompt(void* context) {
    summary_label_switch_display(static_cast<SummaryLabel*>(context));
}

} // namespace

const size_t tazu_scene_finish_data_size = sizeof(FinishData);

// Accepts a run of any mode, unlike the scenes before it. Outside interval mode the label gets no
// cycle count and the prompt no callback, so the label is not switched.
void tazu_scene_finish_on_enter(void* context) {
    auto* app = static_cast<TazuApp*>(context);
    auto* d = tazu_scene_data<FinishData>(app, TazuAppSceneIdFinish);
    TazuTimerRunInfo info;
    tazu_timer_get_run_info(app->tazu_timer, &info);
    gui_lock(app->gui);
    d->confetti = anim_player_alloc(app->front_window);
    anim_player_set_source(d->confetti, TAZU_ASSET("animations/finished_confetti_72x16.anim"));
    d->label = summary_label_alloc(app->front_window);
    Widget* label = summary_label_get_base(d->label);
    widget_set_align(label, AlignTopMid);
    widget_set_pos_y(label, 5);
    d->prompt = prompt_overlay_alloc(app->front_window);
    prompt_overlay_set_animation_target(d->prompt, label);
    if(info.config.mode == TazuTimerModeInterval) {
        summary_label_set_cycles_count(d->label, info.config.interval.cycles_count);
        prompt_overlay_set_callback(d->prompt, finish_prompt, d->label);
    }
    gui_layer_add_input_callback(main_layer(app), finish_input, app);
    gui_unlock(app->gui);
    // Played after the GUI lock is released, so starting the sound does not hold up drawing.
    tazu_play_sound(app, TAZU_ASSET("sounds/session_completed.snd"));
    VUXO_LOG_I(TAZU_APP_TAG, "Scene Finish");
    tazu_start_transition(app);
}

void tazu_scene_finish_on_exit(void* context) {
    auto* app = static_cast<TazuApp*>(context);
    auto* d = tazu_scene_data<FinishData>(app, TazuAppSceneIdFinish);
    gui_lock(app->gui);
    // Same order as in Next: input first, then the prompt, then the label it moves and calls back
    // on.
    gui_layer_remove_input_callback(main_layer(app), finish_input);
    prompt_overlay_free(d->prompt);
    summary_label_free(d->label);
    anim_player_free(d->confetti);
    gui_unlock(app->gui);
    *d = {};
}

bool tazu_scene_finish_on_event(const SceneManagerEvent* event, void* context) {
    auto* app = static_cast<TazuApp*>(context);
    // Start, Back and a requested return all end the same way, since nothing follows this scene.
    if(tazu_is_custom(event, TazuCustomEventStartShortPressed) || tazu_is_custom(event, TazuCustomEventReturnToStart) ||
       event->type == SceneManagerEventTypeBack) {
        tazu_prepare_transition(app, TazuTransitionTypeDefault);
        // Closes the run in the service before the application goes back to the start or exits.
        tazu_timer_finalize(app->tazu_timer);
        tazu_return_to_start_or_exit(app);
        return true;
    }
    return event->type == SceneManagerEventTypeCustom;
}
