// The HTTP proxy's request check, apart from its thread so that host tests run it alone.
#pragma once

#include <netkit/nk_util.h>

#include <stdbool.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The answer to a request that is refused or cannot be made. */
#define MQTT_HTTP_PROXY_ERROR_RESPONSE "HTTP/1.1 422 Unprocessable Entity\r\n\r\n"

/* Caps: raw requests and responses, and requests on their way at once. */
#define MQTT_HTTP_PROXY_MAX_REQUEST (16u * 1024u)
#define MQTT_HTTP_PROXY_MAX_RESPONSE (48u * 1024u)
#define MQTT_HTTP_PROXY_MAX_IN_FLIGHT 4u

/* True when data is exactly one complete HTTP request (head and the body its Content-Length
 * announces, nothing after it, no chunked body) for a route under /api/ that the cloud may
 * call: not the firmware upload (POST update, however its path is written), not a WebSocket
 * upgrade. */
bool mqtt_http_proxy_request_is_valid(const char* data, size_t size);

#ifdef __cplusplus
}
#endif
