// The Matter module under /api/matter: the commissioning window and its codes, the fabrics and the
// last commissioning status, the factory reset, and the switch (endpoint 1). Each call waits for
// the Matter service in this thread; the service's own frame timeouts bound it.
#include "web_srv_i.h"

#include <services/matter/matter.h>

#include <cjson/cJSON.h>
#include <toolbox/value_index.h>
#include <vuxo/core/record.h>
#include <vuxo_hal/vuxo_hal_rtc.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

// Holds the handler list that api_matter_callback passes to http_handle_request; the routes get no
// state of their own from it, and their last parameter is unnamed.
struct ApiMatterCtx {
    HttpHandlersList handlers;
};

constexpr const char* kUnavailable = "Matter unavailable";

// By MatterSwitchStartupMode; an unknown text selects the first.
constexpr const char* switch_startup_modes[] = {"off", "on", "toggle", "last"};
// By MatterCommissioningStatus.
constexpr const char* status_string[] = {"never_started", "started", "completed_successfully", "failed"};

// Keeps the Matter record open for the lifetime of the object. Copying is deleted because a copy
// would close the record a second time. In MatterRef().get() used as an argument, the temporary
// lives to the end of the full expression, so the record stays open during the service call.
class MatterRef {
public:
    MatterRef() : matter_(static_cast<MatterSrv*>(vuxo_record_open(RECORD_MATTER))) {}
    ~MatterRef() { vuxo_record_close(RECORD_MATTER); }
    MatterRef(const MatterRef&) = delete;
    MatterRef& operator=(const MatterRef&) = delete;
    MatterSrv* get() const { return matter_; }

private:
    MatterSrv* matter_;
};

// Sends the object unformatted and frees it.
void reply_json(NkConn* c, cJSON* root) {
    // The printed text is a separate allocation, so the tree can go before the reply is sent. The
    // text itself is released with cJSON_free once it has been formatted into the reply.
    char* text = cJSON_PrintUnformatted(root);
    cJSON_Delete(root);
    if(!text) return http_reply_error(c, 500, "Out of memory");
    // The JSON goes through "%s" and not as the format itself, since a percent sign inside a value
    // would otherwise be read as a conversion.
    nk_http_reply(c, 200, HTTP_JSON_HEADERS, "%s", text);
    cJSON_free(text);
}

// Adds a millisecond count as a JSON string. A cJSON number is a double, exact for integers up to
// 2^53, while the text keeps every digit; the longest 64-bit value has 20 digits and fits in the
// 24 bytes.
void add_ms_text(cJSON* object, const char* key, unsigned long long ms) {
    char text[24];
    snprintf(text, sizeof text, "%llu", ms);
    cJSON_AddStringToObject(object, key, text);
}

bool get_commissioning(NkStr path, NkConn* c, NkHttpMessage*, void*) {
    if(path.len) return false;
    const MatterCommissionedFabrics fabrics = matter_commissioned_fabrics(MatterRef().get());
    // This check also guards the array index below: a status beyond the table would read past
    // status_string. It must stay ahead of any use of last_status.
    if(fabrics.last_status >= VUXO_COUNT_OF(status_string)) {
        http_reply_error(c, 503, kUnavailable);
        return true;
    }
    cJSON* root = cJSON_CreateObject();
    cJSON_AddNumberToObject(root, "fabric_count", static_cast<double>(fabrics.count));
    cJSON* status = cJSON_AddObjectToObject(root, "latest_commissioning_status");
    cJSON_AddStringToObject(status, "value", status_string[fabrics.last_status]);
    // A zero time means there is nothing to show, so the timestamp member is left out instead of
    // being sent as "0".
    if(fabrics.last_status_at)
        add_ms_text(status, "timestamp", static_cast<unsigned long long>(fabrics.last_status_at));
    reply_json(c, root);
    return true;
}

bool post_commissioning(NkStr path, NkConn* c, NkHttpMessage*, void*) {
    if(path.len) return false;
    VuxoString* qr_code = vuxo_string_alloc();
    VuxoString* manual_code = vuxo_string_alloc();
    // The return value is the length of the window in seconds, and zero stands for failure. The
    // two strings are filled by the same call and are freed below on both outcomes.
    const size_t seconds = matter_enable_commissioning(MatterRef().get(), qr_code, manual_code);
    if(!seconds) {
        http_reply_error(c, 503, kUnavailable);
    } else {
        cJSON* root = cJSON_CreateObject();
        // The ull suffix makes the product 64-bit where size_t is 32-bit; there it would otherwise
        // wrap from 4294968 seconds on. A window of 900 seconds adds 900000 ms to the present
        // clock time.
        add_ms_text(root, "available_until", vuxo_hal_rtc_get_timestamp_ms() + seconds * 1000ull);
        cJSON_AddStringToObject(root, "qr_code", vuxo_string_get_cstr(qr_code));
        cJSON_AddStringToObject(root, "manual_code", vuxo_string_get_cstr(manual_code));
        reply_json(c, root);
    }
    vuxo_string_free(qr_code);
    vuxo_string_free(manual_code);
    return true;
}

// DELETE on the commissioning path runs the factory reset of the Matter service; it does more than
// shut an open window.
bool delete_commissioning(NkStr path, NkConn* c, NkHttpMessage*, void*) {
    if(path.len) return false;
    if(matter_factory_reset(MatterRef().get()))
        http_reply_ok(c);
    else
        http_reply_error(c, 503, kUnavailable);
    return true;
}

bool get_endpoint(NkStr path, NkConn* c, NkHttpMessage*, void*) {
    if(path.len) return false;
    bool state = false;
    if(!matter_get_switch_state(MatterRef().get(), &state)) {
        http_reply_error(c, 503, kUnavailable);
        return true;
    }
    cJSON* root = cJSON_CreateObject();
    cJSON_AddStringToObject(root, "type", "switch");
    cJSON_AddBoolToObject(root, "state", state);
    reply_json(c, root);
    return true;
}

// 0: applied; else the HTTP code of the reply.
int apply_endpoint(const cJSON* root) {
    // A missing member comes back as null, which cJSON_IsString rejects, so a body that is not an
    // object also ends in 400 here.
    const cJSON* type = cJSON_GetObjectItemCaseSensitive(root, "type");
    if(!cJSON_IsString(type) || strcmp(type->valuestring, "switch") != 0) return 400;
    const cJSON* state = cJSON_GetObjectItemCaseSensitive(root, "state");
    const cJSON* startup = cJSON_GetObjectItemCaseSensitive(root, "startup");
    // Either member may be sent alone, but a request that would change nothing is refused.
    if(!state && !startup) return 400;
    // A value of the wrong kind is refused before anything is applied.
    if((state && !cJSON_IsBool(state)) || (startup && !cJSON_IsString(startup))) return 400;
    MatterRef matter;
    // The state goes first, and if the service refuses it the startup mode is not attempted.
    if(state && !matter_set_switch_state(matter.get(), cJSON_IsTrue(state))) return 503;
    if(startup) {
        // The position in the table is the enum value: "toggle" is at index 2 and is cast to mode
        // 2. The order of switch_startup_modes must therefore follow the enum.
        const size_t mode =
            value_index_string(startup->valuestring, switch_startup_modes, VUXO_COUNT_OF(switch_startup_modes));
        if(!matter_set_switch_startup_mode(matter.get(), static_cast<MatterSwitchStartupMode>(mode))) return 503;
    }
    return 0;
}

bool post_endpoint(NkStr path, NkConn* c, NkHttpMessage* hm, void*) {
    if(path.len) return false;
    // The body is parsed by its length because it is a slice of the receive buffer, with no
    // terminator to rely on. A parse failure gives null, which becomes 400 below.
    cJSON* root = cJSON_ParseWithLength(hm->body.buf, hm->body.len);
    const int code = root ? apply_endpoint(root) : 400;
    // The tree is deleted after apply_endpoint, which reads strings owned by it. cJSON_Delete
    // accepts null, so the failed parse needs no branch.
    cJSON_Delete(root);
    if(code == 0)
        http_reply_ok(c);
    else
        http_reply_error(c, code, code == 400 ? "Bad Request" : kUnavailable);
    return true;
}

// The same uri appears once per method. All routes sit in the third custom slot, the request
// handler; the fourth, for the headers stage, stays empty because post_endpoint needs the body.
const HttpHandler kHandlersMatter[] = {
    {.uri = "commissioning",
     .method = "GET",
     .type = HttpHandlerCustom,
     .custom = {nullptr, nullptr, get_commissioning, nullptr}},
    {.uri = "commissioning",
     .method = "POST",
     .type = HttpHandlerCustom,
     .custom = {nullptr, nullptr, post_commissioning, nullptr}},
    {.uri = "commissioning",
     .method = "DELETE",
     .type = HttpHandlerCustom,
     .custom = {nullptr, nullptr, delete_commissioning, nullptr}},
    {.uri = "endpoint/1",
     .method = "GET",
     .type = HttpHandlerCustom,
     .custom = {nullptr, nullptr, get_endpoint, nullptr}},
    {.uri = "endpoint/1",
     .method = "POST",
     .type = HttpHandlerCustom,
     .custom = {nullptr, nullptr, post_endpoint, nullptr}},
};

} // namespace

void* api_matter_ctx_alloc(void) {
    return api_module_alloc<ApiMatterCtx>(kHandlersMatter);
}

void api_matter_ctx_free(void* context) {
    api_module_free<ApiMatterCtx>(context);
}

// The context is cast unchecked, so it must be the one made by api_matter_ctx_alloc.
bool api_matter_callback(NkStr path, NkConn* c, NkHttpMessage* hm, void* context) {
    return http_handle_request(path, &static_cast<ApiMatterCtx*>(context)->handlers, c, hm);
}
