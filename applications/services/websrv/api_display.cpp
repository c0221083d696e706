// The display module under /api/display: drawing on the displays through the canvas application
// (started through the desktop when it is not running) and the display brightness.
#include "api_display_i.h"

#include <services/brightness_control/brightness_control.h>
#include <services/desktop/desktop.h>
#include <services/loader/loader.h>

#include <vuxo/core/kernel.h>
#include <vuxo/core/log.h>
#include <vuxo/core/record.h>
#include <vuxo_hal/vuxo_hal_rtc.h>

#include <stdlib.h>
#include <string.h>

// Requests reach the handlers through a table, and a handler answers false when path text is left
// over. A draw with an app_id passes through one chain of checks, from its priority to its parsed
// elements to the priority of the running application, before the canvas application is looked for
// or started. The chain and the later steps share one error text and code, so one reply closes the
// request. Services are reached through scoped record references, and brightness is read or set
// without touching the canvas.
#define TAG "HttpDisplay"

namespace {

constexpr long kDefaultPriority = 50;
// How long a draw waits for a canvas application the desktop was asked to start (the running
// application ends first, which may take seconds).
constexpr uint32_t kCanvasStartWaitMs = 10000;
// With a wait of 10000 ms and a step of 10 ms, the record is looked for at most 1000 times before
// the start counts as failed.
constexpr uint32_t kCanvasPollMs = 10;

struct ApiDisplayCtx {
    HttpHandlersList handlers;
};

// An end time of zero or below means no end. Otherwise the end must be strictly later than now: at
// now = 1000, an end of 1001 is visible and an end of 1000 is not.
bool is_visible_now(const CanvasElement& element, int64_t now) {
    return element.display_until <= 0 || int64_t(element.display_until) > now;
}

// The canvas record, asking the desktop for the application first when it is not running. Waits
// a bounded time: an application that never starts must not hold up the web thread.
bool canvas_running(void) {
    if(vuxo_record_exists(RECORD_CANVAS)) return true;
    {
        // The desktop reference ends with this block, so it is not held through the seconds the
        // wait below may take.
        RecordRef<Desktop> desktop(RECORD_DESKTOP);
        if(!desktop_replace_current_app(desktop.get(), "canvas", "")) return false;
    }
    for(uint32_t waited = 0; waited < kCanvasStartWaitMs; waited += kCanvasPollMs) {
        if(vuxo_record_exists(RECORD_CANVAS)) return true;
        vuxo_delay_ms(kCanvasPollMs);
    }
    return false;
}

uint32_t running_priority(void) {
    RecordRef<Loader> loader(RECORD_LOADER);
    return loader_get_priority(loader.get());
}

// Owns the parsed elements of one draw, so they are cleared on each way out, shown or refused.
// Copying is deleted because two owners would clear the same elements twice.
class Elements {
public:
    Elements() = default;
    ~Elements() { canvas_elements_array_clear(&array_); }
    Elements(const Elements&) = delete;
    Elements& operator=(const Elements&) = delete;
    CanvasElementsArray* get() { return &array_; }

private:
    // Zeroed from the start: the parser needs an empty array, and the destructor also runs when
    // parsing was never reached.
    CanvasElementsArray array_{};
};

void draw_elements(NkConn* c, NkHttpMessage* hm) {
    char* app_id = nk_json_get_str(hm->body, "$.app_id");
    if(!app_id) {
        http_reply_error(c, 400, "Missing app_id");
        return;
    }
    // Set before the lookup, so a body without a numeric priority draws at 50.
    double priority_value = kDefaultPriority;
    nk_json_get_num(hm->body, "$.priority", &priority_value);
    // Clamped while still a double, because converting a double outside the range of long is
    // undefined. The bounds lie outside 1 to 100, so 5000 becomes 1000 and is still refused.
    // Fractions are cut: 0.5 becomes 0 and is refused, 100.9 becomes 100 and passes.
    const long priority = priority_value > 1000 ? 1000 : priority_value < -1000 ? -1000 : long(priority_value);
    int len = 0;
    const int offset = nk_json_get(hm->body, "$.elements", &len);
    Elements elements;
    const char* error = nullptr;
    int code = 400;
    if(priority <= 0) {
        error = "Priority must be >= 1";
    } else if(priority > 100) {
        error = "Priority must be <= 100";
    } else if(offset < 0 || len <= 1 || hm->body.buf[offset] != '[') {
        // The offset is tested for being negative before it indexes the body.
        error = "Missing or invalid elements array";
    } else if(!api_display_parse_elements(NkStr{hm->body.buf + offset, size_t(len)}, app_id, elements.get())) {
        error = "Bad Request";
    } else if(elements.get()->count == 0) {
        error = "Elements array is empty";
    } else if(uint32_t(priority) < running_priority()) {
        // An equal priority may draw: against a running 50, a request of 50 goes on and one of 49
        // gets the 409.
        code = 409;
        error = "Not drawn due to low priority";
    }
    // Starting the canvas ends the running application, so at least one element must still be
    // visible to justify it. When the canvas already runs, this test is skipped and expired
    // elements are handed over too.
    if(!error && !vuxo_record_exists(RECORD_CANVAS)) {
        const int64_t now = vuxo_hal_rtc_get_timestamp();
        bool visible = false;
        for(size_t i = 0; i < elements.get()->count; i++)
            visible = visible || is_visible_now(elements.get()->items[i], now);
        if(!visible) {
            error = "Nothing to display";
        } else if(!canvas_running()) {
            code = 503;
            error = "Failed to load canvas app";
        }
    }
    if(!error) {
        RecordRef<Canvas> canvas(RECORD_CANVAS);
        if(!canvas_show_elements(canvas.get(), app_id, uint32_t(priority), elements.get())) error = "Bad Request";
    }
    // The last use of app_id is above. The error texts are literals, so the reply below does not
    // depend on it.
    free(app_id);
    if(error)
        http_reply_error(c, code, error);
    else
        http_reply_ok(c);
}

bool post_draw(NkStr path, NkConn* c, NkHttpMessage* hm, void*) {
    if(path.len) return false;
    draw_elements(c, hm);
    return true;
}

bool delete_draw(NkStr path, NkConn* c, NkHttpMessage* hm, void*) {
    if(path.len) return false;
    char app_id[64];
    // Without a positive length there is no usable app_id, and the canvas is given null in its
    // place.
    const bool has_app_id = nk_http_get_var(hm->query, "app_id", app_id, sizeof(app_id)) > 0;
    bool is_canvas = false;
    {
        RecordRef<Loader> loader(RECORD_LOADER);
        is_canvas = loader_is_running(loader.get(), "Canvas");
    }
    if(is_canvas && vuxo_record_exists(RECORD_CANVAS)) {
        RecordRef<Canvas> canvas(RECORD_CANVAS);
        canvas_delete_elements(canvas.get(), has_app_id ? app_id : nullptr);
    }
    // The reply is ok even when no canvas runs, so repeating a delete does no harm.
    http_reply_ok(c);
    return true;
}

bool get_brightness(NkStr path, NkConn* c, NkHttpMessage*, void*) {
    if(path.len) return false;
    BrightnessControlState state{};
    {
        RecordRef<BrightnessControl> control(RECORD_BRIGHTNESS_CONTROL);
        // The state is copied out, so the record is released before the reply is built.
        vuxo_state_get(brightness_control_get_state(control.get()), &state);
    }
    if(state.mode == BrightnessControlBrightnessModeAuto)
        nk_http_reply(c, 200, HTTP_JSON_HEADERS, HTTP_OBJECT_BODY, "\"value\":\"auto\"");
    else
        nk_http_reply(c, 200, HTTP_JSON_HEADERS, "{\"value\":\"%u\"}\n", unsigned(state.brightness_setting));
    return true;
}

bool post_brightness(NkStr path, NkConn* c, NkHttpMessage* hm, void*) {
    if(path.len) return false;
    // Room for four characters and the terminator, enough for "auto" and "100".
    char value[5];
    const int n = nk_http_get_var(hm->query, "value", value, sizeof(value));
    // -1 selects automatic brightness.
    int level = n > 0 && strcmp(value, "auto") == 0 ? -1 : 0;
    bool ok = n > 0;
    // Builds the number digit by digit: "75" gives 7, then 75. Four characters at most keep it
    // below 10000, so it cannot overflow. For "auto" the level is already -1 and the loop does not
    // run. A non-digit still alters level, but ok is then false and the value is refused.
    for(int i = 0; ok && level >= 0 && i < n; i++) {
        ok = value[i] >= '0' && value[i] <= '9';
        level = level * 10 + (value[i] - '0');
    }
    if(!ok || level > 100) {
        http_reply_error(c, 400, "Bad Request");
        return true;
    }
    RecordRef<BrightnessControl> control(RECORD_BRIGHTNESS_CONTROL);
    if(level < 0)
        brightness_control_set_auto_brightness(control.get());
    else
        brightness_control_set_manual_brightness(control.get(), level);
    http_reply_ok(c);
    return true;
}

const HttpHandler kHandlersDisplay[] = {
    {.uri = "draw", .method = "POST", .type = HttpHandlerCustom, .custom = {nullptr, nullptr, post_draw, nullptr}},
    {.uri = "draw", .method = "DELETE", .type = HttpHandlerCustom, .custom = {nullptr, nullptr, delete_draw, nullptr}},
    {.uri = "brightness",
     .method = "GET",
     .type = HttpHandlerCustom,
     .custom = {nullptr, nullptr, get_brightness, nullptr}},
    {.uri = "brightness",
     .method = "POST",
     .type = HttpHandlerCustom,
     .custom = {nullptr, nullptr, post_brightness, nullptr}},
};

} // namespace

// The context must go back through api_display_ctx_free, which names the same type, and is what
// the callback casts its pointer to.
void* api_display_ctx_alloc(void) {
    return api_module_alloc<ApiDisplayCtx>(kHandlersDisplay);
}

void api_display_ctx_free(void* context) {
    api_module_free<ApiDisplayCtx>(context);
}

bool api_display_callback(NkStr path, NkConn* c, NkHttpMessage* hm, void* context) {
    return http_handle_request(path, &static_cast<ApiDisplayCtx*>(context)->handlers, c, hm);
}
