// The records the status bar opens, answered from values the test sets.
#include "sources_double.h"

#include <services/audio/audio.h>

#include <string.h>
#include <vuxo/core/kernel.h>
#include <vuxo/core/pubsub.h>
#include <vuxo/core/record.h>

// These bodies make each service handle a plain holder for one hub or state, so the accessors at
// the end only hand back the member that the setters and publishers here write to.
struct Power {
    VuxoPubSub* hub;
};
struct Audio {
    VuxoPubSub* hub;
};
struct Wifi {
    VuxoState* state;
};
struct Ble {
    VuxoPubSub* hub;
};

namespace {
Power power;
Audio audio;
Wifi wifi;
Ble ble;
PowerInfo info;
bool usb;
float volume = 0.5f;
uint32_t reads;
} // namespace

extern "C" {

void sources_double_start(void) {
    // The power hub doubles as the mark that the double is set up, so a repeated call keeps the
    // existing hubs and creates no record twice.
    if(power.hub) return;
    power.hub = vuxo_pubsub_alloc();
    audio.hub = vuxo_pubsub_alloc();
    ble.hub = vuxo_pubsub_alloc();
    wifi.state = vuxo_state_alloc(sizeof(WifiInfo));
    WifiInfo w{};
    vuxo_state_set(wifi.state, &w);
    // Records come last: whoever opens one may ask for its hub or state at once.
    vuxo_record_create(RECORD_POWER, &power);
    vuxo_record_create(RECORD_AUDIO, &audio);
    vuxo_record_create(RECORD_WIFI, &wifi);
    vuxo_record_create(RECORD_BLE, &ble);
}

void sources_double_set_power(const PowerInfo* i, bool connected) {
    vuxo::CriticalSection critical;
    info = *i;
    usb = connected;
}

void sources_double_set_volume(float v) {
    vuxo::CriticalSection critical;
    volume = v;
}

void sources_double_publish_power(PowerEventType type) {
    // The event carries no charge or USB value, so a test sets those first and publishes
    // afterwards.
    PowerEvent e{type};
    vuxo_pubsub_publish(power.hub, &e);
}

void sources_double_publish_volume(void) {
    AudioEvent e{AudioEventVolumeUpdate};
    vuxo_pubsub_publish(audio.hub, &e);
}

void sources_double_set_wifi(WifiState state) {
    WifiInfo w{};
    w.state = state;
    vuxo_state_set(wifi.state, &w);
}

void sources_double_publish_ble(BleServiceStatus status) {
    BleState s{};
    s.status = status;
    vuxo_pubsub_publish(ble.hub, &s);
}

uint32_t sources_double_power_reads(void) {
    vuxo::CriticalSection critical;
    return reads;
}

void power_get_info(Power*, PowerInfo* out) {
    vuxo::CriticalSection critical;
    // Counted together with the copy; the USB getter leaves the count alone, so one refresh that
    // asks for both still adds one.
    reads++;
    *out = info;
}

bool power_is_usb_connected(Power*) {
    vuxo::CriticalSection critical;
    return usb;
}

VuxoPubSub* power_get_pubsub(Power* p) {
    return p->hub;
}

float audio_get_volume(Audio*) {
    vuxo::CriticalSection critical;
    return volume;
}

VuxoPubSub* audio_get_pubsub(Audio* a) {
    return a->hub;
}

VuxoState* wifi_get_state(Wifi* w) {
    return w->state;
}

VuxoPubSub* ble_get_pubsub(Ble* b) {
    return b->hub;
}

} // extern "C"
