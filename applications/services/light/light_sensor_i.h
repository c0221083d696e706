// The light sensor service's state, and the pure steps tests run alone.
#pragma once

#include <services/light/light_sensor.h>

#include <vuxo/core/event_loop.h>
#include <vuxo/core/pubsub.h>

typedef struct {
    uint8_t window_size;
    uint8_t light_level_max;
    float lux_min;
    float lux_max;
    bool use_logarithmic_mapping;
} LightSensorDataConfig;

typedef struct {
    LightSensorDataConfig config;
    float* measurements; /* window_size slots, heap */
    uint8_t measurement_index;
    float lux_mean;
    float lux_instant;
    uint8_t light_level;
} LightSensorData;

typedef struct {
    VuxoEventLoop* event_loop;
    VuxoEventLoopTimer* timer;
    VuxoPubSub* pubsub;
    LightSensorData* data;
    uint8_t light_level_previous;
    uint8_t light_level;
    bool sensor_alive;
    bool read_failing; /* the last read failed: said once per run of failures */
} LightSensor;

extern const LightSensorDataConfig light_sensor_data_config_default;

LightSensorData* light_sensor_data_alloc(const LightSensorDataConfig* config);
void light_sensor_data_free(LightSensorData* data);
/* Adds a reading to the window and returns the level of the new mean. */
uint8_t light_sensor_data_add(LightSensorData* data, float lux);
uint8_t light_sensor_data_level(const LightSensorDataConfig* config, float lux_mean);
/* One tick of the service: read, add, publish a changed level. */
void light_sensor_tick(LightSensor* sensor);
