// The system modules under /api: status (device, firmware, system, power), the device name, the
// clock and time zone, and sound playback and volume. Each route waits for the service it calls.
#include "web_srv_i.h"

#include <services/audio/audio.h>
#include <services/device_name/device_name.h>
#include <services/power/power.h>
#include <services/sntp/sntp.h>
#include <services/tls_crypto/sl_info.h>
#include <toolbox/json.h>
#include <toolbox/path.h>
#include <toolbox/tzutil.h>
#include <version.h>
#include <vuxo_hal/vuxo_hal_rtc.h>
#include <vuxo_hal/vuxo_hal_version.h>

#include <vuxo/core/kernel.h>
#include <vuxo/core/log.h>
#include <vuxo/core/record.h>
#include <vuxo/core/string.h>

#include <initializer_list>
#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

#define TIME_TAG "HttpTime"

constexpr const char* kAssetsRoot = "/ext/assets";

// A reply body built member by member; a member that does not fit fails the whole body.
class Body {
public:
    // The string belongs to this object and is freed with it, so early returns in the routes need
    // no cleanup. Copying is deleted because two owners would free it twice.
    Body() : text_(vuxo_string_alloc()) {}
    ~Body() { vuxo_string_free(text_); }
    Body(const Body&) = delete;
    Body& operator=(const Body&) = delete;

    // Appends formatted text; commas and braces are up to the caller. The attribute counts the
    // hidden this as argument 1, so the format is 2 and its values start at 3.
    void add(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        va_list args;
        va_start(args, format);
        vuxo_string_cat_vprintf(text_, format, args);
        va_end(args);
    }
    // A text from outside (the co-processor), JSON-escaped and quoted.
    bool add_quoted(const char* name, const char* value) {
        char escaped[128];
        // The return value is the length the full text needs, so a value of sizeof(escaped) or
        // more means it was cut. Nothing has been appended at that point. The limit of 127
        // characters includes the quotes and the escapes.
        if(nk_xsnprintf(escaped, sizeof(escaped), "%m", value) >= sizeof(escaped)) return false;
        // The comma comes first, so this cannot add the first member of an object; the builders
        // open with a plain add. No quotes surround the value because %m has already written them.
        add(",\"%s\":%s", name, escaped);
        return true;
    }
    // The pointer is into the owned string: use it before the next add and before the Body goes
    // out of scope.
    const char* c_str() const { return vuxo_string_get_cstr(text_); }

private:
    VuxoString* text_;
};

// Status.

bool sl_fact(const SlInfo* info, const char* key, const char** value) {
    // True when the key was found and its value is not null, so callers may print the value
    // without another test.
    return sl_info_get_value(info, key, value) == SlInfoStatusOk && *value;
}

bool status_device(Body& body) {
    // Room for 12 bytes as 24 hex digits plus the terminator.
    char serial[2 * 12 + 1] = {};
    const uint8_t* uid = vuxo_hal_version_uid();
    const size_t uid_size = vuxo_hal_version_uid_size();
    // The second condition keeps a longer uid inside the buffer: at i = 11 it tests 24 < 25 and
    // goes on, at i = 12 it tests 26 < 25 and stops. snprintf gets 3 bytes, two digits and a
    // terminator that the next round overwrites.
    for(size_t i = 0; i < uid_size && 2 * i + 2 < sizeof(serial); i++) {
        snprintf(serial + 2 * i, 3, "%02x", uid[i]);
    }
    const uint8_t* mac = vuxo_hal_version_get_usb_mac();
    body.add("\"serial_number\":\"%s\",\"usb_mac\":\"%02x:%02x:%02x:%02x:%02x:%02x\"", serial, mac[0], mac[1], mac[2],
             mac[3], mac[4], mac[5]);
    {
        // The values are read and copied into the body while the record is still held.
        RecordRef<const SlInfo> info(SL_INFO_RECORD);
        const char* value = nullptr;
        // The two outcomes differ: a fact that is not available merely leaves its member out,
        // while one too long for add_quoted fails the whole status.
        if(sl_fact(info.get(), "sl_wifi_mac", &value) && !body.add_quoted("wifi_mac", value)) return false;
        if(sl_fact(info.get(), "sl_ble_mac", &value) && !body.add_quoted("ble_mac", value)) return false;
    }
    bool otp_valid = true;
    for(VuxoHalFlashOtpBlock block :
        {VuxoHalOtpBlockOtp1, VuxoHalOtpBlockOtp2, VuxoHalOtpBlockOtp3, VuxoHalOtpBlockOtp4}) {
        // One invalid block makes the result false, and the remaining blocks are then not queried.
        otp_valid = otp_valid && vuxo_hal_version_is_otp_valid(block);
    }
    body.add(",\"otp_valid\":%s", otp_valid ? "true" : "false");
    // The model and timestamp are shown only when all four blocks are valid; otherwise otp_valid
    // is the last member.
    if(otp_valid) {
        if(!body.add_quoted("otp_model", vuxo_hal_version_get_name_ptr())) return false;
        body.add(",\"otp_timestamp\":%lu", static_cast<unsigned long>(vuxo_hal_version_get_hw_timestamp()));
    }
    return true;
}

bool status_firmware(Body& body) {
    body.add("\"version\":\"%s\",\"target\":%u", version_get_version(nullptr), unsigned(version_get_target(nullptr)));
    body.add(",\"branch\":\"%s\",\"build_date\":\"%s\"", version_get_gitbranch(nullptr),
             version_get_builddate(nullptr));
    // A build from a modified tree is marked in the hash itself: abc123 becomes abc123-dirty.
    body.add(",\"commit_hash\":\"%s%s\"", version_get_githash(nullptr),
             version_get_dirty_flag(nullptr) ? "-dirty" : "");
    RecordRef<const SlInfo> info(SL_INFO_RECORD);
    const char* value = nullptr;
    if(sl_fact(info.get(), "sl_nwp_firmware", &value) && !body.add_quoted("nwp_version", value)) return false;
    return true;
}

bool status_system(Body& body) {
    // Whole seconds since the kernel started; the division drops the fraction.
    const unsigned long uptime = static_cast<unsigned long>(vuxo_get_tick() / vuxo_kernel_get_tick_frequency());
    // Taken now, not at start: the clock may have been set (SNTP, the time route) since.
    const long long boot_time = static_cast<long long>(vuxo_hal_rtc_get_timestamp()) - static_cast<long long>(uptime);
    body.add("\"api_semver\":\"%u.%u.%u\",", WEB_SRV_API_VERSION_MAJOR, WEB_SRV_API_VERSION_MINOR,
             WEB_SRV_API_VERSION_PATCH);
    // For an uptime of 93784 seconds this gives 93784 / 86400 = 1 day, 26 % 24 = 2 hours, 1563 %
    // 60 = 3 minutes and 4 seconds, so "01d 02h 03m 04s". Days are not wrapped and may take more
    // than two digits.
    body.add("\"uptime\":\"%02lud %02luh %02lum %02lus\",", uptime / 86400, uptime / 3600 % 24, uptime / 60 % 60,
             uptime % 60);
    body.add("\"boot_time\":%lld", boot_time);
    return true;
}

bool status_power(Body& body) {
    PowerInfo info{};
    {
        // The inner scope closes the power record as soon as the snapshot is taken; the formatting
        // below works on the local copy.
        RecordRef<Power> power(RECORD_POWER);
        power_get_info(power.get(), &info);
    }
    // Full charge is tested first, so a battery that reports both full and charging is shown as
    // "charged".
    const char* state = info.is_full_charged ? "charged" : info.is_charging ? "charging" : "discharging";
    body.add("\"%s\":\"%s\",", "state", state);
    body.add("\"%s\":%u,", "battery_charge", unsigned(info.charge));
    // A negative reading is shown as 0, since the cast to unsigned would turn it into a huge
    // number. The USB voltage is treated alike, while the current keeps its sign.
    body.add("\"%s\":%lu,", "battery_voltage",
             static_cast<unsigned long>(info.voltage_battery > 0 ? info.voltage_battery : 0));
    body.add("\"%s\":%ld,", "battery_current", static_cast<long>(info.current_battery));
    body.add("\"%s\":%lu", "usb_voltage", static_cast<unsigned long>(info.voltage_usb > 0 ? info.voltage_usb : 0));
    return true;
}

// One section of the status. The build function adds the members without the enclosing braces,
// which api_status_callback supplies, so the same builder serves the full and the single-section
// reply. False means the body is unusable.
struct StatusBuilder {
    const char* name;
    bool (*build)(Body& body);
};
// The order here is the order of the sections in the full reply, and the names double as path
// components.
constexpr StatusBuilder kStatusHandlers[] = {
    {"device", status_device},
    {"firmware", status_firmware},
    {"system", status_system},
    {"power", status_power},
};

// Name.

bool name_get(NkConn* c) {
    VuxoString* name = vuxo_string_alloc();
    {
        RecordRef<DeviceName> dn(RECORD_DEVICE_NAME);
        device_name_get(dn.get(), name);
    }
    // %m writes the quotes and escapes itself, so the format has none around the name.
    nk_http_reply(c, 200, HTTP_JSON_HEADERS, "{\"name\":%m}\n", vuxo_string_get_cstr(name));
    vuxo_string_free(name);
    return true;
}

bool name_post(NkConn* c, NkHttpMessage* hm) {
    cJSON* json = cJSON_ParseWithLength(hm->body.buf, hm->body.len);
    // A failed parse, a body that is not an object, a missing name and a name that is not a string
    // all end as null and are answered with 400 below.
    const char* name =
        cJSON_IsObject(json) ? cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(json, "name")) : nullptr;
    if(!name) {
        cJSON_Delete(json);
        http_reply_error(c, 400, "Bad Request");
        return true;
    }
    // Filled by device_name_set when it refuses the name, and then sent as the text of the 400
    // reply, so it must outlive that reply.
    VuxoString* error = vuxo_string_alloc();
    bool stored;
    {
        RecordRef<DeviceName> dn(RECORD_DEVICE_NAME);
        stored = device_name_set(dn.get(), name, error);
    }
    // The name points into the JSON tree, so the tree can be deleted only after device_name_set
    // has returned.
    cJSON_Delete(json);
    if(stored)
        http_reply_ok(c);
    else
        http_reply_error(c, 400, vuxo_string_get_cstr(error));
    vuxo_string_free(error);
    return true;
}

// Time.

struct ApiTimeCtx {
    HttpHandlersList handlers;
};

bool time_get(NkStr path, NkConn* c, NkHttpMessage*, void*) {
    if(path.len) return false;
    LocalTime now;
    {
        RecordRef<Sntp> sntp(RECORD_SNTP);
        // The reply carries local time from the time service, not the raw clock that
        // time_post_timestamp sets.
        now = sntp_get_local_time(sntp.get());
    }
    char text[DATETIME_TIMESTAMP_TEXT_SIZE];
    datetime_format_timestamp(&now, text);
    nk_http_reply(c, 200, HTTP_JSON_HEADERS, "{\"timestamp\":\"%s\"}\n", text);
    return true;
}

bool time_post_timestamp(NkStr path, NkConn* c, NkHttpMessage* hm, void*) {
    if(path.len) return false;
    char text[27];
    if(nk_http_get_var(hm->query, "timestamp", text, sizeof(text)) <= 0) {
        http_reply_error(c, 400, "Bad Request");
        return true;
    }
    // Zeroed because the parser is handed only the dt part; whatever lies outside it stays zero
    // when the clock is set.
    DateTimeMs utc{};
    if(!datetime_parse_timestamp(text, &utc.dt)) {
        VUXO_LOG_E(TIME_TAG, "Error parsing timestamp: %s", text);
        http_reply_error(c, 400, "Bad Request");
        return true;
    }
    // The clock holds 2000 to 2099 only; outside that it would halt.
    if(!vuxo_hal_rtc_is_datetime_valid(&utc)) {
        VUXO_LOG_E(TIME_TAG, "Error parsing timestamp: %s", text);
        http_reply_error(c, 400, "Bad Request");
        return true;
    }
    // Reached only after the text has been parsed and the range check passed; the clock is
    // untouched on every error path above.
    vuxo_hal_rtc_set_datetime(&utc);
    http_reply_ok(c);
    return true;
}

bool time_post_timezone(NkStr path, NkConn* c, NkHttpMessage* hm, void*) {
    if(path.len) return false;
    char name[48];
    // Stays null when the variable is missing or empty or the zone is unknown; stored then remains
    // false and the reply is 400.
    const TzZone* zone = nullptr;
    if(nk_http_get_var(hm->query, "timezone", name, sizeof(name)) > 0) zone = tz_zone_find(name);
    bool stored = false;
    if(zone) {
        VUXO_LOG_D(TIME_TAG, "Set timezone %s", name);
        RecordRef<Sntp> sntp(RECORD_SNTP);
        SntpSettings settings;
        // The current settings are read first and one field is replaced, because sntp_set_settings
        // takes the whole structure and the other fields must be kept.
        sntp_get_settings(sntp.get(), &settings);
        settings.timezone = zone;
        stored = sntp_set_settings(sntp.get(), &settings);
    }
    if(stored)
        http_reply_ok(c);
    else
        http_reply_error(c, 400, "Bad Request");
    return true;
}

bool time_get_timezone(NkStr path, NkConn* c, NkHttpMessage*, void*) {
    if(path.len) return false;
    SntpSettings settings;
    {
        RecordRef<Sntp> sntp(RECORD_SNTP);
        sntp_get_settings(sntp.get(), &settings);
    }
    nk_http_reply(c, 200, HTTP_JSON_HEADERS, "{\"timezone\":\"%s\"}\n", tz_zone_get_name(settings.timezone));
    return true;
}

bool time_get_tzlist(NkStr path, NkConn* c, NkHttpMessage*, void*) {
    if(path.len) return false;
    DateTimeMs now;
    vuxo_hal_rtc_get_datetime(&now);
    TzutilTzInfoList list{};
    // The list is compiled for the present moment, taken from the clock just above. It owns memory
    // that tzutil_info_list_free must release.
    tzutil_compile_zone_list(&list, &now.dt);
    Body body;
    body.add("{\"list\":[");
    for(size_t i = 0; i < list.count; i++) {
        const TzutilTzInfo& zone = list.entries[i];
        char offset[DATETIME_OFFSET_TEXT_SIZE];
        datetime_format_offset(zone.offset, offset);
        char abbr[16];
        // The list entry carries a name and an abbreviation parameter; the table row found by that
        // name is needed to turn the parameter into text.
        const TzZone* row = tz_zone_find(zone.name);
        tz_zone_format_abbr(row, zone.abbr_param, abbr, sizeof(abbr));
        body.add("%s{\"name\":\"%s\",\"offset\":\"%s\",\"abbr\":\"%s\"}", i ? "," : "", zone.name, offset, abbr);
    }
    body.add("]}");
    // The body holds its own copy of the text, so the entries can be freed before the reply is
    // sent.
    tzutil_info_list_free(&list);
    nk_http_reply(c, 200, HTTP_JSON_HEADERS, "%s", body.c_str());
    return true;
}

// The empty uri serves the module's own path. The timezone uri appears twice and is told apart by
// method.
const HttpHandler kTimeHandlers[] = {
    {.uri = "", .method = "GET", .type = HttpHandlerCustom, .custom = {nullptr, nullptr, time_get, nullptr}},
    {.uri = "timestamp",
     .method = "POST",
     .type = HttpHandlerCustom,
     .custom = {nullptr, nullptr, time_post_timestamp, nullptr}},
    {.uri = "timezone",
     .method = "POST",
     .type = HttpHandlerCustom,
     .custom = {nullptr, nullptr, time_post_timezone, nullptr}},
    {.uri = "timezone",
     .method = "GET",
     .type = HttpHandlerCustom,
     .custom = {nullptr, nullptr, time_get_timezone, nullptr}},
    {.uri = "tzlist",
     .method = "GET",
     .type = HttpHandlerCustom,
     .custom = {nullptr, nullptr, time_get_tzlist, nullptr}},
};

// Audio.

struct ApiAudioCtx {
    HttpHandlersList handlers;
};

// The sound file below the assets root: the application's folder (one name) and a path inside it,
// neither able to climb out.
bool asset_path(const char* app_id, const char* path, VuxoString* out) {
    VuxoString* app = vuxo_string_alloc();
    VuxoString* file = vuxo_string_alloc();
    // The slash test runs on the normalized id, so it judges the text that is really used. The id
    // must be one folder name, while the path may have several parts: "game" and "sfx/hit.wav"
    // give "/ext/assets/game/sfx/hit.wav".
    const bool ok = path_normalize_relative(app_id, app) && !strchr(vuxo_string_get_cstr(app), '/') &&
        path_normalize_relative(path, file);
    // The output is written only on success; on false the caller must not use it.
    if(ok) vuxo_string_printf(out, "%s/%s/%s", kAssetsRoot, vuxo_string_get_cstr(app), vuxo_string_get_cstr(file));
    vuxo_string_free(app);
    vuxo_string_free(file);
    return ok;
}

bool audio_post_play(NkStr path, NkConn* c, NkHttpMessage* hm, void*) {
    if(path.len) return false;
    char app_id[32];
    char file[32];
    // A query that lacks app_id altogether is declined with false and no reply here, while a
    // request with no query at all goes on to the 400 below. An app_id that is present but empty
    // also ends in 400.
    if(hm->query.len && nk_http_get_var(hm->query, "app_id", app_id, sizeof(app_id)) == NK_VAR_ABSENT) return false;
    bool played = false;
    if(hm->query.len && nk_http_get_var(hm->query, "app_id", app_id, sizeof(app_id)) > 0 &&
       nk_http_get_var(hm->query, "path", file, sizeof(file)) > 0) {
        VuxoString* full = vuxo_string_alloc();
        if(asset_path(app_id, file, full)) {
            // The record is held just for the call that starts playback; its result decides
            // between 200 and 400.
            RecordRef<Audio> audio(RECORD_AUDIO);
            played = audio_play_file(audio.get(), vuxo_string_get_cstr(full));
        }
        vuxo_string_free(full);
    }
    if(played)
        http_reply_ok(c);
    else
        http_reply_error(c, 400, "Bad Request");
    return true;
}

bool audio_delete_play(NkStr path, NkConn* c, NkHttpMessage*, void*) {
    if(path.len) return false;
    RecordRef<Audio> audio(RECORD_AUDIO);
    // The stop call reports nothing back, so the reply is 200 whether or not a sound was playing.
    audio_stop(audio.get());
    http_reply_ok(c);
    return true;
}

bool audio_get_volume_route(NkStr path, NkConn* c, NkHttpMessage*, void*) {
    if(path.len) return false;
    float volume;
    {
        RecordRef<Audio> audio(RECORD_AUDIO);
        volume = audio_get_volume(audio.get());
    }
    // Rounded, so that a volume set as N reads back as N (29 / 100 is stored as 0.28999...).
    nk_http_reply(c, 200, HTTP_JSON_HEADERS, "{\"volume\":%lu}\n", static_cast<unsigned long>(lroundf(volume * 100)));
    return true;
}

bool audio_post_volume(NkStr path, NkConn* c, NkHttpMessage* hm, void*) {
    if(path.len) return false;
    // At most four characters and the terminator, so value cannot pass 9999 and the sum below
    // cannot overflow.
    char text[5];
    unsigned value = 0;
    bool ok = nk_http_get_var(hm->query, "volume", text, sizeof(text)) > 0;
    // The test of ok comes first, so text is not read when the variable was missing. "100" builds
    // up as 1, 10, 100. At a character that is not a digit, value takes a meaningless number, but
    // ok is false by then and the request is refused.
    for(size_t i = 0; ok && text[i]; i++) {
        ok = text[i] >= '0' && text[i] <= '9';
        value = value * 10 + unsigned(text[i] - '0');
    }
    if(!ok || value > 100) {
        http_reply_error(c, 400, "Bad Request");
        return true;
    }
    RecordRef<Audio> audio(RECORD_AUDIO);
    // The service works with a fraction from 0 to 1, so 29 is passed as 0.29;
    // audio_get_volume_route scales it back.
    audio_set_volume(audio.get(), float(value) / 100.0f);
    http_reply_ok(c);
    return true;
}

const HttpHandler kAudioHandlers[] = {
    {.uri = "play",
     .method = "POST",
     .type = HttpHandlerCustom,
     .custom = {nullptr, nullptr, audio_post_play, nullptr}},
    {.uri = "play",
     .method = "DELETE",
     .type = HttpHandlerCustom,
     .custom = {nullptr, nullptr, audio_delete_play, nullptr}},
    {.uri = "volume",
     .method = "GET",
     .type = HttpHandlerCustom,
     .custom = {nullptr, nullptr, audio_get_volume_route, nullptr}},
    {.uri = "volume",
     .method = "POST",
     .type = HttpHandlerCustom,
     .custom = {nullptr, nullptr, audio_post_volume, nullptr}},
};

} // namespace

// An empty path gives all sections in one object, a section name gives that section alone, and an
// unknown name returns false without a reply. The method is not looked at.
bool api_status_callback(NkStr path, NkConn* c, NkHttpMessage*, void*) {
    if(path.len == 0) {
        Body body;
        body.add("{");
        for(size_t i = 0; i < sizeof(kStatusHandlers) / sizeof(kStatusHandlers[0]); i++) {
            body.add("%s\"%s\":{", i ? "," : "", kStatusHandlers[i].name);
            // Everything is collected in the body before a byte is sent, so a section that fails
            // halfway can still be answered with a clean 500.
            if(!kStatusHandlers[i].build(body)) {
                http_reply_error(c, 500, "Failed to get status");
                return true;
            }
            body.add("}");
        }
        nk_http_reply(c, 200, HTTP_JSON_HEADERS, "%s}\n", body.c_str());
        return true;
    }
    for(const StatusBuilder& builder : kStatusHandlers) {
        if(!nk_str_eq(path, builder.name)) continue;
        Body body;
        if(!builder.build(body)) {
            http_reply_error(c, 500, "Failed to get status");
            return true;
        }
        // The section's members are wrapped directly in braces, without the section name: /power
        // gives {"state":...}, while the full reply has {"power":{"state":...}}.
        nk_http_reply(c, 200, HTTP_JSON_HEADERS, "{%s}\n", body.c_str());
        return true;
    }
    return false;
}

// There is no handler table here, so the methods are compared by hand and others get 405.
bool api_name_callback(NkStr path, NkConn* c, NkHttpMessage* hm, void*) {
    if(path.len) return false;
    if(nk_str_eq(hm->method, "GET")) return name_get(c);
    if(nk_str_eq(hm->method, "POST")) return name_post(c, hm);
    http_reply_error(c, 405, "Method Not Allowed");
    return true;
}

void* api_time_ctx_alloc(void) {
    return api_module_alloc<ApiTimeCtx>(kTimeHandlers);
}

void api_time_ctx_free(void* context) {
    api_module_free<ApiTimeCtx>(context);
}

// The context must come from api_time_ctx_alloc, since the cast is not checked; the audio
// functions below pair up in the same way with their own type.
bool api_time_callback(NkStr path, NkConn* c, NkHttpMessage* hm, void* context) {
    return http_handle_request(path, &static_cast<ApiTimeCtx*>(context)->handlers, c, hm);
}

void* api_audio_ctx_alloc(void) {
    return api_module_alloc<ApiAudioCtx>(kAudioHandlers);
}

void api_audio_ctx_free(void* context) {
    api_module_free<ApiAudioCtx>(context);
}

bool api_audio_callback(NkStr path, NkConn* c, NkHttpMessage* hm, void* context) {
    return http_handle_request(path, &static_cast<ApiAudioCtx*>(context)->handlers, c, hm);
}
