/*
 * The supervisor: system warnings shown over whatever runs, on the System layer of both displays
 * (a centred text on a dark background). It follows the power hub (battery missing, low,
 * critical with a power-off countdown), checks the card's partitions at start (and offers to
 * format them on the Ok key) and the intercom's status. It has no record and no calls.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The service's entry (thread "Supervisor"): builds the supervisor and runs for ever. */
int32_t supervisor_start(void* p);

#ifdef __cplusplus
}
#endif
