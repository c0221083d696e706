/* A stand-in of the desktop for programs without loader and GUI (the timer service's tests): it
 * creates the record "desktop", counts the requests and hands each to a hook, whose answer is the
 * request's (without a hook every request is accepted). */
#pragma once

#include <services/desktop/desktop.h>

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef bool (*DesktopDoubleHook)(const char* name, const char* args, void* context);

/* Creates the record (once). */
void desktop_double_start(void);
/* Called in the requesting thread for every request; NULL: none. */
void desktop_double_set_hook(DesktopDoubleHook hook, void* context);
uint32_t desktop_double_request_count(void);
void desktop_double_reset_count(void);

#ifdef __cplusplus
}
#endif
