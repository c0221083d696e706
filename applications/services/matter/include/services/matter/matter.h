/* The Matter service: the device as an on/off switch in a Matter network. Only the switch state
 * is built so far (a stand-in that keeps and logs it, see CMakeLists.txt); the record's object
 * and the call names are the service's own. A NULL service halts. */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_MATTER "matter"

typedef struct MatterSrv MatterSrv;

/* Creates the record "matter" (start-up hook of the stand-in). */
void matter_stand_in_on_system_start(void);

/* The last known state; always succeeds. */
bool matter_get_switch_state(MatterSrv* matter, bool* state);
/* Keeps the state and tells the switch; true when sent. */
bool matter_set_switch_state(MatterSrv* matter, bool state);

/* Stand-in only: how many times the state was set since start. */
uint32_t matter_stand_in_get_set_count(MatterSrv* matter);

#ifdef __cplusplus
}
#endif
