/* The desktop: decides which application runs. At start it runs "power_on"; afterwards the mode
 * switch picks the application (desktop_default_apps), and every part that wants another one asks
 * here. The desktop asks the running application to exit (about-to-exit, then exit), waits for
 * its end, starts the next one through the loader and covers the change on the front display
 * with a black fade and a wipe. A failed start shows the "message" application with the loader's
 * error text.
 *
 * Calls may come from any thread, the running application's own included; a NULL desktop or
 * name halts. */
#pragma once

#include <services/input/input.h>

#include <stdbool.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_DESKTOP "desktop"

typedef struct Desktop Desktop;

/* What a switch position runs; args NULL: none. */
typedef struct {
    const char* name;
    const char* args;
} DesktopDefaultApp;

/* Indexed by InputSwitchPosition (InputSwitchPositionMAX entries). */
extern const DesktopDefaultApp desktop_default_apps[InputSwitchPositionMAX];

/* The service's entry (services table row "DesktopSrv"). */
int32_t desktop_srv(void* p);

/* Queues a start of `name` with `args` (NULL or empty: none) without waiting; the newest request
 * wins over older queued ones. False when three requests already wait. */
bool desktop_replace_current_app(Desktop* desktop, const char* name, const char* args);

/* While pinned, switch moves are dropped; the desktop keeps the position it had before. */
void desktop_pin_current_app(Desktop* desktop, bool pin);

#ifdef __cplusplus
}
#endif
