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
    char appid[32];              /* the application id and arguments of the last entry */
    char args[32];
    volatile int32_t had_args;
} LoaderTestSeen;

extern LoaderTestSeen loader_test_seen;

#ifdef __cplusplus
}
#endif
