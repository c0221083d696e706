/* Applications of the desktop's test tables, and what they saw. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define DESKTOP_TEST_MAX_STARTS 64

typedef struct {
    char appid[24];
    char args[64];
} DesktopTestStart;

typedef struct {
    volatile int32_t start_count; /* entries of test applications so far */
    DesktopTestStart starts[DESKTOP_TEST_MAX_STARTS];
    volatile int32_t about_to_exit; /* VuxoSignalAboutToExit taken, by any application */
    volatile int32_t power_on_about_to_exit;
    volatile int32_t hold_about_to_exit; /* set by the test: the handler waits until cleared */
    volatile int32_t holding;            /* a handler waits now */
    volatile int32_t release;            /* set by the test: the stubborn application returns */
    volatile int32_t release_power_on;   /* set by the test: power-on returns by itself */
    volatile int32_t running;            /* a test application runs */
} DesktopTestSeen;

extern DesktopTestSeen desktop_test_seen;

#ifdef __cplusplus
}
#endif
