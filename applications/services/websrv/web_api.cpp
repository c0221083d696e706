// The "/api" root: the headers-stage access and version checks, the API's route table, and the
// version and access routes.
#include "web_access.h"
#include "web_srv_i.h"

#include <version.h>

#include <vuxo/core/kernel.h>
#include <vuxo/core/log.h>

#include <stdlib.h>
#include <string.h>

// Guards and routes the requests under the API root in two stages. Once the headers are in, access
// is checked first and the version second; a refusal is answered at once and the rest of the
// request dropped, while an accepted request is offered to the sub-routes' header callbacks. Once
// the body is complete, the request is dispatched without repeating these checks, so the second
// stage relies on the first having run. The access settings are shared with other interfaces and
// are reached through a scoped lock.
#define TAG "HttpApi"

namespace {

struct ApiRootCtx {
    HttpHandlersList handlers;
};

// The device's access settings, held for one scope.
class AccessGuard {
public:
    AccessGuard() : access_(web_access_acquire()) {}
    ~AccessGuard() { web_access_release(); }
    // A copy would release the lock a second time in its destructor.
    AccessGuard(const AccessGuard&) = delete;
    AccessGuard& operator=(const AccessGuard&) = delete;
    WebAccess& operator*() const { return *access_; }

private:
    WebAccess* access_;
};

// Requests every caller may make.
struct WhitelistRow {
    const char* path;
    const char* method;
};
// Compared with the whole path left after "/api/", not by prefix: GET "version" passes, while GET
// "version/x" and POST "access" go on to the access verdict.
constexpr WhitelistRow kWhitelist[] = {{"version", "GET"}, {"access", "GET"}};

// Indexed by ApiAccessMode, so the order must follow the enum. access_route uses it in both
// directions, to print a mode and to parse one.
constexpr const char* kModeNames[] = {"disabled", "enabled", "key"};

bool api_version_callback(NkStr path, NkConn* c, NkHttpMessage*, void*) {
    // Rows match by prefix, so "version/x" arrives here too, with "x" left over. Returning false
    // lets the dispatcher try the later rows.
    if(path.len != 0) return false;
    // The firmware's version as updates compare it: the commit when the version text is a
    // release tag ("r...") or empty.
    const char* firmware = version_get_version(nullptr);
    if(!firmware || !*firmware || firmware[0] == 'r') firmware = version_get_githash(nullptr);
    nk_http_reply(c, 200, HTTP_JSON_HEADERS, "{\"api_semver\":\"%u.%u.%u\",\"firmware\":%m}\n",
                  WEB_SRV_API_VERSION_MAJOR, WEB_SRV_API_VERSION_MINOR, WEB_SRV_API_VERSION_PATCH, firmware);
    return true;
}

// The first row that accepts a request wins and rows match by prefix, so "screen/ws" has to stand
// before "screen", which would otherwise be offered the request first with "ws" left over. Only
// rows with a fourth callback take part in the headers stage. "access" has no row because
// http_api_root_callback handles it before looking here.
const HttpHandler kHandlersApiRoot[] = {
    {.uri = "version",
     .method = "GET",
     .type = HttpHandlerCustom,
     .custom = {nullptr, nullptr, api_version_callback, nullptr}},
    {.uri = "audio",
     .method = "*",
     .type = HttpHandlerCustom,
     .custom = {api_audio_ctx_alloc, api_audio_ctx_free, api_audio_callback, nullptr}},
    {.uri = "status",
     .method = "GET",
     .type = HttpHandlerCustom,
     .custom = {nullptr, nullptr, api_status_callback, nullptr}},
    {.uri = "wifi",
     .method = "*",
     .type = HttpHandlerCustom,
     .custom = {api_wifi_ctx_alloc, api_wifi_ctx_free, api_wifi_callback, nullptr}},
    {.uri = "time",
     .method = "*",
     .type = HttpHandlerCustom,
     .custom = {api_time_ctx_alloc, api_time_ctx_free, api_time_callback, nullptr}},
    {.uri = "name", .method = "*", .type = HttpHandlerCustom, .custom = {nullptr, nullptr, api_name_callback, nullptr}},
    {.uri = "tazu",
     .method = "*",
     .type = HttpHandlerCustom,
     .custom = {api_tazu_ctx_alloc, api_tazu_ctx_free, api_tazu_callback, nullptr}},
    {.uri = "account",
     .method = "*",
     .type = HttpHandlerCustom,
     .custom = {api_account_ctx_alloc, api_account_ctx_free, api_account_callback, nullptr}},
    {.uri = "ble",
     .method = "*",
     .type = HttpHandlerCustom,
     .custom = {api_ble_ctx_alloc, api_ble_ctx_free, api_ble_callback, nullptr}},
    {.uri = "matter",
     .method = "*",
     .type = HttpHandlerCustom,
     .custom = {api_matter_ctx_alloc, api_matter_ctx_free, api_matter_callback, nullptr}},
    {.uri = "storage",
     .method = "*",
     .type = HttpHandlerCustom,
     .custom = {api_storage_ctx_alloc, api_storage_ctx_free, api_storage_callback, api_storage_hdr_callback}},
    {.uri = "assets",
     .method = "*",
     .type = HttpHandlerCustom,
     .custom = {api_assets_ctx_alloc, api_assets_ctx_free, api_assets_callback, api_assets_hdr_callback}},
    {.uri = "update",
     .method = "*",
     .type = HttpHandlerCustom,
     .custom = {api_update_ctx_alloc, api_update_ctx_free, api_update_callback, api_update_hdr_callback}},
    {.uri = "display",
     .method = "*",
     .type = HttpHandlerCustom,
     .custom = {api_display_ctx_alloc, api_display_ctx_free, api_display_callback, nullptr}},
    {.uri = "input",
     .method = "*",
     .type = HttpHandlerCustom,
     .custom = {api_input_ctx_alloc, api_input_ctx_free, api_input_callback, nullptr}},
    {.uri = "screen/ws",
     .method = "*",
     .type = HttpHandlerCustom,
     .custom = {api_screen_ws_ctx_alloc, api_screen_ws_ctx_free, api_screen_ws_callback, nullptr}},
    {.uri = "screen",
     .method = "*",
     .type = HttpHandlerCustom,
     .custom = {nullptr, nullptr, api_screen_callback, nullptr}},
};

// Decides where the token and the version are looked for: in the query for an upgrade, in the
// headers for everything else.
bool is_websocket_upgrade(const NkHttpMessage* hm) {
    return nk_str_eq(hm->method, "GET") && nk_http_get_header(hm, "Sec-WebSocket-Key") != nullptr;
}

// The query for the log, without the values of "key" and "x-api-token".
void log_query(NkStr query) {
    // Copies the query pair by pair: "key=1234&mode=key" is logged as "key=...&mode=key". A query
    // too long for the buffer is cut.
    char out[256];
    size_t n = 0;
    for(size_t i = 0; i < query.len && n + 8 < sizeof(out);) {
        size_t end = i;
        while(end < query.len && query.buf[end] != '&') end++;
        const char* eq = static_cast<const char*>(memchr(query.buf + i, '=', end - i));
        const size_t name_len = eq ? size_t(eq - (query.buf + i)) : end - i;
        const NkStr name{query.buf + i, name_len};
        const bool secret = nk_str_ieq(name, "key") || nk_str_ieq(name, "x-api-token");
        const size_t take = secret ? name_len : end - i;
        if(n) out[n++] = '&';
        // Copying stops at 251 characters, which leaves room in the 256 bytes for the 4 of "=..."
        // and the terminator.
        for(size_t k = 0; k < take && n + 5 < sizeof(out); k++) out[n++] = query.buf[i + k];
        if(secret) {
            memcpy(out + n, "=...", 4);
            n += 4;
        }
        i = end + 1;
    }
    out[n] = '\0';
    VUXO_LOG_D(TAG, "Query %s", out);
}

bool is_access_allowed(NkStr path, const NkConn* c, const NkHttpMessage* hm) {
    for(const WhitelistRow& row : kWhitelist) {
        if(nk_str_eq(path, row.path) && nk_str_eq(hm->method, row.method)) return true;
    }
    // Trust by how the caller arrived: the USB interface, or a loopback connection of this firmware.
    const WebAccessVerdict verdict = web_access_verdict(c->netif, nk_conn_is_in_process(c));
    // Allow and Refuse are final here; a token is looked at only when the verdict asks for one.
    if(verdict != WebAccessVerdictAskKey) return verdict == WebAccessVerdictAllow;
    NkStr token{};
    // Holds the longest valid key, 10 digits, and its terminator.
    char query_token[11];
    if(is_websocket_upgrade(hm)) {
        // A browser cannot set headers on an upgrade: the token rides in the query.
        if(nk_http_get_var(hm->query, "x-api-token", query_token, sizeof(query_token)) <= 0) return false;
        token = nk_str(query_token);
    } else {
        const NkStr* header = nk_http_get_header(hm, "X-API-Token");
        // A missing token is refused before the key check, so it does not count as a failed key
        // and cannot start the back-off.
        if(!header) return false;
        token = *header;
    }
    return web_access_check_key(token.buf, token.len);
}

bool ends_with(NkStr text, const char* suffix) {
    const size_t n = strlen(suffix);
    // The length is compared first, because a text shorter than the suffix would make the start
    // offset wrap.
    return text.len >= n && memcmp(text.buf + text.len - n, suffix, n) == 0;
}

// False when it has replied (400 or 405).
bool is_version_allowed(NkConn* c, const NkHttpMessage* hm) {
    // Only the major number counts, and a request that names no version passes. "12.3.4" is read
    // as 12; a part that is not a number gives 400, a different major number 405.
    char query_version[8];
    NkStr version{};
    if(is_websocket_upgrade(hm)) {
        if(nk_http_get_var(hm->query, "x-api-sem-ver", query_version, sizeof(query_version)) <= 0) return true;
        version = nk_str(query_version);
    } else {
        const NkStr* header = nk_http_get_header(hm, "X-API-Sem-Ver");
        if(!header) return true;
        version = *header;
    }
    // The version route answers whatever the client speaks.
    if(ends_with(hm->uri, "/version")) return true;
    const char* dot = static_cast<const char*>(memchr(version.buf, '.', version.len));
    const size_t major_len = dot ? size_t(dot - version.buf) : version.len;
    unsigned major = 0;
    // At most three digits keep major at 999 or less, so it cannot overflow. "300" passes this
    // test but is refused by the limit of 255 below.
    bool ok = major_len > 0 && major_len <= 3;
    for(size_t i = 0; ok && i < major_len; i++) {
        const char ch = version.buf[i];
        ok = ch >= '0' && ch <= '9';
        major = major * 10 + unsigned(ch - '0');
    }
    if(!ok || major > 255) {
        http_reply_error(c, 400, "Bad Request");
        return false;
    }
    if(major != WEB_SRV_API_VERSION_MAJOR) {
        http_reply_error(c, 405, "Incompatible API version");
        return false;
    }
    return true;
}

// After a refusal: the body is never parsed, the connection closes once the reply is out.
void refuse_rest(NkConn* c, const NkHttpMessage* hm) {
    // Taken before the calls below change the connection and its receive buffer.
    const size_t head = hm->head.len;
    nk_http_detach(c);
    nk_conn_drain(c);
    // Removes the refused head, but never more bytes than the buffer holds.
    nk_iobuf_del(&c->recv, 0, head <= c->recv.len ? head : c->recv.len);
}

bool access_route(NkConn* c, NkHttpMessage* hm) {
    // Held to the end of the route, including the file write, so another user of the settings sees
    // either the old mode and key or the new ones.
    const AccessGuard guard;
    WebAccess& a = *guard;
    if(nk_str_eq(hm->method, "GET")) {
        // key_valid tells only that a digest is stored; neither the key nor its digest is given
        // out.
        nk_http_reply(c, 200, HTTP_JSON_HEADERS, "{\"mode\":\"%s\",\"key_valid\":%s}\n", kModeNames[a.mode],
                      a.has_key ? "true" : "false");
        return true;
    }
    // Other methods stay unanswered here. No table row takes "access" either, so they end as the
    // server's general 400.
    if(!nk_str_eq(hm->method, "POST")) return false;
    char mode_text[11];
    char key[11];
    if(nk_http_get_var(hm->query, "mode", mode_text, sizeof(mode_text)) <= 0) {
        http_reply_error(c, 400, "Bad Request");
        return true;
    }
    int mode = -1;
    for(size_t i = 0; i < sizeof(kModeNames) / sizeof(kModeNames[0]); i++) {
        if(strcmp(mode_text, kModeNames[i]) == 0) mode = int(i);
    }
    const int key_len = nk_http_get_var(hm->query, "key", key, sizeof(key));
    const bool has_key = key_len > 0;
    // A key given too long is a bad key, not an absent one.
    const bool key_too_long = key_len == NK_VAR_TOO_LONG;
    // Mode "key" needs a key in the same request even when one is already stored. Mode "enabled"
    // without a key keeps the stored one, and "disabled" with key=123 is refused, since a key that
    // is given must be valid in every mode.
    if(mode < 0 || key_too_long || (has_key && !web_access_key_is_valid(key, size_t(key_len))) ||
       (mode == ApiAccessKeyRequired && !has_key)) {
        http_reply_error(c, 400, "Bad Request");
        return true;
    }
    // A null key tells web_access_store to leave the stored digest alone.
    if(!web_access_store(&a, WEB_ACCESS_FILE, ApiAccessMode(mode), has_key ? key : nullptr)) {
        VUXO_LOG_E(TAG, "Cannot store the access settings");
        http_reply_error(c, 500, "Failed to store access settings");
        return true;
    }
    VUXO_LOG_I(TAG, "Access mode %s", kModeNames[mode]);
    http_reply_ok(c);
    return true;
}

} // namespace

void* http_api_root_ctx_alloc(void) {
    // The zeroed memory gives the route list its null head, on which http_handler_add builds.
    auto* ctx = static_cast<ApiRootCtx*>(calloc(1, sizeof(ApiRootCtx)));
    {
        // The settings are shared, so loading happens under the lock. The inner scope releases it
        // before the sub-routes build their contexts.
        const AccessGuard guard;
        web_access_load(&*guard, WEB_ACCESS_FILE);
    }
    http_handler_add_table(&ctx->handlers, kHandlersApiRoot, sizeof(kHandlersApiRoot) / sizeof(kHandlersApiRoot[0]));
    return ctx;
}

void http_api_root_ctx_free(void* context) {
    api_module_free<ApiRootCtx>(context);
}

bool http_api_root_hdr_callback(NkStr path, NkConn* c, NkHttpMessage* hm, void* context) {
    auto* ctx = static_cast<ApiRootCtx*>(context);
    VUXO_LOG_D(TAG, "%.*s %.*s", int(hm->method.len), hm->method.buf, int(hm->uri.len), hm->uri.buf);
    if(hm->query.len) log_query(hm->query);
    if(!is_access_allowed(path, c, hm)) {
        // The reply is made before refuse_rest sets the connection to drain, so it still goes out.
        // Returning true then stops the search for another headers callback.
        http_reply_error(c, 403, "Forbidden");
        refuse_rest(c, hm);
        return true;
    }
    if(!is_version_allowed(c, hm)) {
        refuse_rest(c, hm);
        return true;
    }
    return http_handle_headers(path, &ctx->handlers, c, hm);
}

bool http_api_root_callback(NkStr path, NkConn* c, NkHttpMessage* hm, void* context) {
    auto* ctx = static_cast<ApiRootCtx*>(context);
    // An exact match: "access/x" goes on to the table, where no row takes it.
    if(nk_str_eq(path, "access")) return access_route(c, hm);
    return http_handle_request(path, &ctx->handlers, c, hm);
}
