/* The timer application "tazu": the face of the timer service on both displays. The timer
 * service reaches a running application through the record "tazu_app" and the three calls below.
 *
 * The calls never wait for the application: the application itself waits on the timer service
 * (run information, presets), so a timer thread waiting on it could lock both. Each call posts a
 * copy of its request and returns; when the application's queue stays full for
 * TAZU_APP_API_PUT_WAIT_MS the request is dropped with a Warn line. A NULL application or
 * configuration halts.
 *
 * Order of effects for a run brought by the timer service: set_config, then show_timer. The
 * Timer scene subscribes to the timer's hub on entry and then reads the run's state from the
 * service itself, so events the service published before the scene was there are not lost. */
#pragma once

#include <services/timer/tazu_timer.h>

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_TAZU_APP "tazu_app"
#define TAZU_APP_API_PUT_WAIT_MS 100U

typedef struct TazuApp TazuApp;

/* The entry of the loader's row "Tazu": the argument holds "timer" (run brought by the timer
 * service) and/or "custom" (the Custom preset) anywhere. Returns 0 when the application ends. */
int32_t tazu_app(void* p);

/* Copies the options; the application applies them (theme, then AppConfigChanged). */
void tazu_set_config(TazuApp* app, const TazuAppConfig* config);
/* Unless the Timer scene is current, shows the running timer. */
void tazu_show_timer(TazuApp* app);
/* Run mode Timer: the application ends; otherwise its current scene returns to the start. */
void tazu_request_exit(TazuApp* app);

#ifdef __cplusplus
}
#endif
