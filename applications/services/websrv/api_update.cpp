// The update module under /api/update: checks, the updater's state, installing the version the
// update directory offers, the automatic-update window, and the upload of a bundle, which streams
// to the card and is unpacked and prepared here before the device restarts into the update.
#include "web_srv_i.h"

#include <services/storage/storage.h>
#include <services/updater/updater.h>
#include <toolbox/fetch_file_save.h>

#include <cjson/cJSON.h>
#include <vuxo/core/log.h>
#include <vuxo/core/record.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define TAG "HttpApiUpdate"

namespace {

// A Content-Length equal to this limit is accepted; upload_headers answers 413 from 104857601
// bytes on.
constexpr size_t kMaxBundleSize = 104857600; // 100 MiB
constexpr size_t kVersionSize = 64;          // 63 characters

// Indexed by the numeric event value, so the order must follow the updater's enum: value 2 is
// reported as "action_begin". Moving an entry changes what clients are told without a compile
// error.
constexpr const char* update_event_strings[] = {"session_start", "session_stop",    "action_begin", "action_done",
                                                "detail_change", "action_progress", "none"};
constexpr const char* update_action_strings[] = {"download", "sha_verification", "unpack", "prepare", "apply", "none"};
// These are the machine-readable names for the status route, again in enum order. Error replies
// use the text from updater_get_status_string instead, so the two wordings are independent.
constexpr const char* update_status_strings[] = {"ok",
                                                 "battery_low",
                                                 "busy",
                                                 "download_failure",
                                                 "download_abort",
                                                 "sha_mismatch",
                                                 "unpack_staging_dir_failure",
                                                 "unpack_archive_open_failure",
                                                 "unpack_archive_unpack_failure",
                                                 "install_manifest_not_found",
                                                 "install_manifest_invalid",
                                                 "install_session_config_failure",
                                                 "install_pointer_setup_failure",
                                                 "unknown_failure"};
constexpr const char* check_result_strings[] = {"available", "not_available", "failure", "none"};
constexpr const char* check_event_strings[] = {"start", "stop", "none"};

// N is deduced from the table, so the bound follows when entries are added. Taking the value as
// unsigned turns a negative one into a huge number, which also ends as "unknown". With the six
// action names, 5 gives "none" and 6 gives "unknown".
template <size_t N> const char* name_of(const char* const (&table)[N], unsigned value) {
    return value < N ? table[value] : "unknown";
}

// Ties the updater record to a scope, which matters in routes with several ways out. The pointer
// from get() must not outlive the object. The upload does not use this class, because it needs the
// record across many callbacks and closes it in update_ctx_free.
class UpdaterRef {
public:
    UpdaterRef() : updater_(static_cast<Updater*>(vuxo_record_open(RECORD_UPDATER))) {}
    ~UpdaterRef() { vuxo_record_close(RECORD_UPDATER); }
    UpdaterRef(const UpdaterRef&) = delete;
    UpdaterRef& operator=(const UpdaterRef&) = delete;
    Updater* get() const { return updater_; }

private:
    Updater* updater_;
};

// Holds no update state: that is asked of the updater on each request, and an upload keeps its own
// context on the connection.
struct ApiUpdateCtx {
    HttpHandlersList handlers;
};

void reply_status_error(NkConn* c, int code, UpdaterStatus status) {
    http_reply_error(c, code, updater_get_status_string(status));
}

// Formatted JSON and a line end; the object is freed.
void reply_json(NkConn* c, cJSON* root) {
    // cJSON_Print gives a separate string, so the tree can go before the reply is sent. It returns
    // null when memory runs out; the client then gets "{}", still with code 200.
    char* text = cJSON_Print(root);
    cJSON_Delete(root);
    nk_http_reply(c, 200, HTTP_JSON_HEADERS, "%s\n", text ? text : "{}");
    cJSON_free(text);
}

bool check_route(NkStr path, NkConn* c, NkHttpMessage*, void*) {
    // The routes here decline a non-empty path with false and send nothing. True means that a
    // reply was made, error replies included.
    if(path.len != 0) return false;
    VUXO_LOG_I(TAG, "Received update check request");
    UpdaterRef updater;
    const UpdaterStatus status = updater_check_for_update(updater.get());
    if(status == UpdaterStatusOk) {
        http_reply_ok(c);
    } else {
        // Busy is a conflict with work already under way, so it gets 409 and the client can try
        // again; other failures are 500.
        reply_status_error(c, status == UpdaterStatusBusy ? 409 : 500, status);
    }
    return true;
}

bool status_route(NkStr path, NkConn* c, NkHttpMessage*, void*) {
    if(path.len != 0) return false;
    VUXO_LOG_I(TAG, "Received update status request");
    UpdaterRef updater;
    UpdaterUpdateState update;
    // Both states are copied into locals, so the fields below come from one copy per state. The
    // two copies are taken one after the other and may describe slightly different moments.
    vuxo_state_get(updater_get_update_state(updater.get()), &update);
    UpdaterCheckState check;
    vuxo_state_get(updater_get_check_state(updater.get()), &check);
    VuxoString* version = vuxo_string_alloc();
    // Without an available update the string stays empty, so "available_version" is present in the
    // reply but blank. The null members are details this route does not ask for.
    if(check.result == UpdaterCheckResultAvailable) {
        UpdaterCheckerInfo info{nullptr, nullptr, version, nullptr, nullptr};
        updater_get_check_info(updater.get(), &info);
    }
    cJSON* root = cJSON_CreateObject();
    cJSON* install = cJSON_AddObjectToObject(root, "install");
    cJSON_AddBoolToObject(install, "is_allowed", updater_get_allowance_status(updater.get()) == UpdaterStatusOk);
    cJSON_AddStringToObject(install, "event", name_of(update_event_strings, update.event));
    cJSON_AddStringToObject(install, "action", name_of(update_action_strings, update.action));
    cJSON_AddStringToObject(install, "status", name_of(update_status_strings, update.status));
    // Forces an end on the local copy, so that cJSON cannot read past the array if the text fills
    // it completely.
    update.detail[sizeof(update.detail) - 1] = '\0';
    cJSON_AddStringToObject(install, "detail", update.detail);
    cJSON* download = cJSON_AddObjectToObject(install, "download");
    // cJSON stores numbers as double, which holds whole byte counts exactly up to 2^53.
    cJSON_AddNumberToObject(download, "speed_bytes_per_sec", double(update.as_download.speed_bytes_per_sec));
    cJSON_AddNumberToObject(download, "received_bytes", double(update.as_download.received_size));
    cJSON_AddNumberToObject(download, "total_bytes", double(update.as_download.total_size));
    cJSON* checked = cJSON_AddObjectToObject(root, "check");
    cJSON_AddStringToObject(checked, "available_version", vuxo_string_get_cstr(version));
    cJSON_AddStringToObject(checked, "event", name_of(check_event_strings, check.event));
    cJSON_AddStringToObject(checked, "status", name_of(check_result_strings, check.result));
    // cJSON has copied the text into the tree, so the string can be freed before the reply is
    // printed.
    vuxo_string_free(version);
    reply_json(c, root);
    return true;
}

// The version the request names, when it is the one available; false after the refusal.
bool available_version(NkConn* c, NkHttpMessage* hm, Updater* updater, bool install, UpdaterCheckerInfo* info) {
    // The caller supplies info with an allocated version string, since the comparison below reads
    // it. After false the refusal has already been sent, so the caller must clean up without
    // replying again.
    char version[kVersionSize];
    if(nk_http_get_var(hm->query, "version", version, sizeof(version)) <= 0) {
        http_reply_error(c, 400, "Version parameter missing");
        return false;
    }
    if(install) {
        VUXO_LOG_I(TAG, "Received update install request for version: %s", version);
    } else {
        VUXO_LOG_I(TAG, "Received update changelog request for version: %s", version);
    }
    UpdaterCheckState check;
    vuxo_state_get(updater_get_check_state(updater), &check);
    // The state is tested before the info is fetched, so a version is compared just when the last
    // check found one.
    if(check.result != UpdaterCheckResultAvailable) {
        http_reply_error(c, 400, "Update not available");
        return false;
    }
    updater_get_check_info(updater, info);
    // The match is exact. It protects a client that read the status earlier: if it names 1.2.0 and
    // a later check found 1.2.1, it is refused instead of getting a version it did not ask for.
    if(strcmp(vuxo_string_get_cstr(info->version), version) != 0) {
        http_reply_error(c, 400, "Version mismatch");
        return false;
    }
    return true;
}

bool changelog_route(NkStr path, NkConn* c, NkHttpMessage* hm, void*) {
    if(path.len != 0) return false;
    UpdaterRef updater;
    VuxoString* version = vuxo_string_alloc();
    VuxoString* changelog = vuxo_string_alloc();
    // The strings passed here are filled by available_version, which also compares the version.
    // The changelog is therefore ready as soon as it returns true.
    UpdaterCheckerInfo info{nullptr, nullptr, version, nullptr, changelog};
    // There is no else branch because the refusal is already out; both outcomes go on to free the
    // strings.
    if(available_version(c, hm, updater.get(), false, &info)) {
        cJSON* root = cJSON_CreateObject();
        cJSON_AddStringToObject(root, "changelog", vuxo_string_get_cstr(changelog));
        reply_json(c, root);
    }
    vuxo_string_free(version);
    vuxo_string_free(changelog);
    return true;
}

bool install_route(NkStr path, NkConn* c, NkHttpMessage* hm, void*) {
    if(path.len != 0) return false;
    UpdaterRef updater;
    VuxoString* version = vuxo_string_alloc();
    VuxoString* url = vuxo_string_alloc();
    VuxoString* sha = vuxo_string_alloc();
    // Asks for the url and the sha along with the version. A sha that comes back empty is handed
    // to the install call as null.
    UpdaterCheckerInfo info{url, nullptr, version, sha, nullptr};
    if(available_version(c, hm, updater.get(), true, &info)) {
        // The session must be ours before the install begins; if it cannot be opened, the install
        // call is not made and the status picks the error code.
        const UpdaterStatus status = updater_session_start(updater.get());
        if(status == UpdaterStatusOk) {
            // The install thread ends the session.
            updater_install_from_url(updater.get(), vuxo_string_get_cstr(url),
                                     vuxo_string_empty(sha) ? nullptr : vuxo_string_get_cstr(sha));
            // OK says that the install was handed over, not that it finished. Clients follow its
            // progress through the status route.
            http_reply_ok(c);
        } else {
            // A low battery gives 503 and a busy updater 409, both conditions that can pass; the
            // rest are 500.
            const int code = status == UpdaterStatusBatteryLow ? 503 : status == UpdaterStatusBusy ? 409 : 500;
            reply_status_error(c, code, status);
        }
    }
    vuxo_string_free(version);
    vuxo_string_free(url);
    vuxo_string_free(sha);
    return true;
}

bool abort_route(NkStr path, NkConn* c, NkHttpMessage*, void*) {
    if(path.len != 0) return false;
    VUXO_LOG_I(TAG, "Received download abort request");
    UpdaterRef updater;
    // No result is read from this call, so the OK below means the request was passed on, not that
    // a download was running.
    updater_abort_download(updater.get());
    http_reply_ok(c);
    return true;
}

void format_minutes(char (&out)[8], int32_t minutes) {
    // Values outside one day are shown as midnight: 1439 becomes "23:59", 1440 and -1 become
    // "00:00". The check also keeps the text at five characters, which fits the buffer.
    if(minutes < 0 || minutes >= 24 * 60) minutes = 0;
    snprintf(out, sizeof(out), "%02d:%02d", int(minutes / 60), int(minutes % 60));
}

bool autoupdate_get(NkStr path, NkConn* c, NkHttpMessage*, void*) {
    if(path.len != 0) return false;
    VUXO_LOG_I(TAG, "Received autoupdate settings get request");
    UpdaterSettings settings;
    {
        UpdaterRef updater;
        updater_get_settings(updater.get(), &settings);
    }
    char start[8], end[8];
    format_minutes(start, settings.autoupdate_interval_start);
    format_minutes(end, settings.autoupdate_interval_end);
    cJSON* root = cJSON_CreateObject();
    cJSON_AddBoolToObject(root, "is_enabled", settings.autoupdate_enabled);
    cJSON_AddStringToObject(root, "interval_start", start);
    cJSON_AddStringToObject(root, "interval_end", end);
    reply_json(c, root);
    return true;
}

// "H:M" with hours 0..23 and minutes 0..59 (one or two digits each) as the minute of the day.
bool parse_time(const char* text, int32_t* minutes) {
    // Traced for "7:05": the first pass reads 7 and steps over the colon, the second reads 5, and
    // the result is 7 * 60 + 5 = 425. "24:00", "7:" and "7:05 " are refused, and *minutes is
    // written just on success.
    int parts[2] = {0, 0};
    const char* p = text;
    for(int i = 0; i < 2; i++) {
        int digits = 0;
        // Reading up to three digits lets "123" be seen as too long below, while the cap keeps a
        // long run of digits from overflowing the int.
        while(*p >= '0' && *p <= '9' && digits < 3) {
            parts[i] = parts[i] * 10 + (*p++ - '0');
            digits++;
        }
        if(digits == 0 || digits > 2) return false;
        if(i == 0 && *p++ != ':') return false;
    }
    if(*p != '\0' || parts[0] > 23 || parts[1] > 59) return false;
    *minutes = parts[0] * 60 + parts[1];
    return true;
}

// An optional time member; false when it is there but not a valid time text.
bool optional_time(NkStr body, const char* member, int32_t* minutes) {
    int len = 0;
    // A missing member counts as success and leaves *minutes alone, so the stored time survives a
    // partial update.
    if(nk_json_get(body, member, &len) < 0) return true;
    char* text = nk_json_get_str(body, member);
    // A member that yields no string gives a null text and is refused; free accepts that null.
    const bool ok = text && parse_time(text, minutes);
    free(text);
    return ok;
}

bool autoupdate_set(NkStr path, NkConn* c, NkHttpMessage* hm, void*) {
    if(path.len != 0) return false;
    VUXO_LOG_I(TAG, "Received autoupdate settings set request");
    UpdaterRef updater;
    UpdaterSettings settings;
    // Starts from the stored settings, so members left out of the body keep their values when the
    // whole struct is written back.
    updater_get_settings(updater.get(), &settings);
    int len = 0;
    // Looking up the root first refuses a body that is not JSON. Otherwise the lookups below would
    // find no members, and the request would pass as a change of nothing.
    bool ok = nk_json_get(hm->body, "$", &len) >= 0;
    if(ok && nk_json_get(hm->body, "$.is_enabled", &len) >= 0) {
        ok = nk_json_get_bool(hm->body, "$.is_enabled", &settings.autoupdate_enabled);
    }
    // Once ok is false the later members are skipped. Members parsed before the failure changed
    // just the local copy, so a request is applied as a whole or not at all.
    ok = ok && optional_time(hm->body, "$.interval_start", &settings.autoupdate_interval_start);
    ok = ok && optional_time(hm->body, "$.interval_end", &settings.autoupdate_interval_end);
    if(!ok) {
        http_reply_error(c, 400, "Bad Request");
    } else if(!updater_set_settings(updater.get(), &settings)) {
        http_reply_error(c, 500, "Failed to apply updater settings");
    } else {
        http_reply_ok(c);
    }
    return true;
}

// ---- Bundle upload ----

struct HttpUpdateHandlerCtx {
    // Lives from upload_headers until update_on_close. It is allocated zeroed, so both flags start
    // false and file_save starts null. received_file_size stays at or below total_file_size.
    Storage* storage;
    Updater* updater;
    FetchFileSave* file_save;
    size_t total_file_size;
    size_t received_file_size;
    bool file_fully_received;
    bool session;        // the updater session is ours
    bool apply_on_close; // prepared: the device restarts once the reply is out
};

void update_ctx_free(HttpUpdateHandlerCtx* ctx) {
    // file_save is set just while the upload is incomplete; update_on_data clears it after the
    // last byte, so a complete bundle is not removed here.
    if(ctx->file_save) {
        // An upload cut short leaves nothing behind.
        fetch_file_save_remove(ctx->file_save);
        fetch_file_save_free(ctx->file_save);
    }
    // Stopping the session needs the updater, so it comes before the record is closed. The flag
    // keeps us from ending a session that someone else holds.
    if(ctx->session) updater_session_stop(ctx->updater);
    vuxo_record_close(RECORD_UPDATER);
    vuxo_record_close(RECORD_STORAGE);
    free(ctx);
}

void reply_and_drain(NkConn* c, int code, const char* text) {
    // The reply is queued before draining starts, so it still goes out. update_on_data then
    // discards whatever the client keeps sending.
    http_reply_error(c, code, text);
    nk_conn_drain(c);
}

// Unpacks and prepares the uploaded bundle (awaited here); true once it is ready to apply.
bool process_bundle(NkConn* c, HttpUpdateHandlerCtx* ctx) {
    char text[160];
    // The session is opened after the upload, so a refusal such as a low battery reaches the
    // client when the whole file has already been sent.
    UpdaterStatus status = updater_session_start(ctx->updater);
    if(status != UpdaterStatusOk) {
        snprintf(text, sizeof(text), "Update not allowed: %s", updater_get_status_string(status));
        VUXO_LOG_E(TAG, "%s", text);
        http_reply_error(c, 400, text);
        return false;
    }
    // Set at once, so that update_ctx_free can stop the session if it is still open when the
    // connection closes.
    ctx->session = true;
    VuxoString* manifest = vuxo_string_alloc();
    // The manifest string is required by the call but not read afterwards; the prepare step takes
    // the default manifest path.
    status = updater_unpack(ctx->updater, UPDATER_DEFAULT_BUNDLE_PATH, UPDATER_DEFAULT_STAGING_PATH, manifest, true);
    vuxo_string_free(manifest);
    if(status != UpdaterStatusOk) {
        snprintf(text, sizeof(text), "Update bundle unpack failed: %s", updater_get_status_string(status));
    } else {
        status = updater_installation_prepare(ctx->updater, UPDATER_DEFAULT_MANIFEST_PATH, true);
        if(status != UpdaterStatusOk) {
            snprintf(text, sizeof(text), "Update installation preparation failed: %s",
                     updater_get_status_string(status));
        }
    }
    // Either step's failure ends here, with text filled by the branch that failed. The session is
    // stopped and the flag cleared, so closing the connection does not stop it again. On success
    // the session stays open until update_on_close.
    if(status != UpdaterStatusOk) {
        VUXO_LOG_E(TAG, "%s", text);
        http_reply_error(c, 400, text);
        updater_session_stop(ctx->updater);
        ctx->session = false;
        return false;
    }
    VUXO_LOG_I(TAG, "Device will reboot...");
    nk_http_reply(c, 200, HTTP_JSON_HEADERS, "%s",
                  "{\"result\":\"OK\",\"message\":\"Update accepted. System will reboot.\"}\n");
    return true;
}

void update_on_data(NkConn* c, NkIoBuf* recv) {
    auto* ctx = static_cast<HttpUpdateHandlerCtx*>(http_conn_context(c)->context);
    // Setting len to zero does not erase the bytes: recv->buf still holds the n bytes written to
    // the file below, so n must be saved first.
    const size_t n = recv->len;
    // The buffer is emptied every time: whatever happens, nothing piles up.
    recv->len = 0;
    if(n == 0 || c->is_draining) return;
    // A null file_save means that the saver could not be created or the bundle is already
    // complete; in both cases there is nowhere to put more bytes.
    if(!ctx || !ctx->file_save) {
        VUXO_LOG_D(TAG, "on_data: Context or file saver invalid/closed. Draining.");
        nk_conn_drain(c);
        return;
    }
    VUXO_LOG_T(TAG, "on_data: Received %zu bytes. Total received: %zu / %zu", n, ctx->received_file_size + n,
               ctx->total_file_size);
    // Comparing with the remainder avoids a sum that could overflow, and the subtraction cannot
    // wrap because received never exceeds total. With 1000 expected and 900 received, 100 more
    // bytes pass and 150 are refused before anything is written.
    if(n > ctx->total_file_size - ctx->received_file_size) {
        VUXO_LOG_E(TAG, "on_data: Received more data than expected. Expected %zu, got %zu more.", ctx->total_file_size,
                   n - (ctx->total_file_size - ctx->received_file_size));
        reply_and_drain(c, 413, "Payload Too Large");
        return;
    }
    if(!fetch_file_save_write(ctx->file_save, recv->buf, n)) {
        VUXO_LOG_E(TAG, "on_data: Failed to write data to temp TAR file. Wrote %zu bytes.", ctx->received_file_size);
        reply_and_drain(c, 500, "Failed to save update package (write error).");
        return;
    }
    ctx->received_file_size += n;
    if(ctx->received_file_size < ctx->total_file_size) return;
    ctx->file_fully_received = true;
    VUXO_LOG_I(TAG, "on_data: All data received (%zu bytes)", ctx->received_file_size);
    // The saver has to be closed before unpacking reads the bundle. Clearing the pointer
    // afterwards keeps update_ctx_free from deleting the file or freeing the saver twice.
    fetch_file_save_free(ctx->file_save); // closes it; the bundle stays
    ctx->file_save = nullptr;
    VUXO_LOG_I(TAG, "File upload complete. Processing update package.");
    // Runs inside the data callback, so the callback does not return until the bundle is unpacked
    // and prepared. The result is kept for update_on_close, which does the restart.
    ctx->apply_on_close = process_bundle(c, ctx);
    if(!ctx->apply_on_close) VUXO_LOG_E(TAG, "on_data: package handling failed.");
    nk_conn_drain(c);
}

void update_on_close(NkConn* c) {
    VUXO_LOG_D(TAG, "on_close");
    ConnectionContext* cc = http_conn_context(c);
    auto* ctx = static_cast<HttpUpdateHandlerCtx*>(cc->context);
    if(ctx) {
        // Only now, with the reply sent: a restart any earlier could cut it off.
        if(ctx->apply_on_close) {
            // Must come before update_ctx_free, which closes the updater record that this call
            // relies on.
            updater_installation_apply(ctx->updater, false);
            ctx->session = false; // the restart ends it
        }
        update_ctx_free(ctx);
    }
    // Clears the callbacks and the context pointer together, so nothing on the connection still
    // refers to the freed context.
    memset(cc, 0, sizeof(*cc));
}

bool upload_headers(NkStr path, NkConn* c, NkHttpMessage* hm, void*) {
    if(path.len != 0) return false;
    VUXO_LOG_I(TAG, "on_headers: Received update request for URI: %.*s", int(hm->uri.len), hm->uri.buf);
    // Saved up front, because both paths below cut the head off the receive buffer after
    // detaching.
    const size_t head = hm->head.len;
    // The upload's end is recognised by counting bytes, so a positive length is required. No
    // context exists yet, so this path has nothing to release.
    if(hm->content_length <= 0) {
        VUXO_LOG_W(TAG, "on_headers: Content-Length is 0 or missing/invalid. No file to upload?");
        http_reply_error(c, 400, "Bad Request");
        nk_http_detach(c);
        nk_conn_drain(c);
        nk_iobuf_del(&c->recv, 0, head <= c->recv.len ? head : c->recv.len);
        return true;
    }
    auto* ctx = static_cast<HttpUpdateHandlerCtx*>(calloc(1, sizeof(HttpUpdateHandlerCtx)));
    ctx->storage = static_cast<Storage*>(vuxo_record_open(RECORD_STORAGE));
    ctx->updater = static_cast<Updater*>(vuxo_record_open(RECORD_UPDATER));
    ConnectionContext* cc = http_conn_context(c);
    // The callbacks are installed before the size and file checks, so the refusals below need no
    // cleanup of their own: update_on_close frees the context and closes both records.
    cc->on_data = update_on_data;
    cc->on_close = update_on_close;
    cc->context = ctx;
    nk_http_detach(c);
    // What remains in the buffer is body data; without this the request head would be counted and
    // written as the start of the bundle. The clamp keeps the cut within what the buffer holds.
    nk_iobuf_del(&c->recv, 0, head <= c->recv.len ? head : c->recv.len);
    // The length is known to be positive here, so the unsigned cast cannot turn a negative value
    // into a large one.
    if(uint64_t(hm->content_length) > kMaxBundleSize) {
        VUXO_LOG_E(TAG, "on_headers: File size %zu exceeds max %u.", size_t(hm->content_length),
                   unsigned(kMaxBundleSize));
        reply_and_drain(c, 413, "Payload Too Large");
        return true;
    }
    ctx->total_file_size = size_t(hm->content_length);
    VUXO_LOG_I(TAG, "on_headers: Expecting file of size: %zu bytes", ctx->total_file_size);
    VuxoString* bundle = vuxo_string_alloc_set_str(UPDATER_DEFAULT_BUNDLE_PATH);
    ctx->file_save = fetch_file_save_alloc(bundle);
    vuxo_string_free(bundle);
    if(!ctx->file_save) {
        VUXO_LOG_E(TAG, "on_headers: Failed to initialize file saver for: %s", UPDATER_DEFAULT_BUNDLE_PATH);
        reply_and_drain(c, 500, "Failed to save update package (file init error).");
        return true;
    }
    VUXO_LOG_I(TAG, "on_headers: Initialized file saver for: %s", UPDATER_DEFAULT_BUNDLE_PATH);
    const NkStr* expect = nk_http_get_header(hm, "Expect");
    if(expect && nk_str_ieq(*expect, "100-continue")) nk_printf(c, "HTTP/1.1 100 Continue\r\n\r\n");
    // Body bytes may have arrived together with the head. Passing them on now counts them at once,
    // and a small bundle can even be completed by this call; an empty buffer returns straight
    // away.
    update_on_data(c, &c->recv);
    return true;
}

// The routes that answer a full request sit in the third custom slot. The upload, at the module's
// own address, uses the fourth, because its body must be streamed to a file rather than gathered
// first.
const HttpHandler kHandlersUpdate[] = {
    {.uri = "check", .method = "POST", .type = HttpHandlerCustom, .custom = {nullptr, nullptr, check_route, nullptr}},
    {.uri = "status", .method = "GET", .type = HttpHandlerCustom, .custom = {nullptr, nullptr, status_route, nullptr}},
    {.uri = "changelog",
     .method = "GET",
     .type = HttpHandlerCustom,
     .custom = {nullptr, nullptr, changelog_route, nullptr}},
    {.uri = "install",
     .method = "POST",
     .type = HttpHandlerCustom,
     .custom = {nullptr, nullptr, install_route, nullptr}},
    {.uri = "abort_download",
     .method = "POST",
     .type = HttpHandlerCustom,
     .custom = {nullptr, nullptr, abort_route, nullptr}},
    {.uri = "autoupdate",
     .method = "GET",
     .type = HttpHandlerCustom,
     .custom = {nullptr, nullptr, autoupdate_get, nullptr}},
    {.uri = "autoupdate",
     .method = "POST",
     .type = HttpHandlerCustom,
     .custom = {nullptr, nullptr, autoupdate_set, nullptr}},
    {.uri = "", .method = "POST", .type = HttpHandlerCustom, .custom = {nullptr, nullptr, nullptr, upload_headers}},
};

} // namespace

void* api_update_ctx_alloc(void) {
    return api_module_alloc<ApiUpdateCtx>(kHandlersUpdate);
}

void api_update_ctx_free(void* context) {
    api_module_free<ApiUpdateCtx>(context);
}

bool api_update_callback(NkStr path, NkConn* c, NkHttpMessage* hm, void* context) {
    return http_handle_request(path, &static_cast<ApiUpdateCtx*>(context)->handlers, c, hm);
}

// The way in for uploads: it runs the same table through http_handle_headers, which lets
// upload_headers take over the connection. The other routes go through api_update_callback.
bool api_update_hdr_callback(NkStr path, NkConn* c, NkHttpMessage* hm, void* context) {
    return http_handle_headers(path, &static_cast<ApiUpdateCtx*>(context)->handlers, c, hm);
}
