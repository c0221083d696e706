// The input module under /api/input: a key click by request, and held keys over a WebSocket
// (JSON messages {"ok":1} press, {"ok":0} release). The held keys are shared by every input
// WebSocket; closing one releases them all.
#include "web_srv_i.h"

#include <services/input/input.h>

#include <vuxo/core/log.h>
#include <vuxo/core/record.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define TAG "HttpInput"

namespace {

struct KeyName {
    const char* name;
    InputKey key;
};

// Searched in this order by prefix. "up" and "down" name the other vertical key, as clients
// expect; Right and Left have no name.
constexpr KeyName kInputKeys[] = {
    {"up", InputKeyDown},     {"down", InputKeyUp},           {"ok", InputKeyOk},         {"back", InputKeyBack},
    {"start", InputKeyStart}, {"tazu", InputKeyTazu},         {"custom", InputKeyCustom}, {"off", InputKeyOff},
    {"apps", InputKeyApps},   {"settings", InputKeySettings},
};
constexpr size_t kKeysCount = sizeof(kInputKeys) / sizeof(kInputKeys[0]);

struct InputKeyState {
    bool state[kKeysCount]; // held through a WebSocket
};

class InputRef {
public:
    InputRef() : input_(static_cast<Input*>(vuxo_record_open(RECORD_INPUT))) {}
    ~InputRef() { vuxo_record_close(RECORD_INPUT); }
    InputRef(const InputRef&) = delete;
    InputRef& operator=(const InputRef&) = delete;
    Input* get() const { return input_; }

private:
    Input* input_;
};

bool is_upgrade(const NkHttpMessage* hm) {
    return nk_str_eq(hm->method, "GET") && nk_http_get_header(hm, "Sec-WebSocket-Key") != nullptr;
}

void ws_on_open(NkConn*, NkHttpMessage*) {}

void ws_on_message(NkConn* c, NkWsMessage* message) {
    if(message->op != NkWsOpText && message->op != NkWsOpBinary) return;
    auto* keys = static_cast<InputKeyState*>(http_conn_context(c)->context);
    int len = 0;
    if(nk_json_get(message->data, "$", &len) < 0) {
        nk_ws_close(c, 1003);
        return;
    }
    InputRef input;
    for(size_t i = 0; i < kKeysCount; i++) {
        char path[16];
        snprintf(path, sizeof(path), "$.%s", kInputKeys[i].name);
        const long value = nk_json_get_long(message->data, path, -1);
        if(value == 1 && !keys->state[i]) {
            input_key_press(input.get(), kInputKeys[i].key);
            keys->state[i] = true;
        } else if(value == 0 && keys->state[i]) {
            input_key_release(input.get(), kInputKeys[i].key);
            keys->state[i] = false;
        }
    }
}

void ws_on_close(NkConn* c) {
    auto* keys = static_cast<InputKeyState*>(http_conn_context(c)->context);
    InputRef input;
    for(size_t i = 0; i < kKeysCount; i++) {
        if(!keys->state[i]) continue;
        input_key_release(input.get(), kInputKeys[i].key);
        keys->state[i] = false;
    }
    memset(http_conn_context(c), 0, sizeof(ConnectionContext));
    VUXO_LOG_I(TAG, "WS close");
}

} // namespace

void* api_input_ctx_alloc(void) {
    return calloc(1, sizeof(InputKeyState));
}

void api_input_ctx_free(void* context) {
    free(context);
}

bool api_input_callback(NkStr path, NkConn* c, NkHttpMessage* hm, void* context) {
    if(path.len) return false;
    if(is_upgrade(hm)) {
        ConnectionContext* cc = http_conn_context(c);
        cc->on_open = ws_on_open;
        cc->on_message = ws_on_message;
        cc->on_close = ws_on_close;
        cc->context = context;
        nk_ws_upgrade(c, hm, nullptr);
        return true;
    }
    if(!nk_str_eq(hm->method, "POST")) {
        http_reply_error(c, 405, "Method Not Allowed");
        return true;
    }
    // An empty name is no name: it would match the first row.
    char name[10];
    const int n = nk_http_get_var(hm->query, "key", name, sizeof(name));
    for(size_t i = 0; n > 0 && i < kKeysCount; i++) {
        if(strncmp(kInputKeys[i].name, name, size_t(n)) != 0) continue;
        input_key_toggle(InputRef().get(), kInputKeys[i].key);
        http_reply_ok(c);
        return true;
    }
    http_reply_error(c, 400, "Bad Request");
    return true;
}
