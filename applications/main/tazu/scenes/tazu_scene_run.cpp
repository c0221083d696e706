// The start screen, the overview of an Interval run, the running timer and the request of the
// timer service to show it.
#include "tazu_scenes_i.h"

#include <stdio.h>
#include <string.h>

#include <vuxo/core/check.h>
#include <vuxo/core/kernel.h>
#include <vuxo/core/log.h>
#include <vuxo/core/mutex.h>

// Takes the application from the start menu to a running timer, as scenes built from on_enter,
// on_event and on_exit. Menu and key callbacks only post custom events, which on_event turns into
// scene changes or calls to the timer service. The service publishes on its own thread:
// timer_hub_callback stores values in TimerShared under a mutex and queues a code, and the Timer
// scene draws from a copy. A scene change is prepared with tazu_prepare_transition, and the scene
// entered calls tazu_start_transition once its widgets exist. The flag show_timer_requested
// decides whether the Timer scene starts a run or joins one.
#define TAZU_ASSET(path) "/ext/apps_assets/tazu/" path

// ---- Start ----

namespace {

struct StartData {
    FlexLayout* row;
    AnimPlayer* logo;
    AnimMenu* menu;
    Menu* back_menu;
};

// Sends the menu index itself as the event number, so on_event sees 0 for Start and 1 for Setup.
// Numbers below TazuCustomEventIndexMax are treated as indices there.
void start_menu_callback(uint32_t index, void* context) {
    tazu_send_custom_event(static_cast<TazuApp*>(context), index);
}

} // namespace

const size_t tazu_scene_start_data_size = sizeof(StartData);

// Undoes what a run may have left behind before the menu is drawn: the front display is unblanked,
// and status lights, matter and priority go off. The profile is loaded here because choosing Start
// later reads the run mode from the timer.
void tazu_scene_start_on_enter(void* context) {
    auto* app = static_cast<TazuApp*>(context);
    auto* d = tazu_scene_data<StartData>(app, TazuAppSceneIdStart);
    tazu_timer_load_profile(app->tazu_timer, tazu_get_profile_id(app));
    tazu_load_app_config(app);
    tazu_apply_app_config(app);
    front_display_set_blanked(app->front_display, false);
    tazu_set_status_lights(app, TazuStatusLightsTypeOff);
    tazu_set_matter(app, false);
    tazu_set_priority(app, false);
    const TazuAppGlobalPreset* preset = tazu_get_global_preset(app);
    gui_lock(app->gui);
    nav_bar_reset_location(app->nav_bar);
    widget_set_visible(mirror_card_get_base(app->timer_card), false);
    widget_set_visible(nav_bar_get_base(app->nav_bar), true);
    d->row = flex_layout_alloc(app->front_window, FlexLayoutTypeRow);
    d->logo = anim_player_alloc(flex_layout_get_base(d->row));
    anim_player_set_source(d->logo, preset->start_anim_path);
    d->menu = anim_menu_alloc(flex_layout_get_base(d->row));
    anim_menu_set_source(d->menu, "/ext/apps_assets/shared/animations/start_menu_31x16.anim", 2);
    // Only the front menu has a callback. The items of back_menu get nullptr, so one choice is
    // reported once.
    anim_menu_set_callback(d->menu, start_menu_callback, app);
    d->back_menu = menu_alloc(app->back_window);
    menu_add_item(d->back_menu, "Start", nullptr, "/ext/apps_assets/shared/images/start_11x11.bin", 0, nullptr,
                  nullptr);
    menu_add_item(d->back_menu, "Setup", nullptr, "/ext/apps_assets/shared/images/setup_11x11.bin", 1, nullptr,
                  nullptr);
    gui_unlock(app->gui);
    VUXO_LOG_I(TAZU_APP_TAG, "Scene Start");
    tazu_start_transition(app);
}

void tazu_scene_start_on_exit(void* context) {
    auto* app = static_cast<TazuApp*>(context);
    auto* d = tazu_scene_data<StartData>(app, TazuAppSceneIdStart);
    gui_lock(app->gui);
    menu_free(d->back_menu);
    anim_menu_free(d->menu);
    anim_player_free(d->logo);
    flex_layout_free(d->row);
    gui_unlock(app->gui);
    *d = {};
}

// Custom events it has no use for are swallowed too, such as a timer event still queued from a
// scene just left. Only an index below TazuCustomEventIndexMax other than 0 and 1 is a programming
// error and crashes.
bool tazu_scene_start_on_event(const SceneManagerEvent* event, void* context) {
    auto* app = static_cast<TazuApp*>(context);
    if(event->type == SceneManagerEventTypeBack) return true; // the start screen ends nothing
    if(event->type != SceneManagerEventTypeCustom) return false;
    if(event->event == 0) {
        gui_lock(app->gui);
        // The bar is swapped for the timer card here because neither the Overview nor the Timer
        // scene hides the bar. Header and footer stay off until the Timer scene turns them on.
        widget_set_visible(nav_bar_get_base(app->nav_bar), false);
        widget_set_visible(mirror_card_get_base(app->timer_card), true);
        mirror_card_set_show_header(app->timer_card, false);
        mirror_card_set_show_footer(app->timer_card, false);
        gui_unlock(app->gui);
        tazu_prepare_transition(app, TazuTransitionTypeSelect);
        TazuTimerRunInfo info;
        tazu_timer_get_run_info(app->tazu_timer, &info);
        scene_manager_next_scene(app->scene_manager, tazu_flow_after_start(info.config.mode).scene);
    } else if(event->event == 1) {
        tazu_push_location(app, "SETUP");
        scene_manager_next_scene(app->scene_manager, TazuAppSceneIdSetup);
    } else if(event->event < TazuCustomEventIndexMax) {
        vuxo_crash("Invalid start menu index");
    }
    return true;
}

// ---- Overview ----

namespace {

struct OverviewData {
    AnimPlayer* background;
    OverviewLabel* label;
    RunLater* later;
};

void overview_later(void* context) {
    auto* app = static_cast<TazuApp*>(context);
    // The delayed call has fired, so its handle is dropped before the scene changes; on_exit hands
    // whatever is left in it to run_later_cancel.
    tazu_scene_data<OverviewData>(app, TazuAppSceneIdOverview)->later = nullptr;
    tazu_prepare_transition(app, TazuTransitionTypeAutomatic);
    scene_manager_next_scene(app->scene_manager, TazuAppSceneIdTimer);
}

bool overview_input(const InputEvent* event, void* context) {
    if(event->type != InputTypeShort) return false;
    auto* app = static_cast<TazuApp*>(context);
    if(event->key == InputKeyOk)
        tazu_send_custom_event(app, TazuCustomEventOkShortPressed);
    else if(event->key == InputKeyStart)
        tazu_send_custom_event(app, TazuCustomEventStartShortPressed);
    else
        return false;
    return true;
}

} // namespace

const size_t tazu_scene_overview_data_size = sizeof(OverviewData);

void tazu_scene_overview_on_enter(void* context) {
    auto* app = static_cast<TazuApp*>(context);
    auto* d = tazu_scene_data<OverviewData>(app, TazuAppSceneIdOverview);
    TazuTimerRunInfo info;
    tazu_timer_get_run_info(app->tazu_timer, &info);
    if(!tazu_flow_fits_interval(&info)) {
        // The run changed underneath (a snapshot from elsewhere): nothing to overview.
        VUXO_LOG_W(TAZU_APP_TAG, "Overview without an Interval run");
        // The way back is posted as an event, so on_enter ends first and on_event then does the
        // change. Nothing has been built yet: no widgets, no input callback, no delayed call.
        tazu_send_custom_event(app, TazuCustomEventReturnToStart);
        return;
    }
    gui_lock(app->gui);
    d->background = anim_player_alloc(app->front_window);
    anim_player_set_source(d->background, TAZU_ASSET("animations/overview_72x16.anim"));
    d->label = overview_label_alloc(app->front_window);
    widget_set_align(overview_label_get_base(d->label), AlignCenter);
    // Whole minutes for the label: a work time of 1500000 ms gives 25 and a rest time of 300000 ms
    // gives 5. A remainder below a minute is cut off.
    overview_label_set_intervals(d->label, info.config.interval.work_time_ms / 60000,
                                 info.config.interval.rest_time_ms / 60000);
    gui_layer_add_input_callback(gui_get_layer(app->gui, GuiLayerIdMain), overview_input, app);
    gui_unlock(app->gui);
    d->later = run_later(app->event_loop, overview_later, app, 2250);
    VUXO_LOG_I(TAZU_APP_TAG, "Scene Overview");
    tazu_start_transition(app);
}

void tazu_scene_overview_on_exit(void* context) {
    auto* app = static_cast<TazuApp*>(context);
    auto* d = tazu_scene_data<OverviewData>(app, TazuAppSceneIdOverview);
    // The delayed call goes first: left pending, it would push the Timer scene after the user had
    // already gone on or back.
    run_later_cancel(d->later);
    gui_lock(app->gui);
    gui_layer_remove_input_callback(gui_get_layer(app->gui, GuiLayerIdMain), overview_input);
    // An on_enter that found no Interval run returned before creating these two.
    if(d->label) overview_label_free(d->label);
    if(d->background) anim_player_free(d->background);
    gui_unlock(app->gui);
    *d = {};
}

// Back only chooses the transition and returns false, leaving the step itself to the scene
// manager. OK and Start go to the Timer scene at once, without waiting for overview_later.
bool tazu_scene_overview_on_event(const SceneManagerEvent* event, void* context) {
    auto* app = static_cast<TazuApp*>(context);
    if(event->type == SceneManagerEventTypeBack) {
        tazu_prepare_transition(app, TazuTransitionTypeDefault);
        return false;
    }
    if(tazu_is_custom(event, TazuCustomEventStartShortPressed) ||
       tazu_is_custom(event, TazuCustomEventOkShortPressed)) {
        tazu_prepare_transition(app, TazuTransitionTypeSkip);
        scene_manager_next_scene(app->scene_manager, TazuAppSceneIdTimer);
        return true;
    }
    if(tazu_is_custom(event, TazuCustomEventReturnToStart)) {
        tazu_prepare_transition(app, TazuTransitionTypeAutomatic);
        tazu_return_to_start_or_exit(app);
        return true;
    }
    return false;
}

// ---- Timer ----

namespace {

// What the hub callback (timer thread) hands over; guarded by `mutex`.
struct TimerShared {
    TazuTimerMode timer_mode;
    TazuTimerMode prev_timer_mode;
    TazuTimerState timer_state;
    uint32_t time_elapsed_s;
    uint32_t time_remaining_s;
    bool is_paused;
    bool is_force_ended;
    uint32_t seen; // which events the hub brought since entry
};

// One bit per kind, so they combine in `seen`: a tick and a state change give 1 | 4 = 5, and
// pull_run_state then fills in just the mode and the pause. The end of an interval has no bit, as
// nothing is read back for it.
enum : uint32_t { kSeenTick = 1, kSeenMode = 2, kSeenState = 4, kSeenPaused = 8 };

// The timer thread reaches mutex, app and shared through the subscription's context, so they must
// stay valid as long as the subscription does. custom_preset is a member so that the pointer given
// to the indicator is still good after on_state returns.
struct TimerData {
    TimerIndicator* indicator;
    TimerLabel* label;
    PauseOverlay* pause;
    VuxoPubSub* hub;
    VuxoPubSubSubscription* subscription;
    VuxoEventLoopTimer* show_label_timer;
    VuxoMutex* mutex;
    TazuApp* app;
    TimerIndicatorPreset custom_preset;
    bool is_custom_theme;
    TimerShared shared;
};

// Longest wait of the timer thread for room in the event queue. After that the code is dropped,
// but the values are already in TimerShared, so the next handler that runs still sees them.
constexpr uint32_t kHubPutWaitMs = 500;

// The three groups are background, progress and foreground. An infinite run has no end to measure
// progress against, so only its background is set.
const TimerIndicatorPreset kIndicatorInfinite = {{TAZU_ASSET("animations/indicator_tazu_72x16.anim")}, {}, {}};
const TimerIndicatorPreset kIndicatorWork = {
    {TAZU_ASSET("animations/particles_tazu_41x16.anim")},
    {TAZU_ASSET("lottie/progress_tazu_41x16.json"), TimerIndicatorProgressDirectionHorizontal, 0, 38},
    {TAZU_ASSET("images/indicator_tazu_41x16.bin")}};
const TimerIndicatorPreset kIndicatorRest = {
    {TAZU_ASSET("animations/particles_rest_41x16.anim")},
    {TAZU_ASSET("lottie/progress_rest_41x16.json"), TimerIndicatorProgressDirectionVertical, 0, 22},
    {TAZU_ASSET("images/indicator_rest_41x16.bin")}};
const TimerIndicatorTransition kIndicatorShrink = {TAZU_ASSET("animations/indicator_tazu_transition_72x16.anim"), 666,
                                                   70, 39};
const TimerLabelPreset kLabelPresets[2] = {
    {Color{119, 96, 255, 255}, Color{57, 41, 139, 255}},
    {Color{135, 194, 62, 255}, Color{68, 99, 29, 255}},
};

// Copies everything under one lock, so the fields belong together and the handlers can draw
// without keeping the timer thread waiting for the mutex.
TimerShared shared_copy(TimerData* d) {
    vuxo_mutex_acquire(d->mutex, VuxoWaitForever);
    TimerShared s = d->shared;
    vuxo_mutex_release(d->mutex);
    return s;
}

// Timer thread: store and post, never wait long (the application may be waiting on this thread).
void timer_hub_callback(const void* message, void* context) {
    auto* d = static_cast<TimerData*>(context);
    const auto* e = static_cast<const TazuTimerEvent*>(message);
    uint32_t code;
    vuxo_mutex_acquire(d->mutex, VuxoWaitForever);
    switch(e->type) {
    case TazuTimerEventTypeTick:
        d->shared.time_elapsed_s = e->tick.time_elapsed_s;
        d->shared.time_remaining_s = e->tick.time_remaining_s;
        d->shared.seen |= kSeenTick;
        code = TazuCustomEventTimerTick;
        break;
    case TazuTimerEventTypeModeChanged:
        d->shared.prev_timer_mode = d->shared.timer_mode;
        d->shared.timer_mode = e->mode_changed.mode;
        d->shared.seen |= kSeenMode;
        code = TazuCustomEventTimerModeChanged;
        break;
    case TazuTimerEventTypeStateChanged:
        d->shared.timer_state = e->state_changed.state;
        d->shared.seen |= kSeenState;
        code = TazuCustomEventTimerStateChanged;
        break;
    case TazuTimerEventTypeIntervalEnded:
        d->shared.is_force_ended = e->interval_ended.is_forced;
        code = TazuCustomEventTimerIntervalEnded;
        break;
    case TazuTimerEventTypePaused:
        d->shared.is_paused = e->paused.is_paused;
        d->shared.seen |= kSeenPaused;
        code = TazuCustomEventTimerPaused;
        break;
    // An unknown event posts nothing, since code has no value for it; the mutex has to be released
    // on this path too.
    default: vuxo_mutex_release(d->mutex); return;
    }
    // Released before the put, which may block: a handler in shared_copy would otherwise wait for
    // the mutex while the full queue waits for that handler to empty it.
    vuxo_mutex_release(d->mutex);
    if(vuxo_message_queue_put(d->app->event_queue, &code, kHubPutWaitMs) != VuxoStatusOk)
        VUXO_LOG_W(TAZU_APP_TAG, "Timer event %lu dropped", static_cast<unsigned long>(code));
}

bool timer_input(const InputEvent* event, void* context) {
    if(event->type != InputTypeShort) return false;
    auto* app = static_cast<TazuApp*>(context);
    switch(event->key) {
    case InputKeyUp: tazu_send_custom_event(app, TazuCustomEventTimeIncrement); return true;
    case InputKeyDown: tazu_send_custom_event(app, TazuCustomEventTimeDecrement); return true;
    case InputKeyOk: tazu_send_custom_event(app, TazuCustomEventTimerSkip); return true;
    case InputKeyStart: tazu_send_custom_event(app, TazuCustomEventStartShortPressed); return true;
    default: return false;
    }
}

// True when the time label should keep clear of a custom background: it is then hidden and shown
// only now and then. During rest, and with the default theme, it stays visible.
bool label_tweaks(TimerData* d, const TimerShared& s) {
    return d->is_custom_theme && s.timer_state == TazuTimerStateWork;
}

// Flips the label and restarts the one-shot timer itself, so the cycle goes on: 5000 with the
// label shown, then 15000 with it hidden. It ends when on_state, on_paused or the scene's exit
// stops the timer.
void show_label_fired(void* context) {
    auto* d = static_cast<TimerData*>(context);
    const bool shown = timer_label_is_shown(d->label);
    gui_lock(d->app->gui);
    if(shown)
        timer_label_hide(d->label, true);
    else
        timer_label_show(d->label, true);
    gui_unlock(d->app->gui);
    vuxo_event_loop_timer_start(d->show_label_timer, shown ? 15000 : 5000);
}

// The preset is cleared first, so a change from an image theme to an animation leaves no old path
// behind. One of the three paths is then set by file type. It is the pointer taken from bg_path,
// so the preset has to be rebuilt when the theme changes.
void apply_theme(TazuApp* app, TimerData* d) {
    d->is_custom_theme = !tazu_theme_is_default(app->theme);
    d->custom_preset = {};
    if(!d->is_custom_theme) return;
    const char* path = vuxo_string_get_cstr(app->theme->bg_path);
    switch(app->theme->bg_type) {
    case TazuThemeFileTypeImage: d->custom_preset.foreground_config.image_path = path; break;
    case TazuThemeFileTypeAnim: d->custom_preset.background_config.anim_path = path; break;
    case TazuThemeFileTypeLottieAnim: d->custom_preset.progress_config.lottie_path = path; break;
    default: break;
    }
}

// State and pause both affect the outputs, so on_state and on_paused each call this;
// tazu_flow_outputs makes the decision.
void update_outputs(TazuApp* app, const TimerShared& s) {
    const TazuFlowOutputs o = tazu_flow_outputs(s.timer_state, s.is_paused);
    tazu_set_status_lights(app, o.lights);
    tazu_set_matter(app, o.active);
    tazu_set_priority(app, o.active);
    tazu_set_front_display_blanking(app, o.blanked);
}

// Below one hour the form is MM:SS, so 3599 gives 59:59; from 3600 on hours are added, giving
// 1:00:00. The largest uint32_t value needs 13 characters and the terminator, which fits the 16
// bytes on_tick passes.
void format_card_time(char* out, size_t size, uint32_t s) {
    const unsigned long h = s / 3600, m = s / 60 % 60, sec = s % 60;
    if(s < 3600)
        snprintf(out, size, "%02lu:%02lu", s / 60ul, sec);
    else
        snprintf(out, size, "%lu:%02lu:%02lu", h, m, sec);
}

void on_tick(TazuApp* app, TimerData* d, const TimerShared& s) {
    // Elapsed and remaining add up to the length of the phase: 300 and 900 give 1200, so progress
    // is 0.25. Both can be zero, hence the test before the division.
    const uint32_t total = s.time_elapsed_s + s.time_remaining_s;
    char text[16];
    format_card_time(text, sizeof(text), s.time_remaining_s);
    const bool tweaks = label_tweaks(d, s);
    gui_lock(app->gui);
    timer_indicator_set_progress(d->indicator, total ? static_cast<float>(s.time_elapsed_s) / total : 0.0f);
    timer_label_set_time(d->label, s.time_remaining_s);
    mirror_card_set_footer_primary_text(app->timer_card, text);
    // A hidden label comes back for the final countdown. Restarting the timer with 5000 replaces
    // the pending flip, which could otherwise hide the label again before zero.
    if(tweaks && s.time_remaining_s == 3) timer_label_show(d->label, true);
    gui_unlock(app->gui);
    if(tweaks && s.time_remaining_s == 3) vuxo_event_loop_timer_start(d->show_label_timer, 5000);
    // An infinite run has no countdown, so it must not reach the sounds. In the other modes 3, 2
    // and 1 play the tick and 0 the finish sound.
    if(s.timer_mode == TazuTimerModeInfinite || s.time_remaining_s > 3) return;
    VUXO_LOG_I(TAZU_APP_TAG, "Countdown %lu", static_cast<unsigned long>(s.time_remaining_s));
    tazu_play_sound(app,
                    s.time_remaining_s == 0 ? TAZU_ASSET("sounds/countdown_finish.snd")
                                            : TAZU_ASSET("sounds/countdown_tick.snd"));
}

void on_state(TazuApp* app, TimerData* d, const TimerShared& s) {
    const bool tweaks = label_tweaks(d, s);
    bool shrink = false;
    // The flow rules make the choice and also set shrink. A result outside the four tested below
    // gives a null preset, and the indicator is then left as it is.
    const TazuFlowIndicator which =
        tazu_flow_indicator(s.timer_state, s.timer_mode, s.prev_timer_mode, d->is_custom_theme, tweaks, &shrink);
    const TimerIndicatorPreset* preset = which == TazuFlowIndicatorCustom ? &d->custom_preset
        : which == TazuFlowIndicatorInfinite                              ? &kIndicatorInfinite
        : which == TazuFlowIndicatorWork                                  ? &kIndicatorWork
        : which == TazuFlowIndicatorRest                                  ? &kIndicatorRest
                                                                          : nullptr;
    gui_lock(app->gui);
    if(preset) timer_indicator_set_preset(d->indicator, preset, shrink ? &kIndicatorShrink : nullptr);
    if(s.timer_state == TazuTimerStateWork) timer_label_set_preset(d->label, &kLabelPresets[0]);
    if(s.timer_state == TazuTimerStateRest) timer_label_set_preset(d->label, &kLabelPresets[1]);
    timer_label_enable_background(d->label, tweaks);
    if(tweaks)
        timer_label_hide(d->label, true);
    else
        timer_label_show(d->label, true);
    gui_unlock(app->gui);
    // Over a custom background the label starts hidden and first appears after 15000. Otherwise
    // the cycle is stopped, so that it cannot hide a label that should stay.
    if(tweaks)
        vuxo_event_loop_timer_start(d->show_label_timer, 15000);
    else
        vuxo_event_loop_timer_stop(d->show_label_timer);
    update_outputs(app, s);
}

void on_mode(TazuApp* app, TimerData* d, const TimerShared& s) {
    // TazuTimerModeMax is what on_enter stores before a mode is known, so there is nothing to show
    // for it yet.
    if(s.timer_mode == TazuTimerModeMax) return;
    const bool countdown = s.timer_mode != TazuTimerModeInfinite;
    gui_lock(app->gui);
    widget_set_visible(timer_label_get_base(d->label), countdown);
    mirror_card_set_show_footer(app->timer_card, countdown);
    gui_unlock(app->gui);
}

// During a pause the hide and show cycle stands still. Resuming starts it again from the hidden
// phase, provided label_tweaks asks for it.
void on_paused(TazuApp* app, TimerData* d, const TimerShared& s) {
    const bool tweaks = label_tweaks(d, s);
    gui_lock(app->gui);
    pause_overlay_show(d->pause, s.is_paused);
    mirror_card_set_show_header(app->timer_card, !s.is_paused);
    if(!s.is_paused && tweaks) timer_label_hide(d->label, true);
    gui_unlock(app->gui);
    if(s.is_paused || !tweaks)
        vuxo_event_loop_timer_stop(d->show_label_timer);
    else
        vuxo_event_loop_timer_start(d->show_label_timer, 15000);
    update_outputs(app, s);
}

// The flow rules give the next scene and its transition from the mode, the state and whether the
// end was forced. The transition is set before the change, as the scene entered starts it.
void on_interval_ended(TazuApp* app, const TimerShared& s) {
    const TazuFlowStep step = tazu_flow_after_interval(s.timer_mode, s.timer_state, s.is_force_ended);
    tazu_prepare_transition(app, step.transition);
    tazu_set_front_display_blanking(app, true);
    scene_manager_next_scene(app->scene_manager, step.scene);
}

// A run brought by the timer service: its events may have gone out before this scene listened,
// so what the hub has not told since entry is read from the service.
void pull_run_state(TazuApp* app, TimerData* d) {
    TazuTimerRunInfo info;
    TazuTimerSnapshot snapshot;
    tazu_timer_get_run_info(app->tazu_timer, &info);
    tazu_timer_get_snapshot(app->tazu_timer, &snapshot);
    uint32_t time_left_ms = 0, time_total_ms = 0;
    if(snapshot.type == TazuTimerSnapshotTypeSimple) {
        // A simple snapshot gives only the time left, so this serves as the total too: elapsed
        // starts at 0, and progress with it.
        time_left_ms = time_total_ms = snapshot.simple.time_left_ms;
    } else if(snapshot.type == TazuTimerSnapshotTypeInterval) {
        time_left_ms = snapshot.interval.state.time_left_ms;
        time_total_ms = snapshot.interval.state.time_total_ms;
    }
    vuxo_mutex_acquire(d->mutex, VuxoWaitForever);
    const uint32_t seen = d->shared.seen;
    if(!(seen & kSeenMode)) d->shared.timer_mode = info.config.mode;
    if(!(seen & kSeenState)) d->shared.timer_state = info.state;
    if(!(seen & kSeenPaused))
        d->shared.is_paused = snapshot.type != TazuTimerSnapshotTypeNotStarted && snapshot.common.is_paused;
    if(!(seen & kSeenTick)) {
        // Both divisions cut off: a total of 1500000 ms with 1200500 left gives 1200 remaining and
        // 299 elapsed, together one second short of 1500.
        d->shared.time_remaining_s = time_left_ms / 1000;
        d->shared.time_elapsed_s = (time_total_ms - time_left_ms) / 1000;
    }
    vuxo_mutex_release(d->mutex);
    // These events take the same way through on_event as those of the hub, so the drawing code
    // exists once. They are sent after the mutex is released.
    if(!(seen & kSeenMode)) tazu_send_custom_event(app, TazuCustomEventTimerModeChanged);
    if(!(seen & kSeenState)) tazu_send_custom_event(app, TazuCustomEventTimerStateChanged);
    if(!(seen & kSeenTick)) tazu_send_custom_event(app, TazuCustomEventTimerTick);
    if(!(seen & kSeenPaused)) tazu_send_custom_event(app, TazuCustomEventTimerPaused);
}

} // namespace

const size_t tazu_scene_timer_data_size = sizeof(TimerData);

void tazu_scene_timer_on_enter(void* context) {
    auto* app = static_cast<TazuApp*>(context);
    auto* d = tazu_scene_data<TimerData>(app, TazuAppSceneIdTimer);
    d->app = app;
    // What timer_hub_callback touches is set up before the subscription: the mutex, app and the
    // starting values of shared.
    d->mutex = vuxo_mutex_alloc(VuxoMutexTypeNormal);
    d->shared = {};
    d->shared.timer_mode = TazuTimerModeMax;
    d->shared.prev_timer_mode = TazuTimerModeMax;
    d->shared.timer_state = TazuTimerStateIdle;
    updater_pause_autoupdates(app->updater);
    apply_theme(app, d);
    gui_lock(app->gui);
    d->indicator = timer_indicator_alloc(app->front_window);
    d->label = timer_label_alloc(app->front_window);
    widget_set_align(timer_label_get_base(d->label), AlignRightMid);
    d->pause = pause_overlay_alloc(app->front_window);
    widget_set_visible(mirror_card_get_base(app->timer_card), true);
    mirror_card_set_show_header(app->timer_card, true);
    gui_layer_add_input_callback(gui_get_layer(app->gui, GuiLayerIdMain), timer_input, app);
    gui_unlock(app->gui);
    d->show_label_timer = vuxo_event_loop_timer_alloc(app->event_loop, show_label_fired, VuxoEventLoopTimerTypeOnce, d);
    d->hub = tazu_timer_get_pubsub(app->tazu_timer);
    d->subscription = vuxo_pubsub_subscribe(d->hub, timer_hub_callback, d);
    // Subscribing comes before either branch, so no event of a run started here is missed, and a
    // joined run has no gap between reading its state and hearing its changes.
    if(app->show_timer_requested)
        pull_run_state(app, d);
    else
        tazu_timer_start(app->tazu_timer);
    VUXO_LOG_I(TAZU_APP_TAG, "Scene Timer");
    tazu_start_transition(app);
}

void tazu_scene_timer_on_exit(void* context) {
    auto* app = static_cast<TazuApp*>(context);
    auto* d = tazu_scene_data<TimerData>(app, TazuAppSceneIdTimer);
    app->show_timer_requested = false;
    tazu_set_status_lights(app, TazuStatusLightsTypeOff);
    tazu_set_matter(app, false);
    tazu_set_priority(app, false);
    // Stopped before the label is freed, since show_label_fired uses it.
    vuxo_event_loop_timer_stop(d->show_label_timer);
    vuxo_event_loop_timer_free(d->show_label_timer);
    vuxo_pubsub_unsubscribe(d->hub, d->subscription);
    gui_lock(app->gui);
    gui_layer_remove_input_callback(gui_get_layer(app->gui, GuiLayerIdMain), timer_input);
    // The card belongs to the application and outlives the scene, so its header and footer are
    // switched off, not freed.
    mirror_card_set_show_header(app->timer_card, false);
    mirror_card_set_show_footer(app->timer_card, false);
    pause_overlay_free(d->pause);
    timer_label_free(d->label);
    timer_indicator_free(d->indicator);
    gui_unlock(app->gui);
    updater_resume_autoupdates(app->updater);
    // Unsubscribed: no hub callback runs any more.
    vuxo_mutex_free(d->mutex);
    *d = {};
}

bool tazu_scene_timer_on_event(const SceneManagerEvent* event, void* context) {
    auto* app = static_cast<TazuApp*>(context);
    auto* d = tazu_scene_data<TimerData>(app, TazuAppSceneIdTimer);
    // One copy serves the whole event. It is taken now, not when the code was posted, so it may
    // already hold newer values.
    const TimerShared s = shared_copy(d);
    if(event->type == SceneManagerEventTypeBack) {
        // Back during a pause resumes the run; stopping it takes a Back while it is not paused.
        if(s.is_paused) {
            tazu_timer_toggle(app->tazu_timer);
            return true;
        }
        tazu_timer_stop(app->tazu_timer);
        tazu_prepare_transition(app, TazuTransitionTypeDefault);
        front_display_set_blanked(app->front_display, false);
        tazu_return_to_start_or_exit(app);
        return true;
    }
    if(event->type != SceneManagerEventTypeCustom) return false;
    switch(event->event) {
    case TazuCustomEventTimerTick: on_tick(app, d, s); break;
    case TazuCustomEventTimerModeChanged: on_mode(app, d, s); break;
    case TazuCustomEventTimerStateChanged: on_state(app, d, s); break;
    case TazuCustomEventTimerIntervalEnded: on_interval_ended(app, s); break;
    case TazuCustomEventTimerPaused: on_paused(app, d, s); break;
    case TazuCustomEventTimerSkip:
        // Limited to an Interval run that is not paused. No new scene is entered here, so the
        // transition prepared is also started on the spot.
        if(s.timer_mode == TazuTimerModeInterval && !s.is_paused) {
            tazu_prepare_transition(app, TazuTransitionTypeSkip);
            tazu_start_transition(app);
            tazu_timer_skip(app->tazu_timer);
        }
        break;
    case TazuCustomEventTimeIncrement:
    case TazuCustomEventTimeDecrement:
        // Makes the changed time visible if the label is in its hidden phase; the restarted timer
        // hides it again after 5000.
        if(label_tweaks(d, s)) {
            gui_lock(app->gui);
            timer_label_show(d->label, true);
            gui_unlock(app->gui);
            vuxo_event_loop_timer_start(d->show_label_timer, 5000);
        }
        tazu_timer_add_time(app->tazu_timer, event->event == TazuCustomEventTimeIncrement ? 5 : -5);
        break;
    case TazuCustomEventStartShortPressed: tazu_timer_toggle(app->tazu_timer); break;
    case TazuCustomEventReturnToStart:
        tazu_prepare_transition(app, TazuTransitionTypeAutomatic);
        tazu_return_to_start_or_exit(app);
        break;
    case TazuCustomEventAppConfigChanged: apply_theme(app, d); break;
    default: return false;
    }
    return true;
}

// ---- ShowTimer ----

const size_t tazu_scene_show_timer_data_size = 0;

// Forwards to the Timer scene and builds nothing itself. If the scene manager finds an earlier
// Timer scene, the work is done; otherwise this scene is replaced, not stacked upon, so Back
// cannot lead to it.
void tazu_scene_show_timer_on_enter(void* context) {
    auto* app = static_cast<TazuApp*>(context);
    VUXO_LOG_I(TAZU_APP_TAG, "Scene ShowTimer");
    tazu_prepare_transition(app, TazuTransitionTypeAutomatic);
    if(scene_manager_search_and_switch_to_previous_scene(app->scene_manager, TazuAppSceneIdTimer)) return;
    gui_lock(app->gui);
    // The same preparation as for choosing Start, because the request can come while the
    // navigation bar is visible.
    widget_set_visible(nav_bar_get_base(app->nav_bar), false);
    widget_set_visible(mirror_card_get_base(app->timer_card), true);
    mirror_card_set_show_header(app->timer_card, false);
    mirror_card_set_show_footer(app->timer_card, false);
    gui_unlock(app->gui);
    scene_manager_replace_current_scene(app->scene_manager, TazuAppSceneIdTimer);
}

void tazu_scene_show_timer_on_exit(void* context) {
    (void)context;
}

bool tazu_scene_show_timer_on_event(const SceneManagerEvent* event, void* context) {
    (void)event;
    (void)context;
    return false;
}
