/* lwIP's compiler and platform definitions for the firmware. */
#pragma once

#include <stdint.h>
#include <sys/time.h> /* struct timeval only: the C library's headers define it already */

#ifdef __cplusplus
extern "C" {
#endif
void lwip_glue_log(const char* format, ...) __attribute__((format(printf, 1, 2)));
void lwip_glue_assert(const char* message, const char* file, int line) __attribute__((noreturn));
#ifdef __cplusplus
}
#endif

#define LWIP_PLATFORM_DIAG(x) \
    do {                      \
        lwip_glue_log x;      \
    } while(0)
#define LWIP_PLATFORM_ASSERT(x) lwip_glue_assert((x), __FILE__, __LINE__)
