/* The timer test's loader table: the application "tazu" as the loader runs it before it has made
 * its record. It waits until the test lets it go, then starts the stand-in (its record) and ends. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

extern int timer_test_app_let_go;

#ifdef __cplusplus
}
#endif
