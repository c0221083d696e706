// The record "tazu_app" and its requests: what other threads reach, apart from the application's
// drawing and scenes. The requests never wait for the application.
#include "tazu_app_i.h"

#include <vuxo/core/check.h>
#include <vuxo/core/kernel.h>
#include <vuxo/core/log.h>
#include <vuxo/core/record.h>

#include <string.h>

namespace {

void api_post(TazuApp* app, const TazuApiMessage& m) {
    vuxo_check(app);
    if(vuxo_message_queue_put(app->api_queue, &m, TAZU_APP_API_PUT_WAIT_MS) != VuxoStatusOk)
        VUXO_LOG_W(TAZU_APP_TAG, "Request %u dropped: the application does not answer", static_cast<unsigned>(m.type));
}

bool contains(const char* text, const char* word) {
    return text && strstr(text, word) != nullptr;
}

} // namespace

void tazu_parse_argument(const char* argument, TazuAppRunMode* run_mode, TazuAppPresetId* preset_id) {
    vuxo_check(run_mode && preset_id);
    *run_mode = contains(argument, "timer") ? TazuAppRunModeTimer : TazuAppRunModeNormal;
    *preset_id = contains(argument, "custom") ? TazuAppPresetIdCustom : TazuAppPresetIdTazu;
}

void tazu_set_config(TazuApp* app, const TazuAppConfig* config) {
    vuxo_check(app && config);
    TazuApiMessage m{};
    m.type = TazuApiMessageTypeSetConfig;
    m.config = *config;
    api_post(app, m);
}

void tazu_show_timer(TazuApp* app) {
    TazuApiMessage m{};
    m.type = TazuApiMessageTypeShowTimer;
    api_post(app, m);
}

void tazu_request_exit(TazuApp* app) {
    TazuApiMessage m{};
    m.type = TazuApiMessageTypeRequestExit;
    api_post(app, m);
}

void tazu_app_destroy_record(TazuApp* app) {
    vuxo_check(app);
    // A holder may have posted after the loop stopped: its requests are taken (and dropped)
    // while it is waited for, so that neither side waits on the other.
    while(!vuxo_record_destroy(RECORD_TAZU_APP)) {
        TazuApiMessage m;
        while(vuxo_message_queue_get(app->api_queue, &m, 0) == VuxoStatusOk) {}
        vuxo_delay_ms(1);
    }
}
