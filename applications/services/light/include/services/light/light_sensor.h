/* The light sensor service: the ambient light once a second, a running mean over the last five
 * readings and a light level 0-10 on a logarithmic scale, published on a change of level.
 *
 * The getters read single words the service thread writes, without a lock; each halts when the
 * service has not started. Until the first reading (and for good when the sensor is absent) they
 * give 10 lux and level 0. */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include <cli/cli_registry.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The record of the hub (a VuxoPubSub of LightSensorEvent, delivered in the service thread). */
#define RECORD_LIGHT_SENSOR_EVENTS "light_sensor_events"

typedef enum {
    LightSensorEventTypeLightLevelChanged = 0,
} LightSensorEventType;

typedef struct {
    LightSensorEventType type;
    uint8_t light_level; /* 0-10 */
} LightSensorEvent;

typedef enum {
    LightSensorLightWavelength600nm = 0,
    LightSensorLightWavelength840nm = 1,
} LightSensorLightWavelength;

int32_t light_sensor_srv(void* context);

float light_sensor_get_lux(void);         /* the mean of the window */
float light_sensor_get_lux_instant(void); /* the last reading */
uint8_t light_sensor_get_light_level(void);
/* Reads the raw channel now (the bus is shared through its handle's lock); false for another
 * wavelength or a failed read. */
bool light_sensor_get_raw_data(LightSensorLightWavelength wavelength, uint16_t* out);

/* The shell's "light_sensor": both raw channels and the lux value, read now. */
void light_sensor_cli_command(PipeSide* pipe, VuxoString* args, void* context);

#ifdef __cplusplus
}
#endif
