#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    VuxoStatusOk = 0,
    VuxoStatusError = -1,
    VuxoStatusErrorTimeout = -2,
    VuxoStatusErrorResource = -3,
    VuxoStatusErrorParameter = -4,
    VuxoStatusErrorNoMemory = -5,
    VuxoStatusErrorISR = -6,
} VuxoStatus;

#define VuxoWaitForever 0xFFFFFFFFU

/* Identifies a running kernel task (for a VuxoThread: the thread object itself). */
typedef void* VuxoThreadId;

/* Options and results shared by thread flags and event flags. */
typedef enum {
    VuxoFlagWaitAny = 0x0,
    VuxoFlagWaitAll = 0x1,
    VuxoFlagNoClear = 0x2,
} VuxoFlag;

#define VuxoFlagError 0x80000000U
#define VuxoFlagErrorUnknown 0xFFFFFFFFU
#define VuxoFlagErrorTimeout 0xFFFFFFFEU
#define VuxoFlagErrorResource 0xFFFFFFFDU
#define VuxoFlagErrorParameter 0xFFFFFFFCU
#define VuxoFlagErrorISR 0xFFFFFFFAU

#define VUXO_COUNT_OF(a) (sizeof(a) / sizeof((a)[0]))

#ifdef __cplusplus
}
#endif
