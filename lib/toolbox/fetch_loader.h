/* A download of a URL into a file, in the thread "FetchLoader": status figures, state texts
 * (errors, as "Error: <text>\r\n") and one done callback at the end. A failed or stopped download
 * leaves no file. */
#pragma once

#include "fetch_client.h"

#include <vuxo/core/string.h>

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef FetchClientStatus FetchLoaderStatus;

typedef enum {
    FetchLoaderDoneStatusSuccess = 0,
    FetchLoaderDoneStatusFailure = 1,
    FetchLoaderDoneStatusAbort = 2,
} FetchLoaderDoneStatus;

typedef struct FetchLoader FetchLoader;

typedef void (*FetchLoaderStatusCallback)(const FetchLoaderStatus* status, void* context);
typedef void (*FetchLoaderStateCallback)(const VuxoString* text, void* context);
/* Called from the loader thread's end; the loader may be freed from here on (not from inside). */
typedef void (*FetchLoaderDoneCallback)(FetchLoaderDoneStatus status, void* context);

FetchLoader* fetch_loader_alloc(void);
void fetch_loader_free(FetchLoader* loader);
void fetch_loader_set_status_callback(FetchLoader* loader, FetchLoaderStatusCallback callback, void* context);
void fetch_loader_set_state_callback(FetchLoader* loader, FetchLoaderStateCallback callback, void* context);
void fetch_loader_set_done_callback(FetchLoader* loader, FetchLoaderDoneCallback callback, void* context);
/* False (Warn "Fetch loader is already running") while a download runs. */
bool fetch_loader_run(FetchLoader* loader, const char* url, const char* path);
/* Stops a running download and waits up to 5 s for its thread; nothing when none runs. */
void fetch_loader_forced_done(FetchLoader* loader);
bool fetch_loader_is_running(FetchLoader* loader);

#ifdef __cplusplus
}
#endif
