#pragma once

#include "base.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Initialises the core before the scheduler starts: the kernel's hooks, the JSON library's
 * allocation on the system heap, the thread reaper's queue and the log at level Info. */
void vuxo_init(void);
/* Starts the scheduler; returns only if the kernel cannot start. */
void vuxo_run(void);
/* Turns the calling thread into the reaper of finished threads; never returns. */
void vuxo_background(void) __attribute__((noreturn));

#ifdef __cplusplus
}
#endif
