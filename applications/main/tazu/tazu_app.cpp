// The timer application: its object and life, the record "tazu_app" and its requests, and the
// routing of keys, custom events and requests into the scene manager.
#include "tazu_app_i.h"

#include <stdlib.h>
#include <string.h>

#include <gfx/gfx_anim.h>
#include <gfx/gfx_layout.h>
#include <vuxo/core/check.h>
#include <vuxo/core/kernel.h>
#include <vuxo/core/log.h>
#include <vuxo/core/record.h>
#include <vuxo/core/thread.h>

// Runs the timer application on one thread: tazu_app builds the object, runs its event loop and
// takes everything down once the loop stops. Back keys, custom events and requests from other
// threads arrive through three queues, and their handlers drive the scene manager from the loop.
// The start argument sets the run mode and the preset, which picks the header image and timer
// profile from this table. Windows are built and freed under the GUI lock, because the GUI thread
// uses them too.
const TazuAppGlobalPreset tazu_app_global_presets[TazuAppPresetIdMax] = {
    {"/ext/apps_assets/tazu/images/header_tazu_41x16.bin",
     "/ext/apps_assets/tazu/animations/start_logo_tazu_41x16.anim", TazuTimerProfileIdTazu},
    {"/ext/apps_assets/tazu/images/header_custom_41x16.bin",
     "/ext/apps_assets/tazu/animations/start_logo_custom_41x16.anim", TazuTimerProfileIdCustom},
};

namespace {

// Value-initialised first, so fields not set here stay zero. in_ms and out_ms fill the timings in
// that order.
constexpr TransitionOverlayPreset mask(TransitionOverlayBlendMode blend, uint32_t in_ms, uint32_t out_ms,
                                       TransitionOverlayEffect effect, const char* path) {
    TransitionOverlayPreset p{};
    p.type = TransitionOverlayTypeMask;
    p.blend_mode = blend;
    p.timings = {in_ms, out_ms};
    p.effect = effect;
    p.mask.file_path = path;
    return p;
}

// The colour is stored through the mask member as well, so type has to be Color here for it to be
// read as one.
constexpr TransitionOverlayPreset colour_black() {
    TransitionOverlayPreset p{};
    p.type = TransitionOverlayTypeColor;
    p.blend_mode = TransitionOverlayBlendModeNormal;
    p.timings = {200, 200};
    p.effect = TransitionOverlayEffectNone;
    p.mask.color = Color{0, 0, 0, 255};
    return p;
}

#define TAZU_ANIM(name) "/ext/apps_assets/tazu/animations/" name

} // namespace

// Indexed by TazuTransitionType, so the order must follow the enum: index 4 (Work) is the red
// select animation, index 5 (Rest) the green one. The Press effect of rows 3 to 5 acts on the
// widget that tazu_alloc hands to the overlay.
const TransitionOverlayPreset tazu_transitions[TazuTransitionTypeMax] = {
    colour_black(),
    mask(TransitionOverlayBlendModeMultiply, 340, 340, TransitionOverlayEffectNone,
         TAZU_ANIM("transition_oval_72x16.anim")),
    mask(TransitionOverlayBlendModeAdd, 250, 250, TransitionOverlayEffectNone, TAZU_ANIM("transition_skip_72x16.anim")),
    mask(TransitionOverlayBlendModeAdd, 100, 1000, TransitionOverlayEffectPress,
         TAZU_ANIM("transition_select_72x16.anim")),
    mask(TransitionOverlayBlendModeAdd, 100, 1000, TransitionOverlayEffectPress,
         TAZU_ANIM("transition_select_red_72x16.anim")),
    mask(TransitionOverlayBlendModeAdd, 100, 1000, TransitionOverlayEffectPress,
         TAZU_ANIM("transition_select_green_72x16.anim")),
    mask(TransitionOverlayBlendModeAdd, 134, 500, TransitionOverlayEffectNone,
         TAZU_ANIM("transition_done_tazu_72x16.anim")),
    mask(TransitionOverlayBlendModeAdd, 134, 500, TransitionOverlayEffectNone,
         TAZU_ANIM("transition_done_rest_72x16.anim")),
    mask(TransitionOverlayBlendModeAdd, 125, 125, TransitionOverlayEffectNone,
         TAZU_ANIM("transition_flash_72x16.anim")),
};

namespace {

constexpr uint32_t kInputQueueSize = 8;
// Senders do not wait, so with eight events pending a ninth is dropped with a warning.
constexpr uint32_t kEventQueueSize = 8;

// tazu_free closes the records from this list, while tazu_alloc opens them one by one: a record
// added there must be added here too. The status lights have their own open and close.
const char* const kRecordsOpened[] = {RECORD_TAZU_TIMER, RECORD_AUDIO,  RECORD_GUI,          RECORD_UPDATER,
                                      RECORD_MATTER,     RECORD_LOADER, RECORD_FRONT_DISPLAY};

GuiLayer* main_layer(TazuApp* app) {
    return gui_get_layer(app->gui, GuiLayerIdMain);
}

// GUI thread, lock held: only Short Back is the application's; the scenes take the other keys.
bool input_callback(const InputEvent* event, void* context) {
    auto* app = static_cast<TazuApp*>(context);
    if(event->key != InputKeyBack || event->type != InputTypeShort) return false;
    // Zero wait, because this thread holds the GUI lock and the application thread may be waiting
    // for it; blocking on a full queue could then stall both.
    if(vuxo_message_queue_put(app->input_queue, event, 0) != VuxoStatusOk)
        VUXO_LOG_W(TAZU_APP_TAG, "Back dropped: the application is busy");
    // Also true when the key was dropped, so a Back press is consumed either way.
    return true;
}

// The event's content is not looked at: input_callback queues nothing but Short Back. The loop
// empties the queue, so several presses are handled in one wake-up.
void input_queue_handler(void* object, void* context) {
    auto* queue = static_cast<VuxoMessageQueue*>(object);
    auto* app = static_cast<TazuApp*>(context);
    InputEvent event;
    while(vuxo_message_queue_get(queue, &event, 0) == VuxoStatusOk) scene_manager_handle_back_event(app->scene_manager);
}

void event_queue_handler(void* object, void* context) {
    auto* queue = static_cast<VuxoMessageQueue*>(object);
    auto* app = static_cast<TazuApp*>(context);
    uint32_t event;
    // Events that a scene posts while handling one are picked up by this same loop, after those
    // already queued.
    while(vuxo_message_queue_get(queue, &event, 0) == VuxoStatusOk)
        scene_manager_handle_custom_event(app->scene_manager, event);
}

void handle_api_message(TazuApp* app, const TazuApiMessage& m) {
    switch(m.type) {
    case TazuApiMessageTypeSetConfig:
        // The config is replaced before it is applied, since tazu_apply_app_config takes the theme
        // name from app->config. Scenes hear of it later, through the AppConfigChanged event.
        app->config = m.config;
        tazu_apply_app_config(app);
        break;
    case TazuApiMessageTypeShowTimer:
        // Nothing to do when the Timer scene is already current. Otherwise the flag is set before
        // the switch, so that code run by the switch already sees it.
        if(scene_manager_get_current_scene_id(app->scene_manager) != TazuAppSceneIdTimer) {
            app->show_timer_requested = true;
            scene_manager_next_scene(app->scene_manager, TazuAppSceneIdShowTimer);
        }
        break;
    case TazuApiMessageTypeRequestExit:
        // A run started for the timer does not begin at Start, so it ends outright. A normal run
        // stays open and asks the current scene, by event, to go back to Start.
        if(app->run_mode == TazuAppRunModeTimer)
            vuxo_event_loop_stop(app->event_loop);
        else
            tazu_send_custom_event(app, TazuCustomEventReturnToStart);
        break;
    default: vuxo_crash("Invalid TazuApiMessageType value");
    }
}

void api_queue_handler(void* object, void* context) {
    auto* queue = static_cast<VuxoMessageQueue*>(object);
    auto* app = static_cast<TazuApp*>(context);
    TazuApiMessage m;
    while(vuxo_message_queue_get(queue, &m, 0) == VuxoStatusOk) handle_api_message(app, m);
}

} // namespace

// ---- Life ----

TazuApp* tazu_alloc(const char* argument) {
    // Zeroed memory matters: until a config is loaded, smart home and show-work-only are off, and
    // no timer display is requested.
    auto* app = static_cast<TazuApp*>(calloc(1, sizeof(TazuApp)));
    vuxo_check(app);
    app->event_loop = vuxo_event_loop_alloc();
    app->input_queue = vuxo_message_queue_alloc(kInputQueueSize, sizeof(InputEvent));
    app->event_queue = vuxo_message_queue_alloc(kEventQueueSize, sizeof(uint32_t));
    app->api_queue = vuxo_message_queue_alloc(TAZU_APP_API_QUEUE_SIZE, sizeof(TazuApiMessage));
    app->scene_manager = scene_manager_alloc(tazu_scenes, TazuAppSceneIdMax, app);

    app->tazu_timer = static_cast<TazuTimer*>(vuxo_record_open(RECORD_TAZU_TIMER));
    app->status_lights = tazu_status_lights_open();
    app->audio = static_cast<Audio*>(vuxo_record_open(RECORD_AUDIO));
    app->gui = static_cast<Gui*>(vuxo_record_open(RECORD_GUI));
    app->updater = static_cast<Updater*>(vuxo_record_open(RECORD_UPDATER));
    app->matter = static_cast<MatterSrv*>(vuxo_record_open(RECORD_MATTER));
    app->loader = static_cast<Loader*>(vuxo_record_open(RECORD_LOADER));
    app->front_display = static_cast<FrontDisplaySrv*>(vuxo_record_open(RECORD_FRONT_DISPLAY));
    app->theme = tazu_theme_alloc_default();

    // Must come before the header image and the first scene are chosen. "timer custom" gives the
    // Timer mode with the Custom preset; a null argument gives Normal and Tazu.
    tazu_parse_argument(argument, &app->run_mode, &app->preset_id);

    gui_lock(app->gui);
    GuiLayer* layer = main_layer(app);
    // The input queue already exists here, so a Back pressed before the loop runs waits in it.
    gui_layer_add_input_callback(layer, input_callback, app);
    Widget* front_root = gui_layer_get_root_widget(layer, GuiDisplayIdFront);
    Widget* back_root = gui_layer_get_root_widget(layer, GuiDisplayIdBack);
    app->front_window = widget_alloc(front_root);
    widget_set_width(app->front_window, GUI_FRONT_WIDTH);
    widget_set_height(app->front_window, GUI_FRONT_HEIGHT);
    app->transition_overlay = transition_overlay_alloc(front_root);
    transition_overlay_set_pressed_widget(app->transition_overlay, app->front_window);
    app->back_container = flex_layout_alloc(back_root, FlexLayoutTypeColumn);
    flex_layout_set_spacing(app->back_container, 2);
    Widget* container = flex_layout_get_base(app->back_container);
    app->nav_bar = nav_bar_alloc(container);
    Widget* bar = nav_bar_get_base(app->nav_bar);
    widget_set_height(bar, 20);
    widget_set_padding(bar, 2, 2, 0, 0);
    nav_bar_set_header_image(app->nav_bar, tazu_get_global_preset(app)->header_img_path);
    // Grow 0 keeps the bar at its height of 20, while back_window, with grow 1, takes the rest of
    // the column below the gap of 2.
    flex_layout_set_child_widget_grow(app->back_container, bar, 0);
    // Parented to the back root and not to the column, so it takes no part in the layout: it is
    // placed by hand and stays hidden until shown.
    app->timer_card = mirror_card_alloc(back_root);
    mirror_card_set_header_text(app->timer_card, "ACTIVE");
    mirror_card_set_footer_secondary_text(app->timer_card, "LEFT");
    widget_set_pos_y(mirror_card_get_base(app->timer_card), 2);
    widget_set_visible(mirror_card_get_base(app->timer_card), false);
    app->back_window = widget_alloc(container);
    flex_layout_set_child_widget_grow(app->back_container, app->back_window, 1);
    gui_unlock(app->gui);

    vuxo_event_loop_subscribe_message_queue(app->event_loop, app->input_queue, VuxoEventLoopEventIn,
                                            input_queue_handler, app);
    vuxo_event_loop_subscribe_message_queue(app->event_loop, app->event_queue, VuxoEventLoopEventIn,
                                            event_queue_handler, app);
    vuxo_event_loop_subscribe_message_queue(app->event_loop, app->api_queue, VuxoEventLoopEventIn, api_queue_handler,
                                            app);

    // In Timer mode no scene is entered here; a ShowTimer request brings the first one. With Start
    // absent from the stack, tazu_return_to_start_or_exit then ends the application.
    if(app->run_mode == TazuAppRunModeNormal) scene_manager_next_scene(app->scene_manager, TazuAppSceneIdStart);
    // Last: the timer service sees the application only once it can answer.
    vuxo_record_create(RECORD_TAZU_APP, app);
    VUXO_LOG_I(TAZU_APP_TAG, "Started%s%s", app->run_mode == TazuAppRunModeTimer ? " for the timer" : "",
               app->preset_id == TazuAppPresetIdCustom ? " (custom)" : "");
    return app;
}

void tazu_free(TazuApp* app) {
    vuxo_check(app);
    // First, so that no other thread can still post to api_queue or use the object while the rest
    // is taken down.
    tazu_app_destroy_record(app);
    tazu_timer_stop(app->tazu_timer);
    tazu_set_status_lights(app, TazuStatusLightsTypeOff);
    tazu_set_matter(app, false);
    front_display_set_blanked(app->front_display, false);
    // Freed while the windows and services that its scenes work with still exist.
    scene_manager_free(app->scene_manager);

    gui_lock(app->gui);
    // Once this is done under the lock, no key can reach input_queue, which is freed further down.
    gui_layer_remove_input_callback(main_layer(app), input_callback);
    // The overlay goes before front_window because it was given that widget as its pressed widget.
    transition_overlay_free(app->transition_overlay);
    widget_free(app->front_window);
    mirror_card_free(app->timer_card);
    flex_layout_free(app->back_container);
    gui_unlock(app->gui);

    // Closed after the last use of the services above, the GUI lock included.
    for(const char* record : kRecordsOpened) vuxo_record_close(record);
    tazu_status_lights_close();
    // The loop must let go of the queues before they are freed, and is itself freed after them.
    vuxo_event_loop_unsubscribe(app->event_loop, app->input_queue);
    vuxo_event_loop_unsubscribe(app->event_loop, app->event_queue);
    vuxo_event_loop_unsubscribe(app->event_loop, app->api_queue);
    vuxo_message_queue_free(app->input_queue);
    vuxo_message_queue_free(app->event_queue);
    vuxo_message_queue_free(app->api_queue);
    vuxo_event_loop_free(app->event_loop);
    tazu_theme_free(app->theme);
    free(app);
}

// Thread entry; p is the start argument and may be null. The run call blocks until tazu_exit or a
// RequestExit in Timer mode stops the loop, and the cleanup follows on the same thread.
int32_t tazu_app(void* p) {
    TazuApp* app = tazu_alloc(static_cast<const char*>(p));
    vuxo_event_loop_run(app->event_loop);
    tazu_free(app);
    VUXO_LOG_I(TAZU_APP_TAG, "Ended");
    return 0;
}

// ---- Shared by the scenes (application thread) ----

void tazu_send_custom_event(TazuApp* app, uint32_t event) {
    vuxo_check(app);
    // Never waits: the callers are the application thread itself and the GUI thread, which the
    // application thread waits on for the GUI lock.
    if(vuxo_message_queue_put(app->event_queue, &event, 0) != VuxoStatusOk)
        VUXO_LOG_W(TAZU_APP_TAG, "Event %lu dropped: queue full", static_cast<unsigned long>(event));
}

// First half of a transition: loads the preset and shows the overlay, which tazu_start_transition
// then sets going. The lock is released between the two calls, so the GUI thread can run in the
// meantime.
void tazu_prepare_transition(TazuApp* app, TazuTransitionType type) {
    if(type >= TazuTransitionTypeMax) vuxo_crash("Invalid TazuTransitionType value");
    gui_lock(app->gui);
    transition_overlay_set_preset(app->transition_overlay, &tazu_transitions[type]);
    transition_overlay_show(app->transition_overlay);
    gui_unlock(app->gui);
}

void tazu_start_transition(TazuApp* app) {
    gui_lock(app->gui);
    transition_overlay_start(app->transition_overlay);
    gui_unlock(app->gui);
}

void tazu_set_status_lights(TazuApp* app, TazuStatusLightsType type) {
    tazu_status_lights_run(app->status_lights, type);
}

// With smart home disabled in the config, neither on nor off is sent to the Matter service.
void tazu_set_matter(TazuApp* app, bool on) {
    if(!app->config.is_smart_home_enabled) return;
    matter_set_switch_state(app->matter, on);
}

void tazu_set_priority(TazuApp* app, bool active) {
    loader_set_priority(app->loader, active ? TAZU_PRIORITY_ACTIVE : TAZU_PRIORITY_IDLE);
}

void tazu_set_front_display_blanking(TazuApp* app, bool blanked) {
    // Both conditions are needed to blank. With show-work-only disabled, even a call with true
    // unblanks the display.
    front_display_set_blanked(app->front_display, app->config.is_show_work_only_enabled && blanked);
}

// Adds a level to the navigation bar that stays until tazu_pop_location, so the two calls have to
// be paired.
void tazu_push_location(TazuApp* app, const char* name) {
    gui_lock(app->gui);
    nav_bar_push_location(app->nav_bar, name);
    gui_unlock(app->gui);
}

void tazu_pop_location(TazuApp* app) {
    gui_lock(app->gui);
    nav_bar_pop_location(app->nav_bar);
    gui_unlock(app->gui);
}

bool tazu_return_to_start_scene(TazuApp* app) {
    return scene_manager_search_and_switch_to_previous_scene(app->scene_manager, TazuAppSceneIdStart);
}

void tazu_return_to_start_or_exit(TazuApp* app) {
    if(!tazu_return_to_start_scene(app)) tazu_exit(app);
}

void tazu_exit(TazuApp* app) {
    // Stops the loop without freeing anything: app stays valid for the caller, and tazu_free runs
    // after the loop has returned.
    vuxo_event_loop_stop(app->event_loop);
}

const TazuAppGlobalPreset* tazu_get_global_preset(TazuApp* app) {
    // Guards the table index: 0 and 1 are valid, and TazuAppPresetIdMax (2) fails the check.
    vuxo_check(app->preset_id < TazuAppPresetIdMax);
    return &tazu_app_global_presets[app->preset_id];
}

TazuTimerProfileId tazu_get_profile_id(TazuApp* app) {
    return tazu_get_global_preset(app)->timer_profile_id;
}

// Settings are kept by the timer service per profile, so the Tazu and Custom presets do not share
// them.
void tazu_get_timer_preset(TazuApp* app, TazuTimerPreset* preset) {
    tazu_timer_get_preset(app->tazu_timer, tazu_get_profile_id(app), preset);
}

void tazu_set_timer_preset(TazuApp* app, const TazuTimerPreset* preset) {
    tazu_timer_set_preset(app->tazu_timer, tazu_get_profile_id(app), preset);
}

// Copies the stored config and no more: the theme is not read and scenes are not told until
// tazu_apply_app_config is called.
void tazu_load_app_config(TazuApp* app) {
    TazuTimerPreset preset;
    tazu_get_timer_preset(app, &preset);
    app->config = preset.app_config;
}

void tazu_apply_app_config(TazuApp* app) {
    // A failed read leaves the previous theme in place, so the default is set explicitly.
    // config.theme_name keeps the name that failed.
    if(!tazu_theme_read(app->theme, app->config.theme_name)) {
        VUXO_LOG_W(TAZU_APP_TAG, "Setting default theme");
        tazu_theme_set_default(app->theme);
    }
    // Sent last, and after a fallback too, so scenes that react to it find the final theme.
    tazu_send_custom_event(app, TazuCustomEventAppConfigChanged);
}

void tazu_play_sound(TazuApp* app, const char* path) {
    audio_play_file(app->audio, path);
}

namespace {

// Adapts the setter to the animation's callback signature. The cast relies on animate_pos_y
// passing &widget->base, not the widget, as the variable.
void set_y(void* var, int32_t value) {
    gfx_obj_set_y(static_cast<gfx_obj_t*>(var), value);
}

} // namespace

// Takes no GUI lock, unlike the navigation bar helpers, so locking is up to the caller. The
// animation works on the widget through a pointer, so the widget must outlive it.
void animate_pos_y(Widget* widget, int32_t from, int32_t to, uint32_t time_ms) {
    gfx_anim_t a;
    gfx_anim_init(&a);
    gfx_anim_set_var(&a, &widget->base);
    gfx_anim_set_exec_cb(&a, set_y);
    gfx_anim_set_values(&a, from, to);
    gfx_anim_set_duration(&a, time_ms);
    gfx_anim_set_delay(&a, 10);
    gfx_anim_set_path_cb(&a, gfx_anim_path_bezier3);
    gfx_anim_set_bezier3_param(&a, 512, 0, 512, 2560);
    // Applies the from position at once; otherwise the widget would stay at its old place during
    // the delay of 10 ms.
    gfx_anim_set_early_apply(&a, true);
    gfx_anim_start(&a);
}
