// The setup screens: the menu, the timer's values, the theme and the smart-home switch.
#include "tazu_scenes_i.h"

#include <string.h>

#include <gfx/gfx_obj.h>
#include <vuxo/core/check.h>
#include <vuxo/core/log.h>
#include <vuxo_hal/vuxo_hal_nvm.h>

// Lets the user change the stored timer preset through a menu and three sub-screens, each built
// twice, for the front and the back window. A sub-screen changes its own fields in a freshly read
// preset and stores it whole. The timer and smart-home screens do so in on_exit, however they are
// left, unless show_timer_requested says that the timer service took the screen; the theme is
// stored when it is picked. The Setup menu pushes a location when it opens a sub-screen, and that
// sub-screen pops it.
#define TAZU_ASSET(path) "/ext/apps_assets/tazu/" path

namespace {

// Shared by the Setup menu and the theme picker: the index is sent as the event number, and the
// on_event of the current scene gives it its meaning. Values from TazuCustomEventIndexMax on are
// not indices.
void index_callback(uint32_t index, void* context) {
    tazu_send_custom_event(static_cast<TazuApp*>(context), index);
}

} // namespace

// ---- Setup ----

namespace {

struct SetupData {
    Menu* front;
    Menu* back;
    // Survives on_exit, unlike the menus, so coming back from a sub-screen finds the same row
    // selected.
    uint32_t menu_idx;
};

// Both arrays are read with the menu index and must keep the order of the items added in on_enter:
// 0 timer, 1 theme, 2 smart home.
const char* const kSetupLocations[] = {"TIMER", "THEME", "SMART HOME"};
const TazuAppSceneId kSetupScenes[] = {TazuAppSceneIdSetupTimer, TazuAppSceneIdSetupTheme,
                                       TazuAppSceneIdSetupSmartHome};

} // namespace

const size_t tazu_scene_setup_data_size = sizeof(SetupData);

void tazu_scene_setup_on_enter(void* context) {
    auto* app = static_cast<TazuApp*>(context);
    auto* d = tazu_scene_data<SetupData>(app, TazuAppSceneIdSetup);
    TazuTimerPreset preset;
    tazu_get_timer_preset(app, &preset);
    // The mode is an index into the name table, so TazuTimerModeMax and above must not reach it;
    // such a mode is shown as Off.
    const char* mode =
        preset.timer_config.mode < TazuTimerModeMax ? tazu_timer_get_mode_names()[preset.timer_config.mode] : "Off";
    const char* smart = preset.app_config.is_smart_home_enabled ? "On" : "Off";
    gui_lock(app->gui);
    d->front = menu_alloc(app->front_window);
    d->back = menu_alloc(app->back_window);
    menu_add_item(d->front, "Timer", mode, TAZU_ASSET("animations/timer_icon_8x8.anim"), 0, index_callback, app);
    menu_add_item(d->front, "Theme", "", TAZU_ASSET("animations/theme_icon_8x8.anim"), 1, index_callback, app);
    menu_add_item(d->front, "Smart home", smart, TAZU_ASSET("images/smart_home_8x8.bin"), 2, index_callback, app);
    // The back items carry no callback: only the front menu reports a choice, so one choice does
    // not open two screens. The indices are the same, so one menu_idx can select the row in both.
    menu_add_item(d->back, "Timer", mode, TAZU_ASSET("images/hourglass_11x11.bin"), 0, nullptr, nullptr);
    menu_add_item(d->back, "Theme", "", TAZU_ASSET("images/palette_11x11.bin"), 1, nullptr, nullptr);
    menu_add_item(d->back, "Smart home", smart, TAZU_ASSET("images/smart_home_11x11.bin"), 2, nullptr, nullptr);
    menu_set_selected_item_index(d->front, d->menu_idx);
    menu_set_selected_item_index(d->back, d->menu_idx);
    gui_unlock(app->gui);
    VUXO_LOG_I(TAZU_APP_TAG, "Scene Setup");
    tazu_start_transition(app);
}

void tazu_scene_setup_on_exit(void* context) {
    auto* app = static_cast<TazuApp*>(context);
    auto* d = tazu_scene_data<SetupData>(app, TazuAppSceneIdSetup);
    gui_lock(app->gui);
    menu_free(d->front);
    menu_free(d->back);
    gui_unlock(app->gui);
    // Only the widget pointers are cleared; a full reset as in the other scenes would lose
    // menu_idx.
    d->front = d->back = nullptr;
}

bool tazu_scene_setup_on_event(const SceneManagerEvent* event, void* context) {
    auto* app = static_cast<TazuApp*>(context);
    auto* d = tazu_scene_data<SetupData>(app, TazuAppSceneIdSetup);
    // Leaving with Back forgets the row, so the next visit starts at Timer. Returning false leaves
    // the step itself to the scene manager.
    if(event->type == SceneManagerEventTypeBack) {
        d->menu_idx = 0;
        tazu_pop_location(app);
        return false;
    }
    if(event->type != SceneManagerEventTypeCustom || event->event >= TazuCustomEventIndexMax) return false;
    // An index above 2 has no entry in the two arrays, so the program stops here before it could
    // read past them.
    if(event->event > 2) vuxo_crash("Invalid setup menu index");
    d->menu_idx = event->event;
    tazu_push_location(app, kSetupLocations[event->event]);
    scene_manager_next_scene(app->scene_manager, kSetupScenes[event->event]);
    return true;
}

// ---- SetupTimer ----

namespace {

// Row numbers in items, and also the order of the visible array in apply_visibility: a new row has
// to go into both, before kItemCount.
enum { kItemMode, kItemTime, kItemWork, kItemRest, kItemCycles, kItemAutostart, kItemWorkOnly, kItemDemo, kItemCount };

// The first index is the side, 0 for the front and 1 for the back.
struct SetupTimerData {
    VarItemList* lists[2];
    VarItem* items[2][kItemCount];
    TazuApp* app;
};

// Rows of the other modes are hidden, not removed, so the pointers in items stay valid and can
// still be set and read. Simple mode shows Mode, Time and the work-only switch, and the demo
// switch as well when the debug flag is set.
void apply_visibility(SetupTimerData* d, int32_t mode) {
    const bool debug = vuxo_hal_nvm_is_flag_set(VuxoHalNvmFlagDebug);
    for(auto& items : d->items) {
        const bool visible[kItemCount] = {true,
                                          mode == TazuTimerModeSimple,
                                          mode == TazuTimerModeInterval,
                                          mode == TazuTimerModeInterval,
                                          mode == TazuTimerModeInterval,
                                          mode == TazuTimerModeInterval,
                                          true,
                                          debug};
        // A row is a library object of the list.
        for(int i = 0; i < kItemCount; i++)
            gfx_obj_set_flag(reinterpret_cast<gfx_obj_t*>(items[i]), GFX_OBJ_FLAG_HIDDEN, !visible[i]);
    }
}

// GUI thread, lock held: a new mode starts from the usual values on both lists.
void mode_changed(VarItem* item, void* context) {
    auto* d = static_cast<SetupTimerData*>(context);
    const int32_t mode = var_item_get_value(item);
    // The other list's selector takes the same key itself: only the values follow the new mode.
    for(auto& items : d->items) {
        // The same values on_enter uses for a mode that is not active: 20 for time and work, 5 for
        // rest, 3 cycles. The work-only and demo switches do not depend on the mode and keep their
        // state.
        var_item_set_value(items[kItemTime], 20);
        var_item_set_value(items[kItemWork], 20);
        var_item_set_value(items[kItemRest], 5);
        var_item_set_value(items[kItemCycles], 3);
        var_item_set_value(items[kItemAutostart], 0);
    }
    apply_visibility(d, mode);
}

} // namespace

const size_t tazu_scene_setup_timer_data_size = sizeof(SetupTimerData);

void tazu_scene_setup_timer_on_enter(void* context) {
    auto* app = static_cast<TazuApp*>(context);
    auto* d = tazu_scene_data<SetupTimerData>(app, TazuAppSceneIdSetupTimer);
    d->app = app;
    TazuTimerPreset preset;
    tazu_get_timer_preset(app, &preset);
    const TazuTimerConfig& c = preset.timer_config;
    gui_lock(app->gui);
    Widget* parents[2] = {app->front_window, app->back_window};
    for(int side = 0; side < 2; side++) {
        VarItemList* list = var_item_list_alloc(parents[side]);
        d->lists[side] = list;
        VarItem** it = d->items[side];
        // The selector's value is used directly as a TazuTimerMode, so the three names must follow
        // the order of the enum. Only the front selector gets mode_changed, which already updates
        // both lists.
        it[kItemMode] = var_item_list_add_selector(list, "Mode", nullptr, tazu_timer_get_mode_names(), 3,
                                                   side == 0 ? mode_changed : nullptr, d);
        it[kItemTime] = var_item_list_add_spinbox(list, "Time", nullptr, 5, 1440, 5, nullptr, nullptr);
        it[kItemWork] = var_item_list_add_spinbox(list, "Work", nullptr, 5, 480, 5, nullptr, nullptr);
        it[kItemRest] = var_item_list_add_spinbox(list, "Rest", nullptr, 5, 480, 5, nullptr, nullptr);
        it[kItemCycles] = var_item_list_add_spinbox(list, "Cycles", nullptr, 2, 35, 1, nullptr, nullptr);
        it[kItemAutostart] = var_item_list_add_switch(list, "Autostart", nullptr, nullptr);
        it[kItemWorkOnly] = var_item_list_add_switch(list, "Show work\nphase only", nullptr, nullptr);
        it[kItemDemo] = var_item_list_add_switch(list, "Demo mode", nullptr, nullptr);
        // A mode out of range has no name in the selector, so Infinite stands in for it.
        const int32_t mode = c.mode < TazuTimerModeMax ? c.mode : TazuTimerModeInfinite;
        var_item_set_value(it[kItemMode], mode);
        // Only the settings of the active mode are read; the rows of the others get default
        // values. Milliseconds become whole minutes, so 1500000 is shown as 25.
        var_item_set_value(it[kItemTime], c.mode == TazuTimerModeSimple ? c.simple.total_time_ms / 60000 : 20);
        const bool interval = c.mode == TazuTimerModeInterval;
        var_item_set_value(it[kItemWork], interval ? c.interval.work_time_ms / 60000 : 20);
        var_item_set_value(it[kItemRest], interval ? c.interval.rest_time_ms / 60000 : 5);
        var_item_set_value(it[kItemCycles], interval ? c.interval.cycles_count : 3);
        var_item_set_value(it[kItemAutostart], interval && c.interval.is_autostart_enabled);
        var_item_set_value(it[kItemWorkOnly], preset.app_config.is_show_work_only_enabled);
        var_item_set_value(it[kItemDemo], preset.is_demo_mode_enabled);
    }
    apply_visibility(d, var_item_get_value(d->items[0][kItemMode]));
    gui_unlock(app->gui);
    VUXO_LOG_I(TAZU_APP_TAG, "Scene SetupTimer");
    tazu_start_transition(app);
}

void tazu_scene_setup_timer_on_exit(void* context) {
    auto* app = static_cast<TazuApp*>(context);
    auto* d = tazu_scene_data<SetupTimerData>(app, TazuAppSceneIdSetupTimer);
    // The timer service took over the screen: the list's values are not the owner's choice.
    if(!app->show_timer_requested) {
        TazuTimerPreset preset;
        // The stored preset is the starting point, so that the theme name and the smart-home
        // switch, which this screen does not show, are written back unchanged.
        tazu_get_timer_preset(app, &preset);
        gui_lock(app->gui);
        VarItem** it = d->items[0];
        TazuTimerConfig& c = preset.timer_config;
        c.mode = static_cast<TazuTimerMode>(var_item_get_value(it[kItemMode]));
        // Minutes turn back into milliseconds: 25 gives 1500000, and the longest time, 1440, gives
        // 86400000, which fits in 32 bits. Only the fields of the chosen mode are written.
        if(c.mode == TazuTimerModeSimple) c.simple.total_time_ms = var_item_get_value(it[kItemTime]) * 60000u;
        if(c.mode == TazuTimerModeInterval) {
            c.interval.work_time_ms = var_item_get_value(it[kItemWork]) * 60000u;
            c.interval.rest_time_ms = var_item_get_value(it[kItemRest]) * 60000u;
            c.interval.cycles_count = static_cast<uint32_t>(var_item_get_value(it[kItemCycles]));
            c.interval.is_autostart_enabled = var_item_get_value(it[kItemAutostart]) != 0;
        }
        preset.app_config.is_show_work_only_enabled = var_item_get_value(it[kItemWorkOnly]) != 0;
        preset.is_demo_mode_enabled = var_item_get_value(it[kItemDemo]) != 0;
        gui_unlock(app->gui);
        tazu_set_timer_preset(app, &preset);
    }
    gui_lock(app->gui);
    var_item_list_free(d->lists[0]);
    var_item_list_free(d->lists[1]);
    gui_unlock(app->gui);
    *d = {};
}

bool tazu_scene_setup_timer_on_event(const SceneManagerEvent* event, void* context) {
    auto* app = static_cast<TazuApp*>(context);
    // Nothing is stored here, since on_exit does that for Back too. The pushed location is
    // removed, and false leaves the step back to the scene manager.
    if(event->type == SceneManagerEventTypeBack) tazu_pop_location(app);
    return false;
}

// ---- SetupTheme ----

namespace {

// One model feeds both pickers and has to outlive them, so on_exit frees it last.
struct SetupThemeData {
    ThemePicker* pickers[2];
    ThemePickerModel* model;
};

} // namespace

const size_t tazu_scene_setup_theme_data_size = sizeof(SetupThemeData);

void tazu_scene_setup_theme_on_enter(void* context) {
    auto* app = static_cast<TazuApp*>(context);
    auto* d = tazu_scene_data<SetupThemeData>(app, TazuAppSceneIdSetupTheme);
    d->model = theme_picker_model_alloc();
    tazu_theme_list(d->model);
    // Negative when the current theme is not in the list; no item is then selected on the pickers.
    const int32_t current = theme_picker_model_get_item_index(d->model, app->theme);
    gui_lock(app->gui);
    Widget* parents[2] = {app->front_window, app->back_window};
    for(int side = 0; side < 2; side++) {
        d->pickers[side] = theme_picker_alloc(parents[side]);
        widget_set_align(theme_picker_get_base(d->pickers[side]), AlignCenter);
        theme_picker_set_model(d->pickers[side], d->model);
        if(current >= 0) theme_picker_set_current_item(d->pickers[side], static_cast<uint32_t>(current));
    }
    theme_picker_set_callback(d->pickers[0], index_callback, app);
    gui_unlock(app->gui);
    VUXO_LOG_I(TAZU_APP_TAG, "Scene SetupTheme");
    tazu_start_transition(app);
}

void tazu_scene_setup_theme_on_exit(void* context) {
    auto* app = static_cast<TazuApp*>(context);
    auto* d = tazu_scene_data<SetupThemeData>(app, TazuAppSceneIdSetupTheme);
    gui_lock(app->gui);
    theme_picker_free(d->pickers[0]);
    theme_picker_free(d->pickers[1]);
    gui_unlock(app->gui);
    theme_picker_model_free(d->model);
    *d = {};
}

bool tazu_scene_setup_theme_on_event(const SceneManagerEvent* event, void* context) {
    auto* app = static_cast<TazuApp*>(context);
    auto* d = tazu_scene_data<SetupThemeData>(app, TazuAppSceneIdSetupTheme);
    if(event->type == SceneManagerEventTypeBack) return true; // the picker answers Back itself
    if(event->type != SceneManagerEventTypeCustom || event->event >= TazuCustomEventIndexMax) return false;
    // Checked before theme_picker_model_get_item, so the model is asked only for an item it has.
    if(event->event >= theme_picker_model_get_item_count(d->model)) return true;
    const TazuTheme* chosen = theme_picker_model_get_item(d->model, event->event);
    TazuTimerPreset preset;
    tazu_get_timer_preset(app, &preset);
    // strncpy adds no terminator when the name fills the space, so the last byte is left out of
    // the copy and set by hand. A longer name is cut to fit.
    strncpy(preset.app_config.theme_name, tazu_theme_get_name(chosen), sizeof(preset.app_config.theme_name) - 1);
    preset.app_config.theme_name[sizeof(preset.app_config.theme_name) - 1] = '\0';
    // The chosen theme comes from the model, which on_exit frees, so it is used before the scene
    // is left.
    tazu_theme_set(app->theme, chosen);
    app->config = preset.app_config;
    tazu_set_timer_preset(app, &preset);
    // A choice is not a Back event, so the scene pops its location and steps back by itself.
    tazu_pop_location(app);
    scene_manager_previous_scene(app->scene_manager);
    return true;
}

// ---- SetupSmartHome ----

namespace {

struct SetupSmartHomeData {
    VarItemList* lists[2];
    VarItem* switches[2];
};

} // namespace

const size_t tazu_scene_setup_smart_home_data_size = sizeof(SetupSmartHomeData);

void tazu_scene_setup_smart_home_on_enter(void* context) {
    auto* app = static_cast<TazuApp*>(context);
    auto* d = tazu_scene_data<SetupSmartHomeData>(app, TazuAppSceneIdSetupSmartHome);
    TazuTimerPreset preset;
    tazu_get_timer_preset(app, &preset);
    gui_lock(app->gui);
    Widget* parents[2] = {app->front_window, app->back_window};
    for(int side = 0; side < 2; side++) {
        d->lists[side] = var_item_list_alloc(parents[side]);
        d->switches[side] = var_item_list_add_switch(d->lists[side], "Trigger smart\nhome", nullptr, nullptr);
        var_item_set_value(d->switches[side], preset.app_config.is_smart_home_enabled);
    }
    gui_unlock(app->gui);
    VUXO_LOG_I(TAZU_APP_TAG, "Scene SetupSmartHome");
    tazu_start_transition(app);
}

void tazu_scene_setup_smart_home_on_exit(void* context) {
    auto* app = static_cast<TazuApp*>(context);
    auto* d = tazu_scene_data<SetupSmartHomeData>(app, TazuAppSceneIdSetupSmartHome);
    gui_lock(app->gui);
    // The switch has to be read while it exists; the lists are freed further down.
    const bool on = var_item_get_value(d->switches[1]) != 0;
    gui_unlock(app->gui);
    // As in SetupTimer: leaving because the timer service showed a run stores nothing.
    if(!app->show_timer_requested) {
        TazuTimerPreset preset;
        // Read again just before storing, so that only the smart-home field differs from what is
        // stored. app->config gets the same values, which keeps the running application in step
        // with the preset.
        tazu_get_timer_preset(app, &preset);
        preset.app_config.is_smart_home_enabled = on;
        app->config = preset.app_config;
        tazu_set_timer_preset(app, &preset);
    }
    gui_lock(app->gui);
    var_item_list_free(d->lists[0]);
    var_item_list_free(d->lists[1]);
    gui_unlock(app->gui);
    *d = {};
}

bool tazu_scene_setup_smart_home_on_event(const SceneManagerEvent* event, void* context) {
    auto* app = static_cast<TazuApp*>(context);
    if(event->type == SceneManagerEventTypeBack) tazu_pop_location(app);
    return false;
}
