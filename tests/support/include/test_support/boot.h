#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Brings the core up, runs body(context) in the firmware thread "TestRunner" with the kernel
 * running, and never returns: the body ends the process. With `log` the log goes to stdout. */
void tazu_test_boot(void (*body)(void* context), void* context, int log) __attribute__((noreturn));

/* The firmware's C library, for test code (test code's own malloc is the host's). */
void* __wrap_malloc(size_t size);
void __wrap_free(void* pointer);
void* __wrap_calloc(size_t count, size_t size);
void* __wrap_realloc(void* pointer, size_t size);

#ifdef __cplusplus
}
#endif
