/* The status-light colours of the running timer. Kept apart from the GUI's headers: the status
 * lights' colour type and the GUI's are two types of one name. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    TazuStatusLightsTypeOff = 0,
    TazuStatusLightsTypeWork = 1,
    TazuStatusLightsTypeRest = 2,
    TazuStatusLightsTypeMax = 3,
} TazuStatusLightsType;

typedef struct StatusLights StatusLights;

StatusLights* tazu_status_lights_open(void);
void tazu_status_lights_close(void);
/* A type out of range halts. */
void tazu_status_lights_run(StatusLights* lights, TazuStatusLightsType type);

#ifdef __cplusplus
}
#endif
