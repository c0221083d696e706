/* The loader: runs at most one application (a row of the generated application tables) at a
 * time, in a thread of its own with the row's stack and application id, keeps the device awake
 * while it runs, and tells subscribers before an application loads and after it stopped.
 *
 * Every call but loader_get_pubsub is a request to the loader's thread and blocks until it is
 * answered; a NULL loader or string halts. Subscribers run in the loader's thread. */
#pragma once

#include <stdbool.h>
#include <stdint.h>
#include <vuxo/core/pubsub.h>
#include <vuxo/core/string.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_LOADER "loader"

/* The priority number of a running application until it announces its own (0 when none runs). */
#define LOADER_DEFAULT_PRIORITY 10U

typedef enum {
    LoaderStatusOk = 0,
    LoaderStatusErrorAppStarted = 1,
    LoaderStatusErrorAppNotRunning = 2,
    LoaderStatusErrorUnknownApp = 3,
    LoaderStatusErrorNoSignalHandler = 4,
} LoaderStatus;

typedef enum {
    LoaderEventTypeApplicationBeforeLoad = 0,
    LoaderEventTypeApplicationLoadFailed = 1, /* not published by this build */
    LoaderEventTypeApplicationStopped = 2,
} LoaderEventTypeValue;
typedef uint8_t LoaderEventType;

typedef struct {
    LoaderEventType type;
} LoaderEvent;

typedef struct Loader Loader;

/* The service's entry (services table row "LoaderSrv"). */
int32_t loader_srv(void* p);

/* Starts the application whose name or application id is `name` (exact), looked up in the
 * settings, system, debug and user tables in that order. `args` (NULL or empty: none) is copied.
 * The outcome's text ("App started" or why not) goes to `error_message` when given. */
LoaderStatus loader_start(Loader* loader, const char* name, const char* args, VuxoString* error_message);
/* Asks the running application to exit (VuxoSignalExit) and returns at once; it ends on its own.
 * LoaderStatusErrorNoSignalHandler when it did not take the signal. */
LoaderStatus loader_stop(Loader* loader);
/* An application runs, or the loader is locked. */
bool loader_is_locked(Loader* loader);
/* The running application's thread name; false (and `name` unchanged) when none runs. */
bool loader_get_application_name(Loader* loader, VuxoString* name);
/* Whether an application runs and its thread name is `name`. */
bool loader_is_running(Loader* loader, const char* name);
/* Hands (signal, arg) to the running application's signal callback: whether it handled it. */
bool loader_send_signal(Loader* loader, uint32_t signal, void* arg);
/* Only a thread with the running application's application id may set its priority number. */
bool loader_set_priority(Loader* loader, uint32_t priority);
/* The running application's priority number; 0 when none runs. */
uint32_t loader_get_priority(Loader* loader);
VuxoPubSub* loader_get_pubsub(Loader* loader);

#ifdef __cplusplus
}
#endif
