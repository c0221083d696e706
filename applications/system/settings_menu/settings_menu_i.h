/* The settings menu's object and scenes (its own thread only). */
#pragma once

#include "settings_menu.h"

#include <services/back_display/back_display.h>
#include <services/desktop/desktop.h>
#include <services/front_display/front_display.h>
#include <services/gui/gui.h>
#include <services/gui/modules/anim_title_card.h>
#include <services/gui/modules/flex_layout.h>
#include <services/gui/modules/menu.h>
#include <services/gui/modules/nav_bar.h>
#include <services/gui/modules/title_card.h>
#include <services/gui/scene_manager.h>

#include <vuxo/core/event_loop.h>
#include <vuxo/core/message_queue.h>
#include <vuxo/core/string.h>

#include <stdbool.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    SettingsSceneStart = 0,
    SettingsSceneMain = 1,
    SettingsSceneCount = 2,
} SettingsScene;

/* Custom events: the loader announced the exit; the owner chose (Start: open the list, Main: run). */
typedef enum {
    SettingsEventAboutToExit = 0,
    SettingsEventSelect = 1,
} SettingsEvent;

typedef struct {
    VuxoEventLoop* event_loop;
    VuxoMessageQueue* input_queue; /* InputEvent */
    VuxoMessageQueue* event_queue; /* uint32_t SettingsEvent */
    SceneManager* scene_manager;
    Desktop* desktop;
    Gui* gui;
    FrontDisplaySrv* front_display;
    BackDisplaySrv* back_display;
    Widget* front_scene_window;
    FlexLayout* back_container;
    NavBar* back_nav_bar;
    Widget* back_scene_window;
    VuxoString* launching_subapp; /* empty: none */
} SettingsApp;

typedef struct {
    AnimTitleCard* front_card;
    TitleCard* back_card;
    VuxoEventLoopTimer* timer;
    bool is_not_first_enter;
    bool is_timer_initial_run;
} SettingsStartSceneData;

typedef struct {
    Menu* front_menu;
    Menu* back_menu;
    size_t row_count;
    size_t rows[32]; /* menu position -> row of the settings applications table */
} SettingsMainSceneData;

extern const Scene* const settings_scenes[SettingsSceneCount];

/* Queues a custom event for the scene manager, from any thread; false when the queue is full. */
bool settings_app_post(SettingsApp* app, uint32_t event);

#ifdef __cplusplus
}
#endif
