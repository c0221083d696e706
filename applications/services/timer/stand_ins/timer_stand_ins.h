/* Stand-in for the service the timer calls that is not built yet: the desktop ("desktop"), with
 * the names and calls its own service will have. It logs what it is asked at Debug under
 * "TimerStandIn" and counts the requests for tests. Building the real service removes it. */
#pragma once

#include <services/mqtt/mqtt.h>
#include <services/tazu/tazu_app.h>
#include <services/timer/tazu_timer.h>

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Creates the stand-in records that do not exist yet ("desktop"). Idempotent. */
void timer_stand_ins_init(void);

/* ---- Desktop ---- */
#define RECORD_DESKTOP "desktop"

typedef struct Desktop Desktop;

/* Accepts every request that desktop_stand_in_start_app accepts. */
bool desktop_replace_current_app(Desktop* desktop, const char* name, const char* args);
uint32_t desktop_stand_in_request_count(void);

/* How the stand-in desktop starts an application: the firmware's goes through the loader
 * (desktop_start_loader.cpp), the timer's tests link the timer application's stand-in
 * (tazu_app_stand_in.h). True when the start was accepted. */
bool desktop_stand_in_start_app(const char* name, const char* args);

/* Zeroes the request count of the desktop. */
void timer_stand_ins_reset_journal(void);

#ifdef __cplusplus
}
#endif
