// The supervisor service: one event loop that keeps the mask of current warnings and shows the
// first of them on the System layer of both displays. The power hub, the intercom's status and
// the System layer's key callback run in other threads and only queue an event; its own timers
// run in this thread and act at once.
#include "supervisor_i.h"

#include <services/gui/gui.h>
#include <services/gui/modules/label.h>
#include <services/storage/storage.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <vuxo/core/check.h>
#include <vuxo/core/event_loop.h>
#include <vuxo/core/kernel.h>
#include <vuxo/core/log.h>
#include <vuxo/core/message_queue.h>
#include <vuxo/core/record.h>
#include <vuxo/core/state.h>
#include <vuxo_hal/vuxo_hal_nvm.h>

// Turns battery, card and intercom conditions into bits of one mask and puts the text of the
// lowest set bit on both displays. Queued events reach handle(), which mostly goes through
// update_warning(); that redraws only when the shown warning changes. An Ok press travels from
// on_system_input() through the queue to run_ok_action(), which formats and then reboots. The
// mask, the labels and the Ok action are shared with the GUI thread and guarded by the GUI lock.
// supervisor_alloc() connects the sources first and then reads their present state, so a condition
// that already holds is picked up as well.
typedef struct {
    Gui* gui;
    Label* front_label; /* the labels exist only while a warning shows */
    Label* back_label;
    bool input_locked;
    // Copied from the table row of the shown warning and set back to None when the last warning
    // goes.
    SupervisorOkAction ok_action;
    uint32_t current_warnings; /* changed in the supervisor thread under the GUI lock */
} SupervisorGui;

struct Supervisor {
    VuxoEventLoop* event_loop;
    VuxoMessageQueue* message_queue;
    VuxoEventLoopTimer* battery_low_timer;
    VuxoEventLoopTimer* battery_critical_timer;
    VuxoEventLoopTimer* raise_timer; /* keeps a shown warning on top */
    // Ticks counted since the critical warning arrived, held at SUPERVISOR_CRITICAL_COUNTDOWN_S.
    // Only the supervisor thread touches it, so it needs no lock.
    uint32_t battery_critical_counter;
    Power* power;
    Storage* storage;
    Intercom* intercom;
    SupervisorGui gui;
};

namespace {

constexpr const char* kTag = "Supervisor";

// The sources run in other threads. A full queue drops the event rather than waiting: the power
// thread may be serving this thread's power_off, and the GUI thread holds the lock this thread
// may be waiting for.
void post(Supervisor* s, SupervisorEventType event) {
    if(vuxo_message_queue_put(s->message_queue, &event, 0) != VuxoStatusOk)
        VUXO_LOG_E(kTag, "Event queue full, event %u dropped", static_cast<unsigned>(event));
}

void on_power_event(const void* message, void* context) {
    vuxo_check(message && context);
    // Filled in only when the mapping below returns true, so it must not be read otherwise.
    SupervisorEventType event;
    if(supervisor_event_from_power(static_cast<const PowerEvent*>(message)->type, &event))
        post(static_cast<Supervisor*>(context), event);
}

// Besides the state's own calls, supervisor_alloc() calls this once by hand with the status read
// at start.
void on_intercom_status(const void* item, void* context) {
    vuxo_check(item && context);
    SupervisorEventType event;
    if(supervisor_event_from_intercom(*static_cast<const uint8_t*>(item), &event))
        post(static_cast<Supervisor*>(context), event);
}

// GUI thread, lock held: the mask is stable here.
bool on_system_input(const InputEvent* event, void* context) {
    auto* s = static_cast<Supervisor*>(context);
    switch(supervisor_key_verdict(supervisor_shown_warning(s->gui.current_warnings), event)) {
    // Only queued: the actions take the GUI lock, which this thread holds here, and would keep the
    // GUI waiting while they format. The key is swallowed even if the queue was full.
    case SupervisorKeyOk: post(s, SupervisorEventTypeOKPressed); return true;
    case SupervisorKeyConsume: return true;
    case SupervisorKeyPass: break;
    }
    return false;
}

// What the panels say, on one debug line ("\n" shown as "|").
void log_texts(const char* front, const char* back) {
    // Longer texts are cut to 63 and 95 characters; the "i + 1" in the loops keeps room for the
    // terminator. "Connect charger\nPower off in 29 sec." is logged as "Connect charger|Power off
    // in 29 sec.".
    char f[64];
    char b[96];
    size_t i = 0;
    for(; front[i] && i + 1 < sizeof f; i++) f[i] = front[i] == '\n' ? '|' : front[i];
    f[i] = '\0';
    for(i = 0; back[i] && i + 1 < sizeof b; i++) b[i] = back[i] == '\n' ? '|' : back[i];
    b[i] = '\0';
    VUXO_LOG_D(kTag, "Showing \"%s\" / \"%s\"", f, b);
}

// Gives back the label it is handed, or creates one on that display's System layer root. The
// caller holds the GUI lock and must store the result, or the next call would create a second
// label.
Label* warning_label(Gui* gui, Label* label, GuiDisplayId display) {
    if(label) return label;
    Widget* root = gui_layer_get_root_widget(gui_get_layer(gui, GuiLayerIdSystem), display);
    label = label_alloc(root);
    Widget* base = label_get_base(label);
    // Padding of half the display around the text: the dark background covers the whole panel.
    const int32_t w = widget_get_width(root) / 2;
    // The halves round down: for a root 101 high this is 50, so the padding gives 100 and the text
    // supplies the rest.
    const int32_t h = widget_get_height(root) / 2;
    widget_set_padding(base, w, w, h, h);
    widget_set_align(base, AlignCenter);
    // The bytes are taken lowest first: 0xE5000000 becomes 0, 0, 0 and 0xE5, with alpha as the
    // last one.
    const uint32_t bg = SUPERVISOR_BACKGROUND;
    widget_set_background_color(base,
                                Color{static_cast<uint8_t>(bg), static_cast<uint8_t>(bg >> 8),
                                      static_cast<uint8_t>(bg >> 16), static_cast<uint8_t>(bg >> 24)});
    label_set_text_align(label, TextAlignCenter);
    if(display == GuiDisplayIdBack) label_set_line_spacing(label, SUPERVISOR_BACK_LINE_SPACING);
    return label;
}

// Needs the GUI lock. Clearing the pointers makes a second call harmless and lets warning_label()
// create new labels for the next warning.
void free_labels(SupervisorGui* g) {
    if(g->front_label) label_free(g->front_label);
    if(g->back_label) label_free(g->back_label);
    g->front_label = nullptr;
    g->back_label = nullptr;
}

// Above whatever else the System layer holds: the status bar, and anything else created there
// after the label.
void keep_on_top(Label* label) {
    gfx_obj_t* obj = &label_get_base(label)->base;
    const gfx_obj_t* parent = gfx_obj_get_parent(obj);
    // The last child is drawn on top. With three children, index 2 gives 2 + 1 = 3 and nothing
    // moves; index 1 gives 2, so the label is sent to the end.
    if(gfx_obj_get_index(obj) + 1 != static_cast<int32_t>(gfx_obj_get_child_count(parent)))
        gfx_obj_move_to_index(obj, -1);
}

// Under the GUI lock.
void set_texts(SupervisorGui* g, const char* front, const char* back) {
    // Both labels are created if missing, so this works for the first warning as well as for a
    // change of text.
    g->back_label = warning_label(g->gui, g->back_label, GuiDisplayIdBack);
    g->front_label = warning_label(g->gui, g->front_label, GuiDisplayIdFront);
    label_set_text(g->back_label, back);
    label_set_text(g->front_label, front);
    keep_on_top(g->back_label);
    keep_on_top(g->front_label);
    log_texts(front, back);
}

// Compares the shown warning before and after the change under one lock. With battery low alone
// the mask is 0x20; a missing external partition makes it 0x30, the shown bit goes from 5 to 4 and
// the text changes. Clearing bit 4 brings battery low back.
void update_warning(Supervisor* s, SupervisorWarningType type, bool enable) {
    SupervisorGui* g = &s->gui;
    gui_lock(g->gui);
    const SupervisorWarningType before = supervisor_shown_warning(g->current_warnings);
    g->current_warnings = supervisor_warnings_update(g->current_warnings, type, enable);
    const SupervisorWarningType shown = supervisor_shown_warning(g->current_warnings);
    if(shown == SupervisorWarningTypeMax) {
        // Stopped along with the labels, since there is nothing left to raise.
        vuxo_event_loop_timer_stop(s->raise_timer);
        free_labels(g);
        g->input_locked = false;
        g->ok_action = SupervisorOkActionNone;
        if(before != SupervisorWarningTypeMax) VUXO_LOG_D(kTag, "No warning shown");
    } else if(shown != before) {
        // SupervisorWarningTypeMax has no row in this table; the branch above has to catch it
        // first. When the shown warning stays the same neither branch runs, which keeps the
        // countdown text tick_to_die() has written.
        const SupervisorWarning& w = supervisor_warnings[shown];
        g->input_locked = w.input_locked;
        g->ok_action = w.ok_action;
        set_texts(g, w.front_text, w.back_text);
        // A timer already running is left alone, so a change of warning does not put off the next
        // raise.
        if(!vuxo_event_loop_timer_is_running(s->raise_timer))
            vuxo_event_loop_timer_start(s->raise_timer, SUPERVISOR_RAISE_MS);
    }
    gui_unlock(g->gui);
}

// The answer still holds after the unlock, because only this thread changes the mask.
SupervisorWarningType shown_warning(Supervisor* s) {
    gui_lock(s->gui.gui);
    const SupervisorWarningType shown = supervisor_shown_warning(s->gui.current_warnings);
    gui_unlock(s->gui.gui);
    return shown;
}

// ---- Ok actions (this thread; each ends in a reboot) ----

void supervisor_reset(Supervisor* s) {
    // All three format actions end here, whether they worked or not; the next start finds out
    // through check_partitions().
    vuxo_hal_nvm_reset();
    VUXO_LOG_I(kTag, "Rebooting...");
    vuxo_delay_ms(SUPERVISOR_REBOOT_DELAY_MS);
    power_reboot(s->power, PowerRebootNormal);
}

// Replaces the text without touching the mask or the Ok action, so the next change of the shown
// warning overwrites it.
void show_texts(Supervisor* s, const char* front, const char* back) {
    gui_lock(s->gui.gui);
    set_texts(&s->gui, front, back);
    gui_unlock(s->gui.gui);
}

void make_filesystem(Supervisor* s) {
    // Shown before the storage call because that call runs in this thread: no events or timers are
    // served until it returns, and the text stays up meanwhile.
    show_texts(s, "Creating filesystem...\nPlease wait", "Creating filesystem...\nPlease wait");
    VUXO_LOG_I(kTag, "Creating filesystem...");
    // An error is only logged and the reboot follows anyway. The path here is "/", where the two
    // format functions below pass the prefix of one partition.
    const FS_Error error = storage_sd_make_filesystem(s->storage, "/");
    if(error != FSE_OK) {
        VUXO_LOG_E(kTag, "Failed to make filesystem: %s", storage_error_get_desc(error));
    } else {
        VUXO_LOG_I(kTag, "Filesystem was successfully created");
    }
    supervisor_reset(s);
}

// Same course as make_filesystem(), but for the partition under STORAGE_INT_PATH_PREFIX, the one
// check_partitions() calls the backup.
void format_backup(Supervisor* s) {
    show_texts(s, "Formatting backup...\nPlease wait", "Formatting backup partition...\nPlease wait");
    VUXO_LOG_I(kTag, "Formatting backup partition...");
    const FS_Error error = storage_sd_format(s->storage, STORAGE_INT_PATH_PREFIX);
    if(error != FSE_OK) {
        VUXO_LOG_E(kTag, "Failed to format backup partition: %s", storage_error_get_desc(error));
    } else {
        VUXO_LOG_I(kTag, "Backup partition formatted successfully");
    }
    supervisor_reset(s);
}

// As format_backup(), for the partition under STORAGE_EXT_PATH_PREFIX.
void format_external(Supervisor* s) {
    show_texts(s, "Formatting external...\nPlease wait", "Formatting external partition...\nPlease wait");
    VUXO_LOG_I(kTag, "Formatting external partition...");
    const FS_Error error = storage_sd_format(s->storage, STORAGE_EXT_PATH_PREFIX);
    if(error != FSE_OK) {
        VUXO_LOG_E(kTag, "Failed to format external partition: %s", storage_error_get_desc(error));
    } else {
        VUXO_LOG_I(kTag, "External partition formatted successfully");
    }
    supervisor_reset(s);
}

void run_ok_action(Supervisor* s) {
    gui_lock(s->gui.gui);
    // Copied out so that the lock is free before the action runs, as show_texts() takes it again.
    // The action belongs to the warning shown now, not at the key press; if that warning has gone
    // meanwhile it is None and nothing happens.
    const SupervisorOkAction action = s->gui.ok_action;
    gui_unlock(s->gui.gui);
    switch(action) {
    case SupervisorOkActionMakeFilesystem: make_filesystem(s); break;
    case SupervisorOkActionFormatBackup: format_backup(s); break;
    case SupervisorOkActionFormatExternal: format_external(s); break;
    case SupervisorOkActionNone: break;
    }
}

// ---- The countdown ----

void tick_to_die(Supervisor* s) {
    // The countdown pauses while a missing battery, which has precedence, hides the critical
    // warning: the counter stays put and resumes from there.
    if(shown_warning(s) != SupervisorWarningTypeBatteryCritical) return;
    // Capped so that further ticks stay at zero seconds and go on trying to power off.
    if(s->battery_critical_counter < SUPERVISOR_CRITICAL_COUNTDOWN_S) s->battery_critical_counter++;
    // The first tick makes the counter 1 and shows 29 seconds; the 30th shows 0 and goes on to the
    // power-off below.
    const size_t left = supervisor_countdown_left(s->battery_critical_counter);
    char front[48];
    char back[80];
    // With two digits the texts take 36 and 60 characters plus the terminator, within the 48 and
    // 80 bytes.
    snprintf(front, sizeof front, "Connect charger\nPower off in %zu sec.", left);
    snprintf(back, sizeof back, "Battery critical\nPlease connect charger\nPower off in %zu sec.", left);
    show_texts(s, front, back);
    if(s->battery_critical_counter < SUPERVISOR_CRITICAL_COUNTDOWN_S) return;
    VUXO_LOG_I(kTag, "Battery critical timeout reached");
    // Refused while USB power is present; the next tick tries again.
    if(!power_off(s->power)) VUXO_LOG_E(kTag, "Power off failed");
}

void on_critical_tick(void* context) {
    tick_to_die(static_cast<Supervisor*>(context));
}

// Reached both from the one-shot timer and from the power hub's stop event; stopping the timer
// keeps it from firing later for a warning already cleared.
void clear_low(Supervisor* s) {
    VUXO_LOG_I(kTag, "Clearing battery low warning");
    vuxo_event_loop_timer_stop(s->battery_low_timer);
    update_warning(s, SupervisorWarningTypeBatteryLow, false);
}

void on_raise(void* context) {
    auto* s = static_cast<Supervisor*>(context);
    // The lock keeps the layer's children from changing between reading a label's index and moving
    // it.
    gui_lock(s->gui.gui);
    if(s->gui.back_label) keep_on_top(s->gui.back_label);
    if(s->gui.front_label) keep_on_top(s->gui.front_label);
    gui_unlock(s->gui.gui);
}

void on_low_shown(void* context) {
    clear_low(static_cast<Supervisor*>(context));
}

// ---- Events ----

void handle(Supervisor* s, SupervisorEventType event) {
    switch(event) {
    case SupervisorEventTypeBatteryCriticalStart:
        VUXO_LOG_I(kTag, "Battery critical warning received");
        update_warning(s, SupervisorWarningTypeBatteryCritical, true);
        vuxo_event_loop_timer_start(s->battery_critical_timer, SUPERVISOR_CRITICAL_TICK_MS);
        // Setting this after the timer start is no race: ticks run in this same thread, so none
        // can come in between. A repeated start event begins the full 30 seconds again.
        s->battery_critical_counter = 0;
        break;
    case SupervisorEventTypeBatteryCriticalStop:
        VUXO_LOG_I(kTag, "Clearing battery critical warning");
        vuxo_event_loop_timer_stop(s->battery_critical_timer);
        update_warning(s, SupervisorWarningTypeBatteryCritical, false);
        break;
    case SupervisorEventTypeBatteryLowStart:
        VUXO_LOG_I(kTag, "Battery low warning received");
        update_warning(s, SupervisorWarningTypeBatteryLow, true);
        // The five seconds run from the event, even while a warning of higher precedence hides
        // this one, so battery low may expire without having been seen.
        vuxo_event_loop_timer_start(s->battery_low_timer, SUPERVISOR_LOW_SHOWN_MS);
        break;
    case SupervisorEventTypeBatteryLowStop: clear_low(s); break;
    case SupervisorEventTypeBatteryNotPresent:
        VUXO_LOG_I(kTag, "Battery not present warning received");
        update_warning(s, SupervisorWarningTypeBatteryNotReady, true);
        break;
    case SupervisorEventTypeBatteryPresent:
        VUXO_LOG_I(kTag, "Battery present event received");
        update_warning(s, SupervisorWarningTypeBatteryNotReady, false);
        break;
    case SupervisorEventTypeTickToDie: tick_to_die(s); break;
    case SupervisorEventTypeIntercomError:
        VUXO_LOG_E(kTag, "Intercom error received");
        // No event clears this bit, so once set the intercom warning stays until a restart, though
        // warnings with lower numbers can cover it.
        update_warning(s, SupervisorWarningTypeIntercomError, true);
        break;
    case SupervisorEventTypeOKPressed:
        VUXO_LOG_I(kTag, "OK pressed event received");
        run_ok_action(s);
        break;
    default: vuxo_crash("Invalid supervisor event");
    }
}

void on_queue(void* object, void* context) {
    SupervisorEventType event;
    // Empties the queue in one call and in order; the timeout of 0 ends the loop instead of
    // waiting for more.
    while(vuxo_message_queue_get(static_cast<VuxoMessageQueue*>(object), &event, 0) == VuxoStatusOk)
        handle(static_cast<Supervisor*>(context), event);
}

void check_partitions(Supervisor* s) {
    // Any status other than FSE_OK counts as a missing partition.
    const bool backup_ok = storage_sd_status(s->storage, STORAGE_INT_PATH_PREFIX) == FSE_OK;
    const bool external_ok = storage_sd_status(s->storage, STORAGE_EXT_PATH_PREFIX) == FSE_OK;
    const SupervisorWarningType warning = supervisor_storage_warning(backup_ok, external_ok);
    switch(warning) {
    case SupervisorWarningTypeStorageNoPartitions: VUXO_LOG_E(kTag, "No partitions found"); break;
    case SupervisorWarningTypeStorageNoBackup: VUXO_LOG_E(kTag, "Backup partition not found"); break;
    case SupervisorWarningTypeStorageNoExternal: VUXO_LOG_E(kTag, "External partition not found"); break;
    // Must return here: with both partitions mounted the warning is Max, and
    // supervisor_warnings_update() halts on that.
    default: VUXO_LOG_I(kTag, "All partitions are OK"); return;
    }
    update_warning(s, warning, true);
}

Supervisor* supervisor_alloc() {
    // Zeroed memory is the right starting state: an empty mask, no labels, no Ok action and a
    // counter of 0.
    auto* s = static_cast<Supervisor*>(calloc(1, sizeof(Supervisor)));
    vuxo_check(s);
    s->event_loop = vuxo_event_loop_alloc();
    s->message_queue = vuxo_message_queue_alloc(SUPERVISOR_QUEUE_SIZE, sizeof(SupervisorEventType));
    s->battery_low_timer = vuxo_event_loop_timer_alloc(s->event_loop, on_low_shown, VuxoEventLoopTimerTypeOnce, s);
    s->battery_critical_timer =
        vuxo_event_loop_timer_alloc(s->event_loop, on_critical_tick, VuxoEventLoopTimerTypePeriodic, s);
    s->raise_timer = vuxo_event_loop_timer_alloc(s->event_loop, on_raise, VuxoEventLoopTimerTypePeriodic, s);
    // The queue and its handler are set up before any source is subscribed. Events that arrive
    // while this function is still running wait in the queue until supervisor_start() runs the
    // loop.
    vuxo_event_loop_subscribe_message_queue(s->event_loop, s->message_queue, VuxoEventLoopEventIn, on_queue, s);
    s->power = static_cast<Power*>(vuxo_record_open(RECORD_POWER));
    s->storage = static_cast<Storage*>(vuxo_record_open(RECORD_STORAGE));
    s->intercom = static_cast<Intercom*>(vuxo_record_open(INTERCOM_RECORD));
    // Power events may come from here on, although the GUI is not open yet; that works because
    // on_power_event() uses nothing but the queue.
    vuxo_pubsub_subscribe(power_get_pubsub(s->power), on_power_event, s);
    VuxoState* link = intercom_get_state(s->intercom);
    vuxo_state_subscribe(link, on_intercom_status, s);
    // Has to come before the first update_warning() below, which locks this GUI.
    s->gui.gui = static_cast<Gui*>(vuxo_record_open(RECORD_GUI));
    gui_lock(s->gui.gui);
    gui_layer_add_input_callback(gui_get_layer(s->gui.gui, GuiLayerIdSystem), on_system_input, s);
    gui_unlock(s->gui.gui);
    // A link that failed before the subscription is told no more.
    uint8_t status = IntercomStatusUnknown;
    // Read after subscribing, so no failure slips in between the two. One that is both reported
    // and read here is queued twice, which only sets the same bit again.
    vuxo_state_get(link, &status);
    on_intercom_status(&status, s);
    // Calls update_warning() directly instead of queuing, since this is already the supervisor
    // thread.
    if(!power_is_battery_ready(s->power)) update_warning(s, SupervisorWarningTypeBatteryNotReady, true);
    check_partitions(s);
    return s;
}

} // namespace

extern "C" int32_t supervisor_start(void* p) {
    (void)p;
    Supervisor* s = supervisor_alloc();
    vuxo_event_loop_run(s->event_loop);
    return 0;
}
