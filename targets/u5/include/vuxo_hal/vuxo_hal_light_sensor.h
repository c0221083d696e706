/* The ambient-light sensor as the hardware layer names it (the BH1730 driver below). */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "vuxo_hal_i2c.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    VuxoHalLightSensorLightWavelength600nm = 0, /* DATA0, visible */
    VuxoHalLightSensorLightWavelength840nm = 1, /* DATA1, infrared */
} VuxoHalLightSensorLightWavelength;

bool vuxo_hal_light_sensor_init(const VuxoHalI2cBusHandle* handle);
/* False for another wavelength or a failed read. */
bool vuxo_hal_light_sensor_read_raw(const VuxoHalI2cBusHandle* handle, VuxoHalLightSensorLightWavelength wavelength,
                                    uint16_t* out);
bool vuxo_hal_light_sensor_read_lux(const VuxoHalI2cBusHandle* handle, float* out);

#ifdef __cplusplus
}
#endif
