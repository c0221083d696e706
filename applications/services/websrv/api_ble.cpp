// The BLE module under /api/ble: advertising on and off, the radio's status and the peer, and
// forgetting the bonded phones. Each call waits (bounded) for the co-processor in this thread.
#include "web_srv_i.h"

#include <services/ble/ble.h>

#include <vuxo/core/record.h>

#include <stdlib.h>
#include <string.h>

namespace {

// Maps four requests onto calls of the BLE service and turns their results into HTTP replies. The
// handlers keep no state between requests: each opens the BLE record through a BleRef for a single
// call and closes it before replying. The context holds only the handler list that
// api_ble_callback passes to the dispatcher.
struct ApiBleCtx {
    HttpHandlersList handlers;
};

// The API's names, by BleServiceStatus: the radio is "disabled" when ready and "enabled" when
// advertising.
constexpr const char* kBleStatusNames[] = {"reset",       "initialization", "disabled",      "enabled",
                                           "connectable", "connected",      "internal error"};

// The table has seven names; a status of 7 or more gives "internal error" instead of reading past
// its end.
const char* status_name(BleServiceStatus status) {
    return status < sizeof(kBleStatusNames) / sizeof(kBleStatusNames[0]) ? kBleStatusNames[status] : "internal error";
}

class BleRef {
public:
    BleRef() : ble_(static_cast<Ble*>(vuxo_record_open(RECORD_BLE))) {}
    ~BleRef() { vuxo_record_close(RECORD_BLE); }
    // Copying is ruled out because each copy would close the record once more.
    BleRef(const BleRef&) = delete;
    BleRef& operator=(const BleRef&) = delete;
    Ble* get() const { return ble_; }

private:
    Ble* ble_;
};

bool post_enable(NkStr path, NkConn* c, NkHttpMessage*, void*) {
    if(path.len) return false;
    // The temporary BleRef lives until the condition has been evaluated, so the record stays open
    // during the call and is closed before the reply. The calls below rely on the same rule.
    if(ble_start(BleRef().get()))
        http_reply_ok(c);
    else
        http_reply_error(c, 404, "Unable to start BLE");
    return true;
}

bool post_disable(NkStr path, NkConn* c, NkHttpMessage*, void*) {
    if(path.len) return false;
    if(ble_stop(BleRef().get()))
        http_reply_ok(c);
    else
        http_reply_error(c, 404, "Unable to stop BLE");
    return true;
}

bool get_status(NkStr path, NkConn* c, NkHttpMessage*, void*) {
    if(path.len) return false;
    // Zeroed so that status has a defined value even when the call fails without filling it in.
    BleState state{};
    if(!ble_get_state(BleRef().get(), &state)) {
        http_reply_error(c, 400, state.status == BleServiceStatusError ? "internal error" : "Bad Request");
        return true;
    }
    // A successful call can still report a broken radio, and that is answered as an error rather
    // than as a status.
    if(state.status == BleServiceStatusError) {
        http_reply_error(c, 400, "internal error");
        return true;
    }
    // Only a connected radio has a peer to show, so the other states are answered without the
    // address field.
    if(state.status != BleServiceStatusConnected) {
        nk_http_reply(c, 200, HTTP_JSON_HEADERS, "{\n\t\"status\":\t\"%s\"\n}\n", status_name(state.status));
        return true;
    }
    // The co-processor's text, kept to the characters of an address.
    char address[BLE_ADDRESS_SIZE + 1] = {};
    for(size_t i = 0; i < BLE_ADDRESS_SIZE && state.remote_device_address[i]; i++) {
        const char ch = state.remote_device_address[i];
        const bool ok = (ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'F') || (ch >= 'a' && ch <= 'f') || ch == ':';
        // The address goes into the reply through a plain %s without escaping, so a quote or
        // backslash would break the JSON. Replacing it keeps the length: AA:B" becomes AA:B?.
        address[i] = ok ? ch : '?';
    }
    nk_http_reply(c, 200, HTTP_JSON_HEADERS, "{\n\t\"status\":\t\"%s\",\n\t\"address\":\t\"%s\"\n}\n",
                  status_name(state.status), address);
    return true;
}

bool delete_pairing(NkStr path, NkConn* c, NkHttpMessage*, void*) {
    if(path.len) return false;
    // A failure here is answered with 503, unlike the 404 of enable and disable; clients that look
    // at the code depend on the difference.
    if(ble_forget(BleRef().get()))
        http_reply_ok(c);
    else
        http_reply_error(c, 503, "Unable to remove pairing");
    return true;
}

const HttpHandler kHandlersBle[] = {
    {.uri = "enable", .method = "POST", .type = HttpHandlerCustom, .custom = {nullptr, nullptr, post_enable, nullptr}},
    {.uri = "disable",
     .method = "POST",
     .type = HttpHandlerCustom,
     .custom = {nullptr, nullptr, post_disable, nullptr}},
    {.uri = "status", .method = "GET", .type = HttpHandlerCustom, .custom = {nullptr, nullptr, get_status, nullptr}},
    {.uri = "pairing",
     .method = "DELETE",
     .type = HttpHandlerCustom,
     .custom = {nullptr, nullptr, delete_pairing, nullptr}},
};

} // namespace

void* api_ble_ctx_alloc(void) {
    return api_module_alloc<ApiBleCtx>(kHandlersBle);
}

void api_ble_ctx_free(void* context) {
    api_module_free<ApiBleCtx>(context);
}

bool api_ble_callback(NkStr path, NkConn* c, NkHttpMessage* hm, void* context) {
    // Expects the context from api_ble_ctx_alloc, because the cast does not check it.
    return http_handle_request(path, &static_cast<ApiBleCtx*>(context)->handlers, c, hm);
}
