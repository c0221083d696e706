/* Stand-ins for what brightness control drives and listens to, for its tests: the two displays
 * and the status lights keep the last value set, and the light sensor's hub is published by hand. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    uint8_t front;  /* front_display_set_brightness */
    uint8_t back;   /* back_display_set_contrast */
    uint8_t status; /* status_lights_set_brightness */
    uint32_t sets;  /* status lights sets so far: one per apply */
} OutputsDoubleValues;

/* Creates the records "front_display", "back_display", "status_lights" and "light_sensor_events"
 * (once), with the light sensor at `light_level`. */
void outputs_double_start(uint8_t light_level);
/* A LightSensorEventTypeLightLevelChanged event on the hub, in the caller's thread. */
void outputs_double_publish_light_level(uint8_t light_level);
OutputsDoubleValues outputs_double_values(void);

#ifdef __cplusplus
}
#endif
