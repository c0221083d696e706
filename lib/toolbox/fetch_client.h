/* Downloads over HTTP and HTTPS: one HTTP/1.0 GET in a thread of its own ("FetchClient"), the body
 * streamed to callbacks with progress figures; the file a download is saved into; and the loader
 * that downloads a URL into a file in a thread of its own ("FetchLoader").
 *
 * A request ends in exactly one way: the body arrived whole (a 2xx status, and as many bytes as
 * the server announced), or the error callback was called once with the reason. Misuse (running
 * twice, freeing while running, NULL arguments) halts. */
#pragma once

#include <vuxo/core/string.h>

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define FETCH_CLIENT_CA_BUNDLE_PATH "/ext/apps_assets/ca/cacert.pem"
#define FETCH_CLIENT_INACTIVITY_MS 5000U
/* Status figures go out every this many body chunks, and once at the end. */
#define FETCH_CLIENT_STATUS_CHUNKS 96U

typedef struct {
    size_t total_download_size; /* the length the server announced, 0 when none */
    size_t received_download_size;
    uint32_t speed_bytes_per_sec;
} FetchClientStatus;

typedef struct FetchClient FetchClient;

typedef void (*FetchClientRawDataCallback)(uint8_t* data, size_t size, void* context);
typedef void (*FetchClientHeaderCallback)(uint8_t* data, size_t size, void* context);
typedef void (*FetchClientErrorCallback)(const char* text, void* context);
typedef void (*FetchClientStatusCallback)(FetchClientStatus status, void* context);

FetchClient* fetch_client_alloc(void);
void fetch_client_free(FetchClient* client);
void fetch_client_set_context(FetchClient* client, void* context);
void fetch_client_set_callback_raw_data(FetchClient* client, FetchClientRawDataCallback callback);
void fetch_client_set_callback_header(FetchClient* client, FetchClientHeaderCallback callback);
void fetch_client_set_callback_error(FetchClient* client, FetchClientErrorCallback callback);
void fetch_client_set_callback_status(FetchClient* client, FetchClientStatusCallback callback);
/* Starts the request (the callbacks run in the client's thread). A URL that is not http or https,
 * or that holds blanks or control characters, ends at once with the error callback. */
void fetch_client_run(FetchClient* client, VuxoString* url);
/* Asks the running request to stop; it ends within a poll (1 s). */
void fetch_client_forced_done(FetchClient* client);
/* True when no request runs (its thread is gone). */
bool fetch_client_is_processing_done(FetchClient* client);

#ifdef __cplusplus
}
#endif
