// The status-light colours of the running timer.
#include <services/status_lights/status_lights.h>

#include <vuxo/core/check.h>

#include "tazu_app_lights.h"

#include <vuxo/core/record.h>

namespace {

// Looks up a preset and colour in one table by light type and hands both to the status lights
// service. The caller opens the service's record first, passes the handle to
// tazu_status_lights_run, and closes the record when finished.
struct TazuStatusLightsPreset {
    StatusLightsPreset preset;
    Color color;
};

// Indexed by TazuStatusLightsType, so the rows must keep the enum's order: type 2 takes Color{5,
// 150, 10, 255}.
const TazuStatusLightsPreset tazu_status_lights[TazuStatusLightsTypeMax] = {
    {StatusLightsPresetOff, Color{0, 0, 0, 0}},
    {StatusLightsPresetStaticColor, Color{0, 0, 150, 255}},
    {StatusLightsPresetStaticColor, Color{5, 150, 10, 255}},
};

} // namespace

StatusLights* tazu_status_lights_open(void) {
    return static_cast<StatusLights*>(vuxo_record_open(RECORD_STATUS_LIGHTS));
}

void tazu_status_lights_close(void) {
    vuxo_record_close(RECORD_STATUS_LIGHTS);
}

void tazu_status_lights_run(StatusLights* lights, TazuStatusLightsType type) {
    // Checked before the lookup, since type 3 would read past the last row.
    if(type >= TazuStatusLightsTypeMax) vuxo_crash("Invalid TazuStatusLightsType value");
    status_lights_run_preset(lights, tazu_status_lights[type].preset, tazu_status_lights[type].color);
}
