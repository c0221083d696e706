// The USB network's settings file: only read, defaults for whatever is missing or malformed.
#include "usb_network.h"

#include <cjson/cJSON.h>
#include <string.h>
#include <vuxo/core/log.h>

#define CFG_TAG "UsbNetCfg"

namespace {

bool parse_ip(const cJSON* item, UsbNetworkIp* out) {
    if(!cJSON_IsString(item) || !item->valuestring) return false;
    // Four decimal numbers of at most 255 with dots between them, and nothing else.
    uint8_t v[4];
    const char* p = item->valuestring;
    for(int i = 0; i < 4; i++) {
        if(i > 0 && *p++ != '.') return false;
        if(*p < '0' || *p > '9') return false;
        unsigned n = 0;
        for(int digits = 0; *p >= '0' && *p <= '9'; digits++, p++) {
            if(digits == 3) return false;
            n = n * 10 + static_cast<unsigned>(*p - '0');
        }
        if(n > 255) return false;
        v[i] = static_cast<uint8_t>(n);
    }
    if(*p) return false;
    *out = {v[0], v[1], v[2], v[3]};
    return true;
}

bool contiguous(const UsbNetworkIp& m) {
    const uint32_t v = (uint32_t{m.a} << 24) | (uint32_t{m.b} << 16) | (uint32_t{m.c} << 8) | m.d;
    return (~v & (~v + 1)) == 0; // the zero bits form one run at the bottom
}

} // namespace

extern "C" {

void usb_network_settings_defaults(UsbNetworkSettings* s) {
    memset(s, 0, sizeof *s);
    strcpy(s->hostname, "zadidiz");
    s->address.ip = {10, 0, 4, 20};
    s->address.netmask = {255, 255, 255, 0};
    s->address.gateway = {0, 0, 0, 0};
}

void usb_network_settings_parse(UsbNetworkSettings* s, const char* text, size_t size) {
    cJSON* root = cJSON_ParseWithLength(text, size);
    if(!root) {
        VUXO_LOG_W(CFG_TAG, "Failed to parse settings file");
        return;
    }
    const cJSON* hostname = cJSON_GetObjectItemCaseSensitive(root, "hostname");
    // The name is one DNS label and the WebUSB URL's length byte: at most 63 characters.
    if(cJSON_IsString(hostname) && hostname->valuestring && *hostname->valuestring &&
       strlen(hostname->valuestring) <= USB_NETWORK_HOSTNAME_MAX) {
        strcpy(s->hostname, hostname->valuestring);
    }
    UsbNetworkIp ip;
    if(parse_ip(cJSON_GetObjectItemCaseSensitive(root, "ip"), &ip)) s->address.ip = ip;
    if(parse_ip(cJSON_GetObjectItemCaseSensitive(root, "netmask"), &ip) && contiguous(ip)) s->address.netmask = ip;
    cJSON_Delete(root);
}

} // extern "C"
