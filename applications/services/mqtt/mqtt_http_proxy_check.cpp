// Which raw requests from the cloud the proxy replays against the device's own API.
#include "mqtt_http_proxy_i.h"

#include <string.h>

namespace {

struct BlocklistEntry {
    const char* name; // the API path below /api/
    const char* method;
};

// The firmware upload stays out of the cloud's reach.
constexpr BlocklistEntry kBlocklist[] = {{"update", "POST"}};

constexpr size_t kPathMax = 256;

// The API path as routing reads it, written one way: decoded, runs of "/" folded, "." segments
// and the slashes at both ends dropped. "update//", "/update/." and "%75pdate" all give "update".
bool canonical_path(NkStr rest, char* out, size_t out_size) {
    char decoded[kPathMax];
    const int n = nk_url_decode(rest.buf, rest.len, decoded, sizeof(decoded), false);
    if(n < 0) return false;
    size_t len = 0;
    for(int i = 0; i < n;) {
        while(i < n && decoded[i] == '/') i++;
        int end = i;
        while(end < n && decoded[end] != '/') end++;
        const int seg = end - i;
        if(seg > 0 && !(seg == 1 && decoded[i] == '.')) {
            if(len + size_t(seg) + 2 > out_size) return false;
            if(len) out[len++] = '/';
            memcpy(out + len, decoded + i, size_t(seg));
            len += size_t(seg);
        }
        i = end;
    }
    out[len] = '\0';
    return true;
}

bool header_has_token(const NkStr* value, const char* token) {
    if(!value) return false;
    const size_t n = strlen(token);
    for(size_t i = 0; i + n <= value->len; i++) {
        if(nk_str_ieq(NkStr{value->buf + i, n}, token)) return true;
    }
    return false;
}

bool is_upgrade(const NkHttpMessage& hm) {
    return nk_http_get_header(&hm, "Upgrade") || nk_http_get_header(&hm, "Sec-WebSocket-Key") ||
        header_has_token(nk_http_get_header(&hm, "Connection"), "upgrade");
}

} // namespace

extern "C" bool mqtt_http_proxy_request_is_valid(const char* data, size_t size) {
    if(!data || size == 0 || size > MQTT_HTTP_PROXY_MAX_REQUEST) return false;
    NkHttpMessage hm;
    const int head = nk_http_parse_request(data, size, &hm);
    if(head <= 0 || hm.status != 0) return false;
    // One request and nothing after it: a second one would run unchecked with the proxy's rights.
    if(hm.chunked || nk_http_get_header(&hm, "Transfer-Encoding")) return false;
    const size_t body = hm.content_length < 0 ? 0 : size_t(hm.content_length);
    if(hm.content_length > int64_t(size) || size_t(head) + body != size) return false;

    static constexpr char kApi[] = "/api/";
    if(hm.uri.len < sizeof(kApi) - 1 || memcmp(hm.uri.buf, kApi, sizeof(kApi) - 1) != 0) return false;
    NkStr rest{hm.uri.buf + sizeof(kApi) - 1, hm.uri.len - (sizeof(kApi) - 1)};
    if(rest.len > 0 && rest.buf[rest.len - 1] == '/') rest.len--;
    if(rest.len == 0) return false;
    char path[kPathMax];
    if(!canonical_path(rest, path, sizeof(path))) return false;
    for(const BlocklistEntry& e : kBlocklist) {
        if(strcmp(path, e.name) == 0 && nk_str_eq(hm.method, e.method)) return false;
    }
    return !is_upgrade(hm);
}
