// The settings menu's scenes: Start (the title card) and Main (the list of settings
// applications, each described by its own describe function).
#include "settings_menu_i.h"

#include <settings_helpers/settings_app_descriptor.h>

#include <string.h>
#include <vuxo/core/check.h>
#include <vuxo/core/log.h>
#include <zembrik.h>

namespace {

// Implements the two screens as enter, exit and event handlers around data blocks held by the
// scene manager. Enter builds the widgets inside the windows of SettingsApp and exit frees them
// again, both under the GUI lock. Input callbacks run on the GUI thread and only post
// SettingsEventSelect; the event handlers then act on the application's thread, Start by moving to
// the list and Main by asking the desktop to run the chosen application.
constexpr const char* kTag = "SettingsMenu";
constexpr uint32_t kFirstBackgroundMs = 1000;
constexpr uint32_t kBackgroundPeriodMs = 5000;

// The cast holds only as long as the scene's entry at the end gives the size of this same
// structure.
SettingsStartSceneData* start_data(SettingsApp* app) {
    return static_cast<SettingsStartSceneData*>(scene_manager_get_scene_data(app->scene_manager, SettingsSceneStart));
}

SettingsMainSceneData* main_data(SettingsApp* app) {
    return static_cast<SettingsMainSceneData*>(scene_manager_get_scene_data(app->scene_manager, SettingsSceneMain));
}

// ---- Start ----

// GUI thread, lock held.
bool start_on_input(const InputEvent* event, void* context) {
    auto* app = static_cast<SettingsApp*>(context);
    if(event->type != InputTypeShort || (event->key != InputKeyOk && event->key != InputKeyStart)) return false;
    // Posted rather than acted on here, because changing scenes takes the GUI lock and removes
    // this very callback.
    settings_app_post(app, SettingsEventSelect);
    return true;
}

// The background wave runs a second after the card shows, then every five seconds.
void start_on_timer(void* context) {
    auto* app = static_cast<SettingsApp*>(context);
    SettingsStartSceneData* data = start_data(app);
    gui_lock(app->gui);
    anim_title_card_run_background_anim(data->front_card);
    gui_unlock(app->gui);
    data->is_timer_initial_run = false;
    // A one-shot timer armed again by hand, since the first delay differs from the period: the
    // wave runs about 1, 6 and 11 seconds after entry.
    vuxo_event_loop_timer_start(data->timer, kBackgroundPeriodMs);
}

void start_enter(void* context) {
    auto* app = static_cast<SettingsApp*>(context);
    SettingsStartSceneData* data = start_data(app);
    gui_lock(app->gui);
    gui_layer_add_input_callback(gui_get_layer(app->gui, GuiLayerIdMain), start_on_input, app);
    data->front_card = anim_title_card_alloc(app->front_scene_window);
    anim_title_card_set_title(data->front_card, "SETTINGS");
    anim_title_card_set_icon(data->front_card, SETTINGS_MENU_FRONT_ICON_PATH);
    // The flag outlives the widgets, so coming back from the list shows the steady icon instead of
    // the entry animation. This also holds when the menu was opened straight on the list, because
    // Start was entered on the way.
    anim_title_card_run_icon_anim(data->front_card, data->is_not_first_enter ? "steady" : "enter");
    data->back_card = title_card_alloc(app->back_scene_window);
    title_card_set_title(data->back_card, "SETTINGS");
    title_card_set_icon(data->back_card, SETTINGS_MENU_BACK_ICON_PATH);
    // The card carries its own title, so the bar is hidden here; main_enter shows it again.
    widget_set_visible(nav_bar_get_base(app->back_nav_bar), false);
    gui_unlock(app->gui);
    data->is_not_first_enter = true;
    data->is_timer_initial_run = true;
    // Armed after the card exists, since the timer callback uses it.
    data->timer = vuxo_event_loop_timer_alloc(app->event_loop, start_on_timer, VuxoEventLoopTimerTypeOnce, app);
    vuxo_event_loop_timer_start(data->timer, kFirstBackgroundMs);
}

void start_exit(void* context) {
    auto* app = static_cast<SettingsApp*>(context);
    SettingsStartSceneData* data = start_data(app);
    // The timer goes before the card that its callback animates.
    vuxo_event_loop_timer_free(data->timer);
    data->timer = nullptr;
    gui_lock(app->gui);
    gui_layer_remove_input_callback(gui_get_layer(app->gui, GuiLayerIdMain), start_on_input);
    anim_title_card_free(data->front_card);
    title_card_free(data->back_card);
    gui_unlock(app->gui);
    data->front_card = nullptr;
    data->back_card = nullptr;
}

bool start_event(const SceneManagerEvent* event, void* context) {
    auto* app = static_cast<SettingsApp*>(context);
    if(event->type == SceneManagerEventTypeBack) return true; // the first screen stays
    if(event->type != SceneManagerEventTypeCustom) return false;
    if(event->event == SettingsEventAboutToExit) {
        gui_lock(app->gui);
        // Only the icon changes; stopping the loop is left to the separate exit signal.
        anim_title_card_run_icon_anim(start_data(app)->front_card, "exit");
        gui_unlock(app->gui);
        return true;
    }
    if(event->event == SettingsEventSelect) {
        scene_manager_next_scene(app->scene_manager, SettingsSceneMain);
        return true;
    }
    return false;
}

// ---- Main ----

// GUI thread: the front row chosen; the application thread starts it.
void main_on_item(uint32_t index, void* context) {
    (void)index;
    settings_app_post(static_cast<SettingsApp*>(context), SettingsEventSelect);
}

void main_enter(void* context) {
    auto* app = static_cast<SettingsApp*>(context);
    SettingsMainSceneData* data = main_data(app);
    // One descriptor is reused for the whole table and reset before each row, so a describe
    // function does not see values of the row before.
    SettingsAppDescriptor* descriptor = settings_app_descriptor_alloc();
    size_t selected = 0;
    data->row_count = 0;
    gui_lock(app->gui);
    data->front_menu = menu_alloc(app->front_scene_window);
    data->back_menu = menu_alloc(app->back_scene_window);
    // The loop stops at 32 listed rows, the size of the position map; hidden rows do not count
    // towards it.
    const size_t capacity = sizeof(data->rows) / sizeof(data->rows[0]);
    for(size_t row = 0; row < ZEMBRIK_SETTINGS_APPS_COUNT && data->row_count < capacity; row++) {
        const ZembrikInternalApplication& app_row = ZEMBRIK_SETTINGS_APPS[row];
        settings_app_descriptor_reset(descriptor);
        if(ZEMBRIK_SETTINGS_APPS_DESCRIBE[row]) {
            ZEMBRIK_SETTINGS_APPS_DESCRIBE[row](descriptor);
        } else {
            // An application without a describe function is listed under its plain name on both
            // displays.
            vuxo_string_set_str(descriptor->front_title, app_row.name);
            vuxo_string_set_str(descriptor->back_title, app_row.name);
        }
        // Hidden rows are skipped before the id comparison, so asking for a hidden application
        // leaves the first row selected.
        if(!descriptor->display_in_menu) continue;
        const char* extra = vuxo_string_get_cstr(descriptor->menu_extra);
        menu_add_item(data->front_menu, vuxo_string_get_cstr(descriptor->front_title), extra,
                      vuxo_string_get_cstr(descriptor->front_icon), static_cast<uint32_t>(row), main_on_item, app);
        // The back menu gets no callback: choosing is handled by the front menu alone.
        menu_add_item(data->back_menu, vuxo_string_get_cstr(descriptor->back_title), extra,
                      vuxo_string_get_cstr(descriptor->back_icon), static_cast<uint32_t>(row), nullptr, nullptr);
        // Taken before the count goes up, so it is the row's menu position, not its table row.
        if(vuxo_string_equal_str(app->launching_subapp, app_row.appid)) selected = data->row_count;
        // Menu positions and table rows part once a row is hidden: with rows 0, 1, 2 and row 1
        // hidden, the map holds 0 and 2, so position 1 leads to row 2.
        data->rows[data->row_count++] = row;
    }
    // An empty list has no row to select.
    if(data->row_count) {
        menu_set_selected_item_index(data->front_menu, static_cast<uint32_t>(selected));
        menu_set_selected_item_index(data->back_menu, static_cast<uint32_t>(selected));
    }
    widget_set_visible(nav_bar_get_base(app->back_nav_bar), true);
    gui_unlock(app->gui);
    settings_app_descriptor_free(descriptor);
    // The requested id counts once; when the list is entered again, the selection starts at the
    // top.
    vuxo_string_reset(app->launching_subapp);
    VUXO_LOG_D(kTag, "%zu settings applications listed", data->row_count);
}

void main_exit(void* context) {
    auto* app = static_cast<SettingsApp*>(context);
    SettingsMainSceneData* data = main_data(app);
    gui_lock(app->gui);
    menu_free(data->front_menu);
    menu_free(data->back_menu);
    gui_unlock(app->gui);
    data->front_menu = nullptr;
    data->back_menu = nullptr;
}

bool main_event(const SceneManagerEvent* event, void* context) {
    auto* app = static_cast<SettingsApp*>(context);
    // Back and the exit announcement are not handled here and are reported as such to the scene
    // manager.
    if(event->type != SceneManagerEventTypeCustom || event->event != SettingsEventSelect) return false;
    SettingsMainSceneData* data = main_data(app);
    gui_lock(app->gui);
    // The position is read from the front menu now, since the event carries no index.
    const uint32_t position = menu_get_selected_item_index(data->front_menu);
    gui_unlock(app->gui);
    // Also covers an empty list, where the count is 0 and no position is valid.
    if(position >= data->row_count) return true;
    const char* appid = ZEMBRIK_SETTINGS_APPS[data->rows[position]].appid;
    // A refusal is only logged: the list stays open and the owner can choose again.
    if(!desktop_replace_current_app(app->desktop, appid, nullptr)) VUXO_LOG_W(kTag, "Desktop busy: %s", appid);
    return true;
}

const Scene start_scene = {start_enter, start_exit, start_event, sizeof(SettingsStartSceneData)};
const Scene main_scene = {main_enter, main_exit, main_event, sizeof(SettingsMainSceneData)};

} // namespace

// Indexed by SettingsScene, so the order must follow the enum: Start is 0, Main is 1.
const Scene* const settings_scenes[SettingsSceneCount] = {&start_scene, &main_scene};
