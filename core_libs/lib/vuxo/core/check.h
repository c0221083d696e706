#pragma once

#include "base.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Message codes of the crash path; anything else is a text. */
#define VUXO_CRASH_CODE_FATAL ((const char*)0)
#define VUXO_CRASH_CODE_ASSERT ((const char*)1)
#define VUXO_CRASH_CODE_CHECK ((const char*)2)

/* Writes the crash report and halts; never returns. */
void __vuxo_crash_implementation(const char* message) __attribute__((noreturn));
/* Replaceable part of the report, called in its middle. */
extern void (*vuxo_crash_handler)(void);

#define vuxo_crash(message) __vuxo_crash_implementation(message)
#define vuxo_check(condition)                                   \
    do {                                                        \
        if(__builtin_expect(!(condition), 0)) {                 \
            __vuxo_crash_implementation(VUXO_CRASH_CODE_CHECK); \
        }                                                       \
    } while(0)
#define vuxo_assert(condition)                                   \
    do {                                                         \
        if(__builtin_expect(!(condition), 0)) {                  \
            __vuxo_crash_implementation(VUXO_CRASH_CODE_ASSERT); \
        }                                                        \
    } while(0)

#ifdef __cplusplus
}
#endif
