// The web server's thread, its route lists, the two dispatch stages and the connection events.
#include "web_srv_i.h"

#include <nk_fs_storage.h>
#include <services/network/network.h>

#include <vuxo/core/check.h>
#include <vuxo/core/log.h>
#include <vuxo/core/record.h>

#include <stdlib.h>
#include <string.h>

// Runs the HTTP server: a manager polled in an endless loop hands connection events to one
// handler, which passes them to the route list or to callbacks set on the connection. A request
// can walk the routes twice, once when its headers are in and once when its body is complete; both
// walks match by path prefix and method, in order, and end at the first callback that returns
// true. A route may walk a list of its own with the remaining path. A connection whose on_data was
// set skips the second walk.
#define TAG "WebSrv"

static_assert(sizeof(ConnectionContext) <= NK_CONN_DATA_SIZE, "ConnectionContext must fit the user-data area");

namespace {

WebServer g_server;
NkMgr* volatile g_mgr;

constexpr char kStaticHeaders[] = HTTP_CORS_HEADERS;

bool api_options_request(NkStr, NkConn* c, NkHttpMessage*, void*) {
    nk_http_reply(c, 200, HTTP_CORS_HEADERS, "%s", "");
    return true;
}

// Ends the headers stage for a preflight request. Returning false would let the next "/api" row
// run its access check, and a browser sends no token with a preflight.
bool api_options_headers(NkStr, NkConn*, NkHttpMessage*, void*) {
    return true;
}

bool starts_with(NkStr path, const char* prefix) {
    const size_t n = strlen(prefix);
    return path.len >= n && memcmp(path.buf, prefix, n) == 0;
}

// The path after the row's prefix and one leading "/".
NkStr remaining_path(NkStr path, const char* prefix) {
    // The path must start with prefix, or the length would wrap. "/api/status" after "/api" gives
    // "status", "/api" gives an empty path, and "/apix" also matches and gives "x".
    const size_t n = strlen(prefix);
    NkStr rest{path.buf + n, path.len - n};
    if(rest.len > 0 && rest.buf[0] == '/') {
        rest.buf++;
        rest.len--;
    }
    return rest;
}

bool row_matches(const HttpHandler* h, NkStr path, const NkHttpMessage* hm) {
    // The row's method is a pattern, so "*" takes every method.
    return starts_with(path, h->uri) && nk_glob(h->method, strlen(h->method), hm->method.buf, hm->method.len);
}

void serve(const HttpHandler* h, NkConn* c, NkHttpMessage* hm) {
    NkHttpServeOpts opts{};
    opts.root_dir = h->file.path;
    opts.extra_headers = h->file.extra_headers;
    opts.mime_types = h->file.mime_types_custom;
    opts.fs = nk_fs_storage();
    if(h->type == HttpHandlerFile) {
        nk_http_serve_file(c, hm, h->file.path, &opts);
    } else {
        nk_http_serve_dir(c, hm, &opts);
    }
}

bool taken_over(NkConn* c) {
    // A handler sets on_data in the headers stage to read the body itself as it arrives.
    return http_conn_context(c)->on_data != nullptr;
}

} // namespace

// The order matters: OPTIONS stands before the general "/api" row so that it avoids the access
// check, and the empty prefix, which matches every path, stands last. A GET under "/api" that no
// API route accepts therefore falls through to the static directory.
const HttpHandler web_srv_handlers_root[] = {
    {.uri = "/api",
     .method = "OPTIONS",
     .type = HttpHandlerCustom,
     .custom = {nullptr, nullptr, api_options_request, api_options_headers}},
    {.uri = "/api",
     .method = "*",
     .type = HttpHandlerCustom,
     .custom = {http_api_root_ctx_alloc, http_api_root_ctx_free, http_api_root_callback, http_api_root_hdr_callback}},
    {.uri = "", .method = "GET", .type = HttpHandlerDir, .file = {"/assets/www/", nullptr, kStaticHeaders}},
};
const size_t web_srv_handlers_root_count = sizeof(web_srv_handlers_root) / sizeof(web_srv_handlers_root[0]);

extern "C" {

void http_handler_add(HttpHandlersList* list, const HttpHandler* handler) {
    auto* node = static_cast<HttpHandlerInstance*>(malloc(sizeof(HttpHandlerInstance)));
    node->handler = handler;
    node->context = nullptr;
    // The context is made once, when the row is added, and is shared by all requests to that
    // route.
    if(handler->type == HttpHandlerCustom && handler->custom.ctx_alloc) node->context = handler->custom.ctx_alloc();
    node->next = list->head;
    list->head = node;
}

void http_handler_add_table(HttpHandlersList* list, const HttpHandler* table, size_t count) {
    // Each add puts its row at the head, so going from last to first leaves the list in table
    // order.
    for(size_t i = count; i > 0; i--) http_handler_add(list, &table[i - 1]);
}

// Frees the nodes only. Contexts have to be freed through ctx_free beforehand, and the rows belong
// to their table.
void http_handlers_list_reset(HttpHandlersList* list) {
    while(HttpHandlerInstance* node = list->head) {
        list->head = node->next;
        free(node);
    }
}

bool http_handle_request(NkStr path, HttpHandlersList* list, NkConn* c, NkHttpMessage* hm) {
    for(HttpHandlerInstance* i = list->head; i; i = i->next) {
        const HttpHandler* h = i->handler;
        if(!row_matches(h, path, hm)) continue;
        switch(h->type) {
        case HttpHandlerFile:
        case HttpHandlerDir: serve(h, c, hm); return true;
        case HttpHandlerCustom:
            // Inside the switch, continue moves on to the next row. A callback must return false
            // only when it has not replied, because a later row or the final 400 will reply
            // instead.
            if(!h->custom.on_request) continue;
            if(h->custom.on_request(remaining_path(path, h->uri), c, hm, i->context)) return true;
            continue;
        default: vuxo_crash("Unknown HttpHandlerType");
        }
    }
    return false;
}

bool http_handle_headers(NkStr path, HttpHandlersList* list, NkConn* c, NkHttpMessage* hm) {
    for(HttpHandlerInstance* i = list->head; i; i = i->next) {
        const HttpHandler* h = i->handler;
        if(h->type != HttpHandlerCustom || !h->custom.on_headers || !row_matches(h, path, hm)) continue;
        if(h->custom.on_headers(remaining_path(path, h->uri), c, hm, i->context)) return true;
    }
    return false;
}

void http_reply_error(NkConn* c, int code, const char* text) {
    nk_http_reply(c, code, HTTP_JSON_HEADERS, HTTP_ERROR_BODY, text);
}

void http_reply_ok(NkConn* c) {
    nk_http_reply(c, 200, HTTP_JSON_HEADERS, "%s", HTTP_OK_BODY);
}

} // extern "C"

void http_event_handler(NkConn* c, int ev, void* ev_data, void* context) {
    auto* server = static_cast<WebServer*>(context);
    ConnectionContext* cc = http_conn_context(c);
    switch(ev) {
    case NkEvRead:
        // Raw bytes go to on_data only before an upgrade; WebSocket traffic arrives as the message
        // events below.
        if(!c->is_websocket && cc->on_data) cc->on_data(c, &c->recv);
        break;
    case NkEvClose:
        if(cc->on_close) cc->on_close(c);
        break;
    case NkEvHttpHdrs: {
        auto* hm = static_cast<NkHttpMessage*>(ev_data);
        // The result is not needed: a request no callback claimed here waits for its body and is
        // dispatched by the message event.
        http_handle_headers(hm->uri, &server->handlers, c, hm);
        break;
    }
    case NkEvHttpMsg: {
        if(taken_over(c)) break;
        auto* hm = static_cast<NkHttpMessage*>(ev_data);
        if(!http_handle_request(hm->uri, &server->handlers, c, hm)) http_reply_error(c, 400, "Bad Request");
        break;
    }
    case NkEvWsOpen:
        if(cc->on_open) cc->on_open(c, static_cast<NkHttpMessage*>(ev_data));
        break;
    case NkEvWsMsg:
    case NkEvWsCtl:
        if(cc->on_message) cc->on_message(c, static_cast<NkWsMessage*>(ev_data));
        break;
    case NkEvWakeup:
        if(cc->on_wakeup) {
            const auto* data = static_cast<const NkStr*>(ev_data);
            cc->on_wakeup(c, data->buf, data->len);
        }
        break;
    default: break;
    }
}

bool web_srv_init(WebServer* server, const char* url) {
    server->mgr = nk_mgr_alloc();
    // Every head and buffered body has a cap (431 and 413 come from netkit); a client that stops
    // half-way is closed after the idle time, and never holds up the others.
    NkLimits* limits = nk_mgr_limits(server->mgr);
    limits->max_head = 8 * 1024;
    limits->max_body = 64 * 1024;
    limits->max_conns = 16;
    limits->idle_ms = 30000;
    // Without the channel the server still starts and serves requests; only on_wakeup callbacks
    // depend on it.
    if(!nk_wakeup_init(server->mgr)) VUXO_LOG_E(TAG, "no wake-up channel");
    // Done before listening, so the first connection finds its routes. Adding the "/api" row also
    // loads the access settings, which are thus in place before the port opens.
    http_handler_add_table(&server->handlers, web_srv_handlers_root, web_srv_handlers_root_count);
    if(!nk_http_listen(server->mgr, url, http_event_handler, server)) {
        VUXO_LOG_E(TAG, "cannot listen on %s", url);
        return false;
    }
    // Set only once listening has succeeded; until then web_srv_get_mgr returns null.
    g_mgr = server->mgr;
    return true;
}

extern "C" int32_t web_srv_start(void* p) {
    (void)p;
    vuxo_record_open(RECORD_NETWORK);
    // Has to come before web_srv_init, which does this thread's first network work.
    network_init_current_thread();
    nk_log_level = 2;
    web_srv_init(&g_server, "http://0.0.0.0:80");
    VUXO_LOG_I(TAG, "serving on port 80");
    // The loop never ends, so the route list and its contexts are never torn down here.
    for(;;) nk_mgr_poll(g_server.mgr, 1000);
}

extern "C" NkMgr* web_srv_get_mgr(void) {
    return g_mgr;
}
