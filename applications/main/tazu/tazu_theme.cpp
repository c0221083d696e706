// Themes of the timer application (a folder per theme with a "theme.json" naming its picture),
// the theme picker's model, and the scenes' delayed calls.
#include "tazu_app_i.h"

#include <stdlib.h>
#include <string.h>

#include <services/storage/storage.h>
#include <toolbox/json_config.h>
#include <vuxo/core/check.h>
#include <vuxo/core/log.h>
#include <vuxo/core/record.h>

namespace {

// Loads timer themes from storage, lists them for the picker and runs one-shot delayed callbacks.
// tazu_theme_read takes the built-in default by name or goes through a folder's theme.json, and
// tazu_theme_list feeds what it accepts into a ThemePickerModel. Themes, models and RunLater
// objects live on the heap, and whoever obtained one releases it with the matching free or cancel
// call. The storage record is opened and closed within the function that uses it.
constexpr const char* kTag = "TazuTheme";
// Without the terminating null, for which the name buffer in tazu_theme_list adds one byte.
constexpr size_t kThemeNameMax = 63;

// The ending includes the dot and is compared with case, so "bg.PNG" matches no row.
struct BgExtension {
    const char* extension;
    TazuThemeFileType type;
};
// No extension maps to a Lottie file: a ".json" picture is refused.
constexpr BgExtension kBgExtensions[] = {
    {".bin", TazuThemeFileTypeImage},
    {".png", TazuThemeFileTypeImage},
    {".anim", TazuThemeFileTypeAnim},
};

bool ends_with(const char* text, const char* suffix) {
    const size_t n = strlen(text), m = strlen(suffix);
    // The length test guards the pointer arithmetic: for a text shorter than the suffix, n - m
    // would wrap.
    return n >= m && strcmp(text + n - m, suffix) == 0;
}

// A theme name arrives from profiles and snapshots of other devices: only a single folder name
// inside the themes folder is taken.
bool theme_name_is_safe(const char* name) {
    // An empty name would make the folder path point at the themes folder itself.
    if(!name || !name[0]) return false;
    if(strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return false;
    // A separator is refused at any position, so "ocean/" fails although the folder it means may
    // exist.
    return strpbrk(name, "/\\:") == nullptr;
}

} // namespace

// type is written on a match alone; on false the caller's value stays.
bool tazu_theme_file_type_from_path(const char* path, TazuThemeFileType* type) {
    for(const BgExtension& bg : kBgExtensions) {
        if(ends_with(path, bg.extension)) {
            *type = bg.type;
            return true;
        }
    }
    return false;
}

TazuTheme* tazu_theme_alloc(void) {
    auto* theme = static_cast<TazuTheme*>(calloc(1, sizeof(TazuTheme)));
    vuxo_check(theme);
    theme->name = vuxo_string_alloc();
    theme->bg_path = vuxo_string_alloc();
    theme->bg_type = TazuThemeFileTypeImage;
    return theme;
}

void tazu_theme_free(TazuTheme* theme) {
    vuxo_check(theme);
    vuxo_string_free(theme->name);
    vuxo_string_free(theme->bg_path);
    free(theme);
}

void tazu_theme_set(TazuTheme* theme, const TazuTheme* other) {
    vuxo_check(theme && other);
    vuxo_string_set(theme->name, other->name);
    vuxo_string_set(theme->bg_path, other->bg_path);
    theme->bg_type = other->bg_type;
}

TazuTheme* tazu_theme_alloc_set(const TazuTheme* other) {
    TazuTheme* theme = tazu_theme_alloc();
    tazu_theme_set(theme, other);
    return theme;
}

// The pointers borrow the theme's own strings, so they hold until the theme is changed or freed.
TazuThemeInfo tazu_theme_get_info(const TazuTheme* theme) {
    return {vuxo_string_get_cstr(theme->name), vuxo_string_get_cstr(theme->bg_path), theme->bg_type};
}

void tazu_theme_set_default(TazuTheme* theme) {
    vuxo_string_set_str(theme->name, TAZU_THEME_DEFAULT_NAME);
    vuxo_string_set_str(theme->bg_path, TAZU_THEME_DEFAULT_PATH);
    theme->bg_type = TazuThemeFileTypeAnim;
}

TazuTheme* tazu_theme_alloc_default(void) {
    TazuTheme* theme = tazu_theme_alloc();
    tazu_theme_set_default(theme);
    return theme;
}

bool tazu_theme_read(TazuTheme* theme, const char* name) {
    vuxo_check(theme && name);
    // The default needs no folder and no theme.json, so it is settled before storage is opened.
    if(strcmp(name, TAZU_THEME_DEFAULT_NAME) == 0) {
        tazu_theme_set_default(theme);
        return true;
    }
    // Must run before the name is joined into a path below.
    if(!theme_name_is_safe(name)) {
        VUXO_LOG_D(kTag, "Refused theme name");
        return false;
    }
    auto* storage = static_cast<Storage*>(vuxo_record_open(RECORD_STORAGE));
    VuxoString* folder = vuxo_string_alloc_printf("%s/%s", TAZU_THEMES_DIR, name);
    VuxoString* config_path = vuxo_string_alloc_printf("%s/theme.json", vuxo_string_get_cstr(folder));
    // Receives the path as theme.json spells it; the theme's folder is not put in front.
    VuxoString* bg_path = vuxo_string_alloc();
    bool ok = false;
    FileInfo info;
    TazuThemeFileType type = TazuThemeFileTypeImage;
    JsonConfig* config = json_config_alloc();
    // The tests build on one another: a real folder, a config that opens, a bg_path key, a known
    // ending, an existing picture. The first that fails logs its reason and leaves ok false.
    if(storage_common_stat(storage, vuxo_string_get_cstr(folder), &info) != FSE_OK || !file_info_is_dir(&info) ||
       json_config_open(config, vuxo_string_get_cstr(config_path)) != JsonConfigStatusOk) {
        VUXO_LOG_D(kTag, "Failed to open config file: %s", vuxo_string_get_cstr(config_path));
    } else if(json_config_read_str(config, "bg_path", bg_path, nullptr) != JsonConfigStatusOk) {
        VUXO_LOG_D(kTag, "Failed to read %s key", "bg_path");
    } else if(!tazu_theme_file_type_from_path(vuxo_string_get_cstr(bg_path), &type)) {
        VUXO_LOG_D(kTag, "Failed to parse file type from path %s", vuxo_string_get_cstr(bg_path));
    } else if(!storage_common_exists(storage, vuxo_string_get_cstr(bg_path))) {
        VUXO_LOG_D(kTag, "Failed to find file %s", vuxo_string_get_cstr(bg_path));
    } else {
        // The theme is touched here for the first time, after all tests have passed, so a failed
        // read keeps the former name, path and type.
        vuxo_string_set_str(theme->name, name);
        vuxo_string_set(theme->bg_path, bg_path);
        theme->bg_type = type;
        ok = true;
    }
    // Success and failure both arrive here. A return added between opening the record and this
    // point would leave the strings, the config and the record unreleased.
    json_config_free(config);
    vuxo_string_free(bg_path);
    vuxo_string_free(config_path);
    vuxo_string_free(folder);
    vuxo_record_close(RECORD_STORAGE);
    return ok;
}

const char* tazu_theme_get_name(const TazuTheme* theme) {
    return vuxo_string_get_cstr(theme->name);
}

bool tazu_theme_is_default(const TazuTheme* theme) {
    return vuxo_string_equal_str(theme->name, TAZU_THEME_DEFAULT_NAME);
}

// The name alone decides: two themes with one name and different pictures count as equal. The
// picker's index search relies on this.
bool tazu_theme_is_equal(const TazuTheme* a, const TazuTheme* b) {
    return vuxo_string_equal(a->name, b->name);
}

// ---- The picker's model: owned copies, 16 slots at the first addition, doubled when full ----

struct ThemePickerModel {
    // An array of pointers, so growing it moves the pointers while the themes stay at their
    // addresses.
    TazuTheme** items;
    size_t count;
    size_t capacity;
};

ThemePickerModel* theme_picker_model_alloc(void) {
    auto* model = static_cast<ThemePickerModel*>(calloc(1, sizeof(ThemePickerModel)));
    vuxo_check(model);
    return model;
}

void theme_picker_model_free(ThemePickerModel* model) {
    vuxo_check(model);
    // The model owns its copies, so they go before the array that points to them.
    for(size_t i = 0; i < model->count; i++) tazu_theme_free(model->items[i]);
    free(model->items);
    free(model);
}

void theme_picker_model_add_item(ThemePickerModel* model, const TazuTheme* theme) {
    vuxo_check(model && theme);
    if(model->count == model->capacity) {
        // An empty model has count and capacity 0, so the first addition also comes through here:
        // 0 becomes 16, then 32, then 64. realloc on the null array acts as a plain allocation.
        const size_t capacity = model->capacity ? model->capacity * 2 : 16;
        auto* items = static_cast<TazuTheme**>(realloc(model->items, capacity * sizeof(TazuTheme*)));
        vuxo_check(items);
        model->items = items;
        model->capacity = capacity;
    }
    // The copy lets the caller reuse its theme at once, as tazu_theme_list does with a single one.
    model->items[model->count++] = tazu_theme_alloc_set(theme);
}

// Returns a borrowed pointer, valid until the model is freed; the caller must not free it.
const TazuTheme* theme_picker_model_get_item(const ThemePickerModel* model, size_t index) {
    vuxo_check(model && index < model->count);
    return model->items[index];
}

size_t theme_picker_model_get_item_count(const ThemePickerModel* model) {
    return model->count;
}

int32_t theme_picker_model_get_item_index(const ThemePickerModel* model, const TazuTheme* theme) {
    for(size_t i = 0; i < model->count; i++)
        if(tazu_theme_is_equal(model->items[i], theme)) return static_cast<int32_t>(i);
    return -1;
}

void tazu_theme_list(ThemePickerModel* model) {
    // Becomes item 0 first, then serves as the scratch object that the folders are read into.
    TazuTheme* theme = tazu_theme_alloc_default();
    theme_picker_model_add_item(model, theme);
    auto* storage = static_cast<Storage*>(vuxo_record_open(RECORD_STORAGE));
    File* dir = storage_file_alloc(storage);
    // If the folder cannot be opened, the list still holds the default.
    if(storage_dir_open(dir, TAZU_THEMES_DIR)) {
        FileInfo info;
        char name[kThemeNameMax + 1];
        while(storage_dir_read(dir, &info, name, sizeof(name))) {
            // Plain files are skipped before any read. A failed read leaves the previous theme in
            // the scratch object, so its result must be tested before adding.
            if(file_info_is_dir(&info) && tazu_theme_read(theme, name)) theme_picker_model_add_item(model, theme);
        }
    }
    storage_dir_close(dir);
    storage_file_free(dir);
    vuxo_record_close(RECORD_STORAGE);
    tazu_theme_free(theme);
}

// ---- RunLater ----

struct RunLater {
    VuxoEventLoopTimer* timer;
    RunLaterCallback callback;
    void* callback_context;
};

namespace {

// The timer carries the RunLater as its context, and the caller's own context is passed on from
// it. Firing frees nothing.
void run_later_fired(void* context) {
    auto* run = static_cast<RunLater*>(context);
    run->callback(run->callback_context);
}

} // namespace

RunLater* run_later(VuxoEventLoop* loop, RunLaterCallback callback, void* context, uint32_t delay_ms) {
    vuxo_check(loop && callback);
    auto* run = static_cast<RunLater*>(calloc(1, sizeof(RunLater)));
    vuxo_check(run);
    // Callback and context are stored before the timer starts, because run_later_fired reads them
    // from here.
    run->callback = callback;
    run->callback_context = context;
    // Fires once, but the RunLater stays allocated afterwards, so run_later_cancel is needed to
    // release it whether or not the callback has run.
    run->timer = vuxo_event_loop_timer_alloc(loop, run_later_fired, VuxoEventLoopTimerTypeOnce, run);
    vuxo_event_loop_timer_start(run->timer, delay_ms);
    return run;
}

void run_later_cancel(RunLater* run) {
    // Null is accepted, so an owner can cancel without checking whether anything was scheduled.
    if(!run) return;
    // The timer is stopped and freed before run, which it still holds as its context.
    vuxo_event_loop_timer_stop(run->timer);
    vuxo_event_loop_timer_free(run->timer);
    free(run);
}
