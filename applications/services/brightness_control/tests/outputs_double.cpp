// The outputs and the light sensor of brightness control, as tests need them.
#include "outputs_double.h"

#include <services/back_display/back_display.h>
#include <services/front_display/front_display.h>
#include <services/light/light_sensor.h>
#include <services/status_lights/status_lights.h>

#include <stdlib.h>
#include <vuxo/core/check.h>
#include <vuxo/core/kernel.h>
#include <vuxo/core/pubsub.h>
#include <vuxo/core/record.h>

// Only the records' addresses matter.
struct FrontDisplaySrv {
    int unused;
};
struct BackDisplaySrv {
    int unused;
};
struct StatusLights {
    int unused;
};

namespace {
// Each setter checks that it was given the address of its own object, so passing one output's
// record to another halts the test.
FrontDisplaySrv front;
BackDisplaySrv back;
StatusLights lights;
// Null until the first start, which also makes it the mark that the records exist.
VuxoPubSub* hub;
uint8_t level;
OutputsDoubleValues values;
} // namespace

extern "C" {

// The level is set on every call and before the records appear, so a service that opens them reads
// the right one.
void outputs_double_start(uint8_t light_level) {
    __atomic_store_n(&level, light_level, __ATOMIC_RELEASE);
    if(hub) return;
    hub = vuxo_pubsub_alloc();
    vuxo_record_create(RECORD_FRONT_DISPLAY, &front);
    vuxo_record_create(RECORD_BACK_DISPLAY, &back);
    vuxo_record_create(RECORD_STATUS_LIGHTS, &lights);
    vuxo_record_create(RECORD_LIGHT_SENSOR_EVENTS, hub);
}

// Needs a start first, for the hub. The level is stored before the event goes out, so a reader
// woken by it sees the same value.
void outputs_double_publish_light_level(uint8_t light_level) {
    __atomic_store_n(&level, light_level, __ATOMIC_RELEASE);
    LightSensorEvent event = {LightSensorEventTypeLightLevelChanged, light_level};
    vuxo_pubsub_publish(hub, &event);
}

OutputsDoubleValues outputs_double_values(void) {
    // Copies the whole struct in one critical section, so no setter can change a field halfway
    // through the copy.
    vuxo::CriticalSection critical;
    return values;
}

uint8_t light_sensor_get_light_level(void) {
    return __atomic_load_n(&level, __ATOMIC_ACQUIRE);
}

void front_display_set_brightness(FrontDisplaySrv* srv, FrontDisplayBrightness brightness) {
    vuxo_check(srv == &front);
    vuxo::CriticalSection critical;
    values.front = brightness.val;
}

void back_display_set_contrast(BackDisplaySrv* srv, BackDisplayContrast contrast) {
    vuxo_check(srv == &back);
    vuxo::CriticalSection critical;
    values.back = contrast.val;
}

// Called last by each apply: the count tells a test that an apply has ended.
void status_lights_set_brightness(StatusLights* srv, StatusLightsBrightness brightness) {
    vuxo_check(srv == &lights);
    vuxo::CriticalSection critical;
    values.status = brightness;
    values.sets++;
}

} // extern "C"
