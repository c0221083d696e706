// The light sensor service: one reading a second, its running mean and the light level.
#include "light_sensor_i.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <vuxo/core/check.h>
#include <vuxo/core/log.h>
#include <vuxo/core/record.h>
#include <vuxo_hal/vuxo_hal_i2c.h>
#include <vuxo_hal/vuxo_hal_light_sensor.h>

namespace {

// A periodic timer on the service thread's event loop drives everything here: each tick reads the
// sensor, puts the lux value into a ring of recent readings, maps their mean to a level and
// publishes the level when it differs from the previous one. Setup stores the finished state in
// one global pointer, through which the getters reach it from other threads. The service thread
// alone writes the readings and the level, as single atomic words. Raw reads and the shell command
// go straight to the bus in the caller's thread and leave the window untouched.
constexpr const char* kTag = "LightSensor";
constexpr const char* kDataTag = "LightSensorData";
constexpr uint32_t kPeriodMs = 1000;

LightSensor* light_sensor_global;

// The acquire load pairs with the release store in light_sensor_srv, so a caller that sees the
// pointer also sees the data behind it filled in.
LightSensor* started() {
    LightSensor* s = __atomic_load_n(&light_sensor_global, __ATOMIC_ACQUIRE);
    if(!s) vuxo_crash("Light sensor service not started");
    return s;
}

void on_timer(void* context) {
    auto* s = static_cast<LightSensor*>(context);
    if(s->sensor_alive) light_sensor_tick(s);
}

} // namespace

const LightSensorDataConfig light_sensor_data_config_default = {5, 10, 10.0f, 10000.0f, true};

LightSensorData* light_sensor_data_alloc(const LightSensorDataConfig* config) {
    // A window of 0 would make light_sensor_data_add divide by zero, in both the mean and the
    // index.
    vuxo_check(config && config->window_size > 0);
    auto* d = static_cast<LightSensorData*>(malloc(sizeof(LightSensorData)));
    d->config = *config;
    d->measurements = static_cast<float*>(malloc(sizeof(float) * config->window_size));
    // Prefilled slots let the mean divide by the whole window from the first reading on: 14 lux
    // first gives (14 + 4 * 10) / 5 = 10.8.
    for(uint8_t i = 0; i < config->window_size; i++) d->measurements[i] = config->lux_min;
    d->measurement_index = 0;
    d->lux_mean = d->lux_instant = config->lux_min;
    d->light_level = 0;
    return d;
}

void light_sensor_data_free(LightSensorData* data) {
    free(data->measurements);
    free(data);
}

uint8_t light_sensor_data_level(const LightSensorDataConfig* c, float lux_mean) {
    // Clamping comes before the logarithm, which has no finite value at 0 lux.
    const float x = fminf(fmaxf(lux_mean, c->lux_min), c->lux_max);
    float value;
    if(c->use_logarithmic_mapping) {
        // The default range spans three decades, so a mean of 1000 lux, two decades above 10,
        // gives 2 * 10 / 3 = 6.67 and rounds to level 7. lux_min must be above 0 and differ from
        // lux_max.
        value = (logf(x) - logf(c->lux_min)) * c->light_level_max / (logf(c->lux_max) - logf(c->lux_min));
    } else {
        // With the default limits, 5005 lux gives 4995 / 9990 * 10 = 5.
        value = (x - c->lux_min) / (c->lux_max - c->lux_min) * c->light_level_max;
    }
    if(value < 0) value = 0;
    if(value > c->light_level_max) value = c->light_level_max;
    const auto level = static_cast<uint8_t>(lroundf(value));
    VUXO_LOG_T(kTag, "Light mapping: lux=%.2f -> level=%d (mode=%s)", static_cast<double>(lux_mean), level,
               c->use_logarithmic_mapping ? "logarithmic" : "linear");
    return level;
}

uint8_t light_sensor_data_add(LightSensorData* d, float lux) {
    const uint8_t n = d->config.window_size;
    // Relaxed order keeps each value whole but does not tie it to the mean: a reader may see a new
    // reading beside the old mean.
    __atomic_store(&d->lux_instant, &lux, __ATOMIC_RELAXED);
    d->measurements[d->measurement_index] = lux;
    // The index wraps from 4 to 0 with five slots, so the next reading replaces the oldest.
    d->measurement_index = static_cast<uint8_t>((d->measurement_index + 1) % n);
    // Summing the window afresh keeps rounding errors from building up, as they would in a running
    // total.
    float sum = 0;
    for(uint8_t i = 0; i < n; i++) sum += d->measurements[i];
    const float mean = sum / n;
    __atomic_store(&d->lux_mean, &mean, __ATOMIC_RELAXED);
    d->light_level = light_sensor_data_level(&d->config, mean);
    VUXO_LOG_T(kDataTag, "new Lux: %.2f. New sum: %.2f. New mean: %.2f. level: %d", static_cast<double>(lux),
               static_cast<double>(sum), static_cast<double>(d->lux_mean), d->light_level);
    return d->light_level;
}

void light_sensor_tick(LightSensor* s) {
    float lux = 0;
    // A failed read leaves the window, mean and level as they were.
    if(!vuxo_hal_light_sensor_read_lux(&vuxo_hal_i2c_handle_1, &lux)) {
        // Said once per run of failures: an unplugged sensor would otherwise log every second.
        if(!s->read_failing) VUXO_LOG_E(kTag, "Failed to read light sensor");
        s->read_failing = true;
        return;
    }
    if(s->read_failing) VUXO_LOG_I(kTag, "Light sensor answers again");
    s->read_failing = false;
    VUXO_LOG_T(kTag, "Light sensor: %.2f lux", static_cast<double>(lux));
    const uint8_t level = light_sensor_data_add(s->data, lux);
    // Stored before the publish, so a subscriber that calls the getter from its callback gets the
    // new level.
    __atomic_store_n(&s->light_level, level, __ATOMIC_RELEASE);
    if(level != s->light_level_previous) {
        VUXO_LOG_D(kTag, "Light level changed: %u -> %u", s->light_level_previous, level);
        LightSensorEvent event = {LightSensorEventTypeLightLevelChanged, level};
        vuxo_pubsub_publish(s->pubsub, &event);
        s->light_level_previous = level;
    }
}

int32_t light_sensor_srv(void* context) {
    (void)context;
    // Started after the power service, which owns the charger on the same bus; never closed.
    vuxo_record_open("power");
    auto* s = static_cast<LightSensor*>(malloc(sizeof(LightSensor)));
    s->data = light_sensor_data_alloc(&light_sensor_data_config_default);
    // Differs from the initial level, so a first computed level of 0 still counts as a change and
    // is published.
    s->light_level_previous = 10;
    s->light_level = 0;
    s->read_failing = false;
    s->event_loop = vuxo_event_loop_alloc();
    s->timer = vuxo_event_loop_timer_alloc(s->event_loop, on_timer, VuxoEventLoopTimerTypePeriodic, s);
    s->pubsub = vuxo_pubsub_alloc();
    s->sensor_alive = vuxo_hal_light_sensor_init(&vuxo_hal_i2c_handle_1);
    if(!s->sensor_alive) VUXO_LOG_E(kTag, "Failed to initialize light sensor");
    // The global before the hub: a subscriber calls the getters as soon as it finds the record.
    __atomic_store_n(&light_sensor_global, s, __ATOMIC_RELEASE);
    vuxo_record_create(RECORD_LIGHT_SENSOR_EVENTS, s->pubsub);
    // Started last, because a tick needs the data and the hub.
    vuxo_event_loop_timer_start(s->timer, kPeriodMs);
    vuxo_event_loop_run(s->event_loop);
    return 0;
}

float light_sensor_get_lux(void) {
    float v;
    __atomic_load(&started()->data->lux_mean, &v, __ATOMIC_RELAXED);
    return v;
}

float light_sensor_get_lux_instant(void) {
    float v;
    __atomic_load(&started()->data->lux_instant, &v, __ATOMIC_RELAXED);
    return v;
}

uint8_t light_sensor_get_light_level(void) {
    return __atomic_load_n(&started()->light_level, __ATOMIC_ACQUIRE);
}

bool light_sensor_get_raw_data(LightSensorLightWavelength wavelength, uint16_t* out) {
    // Called only for its halt; the read itself uses no service state.
    started();
    vuxo_check(out);
    if(wavelength != LightSensorLightWavelength600nm && wavelength != LightSensorLightWavelength840nm) return false;
    return vuxo_hal_light_sensor_read_raw(&vuxo_hal_i2c_handle_1,
                                          static_cast<VuxoHalLightSensorLightWavelength>(wavelength), out);
}

void light_sensor_cli_command(PipeSide* pipe, VuxoString* args, void* context) {
    (void)pipe;
    (void)args;
    (void)context;
    uint16_t data0 = 0, data1 = 0;
    float lux = 0;
    // All three reads must succeed before anything is printed.
    if(!vuxo_hal_light_sensor_read_raw(&vuxo_hal_i2c_handle_1, VuxoHalLightSensorLightWavelength600nm, &data0) ||
       !vuxo_hal_light_sensor_read_raw(&vuxo_hal_i2c_handle_1, VuxoHalLightSensorLightWavelength840nm, &data1) ||
       !vuxo_hal_light_sensor_read_lux(&vuxo_hal_i2c_handle_1, &lux)) {
        printf("Error: Can't reach sensor via I2C.\r\n");
        return;
    }
    printf("data0: %d\r\n", data0);
    printf("data1: %d\r\n", data1);
    printf("lux  : %.2f\r\n", static_cast<double>(lux));
}
