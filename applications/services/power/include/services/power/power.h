/* The power service (battery, charger, USB power). Not built yet: a stand-in publishes its
 * record, so that services ordered after it (the light sensor shares its I2C bus) start. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_POWER "power"

typedef struct Power Power;

/* Start-up hook of the stand-in: publishes an empty "power" record. */
void power_stand_in_start(void);

#ifdef __cplusplus
}
#endif
