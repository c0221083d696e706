// Soft-off: the lowest priority number (nothing is more important than an application the owner
// switched off), the back panel asleep and a turn-off animation on the front.
#include "soft_off.h"

#include <services/back_display/back_display.h>
#include <services/gui/gui.h>
#include <services/gui/modules/anim_player.h>
#include <services/loader/loader.h>

#include <anim_file/anim_file.h>
#include <vuxo/core/check.h>
#include <vuxo/core/record.h>
#include <vuxo/core/thread.h>

namespace {

// Thread flag by which on_signal wakes soft_off_app.
constexpr uint32_t kFlagExit = 1;

// Runs for signals sent to the application. The thread to wake arrives as context, and signals
// other than exit get false.
bool on_signal(uint32_t signal, void* arg, void* context) {
    (void)arg;
    if(signal != VuxoSignalExit) return false;
    const auto thread = static_cast<VuxoThreadId>(context);
    if(vuxo_thread_flags_set(thread, kFlagExit) & VuxoFlagError) vuxo_crash("Soft off: thread flag not raised");
    return true;
}

} // namespace

int32_t soft_off_app(void* p) {
    (void)p;
    auto* loader = static_cast<Loader*>(vuxo_record_open(RECORD_LOADER));
    loader_set_priority(loader, 0);
    vuxo_record_close(RECORD_LOADER);
    auto* gui = static_cast<Gui*>(vuxo_record_open(RECORD_GUI));
    auto* back = static_cast<BackDisplaySrv*>(vuxo_record_open(RECORD_BACK_DISPLAY));
    back_display_sleep_mode(back, true);
    // Installed before the wait below, with this thread's id as context, so the flag is raised on
    // this thread whichever one runs the callback.
    vuxo_thread_set_signal_callback(vuxo_thread_get_current(), on_signal, vuxo_thread_get_current_id());

    // The widget tree belongs to the GUI service too, so the player is created and later freed
    // under its lock. The lock is released before the long wait, which would otherwise keep other
    // users of the GUI out.
    gui_lock(gui);
    AnimPlayer* player =
        anim_player_alloc(gui_layer_get_root_widget(gui_get_layer(gui, GuiLayerIdMain), GuiDisplayIdFront));
    // If the source cannot be set, no section is chosen, yet the application still waits for its
    // exit.
    if(anim_player_set_source(player, SOFT_OFF_ANIM_PATH)) {
        anim_player_set_section(player, AnimFilePlayFlagNone, "default");
    }
    gui_unlock(gui);

    vuxo_check(!(vuxo_thread_flags_wait(kFlagExit, VuxoFlagWaitAny, VuxoWaitForever) & VuxoFlagError));

    // Unhooked first, so that an exit signal during the teardown no longer reaches on_signal.
    vuxo_thread_set_signal_callback(vuxo_thread_get_current(), nullptr, nullptr);
    gui_lock(gui);
    anim_player_free(player);
    gui_unlock(gui);
    // Undoes the sleep request made at the start, while the record is still open.
    back_display_sleep_mode(back, false);
    vuxo_record_close(RECORD_BACK_DISPLAY);
    vuxo_record_close(RECORD_GUI);
    return 0;
}
