/* The web server "WebSrv": the HTTP API and the static web interface on port 80 of every
 * interface (USB network, Wi-Fi, the stack's loopback).
 *
 * Routes are constant rows (HttpHandler) tried in order by a path prefix and a method glob. A
 * request runs through two stages: the headers stage when its head has arrived (access and
 * version checks, uploads that take the body as a stream), then the full request with its body.
 * Everything here runs in the web server's thread; other threads only post wake-ups to a
 * connection through web_srv_get_mgr(). */
#pragma once

#include <netkit/netkit.h>

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define WEB_SRV_API_VERSION_MAJOR 11u
#define WEB_SRV_API_VERSION_MINOR 0u
#define WEB_SRV_API_VERSION_PATCH 0u

/* Header blocks of the API's replies. */
#define HTTP_CORS_HEADERS                                      \
    "Access-Control-Allow-Origin: *\r\n"                       \
    "Access-Control-Allow-Methods: GET, POST, PUT, DELETE\r\n" \
    "Access-Control-Allow-Headers: *\r\n"
#define HTTP_JSON_HEADERS HTTP_CORS_HEADERS "Content-Type: application/json\r\n"
/* Body forms: an error text, the plain success, an object's members. */
#define HTTP_ERROR_BODY "{\"error\":\"%s\"}\n"
#define HTTP_OK_BODY "{\"result\":\"OK\"}\n"
#define HTTP_OBJECT_BODY "{%s}\n"

typedef enum {
    HttpHandlerCustom = 0,
    HttpHandlerFile = 1,
    HttpHandlerDir = 2,
} HttpHandlerType;

/* A route function: the path left after the row's prefix (and one "/"), the connection, the
 * message and the row's context. True when it handled the request. */
typedef bool (*HttpHandlerCallback)(NkStr path, NkConn* c, NkHttpMessage* hm, void* context);

typedef struct {
    const char* uri;    /* path prefix (plain text, "" matches all) */
    const char* method; /* glob over the method: "GET", "*", ... */
    HttpHandlerType type;
    union {
        struct {
            void* (*ctx_alloc)(void);
            void (*ctx_free)(void* context);
            HttpHandlerCallback on_request; /* the complete request; NULL: headers only */
            HttpHandlerCallback on_headers; /* the head, before the body; may be NULL */
        } custom;
        struct {
            const char* path; /* the file, or the root directory */
            const char* mime_types_custom;
            const char* extra_headers;
        } file;
    };
} HttpHandler;

typedef struct HttpHandlerInstance {
    const HttpHandler* handler;
    void* context;
    struct HttpHandlerInstance* next;
} HttpHandlerInstance;

typedef struct {
    HttpHandlerInstance* head;
} HttpHandlersList;

/* Builds the row's context (ctx_alloc) and puts the row first in the list. */
void http_handler_add(HttpHandlersList* list, const HttpHandler* handler);
/* Adds a whole table so that the list tries it in table order. */
void http_handler_add_table(HttpHandlersList* list, const HttpHandler* table, size_t count);
/* Frees the nodes (not the contexts). */
void http_handlers_list_reset(HttpHandlersList* list);

/* The full-request and headers-stage dispatch over a list. */
bool http_handle_request(NkStr path, HttpHandlersList* list, NkConn* c, NkHttpMessage* hm);
bool http_handle_headers(NkStr path, HttpHandlersList* list, NkConn* c, NkHttpMessage* hm);

/* A connection a route has taken over, laid over the connection's user-data area (zero when the
 * connection is accepted). Word 0 set means the route owns the connection: no message event
 * reaches the dispatch any more. */
typedef struct {
    union {
        void (*on_open)(NkConn* c, NkHttpMessage* upgrade); /* WebSocket */
        void (*on_data)(NkConn* c, NkIoBuf* recv);          /* raw body stream: consume recv */
    };
    void (*on_message)(NkConn* c, NkWsMessage* message);
    void (*on_close)(NkConn* c);
    void (*on_wakeup)(NkConn* c, const void* data, size_t length);
    void* context;
} ConnectionContext;

static inline ConnectionContext* http_conn_context(NkConn* c) {
    return (ConnectionContext*)(void*)c->data;
}

/* The service entry ("WebSrv"); never returns. */
int32_t web_srv_start(void* p);
/* The server's manager, for nk_wakeup from other threads only (NULL before the server runs). */
NkMgr* web_srv_get_mgr(void);

/* A JSON error reply with the API's headers. */
void http_reply_error(NkConn* c, int code, const char* text);
/* The plain success reply. */
void http_reply_ok(NkConn* c);

#ifdef __cplusplus
}
#endif
