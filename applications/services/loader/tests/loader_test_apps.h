/* Applications of the loader's test tables, and what they saw. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    volatile int32_t runs;       /* entries of any test application so far */
    volatile int32_t exit_asked; /* the waiting application took VuxoSignalExit */
    volatile int32_t custom;     /* the last custom signal it took */
    volatile int32_t release;    /* set by the test: the stubborn application returns */
    volatile int32_t holding;    /* the waiting application's handler holds the caller */
    volatile int32_t let_go;     /* set by the test: that handler returns */
    char appid[32];              /* the application id and arguments of the last entry */
    char args[32];
    volatile int32_t had_args;
} LoaderTestSeen;

/* The custom signal whose handler (in the signalling thread) holds until `let_go`. */
#define LOADER_TEST_SIGNAL_HOLD 0x4001u

extern LoaderTestSeen loader_test_seen;

#ifdef __cplusplus
}
#endif
