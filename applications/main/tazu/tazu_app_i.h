/* The timer application's object, tables and the helpers its scenes share (application thread). */
#pragma once

#include "widgets/tazu_widgets.h"

#include <services/audio/audio.h>
#include <services/front_display/front_display.h>
#include <services/gui/gui.h>
#include <services/gui/modules/mirror_card.h>
#include <services/gui/modules/nav_bar.h>
#include <services/gui/modules/flex_layout.h>
#include <services/gui/scene_manager.h>
#include <services/loader/loader.h>
#include <services/matter/matter.h>
#include <services/tazu/tazu_app.h>
#include <services/timer/tazu_timer.h>
#include <services/updater/updater.h>

#include <vuxo/core/api_lock.h>
#include <vuxo/core/event_loop.h>
#include <vuxo/core/message_queue.h>
#include <vuxo/core/string.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TAZU_APP_TAG "Tazu"
#define TAZU_THEME_DEFAULT_NAME "tazu"
#define TAZU_THEMES_DIR "/ext/apps_assets/tazu/themes"
#define TAZU_THEME_DEFAULT_PATH "/ext/apps_assets/tazu/animations/indicator_tazu_72x16.anim"
#define TAZU_PRIORITY_ACTIVE 90U
#define TAZU_PRIORITY_IDLE 10U
/* The timer service posts a set_config and a show_timer back to back, while the application may be
 * waiting on the service: room for both and a request to exit. */
#define TAZU_APP_API_QUEUE_SIZE 4U

typedef enum {
    TazuAppSceneIdStart = 0,
    TazuAppSceneIdOverview = 1,
    TazuAppSceneIdTimer = 2,
    TazuAppSceneIdNext = 3,
    TazuAppSceneIdProgress = 4,
    TazuAppSceneIdEnding = 5,
    TazuAppSceneIdFinish = 6,
    TazuAppSceneIdSetup = 7,
    TazuAppSceneIdSetupTimer = 8,
    TazuAppSceneIdSetupTheme = 9,
    TazuAppSceneIdSetupSmartHome = 10,
    TazuAppSceneIdShowTimer = 11,
    TazuAppSceneIdMax = 12,
} TazuAppSceneId;

typedef enum {
    TazuCustomEventIndexMax = 128,
    TazuCustomEventTimerTick = 129,
    TazuCustomEventTimerModeChanged = 130,
    TazuCustomEventTimerStateChanged = 131,
    TazuCustomEventTimerIntervalEnded = 132,
    TazuCustomEventTimerPaused = 133,
    TazuCustomEventTimerSkip = 134,
    TazuCustomEventTimeIncrement = 135,
    TazuCustomEventTimeDecrement = 136,
    TazuCustomEventStartPressed = 137,
    TazuCustomEventStartReleased = 138,
    TazuCustomEventStartShortPressed = 139,
    TazuCustomEventOkShortPressed = 140,
    TazuCustomEventReturnToStart = 141,
    TazuCustomEventAnimationCompleted = 142,
    TazuCustomEventAppConfigChanged = 143,
    TazuCustomEventMax = 144,
} TazuCustomEvent;

typedef enum {
    TazuApiMessageTypeSetConfig = 0,
    TazuApiMessageTypeShowTimer = 1,
    TazuApiMessageTypeRequestExit = 2,
    TazuApiMessageTypeMax = 3,
} TazuApiMessageType;

/* Requests carry their data by value: the caller does not wait for them to be handled. */
typedef struct {
    TazuApiMessageType type;
    TazuAppConfig config; /* SetConfig */
} TazuApiMessage;

typedef enum { TazuAppRunModeNormal = 0, TazuAppRunModeTimer = 1 } TazuAppRunMode;
typedef enum { TazuAppPresetIdTazu = 0, TazuAppPresetIdCustom = 1, TazuAppPresetIdMax = 2 } TazuAppPresetId;

typedef struct {
    const char* header_img_path;
    const char* start_anim_path;
    TazuTimerProfileId timer_profile_id;
} TazuAppGlobalPreset;

typedef enum {
    TazuTransitionTypeDefault = 0,
    TazuTransitionTypeAutomatic = 1,
    TazuTransitionTypeSkip = 2,
    TazuTransitionTypeSelect = 3,
    TazuTransitionTypeWork = 4,
    TazuTransitionTypeRest = 5,
    TazuTransitionTypeWorkDone = 6,
    TazuTransitionTypeRestDone = 7,
    TazuTransitionTypeEnding = 8,
    TazuTransitionTypeMax = 9,
} TazuTransitionType;

#include "tazu_app_lights.h"

/* ---- Themes ---- */
typedef enum {
    TazuThemeFileTypeImage = 0,
    TazuThemeFileTypeAnim = 1,
    TazuThemeFileTypeLottieAnim = 2,
    TazuThemeFileTypeMax = 3,
} TazuThemeFileType;

typedef struct {
    VuxoString* name;
    VuxoString* bg_path;
    TazuThemeFileType bg_type;
} TazuTheme;

typedef struct {
    const char* name;
    const char* bg_path;
    TazuThemeFileType bg_type;
} TazuThemeInfo;

TazuTheme* tazu_theme_alloc(void);
void tazu_theme_free(TazuTheme* theme);
void tazu_theme_set(TazuTheme* theme, const TazuTheme* other);
TazuTheme* tazu_theme_alloc_set(const TazuTheme* other);
TazuThemeInfo tazu_theme_get_info(const TazuTheme* theme);
void tazu_theme_set_default(TazuTheme* theme);
TazuTheme* tazu_theme_alloc_default(void);
/* Reads the theme `name` from the themes folder; the name must be one path component (no "/",
 * "\\", "..", NUL bytes or empty name): anything else is refused. Unchanged on failure. */
bool tazu_theme_read(TazuTheme* theme, const char* name);
const char* tazu_theme_get_name(const TazuTheme* theme);
bool tazu_theme_is_default(const TazuTheme* theme);
bool tazu_theme_is_equal(const TazuTheme* a, const TazuTheme* b);
/* The type for a file path's extension; false when none maps. */
bool tazu_theme_file_type_from_path(const char* path, TazuThemeFileType* type);

ThemePickerModel* theme_picker_model_alloc(void);
void theme_picker_model_free(ThemePickerModel* model);
void theme_picker_model_add_item(ThemePickerModel* model, const TazuTheme* theme);
const TazuTheme* theme_picker_model_get_item(const ThemePickerModel* model, size_t index);
size_t theme_picker_model_get_item_count(const ThemePickerModel* model);
int32_t theme_picker_model_get_item_index(const ThemePickerModel* model, const TazuTheme* theme);
/* The default theme first, then each folder under the themes folder that reads as a theme. */
void tazu_theme_list(ThemePickerModel* model);

/* ---- RunLater ---- */
typedef void (*RunLaterCallback)(void* context);
typedef struct RunLater RunLater;
RunLater* run_later(VuxoEventLoop* loop, RunLaterCallback callback, void* context, uint32_t delay_ms);
void run_later_cancel(RunLater* run);
void animate_pos_y(Widget* widget, int32_t from, int32_t to, uint32_t time_ms);

/* ---- The application ---- */
struct TazuApp {
    VuxoEventLoop* event_loop;
    VuxoMessageQueue* input_queue;
    VuxoMessageQueue* event_queue;
    VuxoMessageQueue* api_queue;
    SceneManager* scene_manager;
    TazuTimer* tazu_timer;
    StatusLights* status_lights;
    FrontDisplaySrv* front_display;
    Audio* audio;
    Gui* gui;
    Updater* updater;
    MatterSrv* matter;
    Loader* loader;
    Widget* front_window;
    FlexLayout* back_container;
    Widget* back_window;
    TransitionOverlay* transition_overlay;
    MirrorCard* timer_card;
    NavBar* nav_bar;
    TazuTheme* theme;
    TazuAppRunMode run_mode;
    TazuAppConfig config;
    TazuAppPresetId preset_id;
    bool show_timer_requested;
};

extern const Scene* const tazu_scenes[TazuAppSceneIdMax];
extern const TazuAppGlobalPreset tazu_app_global_presets[TazuAppPresetIdMax];
extern const TransitionOverlayPreset tazu_transitions[TazuTransitionTypeMax];

/* Parses the start argument ("timer" and "custom" anywhere). */
void tazu_parse_argument(const char* argument, TazuAppRunMode* run_mode, TazuAppPresetId* preset_id);

TazuApp* tazu_alloc(const char* argument);
/* Destroys the record once no other thread holds it, taking (and dropping) the requests posted
 * meanwhile. */
void tazu_app_destroy_record(TazuApp* app);
void tazu_free(TazuApp* app);

void tazu_send_custom_event(TazuApp* app, uint32_t event);
void tazu_prepare_transition(TazuApp* app, TazuTransitionType type);
void tazu_start_transition(TazuApp* app);
void tazu_set_status_lights(TazuApp* app, TazuStatusLightsType type);
void tazu_set_matter(TazuApp* app, bool on);
void tazu_set_priority(TazuApp* app, bool active);
void tazu_set_front_display_blanking(TazuApp* app, bool blanked);
void tazu_push_location(TazuApp* app, const char* name);
void tazu_pop_location(TazuApp* app);
bool tazu_return_to_start_scene(TazuApp* app);
/* Back to Start when it is on the stack, else the application ends. */
void tazu_return_to_start_or_exit(TazuApp* app);
void tazu_exit(TazuApp* app);
const TazuAppGlobalPreset* tazu_get_global_preset(TazuApp* app);
TazuTimerProfileId tazu_get_profile_id(TazuApp* app);
void tazu_get_timer_preset(TazuApp* app, TazuTimerPreset* preset);
void tazu_set_timer_preset(TazuApp* app, const TazuTimerPreset* preset);
void tazu_load_app_config(TazuApp* app);
void tazu_apply_app_config(TazuApp* app);
/* Plays a sound file of the application's assets (a missing file is logged by the audio service). */
void tazu_play_sound(TazuApp* app, const char* path);

#ifdef __cplusplus
}
#endif
