// Text views, glob matching, URL decoding and URL/path helpers.
#include <netkit/nk_util.h>

#include <ctype.h>
#include <string.h>
#include <strings.h>

#include <string_view>

namespace {

// Returns 0 to 15, so -1 can't be mistaken for a digit; 'F' gives 'F' - 'A' + 10 = 15.
int hex_value(char c) {
    if(c >= '0' && c <= '9') return c - '0';
    if(c >= 'a' && c <= 'f') return c - 'a' + 10;
    if(c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// substr without the exception path (firmware has none).
std::string_view sub(std::string_view s, size_t pos, size_t n = std::string_view::npos) {
    // Clamping pos first keeps s.size() - pos from wrapping, and comparing n with that remainder
    // avoids the overflow of pos + n when n is npos.
    if(pos > s.size()) pos = s.size();
    if(n > s.size() - pos) n = s.size() - pos;
    return std::string_view(s.data() + pos, n);
}

// A null buffer becomes an empty view whatever its len says.
std::string_view sv(NkStr s) {
    return s.buf ? std::string_view(s.buf, s.len) : std::string_view();
}

} // namespace

extern "C" {

NkStr nk_str(const char* s) {
    return NkStr{s, s ? strlen(s) : 0};
}

NkStr nk_str_n(const char* s, size_t len) {
    return NkStr{s, len};
}

bool nk_str_eq(NkStr a, const char* b) {
    return sv(a) == std::string_view(b);
}

bool nk_str_ieq(NkStr a, const char* b) {
    const size_t n = strlen(b);
    if(a.len != n) return false;
    for(size_t i = 0; i < n; i++) {
        // The casts matter: tolower is undefined for a negative char other than EOF.
        if(tolower(static_cast<unsigned char>(a.buf[i])) != tolower(static_cast<unsigned char>(b[i]))) return false;
    }
    return true;
}

bool nk_glob(const char* p, size_t pn, const char* s, size_t sn) {
    size_t i = 0, j = 0;
    while(i < pn) {
        const char c = p[i];
        if(c == '*' || c == '#') {
            // Try every length of the run; '*' stops at a '/'. Patterns are ours and short.
            for(size_t k = j;; k++) {
                if(nk_glob(p + i + 1, pn - i - 1, s + k, sn - k)) return true;
                // Tested after the recursion, so a run may end right before a '/' or at the end of
                // the text, and s[sn] is never read.
                if(k == sn || (c == '*' && s[k] == '/')) return false;
            }
        }
        if(j == sn || (c != '?' && c != s[j])) return false;
        i++;
        j++;
    }
    return j == sn;
}

bool nk_glob_str(const char* pattern, NkStr text) {
    return nk_glob(pattern, strlen(pattern), text.buf, text.len);
}

// Returns the decoded length, or -1 for a bad escape or a full buffer, in which case dst may hold
// an unterminated part. "%41" gives 4 * 16 + 1 = 65, 'A'. "%00" yields a NUL byte that counts in
// the length, so callers can't rely on strlen alone.
int nk_url_decode(const char* src, size_t n, char* dst, size_t dst_size, bool plus_is_space) {
    if(dst_size == 0) return -1;
    size_t o = 0;
    for(size_t i = 0; i < n; i++) {
        char c = src[i];
        if(c == '%') {
            if(i + 2 >= n) return -1;
            const int h = hex_value(src[i + 1]), l = hex_value(src[i + 2]);
            if(h < 0 || l < 0) return -1;
            c = static_cast<char>(h * 16 + l);
            i += 2;
        } else if(c == '+' && plus_is_space) {
            c = ' ';
        }
        // Keeps one byte back for the terminator: a dst_size of 4 takes at most 3 characters.
        if(o + 1 >= dst_size) return -1;
        dst[o++] = c;
    }
    dst[o] = '\0';
    return static_cast<int>(o);
}

} // extern "C"

namespace {

struct UrlParts {
    std::string_view scheme, host, port, uri;
};

UrlParts split_url(const char* url) {
    UrlParts u;
    std::string_view s(url ? url : "");
    auto sep = s.find("://");
    if(sep != std::string_view::npos) {
        u.scheme = sub(s, 0, sep);
        s.remove_prefix(sep + 3);
    }
    auto path = s.find_first_of("/?");
    std::string_view authority = sub(s, 0, path);
    u.uri = path == std::string_view::npos ? std::string_view() : sub(s, path);
    // User info goes before the search for the port, as "u:p@" has a colon of its own.
    auto at = authority.rfind('@');
    if(at != std::string_view::npos) authority.remove_prefix(at + 1);
    // A bracketed IPv6 host contains colons, so the port is looked for only after the ']'. In
    // "[::1]:8080" close is 4, and the 3 characters from index 1 are the host.
    if(!authority.empty() && authority[0] == '[') {
        auto close = authority.find(']');
        if(close == std::string_view::npos) return u;
        u.host = sub(authority, 1, close - 1);
        authority.remove_prefix(close + 1);
        if(!authority.empty() && authority[0] == ':') u.port = sub(authority, 1);
        return u;
    }
    auto colon = authority.find(':');
    u.host = sub(authority, 0, colon);
    if(colon != std::string_view::npos) u.port = sub(authority, colon + 1);
    return u;
}

bool scheme_is(std::string_view scheme, const char* name) {
    // The lengths must agree first: the view isn't NUL-terminated, and "ws" must not match "wss".
    return scheme.size() == strlen(name) && strncasecmp(scheme.data(), name, scheme.size()) == 0;
}

} // namespace

extern "C" {

NkStr nk_url_host(const char* url) {
    const auto u = split_url(url);
    return NkStr{u.host.data(), u.host.size()};
}

uint16_t nk_url_port(const char* url) {
    const auto u = split_url(url);
    if(!u.port.empty()) {
        uint32_t v = 0;
        for(char c : u.port) {
            if(c < '0' || c > '9') return 0;
            v = v * 10 + uint32_t(c - '0');
            // Checking after each digit keeps v far below the uint32_t limit, however long the
            // port text is.
            if(v > 65535) return 0;
        }
        return static_cast<uint16_t>(v);
    }
    if(scheme_is(u.scheme, "http") || scheme_is(u.scheme, "ws") || u.scheme.empty()) return 80;
    if(scheme_is(u.scheme, "https") || scheme_is(u.scheme, "wss")) return 443;
    if(scheme_is(u.scheme, "mqtt")) return 1883;
    if(scheme_is(u.scheme, "mqtts")) return 8883;
    return 0;
}

bool nk_url_is_tls(const char* url) {
    const auto u = split_url(url);
    return scheme_is(u.scheme, "https") || scheme_is(u.scheme, "wss") || scheme_is(u.scheme, "mqtts") ||
        scheme_is(u.scheme, "tls") || scheme_is(u.scheme, "ssl");
}

const char* nk_url_uri(const char* url) {
    const auto u = split_url(url);
    // The uri view runs to the end of url, so its data is NUL-terminated and can be returned as a
    // C string.
    return u.uri.empty() ? "/" : u.uri.data();
}

bool nk_path_is_sane(NkStr path) {
    const std::string_view p = sv(path);
    if(p.find('\0') != std::string_view::npos || p.find('\\') != std::string_view::npos) return false;
    // A drive prefix ("C:") anywhere in the first component, or any ':' at all: no file name needs one.
    if(p.find(':') != std::string_view::npos) return false;
    size_t start = 0;
    while(start <= p.size()) {
        size_t end = p.find('/', start);
        if(end == std::string_view::npos) end = p.size();
        // Only a whole component counts: "a/../b" is refused, "a..b" passes.
        if(sub(p, start, end - start) == "..") return false;
        start = end + 1;
    }
    return true;
}

bool nk_path_confine(const char* root, NkStr raw, char* out, size_t out_size) {
    char decoded[256];
    const int n = nk_url_decode(raw.buf, raw.len, decoded, sizeof(decoded), false);
    if(n < 0) return false;
    const NkStr d{decoded, static_cast<size_t>(n)};
    // The check runs on the decoded text, so "%2e%2e" is caught as "..".
    if(!nk_path_is_sane(d) || strlen(decoded) != static_cast<size_t>(n)) return false;
    size_t o = strlen(root);
    if(o + 1 > out_size) return false;
    memcpy(out, root, o);
    while(o > 0 && out[o - 1] == '/') o--;
    // Copy component by component, dropping empty and "." components.
    std::string_view rest(decoded, static_cast<size_t>(n));
    while(!rest.empty()) {
        size_t slash = rest.find('/');
        std::string_view comp = sub(rest, 0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : sub(rest, slash + 1);
        if(comp.empty() || comp == ".") continue;
        // Counts the '/', the component and the final NUL before anything is written.
        if(o + 1 + comp.size() + 1 > out_size) return false;
        out[o++] = '/';
        memcpy(out + o, comp.data(), comp.size());
        o += comp.size();
    }
    // The loop drops the empty last component, so a trailing '/' is put back here.
    if(n > 0 && decoded[n - 1] == '/') {
        if(o + 2 > out_size) return false;
        out[o++] = '/';
    }
    // Reached with a root of "/" or "" and no components: the result is "/" instead of an empty
    // string.
    if(o == 0) {
        if(out_size < 2) return false;
        out[o++] = '/';
    }
    out[o] = '\0';
    return true;
}

} // extern "C"
