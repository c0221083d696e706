// The settings menu application: its loop, queues and windows; the scenes are in
// settings_menu_scenes.cpp.
#include "settings_menu_i.h"

#include <gfx/gfx_layout.h>
#include <stdlib.h>
#include <vuxo/core/check.h>
#include <vuxo/core/record.h>
#include <vuxo/core/thread.h>

namespace {

// Builds the menu's windows, then lets an event loop drive the scenes until the loader's exit
// signal stops it. Callbacks from other threads do not touch the scene manager: Back presses go
// through the input queue and custom events through the event queue, and the loop hands both to
// the scene manager on the application's thread. The construction order matters, since the
// callbacks and scene handlers use the queues, the loop and the windows as soon as they are
// connected.
constexpr uint32_t kQueueSize = 8;

// Runs in the sender's thread (the loader's).
bool on_signal(uint32_t signal, void* arg, void* context) {
    (void)arg;
    auto* app = static_cast<SettingsApp*>(context);
    if(signal == VuxoSignalExit) {
        // Stopping the loop lets settings_app return from its run call and tear down on its own
        // thread.
        vuxo_event_loop_stop(app->event_loop);
        return true;
    }
    if(signal == VuxoSignalAboutToExit) {
        settings_app_post(app, SettingsEventAboutToExit);
        return true;
    }
    return false;
}

// GUI thread: Short Back goes to the scene manager, through the application's thread.
bool on_input(const InputEvent* event, void* context) {
    auto* app = static_cast<SettingsApp*>(context);
    if(event->key != InputKeyBack || event->type != InputTypeShort) return false;
    // Waits for room when the queue is full, unlike settings_app_post, which gives up at once.
    if(vuxo_message_queue_put(app->input_queue, event, VuxoWaitForever) != VuxoStatusOk) {
        vuxo_crash("Settings menu: input queue failure");
    }
    return true;
}

void on_input_queue(void* object, void* context) {
    auto* app = static_cast<SettingsApp*>(context);
    InputEvent event;
    // Empties the queue in one call. The event's content is not looked at, because on_input lets
    // only short Back presses in, so each entry is one step back.
    while(vuxo_message_queue_get(static_cast<VuxoMessageQueue*>(object), &event, 0) == VuxoStatusOk) {
        scene_manager_handle_back_event(app->scene_manager);
    }
}

void on_event_queue(void* object, void* context) {
    auto* app = static_cast<SettingsApp*>(context);
    uint32_t event;
    while(vuxo_message_queue_get(static_cast<VuxoMessageQueue*>(object), &event, 0) == VuxoStatusOk) {
        scene_manager_handle_custom_event(app->scene_manager, event);
    }
}

SettingsApp* settings_app_alloc(const char* arg) {
    // The zeroed memory gives every pointer a null start until the lines below fill it.
    auto* app = static_cast<SettingsApp*>(calloc(1, sizeof(SettingsApp)));
    // A null argument becomes an empty string, which later means that no list entry was asked for.
    app->launching_subapp = vuxo_string_alloc_set_str(arg ? arg : "");
    app->event_loop = vuxo_event_loop_alloc();
    app->input_queue = vuxo_message_queue_alloc(kQueueSize, sizeof(InputEvent));
    app->event_queue = vuxo_message_queue_alloc(kQueueSize, sizeof(uint32_t));
    // Set only once the event loop and the event queue exist, because on_signal uses both and may
    // run in another thread.
    vuxo_thread_set_signal_callback(vuxo_thread_get_current(), on_signal, app);
    app->scene_manager = scene_manager_alloc(settings_scenes, SettingsSceneCount, app);
    app->desktop = static_cast<Desktop*>(vuxo_record_open(RECORD_DESKTOP));
    app->gui = static_cast<Gui*>(vuxo_record_open(RECORD_GUI));
    app->front_display = static_cast<FrontDisplaySrv*>(vuxo_record_open(RECORD_FRONT_DISPLAY));
    app->back_display = static_cast<BackDisplaySrv*>(vuxo_record_open(RECORD_BACK_DISPLAY));

    gui_lock(app->gui);
    GuiLayer* main = gui_get_layer(app->gui, GuiLayerIdMain);
    gui_layer_add_input_callback(main, on_input, app);
    app->front_scene_window = widget_alloc(gui_layer_get_root_widget(main, GuiDisplayIdFront));
    gfx_obj_set_size(&app->front_scene_window->base, GFX_PCT(100), GFX_PCT(100));
    app->back_container = flex_layout_alloc(gui_layer_get_root_widget(main, GuiDisplayIdBack), FlexLayoutTypeColumn);
    app->back_nav_bar = nav_bar_alloc(flex_layout_get_base(app->back_container));
    nav_bar_set_header_image(app->back_nav_bar, SETTINGS_MENU_NAV_ICON_PATH);
    nav_bar_set_header_text(app->back_nav_bar, "SETTINGS");
    widget_set_height(nav_bar_get_base(app->back_nav_bar), 16);
    widget_set_padding(nav_bar_get_base(app->back_nav_bar), 2, 2, 0, 0);
    app->back_scene_window = widget_alloc(flex_layout_get_base(app->back_container));
    // The navigation bar has a fixed height of 16; the scene window grows into what is left of the
    // column.
    flex_layout_set_child_widget_grow(app->back_container, app->back_scene_window, 1);
    // Released before the first scene is entered, since the scenes' enter handlers take the lock
    // themselves.
    gui_unlock(app->gui);

    vuxo_event_loop_subscribe_message_queue(app->event_loop, app->input_queue, VuxoEventLoopEventIn, on_input_queue,
                                            app);
    vuxo_event_loop_subscribe_message_queue(app->event_loop, app->event_queue, VuxoEventLoopEventIn, on_event_queue,
                                            app);
    scene_manager_next_scene(app->scene_manager, SettingsSceneStart);
    // Start is entered first even when an application id was given, so the list lies above the
    // title card and Back has a scene to return to.
    if(!vuxo_string_empty(app->launching_subapp)) scene_manager_next_scene(app->scene_manager, SettingsSceneMain);
    return app;
}

void settings_app_free(SettingsApp* app) {
    // Goes first, while the windows, the GUI record and the event loop still exist, because the
    // scenes' exit handlers work on them.
    scene_manager_free(app->scene_manager);
    gui_lock(app->gui);
    gui_layer_remove_input_callback(gui_get_layer(app->gui, GuiLayerIdMain), on_input);
    // Children go before their parent: the scene window and the navigation bar both live in the
    // container freed after them.
    widget_free(app->back_scene_window);
    nav_bar_free(app->back_nav_bar);
    flex_layout_free(app->back_container);
    widget_free(app->front_scene_window);
    gui_unlock(app->gui);
    vuxo_record_close(RECORD_BACK_DISPLAY);
    vuxo_record_close(RECORD_FRONT_DISPLAY);
    vuxo_record_close(RECORD_GUI);
    vuxo_record_close(RECORD_DESKTOP);
    // The loop must let go of the queues before they are freed, and is itself freed after them.
    vuxo_event_loop_unsubscribe(app->event_loop, app->input_queue);
    vuxo_event_loop_unsubscribe(app->event_loop, app->event_queue);
    vuxo_message_queue_free(app->input_queue);
    vuxo_message_queue_free(app->event_queue);
    vuxo_thread_set_signal_callback(vuxo_thread_get_current(), nullptr, nullptr);
    vuxo_event_loop_free(app->event_loop);
    vuxo_string_free(app->launching_subapp);
    free(app);
}

} // namespace

// The zero timeout keeps the GUI and loader threads from waiting on a busy application.
bool settings_app_post(SettingsApp* app, uint32_t event) {
    return vuxo_message_queue_put(app->event_queue, &event, 0) == VuxoStatusOk;
}

int32_t settings_app(void* p) {
    SettingsApp* app = settings_app_alloc(static_cast<const char*>(p));
    // Returns once on_signal has stopped the loop, so the teardown does not run beside a queue
    // handler.
    vuxo_event_loop_run(app->event_loop);
    settings_app_free(app);
    return 0;
}
