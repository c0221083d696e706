// The timer module under /api/tazu: the running snapshot and the two stored profiles, in the
// timer's own JSON forms. A PUT only hands the body over; the service decides whether it applies.
#include "web_srv_i.h"

#include <services/timer/tazu_timer.h>

#include <vuxo/core/record.h>

#include <stdlib.h>
#include <string.h>

namespace {

// The handler list is the module's whole state. api_tazu_callback casts its untyped context back
// to this struct, so the alloc, callback and free functions must keep naming the same type.
struct ApiTazuCtx {
    HttpHandlersList handlers;
};

// Slot names in profile-id order.
constexpr const char* kProfileSlots[TazuTimerProfileIdMax] = {"tazu", "custom"};

// Keeps the timer record open for the enclosing scope, so each return path closes it. Copying is
// deleted because a copy's destructor would close the record a second time.
class TimerRef {
public:
    TimerRef() : timer_(static_cast<TazuTimer*>(vuxo_record_open(RECORD_TAZU_TIMER))) {}
    ~TimerRef() { vuxo_record_close(RECORD_TAZU_TIMER); }
    TimerRef(const TimerRef&) = delete;
    TimerRef& operator=(const TimerRef&) = delete;
    TazuTimer* get() const { return timer_; }

private:
    TazuTimer* timer_;
};

// Takes ownership of text: callers pass a heap string and must not touch it afterwards. The "%s"
// format keeps percent signs inside the JSON from being read as conversions.
void reply_text(NkConn* c, char* text) {
    nk_http_reply(c, 200, HTTP_JSON_HEADERS, "%s", text);
    free(text);
}

// The index of the matching name is the id, so "custom" gives 1. On a miss *id stays unset and
// must not be used. An id added to the enum needs a name in kProfileSlots, or its entry is a null
// pointer.
bool profile_slot(NkStr path, TazuTimerProfileId* id) {
    for(size_t i = 0; i < TazuTimerProfileIdMax; i++) {
        if(nk_str_eq(path, kProfileSlots[i])) {
            *id = TazuTimerProfileId(i);
            return true;
        }
    }
    return false;
}

bool get_snapshot(NkStr, NkConn* c, NkHttpMessage*, void*) {
    TazuTimerSnapshot snapshot;
    {
        // The inner block closes the record before the reply is built; serializing needs just the
        // local copy.
        TimerRef timer;
        tazu_timer_get_snapshot(timer.get(), &snapshot);
    }
    reply_text(c, tazu_timer_snapshot_serialize(&snapshot));
    return true;
}

bool put_snapshot(NkStr, NkConn* c, NkHttpMessage* hm, void*) {
    TazuTimerSnapshot snapshot;
    // Parsing comes before the record is opened, so a malformed body leaves the timer untouched.
    if(!tazu_timer_snapshot_deserialize(&snapshot, hm->body.buf, hm->body.len)) {
        http_reply_error(c, 400, "Failed to parse snapshot");
        return true;
    }
    TimerRef timer;
    tazu_timer_set_snapshot(timer.get(), &snapshot);
    http_reply_ok(c);
    return true;
}

bool get_profile(NkStr path, NkConn* c, NkHttpMessage*, void*) {
    TazuTimerProfileId id;
    if(!profile_slot(path, &id)) {
        http_reply_error(c, 400, "Invalid profile slot name");
        return true;
    }
    TazuTimerProfile profile;
    {
        TimerRef timer;
        tazu_timer_get_profile(timer.get(), id, &profile);
    }
    reply_text(c, tazu_timer_profile_serialize(&profile));
    return true;
}

bool put_profile(NkStr path, NkConn* c, NkHttpMessage* hm, void*) {
    TazuTimerProfileId id;
    // The slot is checked before the body, so a request with both wrong is told about the name.
    if(!profile_slot(path, &id)) {
        http_reply_error(c, 400, "Invalid profile slot name");
        return true;
    }
    TazuTimerProfile profile;
    if(!tazu_timer_profile_deserialize(&profile, hm->body.buf, hm->body.len)) {
        http_reply_error(c, 400, "Failed to parse profile");
        return true;
    }
    TimerRef timer;
    tazu_timer_set_profile(timer.get(), id, &profile);
    http_reply_ok(c);
    return true;
}

// GET and PUT share a URI and differ by method.
const HttpHandler kHandlersTazu[] = {
    {.uri = "snapshot",
     .method = "GET",
     .type = HttpHandlerCustom,
     .custom = {nullptr, nullptr, get_snapshot, nullptr}},
    {.uri = "snapshot",
     .method = "PUT",
     .type = HttpHandlerCustom,
     .custom = {nullptr, nullptr, put_snapshot, nullptr}},
    {.uri = "profiles", .method = "GET", .type = HttpHandlerCustom, .custom = {nullptr, nullptr, get_profile, nullptr}},
    {.uri = "profiles", .method = "PUT", .type = HttpHandlerCustom, .custom = {nullptr, nullptr, put_profile, nullptr}},
};

} // namespace

void* api_tazu_ctx_alloc(void) {
    return api_module_alloc<ApiTazuCtx>(kHandlersTazu);
}

void api_tazu_ctx_free(void* context) {
    api_module_free<ApiTazuCtx>(context);
}

bool api_tazu_callback(NkStr path, NkConn* c, NkHttpMessage* hm, void* context) {
    return http_handle_request(path, &static_cast<ApiTazuCtx*>(context)->handlers, c, hm);
}
