// The brightness service's two outputs the display doubles do not give: a dark room and status
// lights that take any level.
#include <services/light/light_sensor.h>
#include <services/status_lights/status_lights.h>

extern "C" {

uint8_t light_sensor_get_light_level(void) {
    return 0;
}

void status_lights_set_brightness(StatusLights*, StatusLightsBrightness) {}

} // extern "C"
