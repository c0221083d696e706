// Power-on: waits for the desktop's exit request behind "Starting...", then greets the owner on
// the first start of the device. Thread flags carry every event to the application thread.
#include "power_on.h"

#include <services/back_display/back_display.h>
#include <services/front_display/front_display.h>
#include <services/gui/gui.h>
#include <services/gui/modules/anim_player.h>
#include <services/gui/modules/label.h>
#include <services/power/power.h>
#include <services/storage/storage.h>

#include <anim_file/anim_file.h>
#include <vuxo/core/check.h>
#include <vuxo/core/log.h>
#include <vuxo/core/record.h>
#include <vuxo/core/thread.h>
#include <vuxo/core/timer.h>

namespace {

// Runs the start-up as one straight sequence on the application thread: wait for the exit request,
// check the marker file, and if it is absent show the animations and wait for an answer. The
// input, timer and signal callbacks do no work of their own; they raise a flag and return.
// Everything shown is held in one PowerOnApp on the stack of power_on_app, so the teardown at the
// end must detach the callbacks that point to it before the function returns. Widgets are made and
// freed under the GUI lock.
constexpr const char* kTag = "PowerON";

// Each flag is a bit of its own, so one wait can cover several and report which came.
constexpr uint32_t kFlagStart = 1;
constexpr uint32_t kFlagPowerOff = 2;
constexpr uint32_t kFlagExit = 4;

struct PowerOnApp {
    Gui* gui;
    FrontDisplaySrv* front_display;
    BackDisplaySrv* back_display;
    Power* power;
    Storage* storage;
    VuxoThreadId thread;
    VuxoTimer* back_to_transport_timer;
    Label* labels[GuiDisplayIdMax];
    AnimPlayer* anims[GuiDisplayIdMax];
    bool input_added;
};

void raise(PowerOnApp* app, uint32_t flag) {
    // A lost flag could leave the application waiting forever, so a failure to raise one stops the
    // system instead.
    if(vuxo_thread_flags_set(app->thread, flag) & VuxoFlagError) vuxo_crash("Power on: thread flag not raised");
}

void on_back_to_transport(void* context) {
    raise(static_cast<PowerOnApp*>(context), kFlagPowerOff);
}

bool on_signal(uint32_t signal, void* arg, void* context) {
    (void)arg;
    if(signal != VuxoSignalExit) return false;
    raise(static_cast<PowerOnApp*>(context), kFlagExit);
    return true;
}

// GUI thread: Start confirms, a Long Back powers off; no other press reaches what lies below.
bool on_input(const InputEvent* event, void* context) {
    auto* app = static_cast<PowerOnApp*>(context);
    // Other event types are passed on; short and long presses are consumed even when they raise
    // nothing.
    if(event->type != InputTypeShort && event->type != InputTypeLong) return false;
    if(event->type == InputTypeShort && event->key == InputKeyStart) raise(app, kFlagStart);
    if(event->type == InputTypeLong && event->key == InputKeyBack) raise(app, kFlagPowerOff);
    return true;
}

Widget* main_root(PowerOnApp* app, GuiDisplayId display) {
    return gui_layer_get_root_widget(gui_get_layer(app->gui, GuiLayerIdMain), display);
}

void show_starting(PowerOnApp* app) {
    gui_lock(app->gui);
    for(int d = 0; d < GuiDisplayIdMax; d++) {
        Label* label = label_alloc(main_root(app, static_cast<GuiDisplayId>(d)));
        label_set_text(label, "Starting...");
        widget_set_align(label_get_base(label), AlignCenter);
        app->labels[d] = label;
    }
    gui_unlock(app->gui);
}

// The caller holds the GUI lock. Cleared pointers make a second call harmless: the welcome removes
// the labels and the teardown calls this again.
void remove_labels(PowerOnApp* app) {
    for(Label*& label : app->labels) {
        if(label) label_free(label);
        label = nullptr;
    }
}

void show_welcome(PowerOnApp* app) {
    // Indexed by display id, so the front path must stay first and the back path second.
    static constexpr const char* paths[GuiDisplayIdMax] = {POWER_ON_FRONT_ANIM_PATH, POWER_ON_BACK_ANIM_PATH};
    gui_lock(app->gui);
    gui_layer_add_input_callback(gui_get_layer(app->gui, GuiLayerIdMain), on_input, app);
    // Remembered because the teardown also runs when the marker was found and no callback was
    // added.
    app->input_added = true;
    remove_labels(app);
    for(int d = 0; d < GuiDisplayIdMax; d++) {
        AnimPlayer* player = anim_player_alloc(main_root(app, static_cast<GuiDisplayId>(d)));
        if(anim_player_set_source(player, paths[d])) {
            anim_player_set_section(player, AnimFilePlayFlagLoop | AnimFilePlayFlagFinishCurrent, "loop");
        } else {
            VUXO_LOG_W(kTag, "Welcome animation missing: %s", paths[d]);
            // The player is kept but hidden, so a missing file costs the picture while the wait
            // for Start goes on as usual.
            widget_set_visible(anim_player_get_base(player), false);
        }
        app->anims[d] = player;
    }
    gui_unlock(app->gui);
    VUXO_LOG_I(kTag, "First start: waiting for Start");
}

// Only the existence of the file matters, so nothing is written into it. If it cannot be created,
// that is logged and the next run finds no marker and greets again.
void write_marker(PowerOnApp* app) {
    File* file = storage_file_alloc(app->storage);
    if(!storage_file_open(file, POWER_ON_DONE_MARKER_PATH, FSAM_WRITE, FSOM_CREATE_ALWAYS)) {
        VUXO_LOG_W(kTag, "Failed to create file");
    }
    storage_file_close(file);
    storage_file_free(file);
}

} // namespace

int32_t power_on_app(void* p) {
    (void)p;
    PowerOnApp app{};
    app.gui = static_cast<Gui*>(vuxo_record_open(RECORD_GUI));
    app.front_display = static_cast<FrontDisplaySrv*>(vuxo_record_open(RECORD_FRONT_DISPLAY));
    app.back_display = static_cast<BackDisplaySrv*>(vuxo_record_open(RECORD_BACK_DISPLAY));
    app.power = static_cast<Power*>(vuxo_record_open(RECORD_POWER));
    app.storage = static_cast<Storage*>(vuxo_record_open(RECORD_STORAGE));
    app.thread = vuxo_thread_get_current_id();
    app.back_to_transport_timer = vuxo_timer_alloc(on_back_to_transport, VuxoTimerTypeOnce, &app);
    // The time runs from here, not from the welcome: after the longest waits below, 500 + 10000
    // ms, there remain 889500 of the 900000 ms.
    vuxo_timer_start(app.back_to_transport_timer, POWER_ON_BACK_TO_TRANSPORT_MS);
    vuxo_thread_set_signal_callback(vuxo_thread_get_current(), on_signal, &app);

    // An error result here means that no exit request came in time. A request within the first 500
    // ms skips the label; after that the label stays for up to 10000 ms more.
    if(vuxo_thread_flags_wait(kFlagExit, VuxoFlagWaitAny, POWER_ON_QUIET_MS) & VuxoFlagError) {
        show_starting(&app);
        if(vuxo_thread_flags_wait(kFlagExit, VuxoFlagWaitAny, POWER_ON_EXIT_WAIT_MS) & VuxoFlagError) {
            VUXO_LOG_W(kTag, "No exit request: going on");
        }
    }

    if(storage_file_exists(app.storage, POWER_ON_DONE_MARKER_PATH)) {
        VUXO_LOG_I(kTag, "Welcome already done");
    } else {
        show_welcome(&app);
        // The exit flag is left out of this wait, so the loader's request does not end the
        // welcome.
        const uint32_t flags = vuxo_thread_flags_wait(kFlagStart | kFlagPowerOff, VuxoFlagWaitAny, VuxoWaitForever);
        vuxo_check(!(flags & VuxoFlagError));
        if(flags & kFlagPowerOff) {
            VUXO_LOG_I(kTag, "Powering off");
            // Whatever the answer, the code goes on to the teardown. Without Start no marker is
            // written, so the next run welcomes again.
            if(!power_off(app.power)) VUXO_LOG_W(kTag, "Power off refused: USB power present");
        }
        if(flags & kFlagStart) {
            vuxo_timer_stop(app.back_to_transport_timer);
            write_marker(&app);
            VUXO_LOG_I(kTag, "Welcome done");
        }
    }

    gui_lock(app.gui);
    // Players, labels and the input callback may be absent, depending on the path taken; null
    // pointers and input_added tell which to release.
    for(AnimPlayer*& player : app.anims) {
        if(player) anim_player_free(player);
        player = nullptr;
    }
    remove_labels(&app);
    if(app.input_added) gui_layer_remove_input_callback(gui_get_layer(app.gui, GuiLayerIdMain), on_input);
    gui_unlock(app.gui);
    vuxo_thread_set_signal_callback(vuxo_thread_get_current(), nullptr, nullptr);
    vuxo_record_close(RECORD_STORAGE);
    vuxo_record_close(RECORD_POWER);
    vuxo_record_close(RECORD_BACK_DISPLAY);
    vuxo_record_close(RECORD_FRONT_DISPLAY);
    vuxo_record_close(RECORD_GUI);
    // The timer's context is the local app object, so it has to be gone before this function
    // returns.
    vuxo_timer_free(app.back_to_transport_timer);
    return 0;
}
