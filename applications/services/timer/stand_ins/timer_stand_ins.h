/* Stand-ins for the services the timer calls that are not built yet: the timer application
 * ("tazu_app"), with the names and calls its own service will have (the MQTT client is a service
 * of its own). It logs what it is asked at Debug under "TimerStandIn" and keeps a journal that
 * tests read. Building a real service removes its part here. */
#pragma once

#include <services/desktop/desktop.h>
#include <services/mqtt/mqtt.h>
#include <services/timer/tazu_timer.h>

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Timer application ---- */
#define RECORD_TAZU_APP "tazu_app"

typedef struct TazuApp TazuApp;

/* Asynchronous, as the timer service needs them: the service thread never waits on the
 * application, which itself makes blocking timer calls. */
void tazu_set_config(TazuApp* app, const TazuAppConfig* config);
void tazu_show_timer(TazuApp* app);
/* Ends the stand-in application: its record goes away. */
void tazu_request_exit(TazuApp* app);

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
/* Zeroes the counters of the application. */
void timer_stand_ins_reset_journal(void);

#ifdef __cplusplus
}
#endif
