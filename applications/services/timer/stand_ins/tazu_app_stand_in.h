/* The timer application's stand-in for the timer service's own tests: the record "tazu_app" and
 * its three calls, with a journal the tests read. */
#pragma once

#include <services/tazu/tazu_app.h>

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    uint32_t set_config_count;
    uint32_t show_timer_count;
    uint32_t request_exit_count;
    TazuAppConfig last_config;
} TazuAppStandInJournal;

void tazu_app_stand_in_get_journal(TazuAppStandInJournal* journal);
/* Starts (creates "tazu_app") or ends the stand-in application. */
void tazu_app_stand_in_set_running(bool running);
bool tazu_app_stand_in_is_running(void);
void tazu_app_stand_in_reset_journal(void);

#ifdef __cplusplus
}
#endif
