/* The updater service. Only the pause of automatic updates is built so far (a stand-in that
 * counts pauses, see CMakeLists.txt); the record's object and the call names are the service's
 * own. A NULL service halts. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_UPDATER "updater"

typedef struct Updater Updater;

/* Creates the record "updater" (start-up hook of the stand-in). */
void updater_stand_in_on_system_start(void);

/* Count pauses up and down: automatic updates are paused while the count is above zero. A
 * resume without a pause is logged and ignored. */
void updater_pause_autoupdates(Updater* updater);
void updater_resume_autoupdates(Updater* updater);

/* Stand-in only: the pause count. */
uint32_t updater_stand_in_get_pause_count(Updater* updater);

#ifdef __cplusplus
}
#endif
