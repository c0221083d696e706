#pragma once

#include "base.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Initialises the core before the scheduler starts: the kernel's hooks, the thread reaper's
 * queue and the log at level Info. */
void vuxo_init(void);

#ifdef __cplusplus
}
#endif
