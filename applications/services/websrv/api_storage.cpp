// The file modules under /api: "storage" (files under /ext) and "assets" (each application's
// folder under /ext/assets). Uploads take the connection over in the headers stage and write the
// body to the card as it arrives, never holding it whole.
#include "web_srv_i.h"

#include <nk_fs_storage.h>

#include <services/storage/storage.h>
#include <toolbox/path.h>

#include <vuxo/core/log.h>
#include <vuxo/core/record.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

namespace {

constexpr const char* kStorageTag = "HttpStorage";
constexpr const char* kAssetsTag = "HttpAssets";
constexpr const char* kVolume = "/ext";
constexpr const char* kAssetsRoot = "/ext/assets";
constexpr size_t kPathSize = 64; // 63 characters
constexpr size_t kAppIdSize = 32;
constexpr size_t kFileSize = 32;
// Long names in UTF-8 (255 UTF-16 units of three bytes at most), never cut inside a character.
constexpr size_t kNameSize = 768;

// Files the routes leave alone. Secrets are neither served nor changed; system files and trust
// anchors may be read but not changed. A folder row covers everything below it.
struct GuardedPath {
    const char* path;
    bool secret;
};
constexpr GuardedPath kGuarded[] = {
    {"/ext/apps_data/mqtt", true},        {"/ext/apps_data/wifi", true},   {"/ext/apps_data/web_server", true},
    {"/ext/apps_data/ble", true},         {"/ext/apps_data/matter", true}, {"/ext/apps_assets/mqtt/device.key", true},
    {"/ext/apps_assets/ca", false},       {"/ext/update", false},          {"/ext/.sys_update.txt", false},
    {"/ext/.update_session.json", false},
};

struct StorageRef {
    StorageRef() : storage(static_cast<Storage*>(vuxo_record_open(RECORD_STORAGE))) {}
    ~StorageRef() { vuxo_record_close(RECORD_STORAGE); }
    StorageRef(const StorageRef&) = delete;
    StorageRef& operator=(const StorageRef&) = delete;
    Storage* storage;
};

// True when prefix is path or one of its folders (ASCII case folded, as the card compares).
bool is_below(const char* path, const char* prefix) {
    const size_t n = strlen(prefix);
    return strncasecmp(path, prefix, n) == 0 && (path[n] == '\0' || path[n] == '/');
}

bool is_secret(const char* path) {
    for(const GuardedPath& g : kGuarded) {
        if(g.secret && is_below(path, g.path)) return true;
    }
    return false;
}

// A path that may be written, or removed and renamed with everything below it: nothing guarded at
// it, above it or below it, and no dot-file at the volume root.
bool is_changeable(const char* path) {
    for(const GuardedPath& g : kGuarded) {
        if(is_below(path, g.path) || is_below(g.path, path)) return false;
    }
    const char* first = path + strlen(kVolume);
    return first[0] == '\0' || first[1] != '.';
}

// One component of a path from outside: not empty, ".", "..", and none of the characters that could
// reach another folder or a header (a backslash is a separator somewhere), nor a name the card
// would read as another.
bool is_sane_component(const char* begin, size_t len) {
    if(len == 0 || (len == 1 && begin[0] == '.') || (len == 2 && begin[0] == '.' && begin[1] == '.')) return false;
    // The card drops trailing dots and spaces: "wifi." would name "wifi".
    if(begin[len - 1] == '.' || begin[len - 1] == ' ') return false;
    for(size_t i = 0; i < len; i++) {
        const unsigned char ch = static_cast<unsigned char>(begin[i]);
        if(ch < 0x20 || ch == 0x7F || ch == '\\' || ch == '"' || ch == ':') return false;
    }
    return true;
}

// The query variable name as a storage path: "/ext" or below it, one trailing "/" dropped, each
// component sane.
bool storage_path_get(NkStr query, const char* name, char (&out)[kPathSize]) {
    int len = nk_http_get_var(query, name, out, sizeof(out));
    if(len <= 0) return false;
    if(len > 1 && out[len - 1] == '/') out[--len] = '\0';
    const size_t volume = strlen(kVolume);
    if(strncmp(out, kVolume, volume) != 0 || (out[volume] != '\0' && out[volume] != '/')) return false;
    for(const char* p = out + volume; *p;) {
        const char* begin = p + 1;
        const char* end = strchr(begin, '/');
        if(!end) end = begin + strlen(begin);
        if(!is_sane_component(begin, size_t(end - begin))) return false;
        p = end;
    }
    return true;
}

// The request ends at its head: nothing more of it is parsed, and the connection closes once the
// reply is out.
void end_request(NkConn* c, const NkHttpMessage* hm) {
    const size_t head = hm->head.len;
    nk_http_detach(c);
    nk_conn_drain(c);
    nk_iobuf_del(&c->recv, 0, head <= c->recv.len ? head : c->recv.len);
}

void reply_error_and_end(NkConn* c, const NkHttpMessage* hm, int code, const char* text) {
    http_reply_error(c, code, text);
    end_request(c, hm);
}

// ---- Uploads ----

struct UploadClientCtx {
    size_t len_remain;
    File* file;
    Storage* storage; // the record, held while the upload lives
    const char* tag;
    const char* done_text;
};
using WriteClientCtx = UploadClientCtx;

void upload_close_file(UploadClientCtx* ctx) {
    if(!ctx->file) return;
    storage_file_close(ctx->file);
    storage_file_free(ctx->file);
    ctx->file = nullptr;
}

void upload_free(UploadClientCtx* ctx) {
    upload_close_file(ctx);
    vuxo_record_close(RECORD_STORAGE);
    free(ctx);
}

// Every later byte is discarded: one reply per request, then the close.
void upload_fail(NkConn* c, UploadClientCtx* ctx, const char* text) {
    http_reply_error(c, 500, text);
    upload_close_file(ctx);
    nk_conn_drain(c);
}

void upload_on_data(NkConn* c, NkIoBuf* recv) {
    auto* ctx = static_cast<UploadClientCtx*>(http_conn_context(c)->context);
    if(!ctx || !ctx->file || c->is_draining) {
        recv->len = 0;
        return;
    }
    const size_t n = recv->len < ctx->len_remain ? recv->len : ctx->len_remain;
    if(n > 0) {
        const uint32_t written = storage_file_write(ctx->file, recv->buf, uint32_t(n));
        if(written != n) {
            VUXO_LOG_E(ctx->tag, "Failed to write file chunk");
            upload_fail(c, ctx, "Failed to write file chunk");
            recv->len = 0;
            return;
        }
        ctx->len_remain -= n;
        VUXO_LOG_T(ctx->tag, "Wrote %zu bytes to file, remaining %zu bytes", n, ctx->len_remain);
    }
    // Bytes beyond the announced length are not ours.
    recv->len = 0;
    if(ctx->len_remain == 0) {
        http_reply_ok(c);
        VUXO_LOG_I(ctx->tag, "%s", ctx->done_text);
        upload_close_file(ctx);
        nk_conn_drain(c);
    }
}

// Complete or not, the file is closed; a partial one stays.
void upload_on_close(NkConn* c) {
    ConnectionContext* cc = http_conn_context(c);
    if(cc->context) upload_free(static_cast<UploadClientCtx*>(cc->context));
    memset(cc, 0, sizeof(*cc));
}

// The announced body length; false (after replying 411) without one. A body without a length
// would end the request at once and leave an empty file reported as written.
bool upload_length(NkConn* c, const NkHttpMessage* hm, size_t* length) {
    if(!nk_http_get_header(hm, "Content-Length") || hm->content_length < 0) {
        reply_error_and_end(c, hm, 411, "Length Required");
        return false;
    }
    *length = size_t(hm->content_length);
    return true;
}

// Opens path afresh (its folders made) and takes the connection over; the reply to a failure ends
// the request.
void upload_start(NkConn* c, NkHttpMessage* hm, const char* path, size_t length, const char* tag,
                  const char* done_text) {
    auto* ctx = static_cast<UploadClientCtx*>(calloc(1, sizeof(UploadClientCtx)));
    ctx->len_remain = length;
    ctx->storage = static_cast<Storage*>(vuxo_record_open(RECORD_STORAGE));
    ctx->tag = tag;
    ctx->done_text = done_text;
    // Opening appends to what is there: an old file that cannot go (open elsewhere, a folder)
    // must fail the upload, never be extended.
    const FS_Error removed =
        storage_dir_exists(ctx->storage, path) ? FS_Error(FSE_DENIED) : storage_common_remove(ctx->storage, path);
    VuxoString* dir = vuxo_string_alloc();
    path_extract_dirname(path, dir);
    bool ok = removed == FSE_OK || removed == FSE_NOT_EXIST;
    ok = ok && (vuxo_string_empty(dir) || path_recursive_create_dir(ctx->storage, dir) == FSE_OK);
    vuxo_string_free(dir);
    if(ok) {
        ctx->file = storage_file_alloc(ctx->storage);
        if(!storage_file_open(ctx->file, path, FSAM_WRITE, FSOM_CREATE_ALWAYS)) {
            storage_file_free(ctx->file);
            ctx->file = nullptr;
            ok = false;
        }
    }
    if(!ok) {
        VUXO_LOG_E(tag, "Cannot open %s for writing", path);
        upload_free(ctx);
        reply_error_and_end(c, hm, 500, "Failed to open file for writing");
        return;
    }
    ConnectionContext* cc = http_conn_context(c);
    cc->on_data = upload_on_data;
    cc->on_close = upload_on_close;
    cc->context = ctx;
    const NkStr* expect = nk_http_get_header(hm, "Expect");
    if(expect && nk_str_ieq(*expect, "100-continue") && length > 0) nk_printf(c, "HTTP/1.1 100 Continue\r\n\r\n");
    const size_t head = hm->head.len;
    nk_http_detach(c);
    nk_iobuf_del(&c->recv, 0, head <= c->recv.len ? head : c->recv.len);
    upload_on_data(c, &c->recv);
}

// ---- Storage ----

struct ApistorageCtx {
    HttpHandlersList handlers;
};

bool write_headers(NkStr path, NkConn* c, NkHttpMessage* hm, void*) {
    if(path.len != 0) return false;
    char file[kPathSize];
    if(!storage_path_get(hm->query, "path", file) || file[strlen(kVolume)] == '\0' || !is_changeable(file)) {
        reply_error_and_end(c, hm, 400, "Bad Request");
        return true;
    }
    size_t length = 0;
    if(!upload_length(c, hm, &length)) return true;
    VUXO_LOG_I(kStorageTag, "Write len = %u path = %s", unsigned(length), file);
    upload_start(c, hm, file, length, kStorageTag, "Closing file after write data");
    return true;
}

bool read_route(NkStr path, NkConn* c, NkHttpMessage* hm, void*) {
    if(path.len != 0) return false;
    char file[kPathSize];
    bool ok = storage_path_get(hm->query, "path", file) && !is_secret(file);
    if(ok) {
        StorageRef ref;
        ok = storage_file_exists(ref.storage, file);
    }
    if(!ok) {
        http_reply_error(c, 400, "Bad Request");
        return true;
    }
    const char* name = strrchr(file, '/') + 1;
    char headers[sizeof(HTTP_CORS_HEADERS) + 64 + kPathSize];
    snprintf(headers, sizeof(headers), "%sContent-Disposition: attachment; filename=\"%s\"\r\n", HTTP_CORS_HEADERS,
             name);
    NkHttpServeOpts opts{};
    opts.extra_headers = headers;
    opts.mime_types = "*=application/octet-stream";
    opts.fs = nk_fs_storage();
    nk_http_serve_file(c, hm, file, &opts);
    return true;
}

void out_to_string(const char* data, size_t len, void* context) {
    auto* s = static_cast<VuxoString*>(context);
    for(size_t i = 0; i < len; i++) vuxo_string_push_back(s, data[i]);
}

bool list_route(NkStr path, NkConn* c, NkHttpMessage* hm, void*) {
    if(path.len != 0) return false;
    char dir_path[kPathSize];
    if(!storage_path_get(hm->query, "path", dir_path)) {
        http_reply_error(c, 400, "Bad Request");
        return true;
    }
    StorageRef ref;
    File* dir = storage_file_alloc(ref.storage);
    if(!storage_dir_open(dir, dir_path)) {
        storage_dir_close(dir);
        storage_file_free(dir);
        http_reply_error(c, 400, "Bad Request");
        return true;
    }
    VuxoString* list = vuxo_string_alloc();
    char* name = static_cast<char*>(malloc(kNameSize));
    FileInfo info;
    bool first = true;
    while(storage_dir_read(dir, &info, name, kNameSize)) {
        if(!first) vuxo_string_push_back(list, ',');
        first = false;
        if(file_info_is_dir(&info)) {
            nk_xprintf(out_to_string, list, "{\"type\":\"dir\",\"name\":%m}", name);
        } else {
            nk_xprintf(out_to_string, list, "{\"type\":\"file\",\"name\":%m,\"size\":%llu}", name,
                       static_cast<unsigned long long>(info.size));
        }
    }
    free(name);
    storage_dir_close(dir);
    storage_file_free(dir);
    nk_http_reply(c, 200, HTTP_JSON_HEADERS, "{\"list\":[%s]}\n", vuxo_string_get_cstr(list));
    vuxo_string_free(list);
    return true;
}

bool status_route(NkStr path, NkConn* c, NkHttpMessage*, void*) {
    if(path.len != 0) return false;
    uint64_t total = 0, free_bytes = 0;
    bool read_only = false;
    StorageRef ref;
    if(storage_common_fs_info(ref.storage, kVolume, &total, &free_bytes, &read_only) != FSE_OK) {
        http_reply_error(c, 400, "Bad Request");
        return true;
    }
    nk_http_reply(c, 200, HTTP_JSON_HEADERS, "{\"used_bytes\":%llu,\"free_bytes\":%llu,\"total_bytes\":%llu}\n",
                  static_cast<unsigned long long>(total - free_bytes), static_cast<unsigned long long>(free_bytes),
                  static_cast<unsigned long long>(total));
    return true;
}

// The routes that change a path: the path checked, then op; 200 or 400.
template <typename Op> bool change_route(NkStr path, NkConn* c, NkHttpMessage* hm, Op op) {
    if(path.len != 0) return false;
    char target[kPathSize];
    bool ok = storage_path_get(hm->query, "path", target) && is_changeable(target);
    if(ok) {
        StorageRef ref;
        ok = op(ref.storage, target);
    }
    if(ok) {
        http_reply_ok(c);
    } else {
        http_reply_error(c, 400, "Bad Request");
    }
    return true;
}

bool remove_route(NkStr path, NkConn* c, NkHttpMessage* hm, void*) {
    return change_route(path, c, hm, [](Storage* storage, const char* target) {
        return storage_common_exists(storage, target) && storage_simply_remove_recursive(storage, target);
    });
}

bool mkdir_route(NkStr path, NkConn* c, NkHttpMessage* hm, void*) {
    return change_route(path, c, hm, [](Storage* storage, const char* target) {
        return storage_common_mkdir(storage, target) == FSE_OK;
    });
}

bool rename_route(NkStr path, NkConn* c, NkHttpMessage* hm, void*) {
    char to[kPathSize];
    const bool to_ok = storage_path_get(hm->query, "new_path", to) && is_changeable(to);
    return change_route(path, c, hm, [&](Storage* storage, const char* target) {
        return to_ok && storage_common_rename(storage, target, to) == FSE_OK;
    });
}

const HttpHandler kHandlersStorage[] = {
    {.uri = "write", .method = "POST", .type = HttpHandlerCustom, .custom = {nullptr, nullptr, nullptr, write_headers}},
    {.uri = "read", .method = "GET", .type = HttpHandlerCustom, .custom = {nullptr, nullptr, read_route, nullptr}},
    {.uri = "remove",
     .method = "DELETE",
     .type = HttpHandlerCustom,
     .custom = {nullptr, nullptr, remove_route, nullptr}},
    {.uri = "mkdir", .method = "POST", .type = HttpHandlerCustom, .custom = {nullptr, nullptr, mkdir_route, nullptr}},
    {.uri = "rename", .method = "POST", .type = HttpHandlerCustom, .custom = {nullptr, nullptr, rename_route, nullptr}},
    {.uri = "list", .method = "GET", .type = HttpHandlerCustom, .custom = {nullptr, nullptr, list_route, nullptr}},
    {.uri = "status", .method = "GET", .type = HttpHandlerCustom, .custom = {nullptr, nullptr, status_route, nullptr}},
};

// ---- Assets ----

struct ApiAssetsCtx {
    HttpHandlersList handlers;
};

// An application's id or a file name: one sane component.
bool component_get(NkStr query, const char* name, char* out, size_t size) {
    const int len = nk_http_get_var(query, name, out, size);
    return len > 0 && is_sane_component(out, size_t(len)) && !strchr(out, '/');
}

bool assets_upload_headers(NkStr path, NkConn* c, NkHttpMessage* hm, void*) {
    if(path.len != 0) return false;
    char app_id[kAppIdSize];
    char file[kFileSize];
    const int app_len = nk_http_get_var(hm->query, "app_id", app_id, sizeof(app_id));
    const int file_len = nk_http_get_var(hm->query, "file", file, sizeof(file));
    if(app_len <= 0 || file_len <= 0) {
        reply_error_and_end(c, hm, 400, "Bad Request");
        return true;
    }
    char target[sizeof("/ext/assets") + kAppIdSize + kFileSize + 2];
    snprintf(target, sizeof(target), "%s/%.*s/%s", kAssetsRoot, app_len, app_id, file);
    size_t length = 0;
    if(!upload_length(c, hm, &length)) return true;
    VUXO_LOG_I(kAssetsTag, "Upload len = %u path = %s", unsigned(length), target);
    if(!component_get(hm->query, "app_id", app_id, sizeof(app_id)) ||
       !component_get(hm->query, "file", file, sizeof(file))) {
        reply_error_and_end(c, hm, 500, "Failed to open file for writing");
        return true;
    }
    upload_start(c, hm, target, length, kAssetsTag, "Closing file after upload data");
    return true;
}

bool assets_delete(NkStr path, NkConn* c, NkHttpMessage* hm, void*) {
    if(path.len != 0) return false;
    char app_id[kAppIdSize];
    if(!component_get(hm->query, "app_id", app_id, sizeof(app_id))) {
        http_reply_error(c, 400, "Bad Request");
        return true;
    }
    char folder[sizeof("/ext/assets/") + kAppIdSize];
    snprintf(folder, sizeof(folder), "%s/%s", kAssetsRoot, app_id);
    StorageRef ref;
    if(!storage_dir_exists(ref.storage, folder)) {
        http_reply_error(c, 500, "Assets missing");
    } else if(!storage_simply_remove_recursive(ref.storage, folder)) {
        http_reply_error(c, 500, "File delete failed");
    } else {
        http_reply_ok(c);
    }
    return true;
}

const HttpHandler kHandlersAssets[] = {
    {.uri = "upload",
     .method = "POST",
     .type = HttpHandlerCustom,
     .custom = {nullptr, nullptr, nullptr, assets_upload_headers}},
    {.uri = "upload",
     .method = "DELETE",
     .type = HttpHandlerCustom,
     .custom = {nullptr, nullptr, assets_delete, nullptr}},
};

} // namespace

void* api_storage_ctx_alloc(void) {
    return api_module_alloc<ApistorageCtx>(kHandlersStorage);
}

void api_storage_ctx_free(void* context) {
    api_module_free<ApistorageCtx>(context);
}

bool api_storage_callback(NkStr path, NkConn* c, NkHttpMessage* hm, void* context) {
    return http_handle_request(path, &static_cast<ApistorageCtx*>(context)->handlers, c, hm);
}

bool api_storage_hdr_callback(NkStr path, NkConn* c, NkHttpMessage* hm, void* context) {
    return http_handle_headers(path, &static_cast<ApistorageCtx*>(context)->handlers, c, hm);
}

void* api_assets_ctx_alloc(void) {
    return api_module_alloc<ApiAssetsCtx>(kHandlersAssets);
}

void api_assets_ctx_free(void* context) {
    api_module_free<ApiAssetsCtx>(context);
}

bool api_assets_callback(NkStr path, NkConn* c, NkHttpMessage* hm, void* context) {
    return http_handle_request(path, &static_cast<ApiAssetsCtx*>(context)->handlers, c, hm);
}

bool api_assets_hdr_callback(NkStr path, NkConn* c, NkHttpMessage* hm, void* context) {
    return http_handle_headers(path, &static_cast<ApiAssetsCtx*>(context)->handlers, c, hm);
}
