// The status bar service: the indicator column on the back display's System layer, kept in step
// with the power, audio, BLE and Wi-Fi services. Notifications only post event bits or queue a
// message; the widgets change in this thread, under the GUI lock, with every source read before
// the lock is taken.
#include "status_bar_i.h"

#include <services/audio/audio.h>
#include <services/gui/gui.h>
#include <services/gui/modules/flex_layout.h>
#include <services/power/power.h>

#include <stdlib.h>
#include <string.h>
#include <vuxo/core/check.h>
#include <vuxo/core/event_loop.h>
#include <vuxo/core/message_queue.h>
#include <vuxo/core/record.h>

// Keeps one thread in charge of the indicator widgets. Wi-Fi and BLE notifications travel as whole
// messages through the queue, since their payload is what gets shown; power, audio and USB
// notifications only raise a bit, and the value is read from its service when the bit is handled.
// status_bar_alloc opens the services, builds the column and subscribes, then the event loop calls
// messages and updates, which take the GUI lock around the widget calls. A message is one type
// byte followed by a 19-byte union, and the assertion stops the build if BleState or the packing
// changes that size.
static_assert(sizeof(StatusBarEvent) == 20, "a status bar message is 20 bytes");

namespace {

// Runs in the notifying service's context. With 16 messages waiting it blocks that caller until
// the status bar thread takes one out, so no state change is dropped; any other result halts.
void put(StatusBar* bar, const StatusBarEvent* event) {
    if(vuxo_message_queue_put(bar->event_queue, event, VuxoWaitForever) != VuxoStatusOk)
        vuxo_crash("Status bar queue put failed");
}

void wifi_changed(const void* item, void* context) {
    vuxo_check(item && context);
    StatusBarEvent e;
    // Clears the whole message first, because the Wi-Fi state may fill only part of the union that
    // BleState shares.
    memset(&e, 0, sizeof e);
    e.type = StatusBarEventTypeWifi;
    e.wifi.state = static_cast<const WifiInfo*>(item)->state;
    put(static_cast<StatusBar*>(context), &e);
}

// The message must point to a complete BleState: the full structure is read from it, with no tag
// to check first.
void ble_changed(const void* message, void* context) {
    vuxo_check(message && context);
    StatusBarEvent e;
    memset(&e, 0, sizeof e);
    e.type = StatusBarEventTypeBle;
    // Copied bytewise because the field sits at offset 1 of a packed message, where it need not be
    // aligned for its type.
    memcpy(&e.ble.state, message, sizeof(BleState));
    put(static_cast<StatusBar*>(context), &e);
}

void power_changed(const void* message, void* context) {
    vuxo_check(message && context);
    auto* bar = static_cast<StatusBar*>(context);
    // Only the kind of event is used here, not a value from it. Several notifications before the
    // loop wakes therefore end in one read of the latest power state in updates.
    switch(static_cast<const PowerEvent*>(message)->type) {
    case PowerEventChargingStateUpdate:
        vuxo_event_loop_set_custom_event(bar->event_loop, StatusBarUpdateEventPowerChargingState);
        break;
    case PowerEventChargeAmountUpdate:
        vuxo_event_loop_set_custom_event(bar->event_loop, StatusBarUpdateEventPowerChargeAmount);
        break;
    case PowerEventUsbConnectionStateUpdate:
        vuxo_event_loop_set_custom_event(bar->event_loop, StatusBarUpdateEventUsbConnectionState);
        break;
    default: break;
    }
}

void audio_changed(const void* message, void* context) {
    vuxo_check(message && context);
    if(static_cast<const AudioEvent*>(message)->type == AudioEventVolumeUpdate)
        vuxo_event_loop_set_custom_event(static_cast<StatusBar*>(context)->event_loop, StatusBarUpdateEventAudioVolume);
}

// Gives the indicator a figure from 0 to 100, as its setter halts above that. A full battery reads
// 100 whatever the gauge says: charge 97 with is_full_charged gives 100, charge 103 without it
// also gives 100, and charge 42 stays 42.
uint32_t charge_shown(const PowerInfo& info) {
    return info.is_full_charged ? 100u : (info.charge > 100 ? 100u : info.charge);
}

// Handles the raised bits in two passes: read the sources, then change the widgets. With events 9
// (charging state 1 plus USB 8) it reads the power info and the USB state, then sets the charging
// mark and the USB indicator, leaving charge and volume alone.
void updates(uint32_t events, void* context) {
    auto* bar = static_cast<StatusBar*>(context);
    vuxo_check(bar);
    // Left unset unless a power bit is raised. The two uses below test bits 1 and 2, both inside
    // the AnyPower mask of 3, so info is filled whenever it is read; a new use needs its bit in
    // that mask too.
    PowerInfo info;
    float volume = 0;
    bool usb = false;
    if(events & StatusBarUpdateEventAnyPower) power_get_info(bar->power, &info);
    if(events & StatusBarUpdateEventAudioVolume) volume = audio_get_volume(bar->audio);
    // The USB bit lies outside the AnyPower mask because it has its own call and needs nothing
    // from PowerInfo.
    if(events & StatusBarUpdateEventUsbConnectionState) usb = power_is_usb_connected(bar->power);
    gui_lock(bar->gui);
    if(events & StatusBarUpdateEventPowerChargingState)
        battery_status_indicator_set_charging_state(bar->battery_status_indicator, info.is_charging);
    if(events & StatusBarUpdateEventPowerChargeAmount)
        battery_status_indicator_set_charge_amount(bar->battery_status_indicator, charge_shown(info));
    if(events & StatusBarUpdateEventUsbConnectionState)
        usb_status_indicator_set_connection_state(bar->usb_status_indicator, usb);
    if(events & StatusBarUpdateEventAudioVolume) audio_status_indicator_set_volume(bar->audio_status_indicator, volume);
    gui_unlock(bar->gui);
}

void messages(void* object, void* context) {
    auto* bar = static_cast<StatusBar*>(context);
    vuxo_check(bar);
    StatusBarEvent e;
    // A timeout of 0 makes this drain what is queued and return to the loop instead of waiting.
    // The lock is taken per message, so other GUI users can get in between two of them.
    while(vuxo_message_queue_get(static_cast<VuxoMessageQueue*>(object), &e, 0) == VuxoStatusOk) {
        if(e.type == StatusBarEventTypeWifi) {
            gui_lock(bar->gui);
            wifi_status_indicator_set_state(bar->wifi_status_indicator, status_bar_wifi_indicator_state(e.wifi.state));
            gui_unlock(bar->gui);
        } else if(e.type == StatusBarEventTypeBle) {
            gui_lock(bar->gui);
            // The whole BleState travels in the message, but only its status decides the picture.
            ble_status_indicator_set_state(bar->ble_status_indicator,
                                           status_bar_ble_indicator_state(e.ble.state.status));
            gui_unlock(bar->gui);
        }
    }
}

} // namespace

extern "C" {

StatusBar* status_bar_alloc(void) {
    // Zeroed memory leaves the indicator pointers NULL until they are built, and an indicator
    // setter halts on NULL.
    auto* bar = static_cast<StatusBar*>(calloc(1, sizeof(StatusBar)));
    bar->event_loop = vuxo_event_loop_alloc();
    // Must exist before the Wi-Fi and BLE subscriptions below, whose callbacks put into it.
    // Nothing takes messages out until the loop runs, so up to 16 can gather during setup before a
    // publisher has to wait.
    bar->event_queue = vuxo_message_queue_alloc(STATUS_BAR_QUEUE_SIZE, sizeof(StatusBarEvent));
    bar->gui = static_cast<Gui*>(vuxo_record_open(RECORD_GUI));
    bar->power = static_cast<Power*>(vuxo_record_open(RECORD_POWER));
    PowerInfo info;
    // First values for the battery, USB and sound indicators, read ahead of the GUI lock like
    // those in updates.
    power_get_info(bar->power, &info);
    const bool usb = power_is_usb_connected(bar->power);
    bar->audio = static_cast<Audio*>(vuxo_record_open(RECORD_AUDIO));
    const float volume = audio_get_volume(bar->audio);
    Wifi* wifi = static_cast<Wifi*>(vuxo_record_open(RECORD_WIFI));
    // Subscribed before the Wi-Fi indicator exists. That works because the callback only queues;
    // messages touches the widget later, once this function has returned and the loop runs.
    vuxo_state_subscribe(wifi_get_state(wifi), wifi_changed, bar);
    // Opened before the GUI lock: the lock is never held while waiting for another service.
    Ble* ble = static_cast<Ble*>(vuxo_record_open(RECORD_BLE));

    // Held until the column is complete and has its first values, since the sound and battery
    // images are created visible and need their setters to choose between them.
    gui_lock(bar->gui);
    Widget* root = gui_layer_get_root_widget(gui_get_layer(bar->gui, GuiLayerIdSystem), GuiDisplayIdBack);
    FlexLayout* column = flex_layout_alloc(root, FlexLayoutTypeColumn);
    Widget* base = flex_layout_get_base(column);
    widget_set_align(base, AlignRightMid);
    widget_set_width(base, GUI_BACK_STATUS_BAR_WIDTH);
    widget_set_padding(base, 0, 0, 2, 1);
    flex_layout_set_spacing(column, 3);
    vuxo_pubsub_subscribe(ble_get_pubsub(ble), ble_changed, bar);
    // Creation order is the order in the column: BLE, Wi-Fi, sound, USB. BLE and Wi-Fi get no
    // first value here; they start hidden and appear once a message brings a state other than
    // unknown.
    bar->ble_status_indicator = ble_status_indicator_alloc(base);
    bar->wifi_status_indicator = wifi_status_indicator_alloc(base);
    bar->audio_status_indicator = audio_status_indicator_alloc(base);
    audio_status_indicator_set_volume(bar->audio_status_indicator, volume);
    bar->usb_status_indicator = usb_status_indicator_alloc(base);
    usb_status_indicator_set_connection_state(bar->usb_status_indicator, usb);
    bar->battery_status_indicator = battery_status_indicator_alloc(base);
    Widget* battery = battery_status_indicator_get_base(bar->battery_status_indicator);
    // Taken out of the column's flow so that it can be pinned to the bottom edge, staying put when
    // indicators above it are shown or hidden.
    widget_set_ignore_layout(battery, true);
    widget_set_align(battery, AlignBottomMid);
    battery_status_indicator_set_error_state(bar->battery_status_indicator, false);
    battery_status_indicator_set_charging_state(bar->battery_status_indicator, info.is_charging);
    battery_status_indicator_set_charge_amount(bar->battery_status_indicator, charge_shown(info));
    gui_unlock(bar->gui);

    vuxo_event_loop_subscribe_message_queue(bar->event_loop, bar->event_queue, VuxoEventLoopEventIn, messages, bar);
    // The handler is installed before the power and audio subscriptions, whose callbacks raise the
    // bits it handles.
    vuxo_event_loop_set_custom_event_callback(bar->event_loop, updates, bar);
    vuxo_pubsub_subscribe(power_get_pubsub(bar->power), power_changed, bar);
    vuxo_pubsub_subscribe(audio_get_pubsub(bar->audio), audio_changed, bar);
    // Published last, when the structure is completely filled in.
    vuxo_record_create(RECORD_STATUS_BAR, bar);
    return bar;
}

// Setup and the loop share this thread, which is what keeps the later widget changes in one place.
int32_t status_bar_srv(void* p) {
    (void)p;
    StatusBar* bar = status_bar_alloc();
    vuxo_event_loop_run(bar->event_loop);
    return 0;
}

} // extern "C"
