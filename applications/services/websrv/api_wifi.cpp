// The Wi-Fi module under /api/wifi: scan, join, leave and the connection's status. Scan and join
// wait for the co-processor in this thread (seconds). The passphrase of a join is never logged
// nor echoed back.
#include "web_srv_i.h"

#include <services/wifi/wifi.h>
#include <toolbox/json.h>
#include <toolbox/secret.h>

#include <vuxo/core/log.h>
#include <vuxo/core/record.h>

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

#define TAG "HttpWiFi"

// The scan list the API shows.
constexpr uint8_t kScanMax = 20;

struct ApiWifiCtx {
    HttpHandlersList handlers;
};

struct ApiWifiResponseData {
    int code;
    const char* message;
};

// By WifiStatus.
constexpr ApiWifiResponseData kWifiResponseData[] = {
    {200, "OK"},
    {500, "Generic error"},
    {400, "Command timed out"},
    {400, "Already connected"},
    {400, "Already disconnected"},
    {400, "Scan not possible when connected"},
    {400, "Access point not found"},
    {400, "Authentication failed"},
    {400, "DHCP error"},
};
constexpr size_t kWifiResponseCount = sizeof(kWifiResponseData) / sizeof(kWifiResponseData[0]);

// By WifiSecurityMode, WifiIpManagement, WifiIpType and WifiState.
constexpr const char* kSecurityModes[] = {"Open", "WPA", "WPA2", "WEP", "WPA/WPA2", "WPA3", "WPA2/WPA3", "Unsupported"};
constexpr const char* kIpMethods[] = {"static", "dhcp"};
constexpr const char* kIpTypes[] = {"ipv4", "ipv6"};
constexpr const char* kStates[] = {"unknown",    "disconnected",  "connected",
                                   "connecting", "disconnecting", "reconnecting"};

template <size_t N> const char* name_of(const char* const (&table)[N], size_t index) {
    return index < N ? table[index] : table[0];
}

class WifiRef {
public:
    WifiRef() : wifi_(static_cast<Wifi*>(vuxo_record_open(RECORD_WIFI))) {}
    ~WifiRef() { vuxo_record_close(RECORD_WIFI); }
    WifiRef(const WifiRef&) = delete;
    WifiRef& operator=(const WifiRef&) = delete;
    Wifi* get() const { return wifi_; }

private:
    Wifi* wifi_;
};

void reply_status(NkConn* c, WifiStatus status) {
    if(status >= kWifiResponseCount) {
        VUXO_LOG_W(TAG, "Unknown wifi status: %d, return generic error", int(status));
        status = WifiStatusError;
    }
    if(status == WifiStatusOk)
        http_reply_ok(c);
    else
        http_reply_error(c, kWifiResponseData[status].code, kWifiResponseData[status].message);
}

void reply_json(NkConn* c, cJSON* json) {
    char* text = cJSON_Print(json);
    cJSON_Delete(json);
    if(!text) {
        http_reply_error(c, 500, "Generic error");
        return;
    }
    nk_http_reply(c, 200, HTTP_JSON_HEADERS, "%s\n", text);
    cJSON_free(text);
}

// Every route needs the service.
bool service_missing(NkConn* c) {
    if(vuxo_record_exists(RECORD_WIFI)) return false;
    http_reply_error(c, 503, "WiFi service not available");
    return true;
}

bool get_status(NkStr path, NkConn* c, NkHttpMessage*, void*) {
    if(path.len) return false;
    if(service_missing(c)) return true;
    WifiInfo info{};
    const WifiStatus status = wifi_get_info(WifiRef().get(), &info);
    if(status != WifiStatusOk) {
        reply_status(c, status);
        return true;
    }
    cJSON* json = cJSON_CreateObject();
    cJSON_AddStringToObject(json, "state", name_of(kStates, info.state));
    if(info.state == WifiStateConnected) {
        char ssid[WIFI_SSID_SIZE] = {};
        memcpy(ssid, info.ssid, sizeof(ssid) - 1);
        cJSON_AddStringToObject(json, "ssid", ssid);
        cJSON_AddStringToObject(json, "security", name_of(kSecurityModes, info.security_mode));
        char bssid[18];
        snprintf(bssid, sizeof(bssid), "%02X:%02X:%02X:%02X:%02X:%02X", info.bssid[0], info.bssid[1], info.bssid[2],
                 info.bssid[3], info.bssid[4], info.bssid[5]);
        cJSON_AddStringToObject(json, "bssid", bssid);
        cJSON_AddNumberToObject(json, "channel", info.channel);
        cJSON_AddNumberToObject(json, "rssi", info.rssi);
        cJSON* ip = cJSON_AddObjectToObject(json, "ip_config");
        cJSON_AddStringToObject(ip, "ip_method", name_of(kIpMethods, info.ip_config.mgmt));
        cJSON_AddStringToObject(ip, "ip_type", name_of(kIpTypes, info.ip_config.type));
        char address[48];
        if(info.ip_config.type == WifiIpTypeV6) {
            const uint8_t* g = info.ip_config.ip6.global;
            size_t n = 0;
            for(size_t word = 0; word < 4; word++) {
                const unsigned high = unsigned(g[4 * word] << 8 | g[4 * word + 1]);
                const unsigned low = unsigned(g[4 * word + 2] << 8 | g[4 * word + 3]);
                n += size_t(snprintf(address + n, sizeof(address) - n, "%s%X:%X", word ? ":" : "", high, low));
            }
        } else {
            const uint8_t* a = info.ip_config.ip4.address.bytes;
            snprintf(address, sizeof(address), "%d.%d.%d.%d", a[0], a[1], a[2], a[3]);
        }
        cJSON_AddStringToObject(ip, "address", address);
    }
    reply_json(c, json);
    return true;
}

bool get_networks(NkStr path, NkConn* c, NkHttpMessage*, void*) {
    if(path.len) return false;
    if(service_missing(c)) return true;
    WifiScanResult* results = static_cast<WifiScanResult*>(calloc(kScanMax, sizeof(WifiScanResult)));
    uint8_t count = 0;
    const WifiStatus status = wifi_scan(WifiRef().get(), results, &count, kScanMax);
    if(status != WifiStatusOk) {
        free(results);
        reply_status(c, status);
        return true;
    }
    if(count > kScanMax) count = kScanMax;
    cJSON* json = cJSON_CreateObject();
    cJSON_AddNumberToObject(json, "count", count);
    cJSON* list = cJSON_AddArrayToObject(json, "networks");
    for(uint8_t i = 0; i < count; i++) {
        char ssid[WIFI_SSID_SIZE] = {};
        memcpy(ssid, results[i].ssid, sizeof(ssid) - 1);
        cJSON* network = cJSON_CreateObject();
        cJSON_AddStringToObject(network, "ssid", ssid);
        cJSON_AddStringToObject(network, "security", name_of(kSecurityModes, results[i].security_mode));
        // The co-processor reports the signal as -dBm.
        cJSON_AddNumberToObject(network, "rssi", -int(results[i].rssi));
        cJSON_AddItemToArray(list, network);
    }
    free(results);
    reply_json(c, json);
    return true;
}

// The first problem of a join request, as the reply's text; "" when it is well formed.
class Problem {
public:
    void set(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        if(text_[0]) return;
        va_list args;
        va_start(args, format);
        vsnprintf(text_, sizeof(text_), format, args);
        va_end(args);
    }
    bool any() const { return text_[0] != '\0'; }
    const char* text() const { return text_; }

private:
    char text_[96] = {};
};

// A text member copied into a fixed field; too long for it is refused, not cut.
bool take_text(const cJSON* object, const char* key, char* field, size_t size, Problem& problem) {
    const char* value = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(object, key));
    if(!value) {
        problem.set("Key %s is missing", key);
        return false;
    }
    if(strlen(value) >= size) {
        problem.set("%s is too long", key);
        return false;
    }
    strcpy(field, value);
    return true;
}

// Dotted-quad only; an IPv6 text is told apart for its own message.
void take_ipv4(const cJSON* object, const char* key, WifiIpv4* out, Problem& problem) {
    const char* text = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(object, key));
    if(!text) {
        problem.set("Key %s is missing", key);
        return;
    }
    // Four decimal parts of 1 to 3 digits, each at most 255.
    uint8_t bytes[4];
    size_t part = 0;
    const char* p = text;
    bool ok = true;
    for(; ok && part < 4; part++) {
        unsigned value = 0;
        size_t digits = 0;
        while(*p >= '0' && *p <= '9' && digits < 4) value = value * 10 + unsigned(*p++ - '0'), digits++;
        ok = digits >= 1 && digits <= 3 && value <= 255 && (part == 3 ? *p == '\0' : *p++ == '.');
        bytes[part] = uint8_t(value);
    }
    if(ok) {
        memcpy(out->bytes, bytes, sizeof(bytes));
        return;
    }
    const bool ipv6 = strchr(text, ':') && strspn(text, "0123456789abcdefABCDEF:.") == strlen(text);
    problem.set(ipv6 ? "Address %s is not IPv4" : "Unable to parse %s as a valid ip", text);
}

void parse_connect(const cJSON* body, WifiCredentials* credentials, WifiIpConfig* ip, Problem& problem) {
    if(!take_text(body, "ssid", credentials->ssid, sizeof(credentials->ssid), problem)) return;
    if(!take_text(body, "password", credentials->passphrase, sizeof(credentials->passphrase), problem)) return;
    const char* security = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(body, "security"));
    if(!security) return problem.set("Key %s is missing", "security");
    size_t mode = 0;
    while(mode < WifiSecurityModeUnsupported && strcmp(security, kSecurityModes[mode]) != 0) mode++;
    if(mode == WifiSecurityModeUnsupported) return problem.set("%s is not valid security mode", security);
    credentials->security_mode = WifiSecurityMode(mode);
    const cJSON* config = cJSON_GetObjectItemCaseSensitive(body, "ip_config");
    if(!config) return problem.set("%s is missing", "ip_config");
    const char* method = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(config, "ip_method"));
    if(!method) return problem.set("Key %s is missing", "ip_method");
    ip->type = WifiIpTypeV4;
    if(strcmp(method, "dhcp") == 0) {
        ip->mgmt = WifiIpManagementDynamic;
        return;
    }
    if(strcmp(method, "static") != 0) return problem.set("%s is not valid ip_method", method);
    ip->mgmt = WifiIpManagementStatic;
    if(!cJSON_GetObjectItemCaseSensitive(config, "ip_type")) return problem.set("Key %s is missing", "ip_type");
    take_ipv4(config, "address", &ip->ip4.address, problem);
    take_ipv4(config, "mask", &ip->ip4.mask, problem);
    take_ipv4(config, "gateway", &ip->ip4.gateway, problem);
}

bool post_connect(NkStr path, NkConn* c, NkHttpMessage* hm, void*) {
    if(path.len) return false;
    if(service_missing(c)) return true;
    cJSON* body = cJSON_ParseWithLength(hm->body.buf, hm->body.len);
    WifiCredentials credentials{};
    WifiIpConfig ip{};
    Problem problem;
    parse_connect(body, &credentials, &ip, problem);
    char* password = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(body, "password"));
    if(password) secret_wipe(password, strlen(password));
    cJSON_Delete(body);
    if(problem.any()) {
        // The text can carry the client's own values: escaped, in the error body's form.
        nk_http_reply(c, 400, HTTP_JSON_HEADERS, "{\"error\":%m}\n", problem.text());
    } else {
        reply_status(c, wifi_connect(WifiRef().get(), &credentials, &ip));
    }
    // The passphrase leaves no copy behind on the stack.
    secret_wipe(&credentials, sizeof(credentials));
    return true;
}

bool post_disconnect(NkStr path, NkConn* c, NkHttpMessage*, void*) {
    if(path.len) return false;
    if(service_missing(c)) return true;
    reply_status(c, wifi_disconnect(WifiRef().get()));
    return true;
}

const HttpHandler kHandlersWifi[] = {
    {.uri = "networks",
     .method = "GET",
     .type = HttpHandlerCustom,
     .custom = {nullptr, nullptr, get_networks, nullptr}},
    {.uri = "connect",
     .method = "POST",
     .type = HttpHandlerCustom,
     .custom = {nullptr, nullptr, post_connect, nullptr}},
    {.uri = "disconnect",
     .method = "POST",
     .type = HttpHandlerCustom,
     .custom = {nullptr, nullptr, post_disconnect, nullptr}},
    {.uri = "status", .method = "GET", .type = HttpHandlerCustom, .custom = {nullptr, nullptr, get_status, nullptr}},
};

} // namespace

void* api_wifi_ctx_alloc(void) {
    return api_module_alloc<ApiWifiCtx>(kHandlersWifi);
}

void api_wifi_ctx_free(void* context) {
    api_module_free<ApiWifiCtx>(context);
}

bool api_wifi_callback(NkStr path, NkConn* c, NkHttpMessage* hm, void* context) {
    return http_handle_request(path, &static_cast<ApiWifiCtx*>(context)->handlers, c, hm);
}
