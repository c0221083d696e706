// The web server's internals shared by its files (and its tests).
#pragma once

#include <services/websrv/web_srv.h>

#include <vuxo/core/record.h>

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

// A route module's context: its handlers table, added when it is made and reset when it goes.
template <typename Ctx, size_t N> void* api_module_alloc(const HttpHandler (&table)[N]) {
    auto* ctx = static_cast<Ctx*>(calloc(1, sizeof(Ctx)));
    http_handler_add_table(&ctx->handlers, table, N);
    return ctx;
}

template <typename Ctx> void api_module_free(void* context) {
    auto* ctx = static_cast<Ctx*>(context);
    http_handlers_list_reset(&ctx->handlers);
    free(ctx);
}

// A record held open for the scope of a route's work.
template <typename T> class RecordRef {
public:
    explicit RecordRef(const char* name) : name_(name), data_(static_cast<T*>(vuxo_record_open(name))) {}
    ~RecordRef() { vuxo_record_close(name_); }
    RecordRef(const RecordRef&) = delete;
    RecordRef& operator=(const RecordRef&) = delete;
    T* get() const { return data_; }

private:
    const char* name_;
    T* data_;
};

// The "/api" rows of the root table.
void* http_api_root_ctx_alloc(void);
void http_api_root_ctx_free(void* context);
bool http_api_root_callback(NkStr path, NkConn* c, NkHttpMessage* hm, void* context);
bool http_api_root_hdr_callback(NkStr path, NkConn* c, NkHttpMessage* hm, void* context);

// The timer module ("tazu" under /api).
void* api_tazu_ctx_alloc(void);
void api_tazu_ctx_free(void* context);
bool api_tazu_callback(NkStr path, NkConn* c, NkHttpMessage* hm, void* context);

// The account module ("account" under /api).
void* api_account_ctx_alloc(void);
void api_account_ctx_free(void* context);
bool api_account_callback(NkStr path, NkConn* c, NkHttpMessage* hm, void* context);
// The BLE module ("ble" under /api).
void* api_ble_ctx_alloc(void);
void api_ble_ctx_free(void* context);
bool api_ble_callback(NkStr path, NkConn* c, NkHttpMessage* hm, void* context);
// The Matter module ("matter" under /api).
void* api_matter_ctx_alloc(void);
void api_matter_ctx_free(void* context);
bool api_matter_callback(NkStr path, NkConn* c, NkHttpMessage* hm, void* context);

// The system modules: "status", "name", "time" and "audio" under /api.
bool api_status_callback(NkStr path, NkConn* c, NkHttpMessage* hm, void* context);
bool api_name_callback(NkStr path, NkConn* c, NkHttpMessage* hm, void* context);
void* api_time_ctx_alloc(void);
void api_time_ctx_free(void* context);
bool api_time_callback(NkStr path, NkConn* c, NkHttpMessage* hm, void* context);
void* api_audio_ctx_alloc(void);
void api_audio_ctx_free(void* context);
bool api_audio_callback(NkStr path, NkConn* c, NkHttpMessage* hm, void* context);
// The Wi-Fi module ("wifi" under /api).
void* api_wifi_ctx_alloc(void);
void api_wifi_ctx_free(void* context);
bool api_wifi_callback(NkStr path, NkConn* c, NkHttpMessage* hm, void* context);

// The file modules ("storage" and "assets" under /api) and the update module ("update"); their
// uploads stream the body from the headers stage.
void* api_storage_ctx_alloc(void);
void api_storage_ctx_free(void* context);
bool api_storage_callback(NkStr path, NkConn* c, NkHttpMessage* hm, void* context);
bool api_storage_hdr_callback(NkStr path, NkConn* c, NkHttpMessage* hm, void* context);
void* api_assets_ctx_alloc(void);
void api_assets_ctx_free(void* context);
bool api_assets_callback(NkStr path, NkConn* c, NkHttpMessage* hm, void* context);
bool api_assets_hdr_callback(NkStr path, NkConn* c, NkHttpMessage* hm, void* context);
void* api_update_ctx_alloc(void);
void api_update_ctx_free(void* context);
bool api_update_callback(NkStr path, NkConn* c, NkHttpMessage* hm, void* context);
bool api_update_hdr_callback(NkStr path, NkConn* c, NkHttpMessage* hm, void* context);

// The root table, in trial order.
extern const HttpHandler web_srv_handlers_root[];
extern const size_t web_srv_handlers_root_count;

// The event callback of the listener and its connections; context is the WebServer.
void http_event_handler(NkConn* c, int ev, void* ev_data, void* context);

typedef struct {
    HttpHandlersList handlers;
    NkMgr* mgr;
} WebServer;

// Builds the route tree and listens on url (the service uses "http://0.0.0.0:80"). Exposed so
// tests run the server in a thread of their own.
bool web_srv_init(WebServer* server, const char* url);

// The display module ("display" under /api: canvas drawing, brightness).
void* api_display_ctx_alloc(void);
void api_display_ctx_free(void* context);
bool api_display_callback(NkStr path, NkConn* c, NkHttpMessage* hm, void* context);
// The input module ("input" under /api: key presses, held keys over a WebSocket).
void* api_input_ctx_alloc(void);
void api_input_ctx_free(void* context);
bool api_input_callback(NkStr path, NkConn* c, NkHttpMessage* hm, void* context);
// The screen modules ("screen" and "screen/ws" under /api).
bool api_screen_callback(NkStr path, NkConn* c, NkHttpMessage* hm, void* context);
void* api_screen_ws_ctx_alloc(void);
void api_screen_ws_ctx_free(void* context);
bool api_screen_ws_callback(NkStr path, NkConn* c, NkHttpMessage* hm, void* context);
