// The body of gtest programs on the booted hardware layer: every test, then the process ends
// with their result (the kernel never returns to main).
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <unistd.h>

inline void tazu_hal_test_run_all(void* = nullptr) {
    const int rc = RUN_ALL_TESTS();
    fflush(stdout);
    fflush(stderr);
    _exit(rc);
}
