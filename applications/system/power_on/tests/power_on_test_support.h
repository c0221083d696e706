/* Power-on's test program: the power service's stand-in and the application's own thread. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    volatile int32_t power_off_calls;
    volatile int32_t power_off_result; /* what power_off answers: 0 refused (USB power), 1 off */
    volatile int32_t finished;         /* the application returned */
} PowerOnTestSeen;

extern PowerOnTestSeen power_on_test_seen;

/* Creates the record "power" (once). */
void power_on_test_start_power(void);
/* Runs the application in a thread of its own with its application id; returns its thread. */
void* power_on_test_run(void);
/* Sends it the loader's Exit signal; false when it did not take it. */
bool power_on_test_exit(void* thread);

#ifdef __cplusplus
}
#endif
