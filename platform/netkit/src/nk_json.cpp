// JSON getters over a text: find the value at "$.a.b[2]" without building a tree.
#include <netkit/nk_util.h>

#include <stdlib.h>
#include <string.h>

namespace {

// Bounds the recursion of value() and the steps of a path alike. A value inside 32 containers is
// still accepted, one level more gives NK_JSON_TOO_DEEP, so hostile nesting cannot run the calling
// thread's stack out.
constexpr int kMaxDepth = 32;

// A cursor over text that need not end in NUL: i stays at or below n, so bytes are read only after
// a test against n. The methods advance i past what they accept; after a failure i may stand in
// the middle of a token, so the scan has to be abandoned.
struct Scanner {
    const char* s;
    size_t n;
    size_t i = 0;

    void ws() {
        while(i < n && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n')) i++;
    }
    // Compares a prefix and leaves whatever follows the word to the caller. Since i never passes
    // n, n - i cannot wrap.
    bool lit(const char* w) {
        const size_t k = strlen(w);
        if(n - i < k || memcmp(s + i, w, k) != 0) return false;
        i += k;
        return true;
    }
    // A string starting at the quote; i ends after the closing quote.
    bool string() {
        if(i >= n || s[i] != '"') return false;
        i++;
        while(i < n) {
            // Unsigned, so that UTF-8 bytes from 0x80 up are not negative and mistaken for control
            // characters below.
            const unsigned char c = static_cast<unsigned char>(s[i]);
            if(c == '"') {
                i++;
                return true;
            }
            if(c < 0x20) return false;
            if(c == '\\') {
                // Steps onto the escaped character, so that in \" the quote does not end the
                // string.
                if(++i >= n) return false;
                const char e = s[i];
                if(e == 'u') {
                    for(int k = 1; k <= 4; k++) {
                        // strchr also finds the terminating NUL of its set, hence the separate
                        // test for a zero byte.
                        if(i + k >= n || !strchr("0123456789abcdefABCDEF", s[i + k]) || s[i + k] == 0) return false;
                    }
                    // From the 'u' to the last hex digit; the common i++ below then leaves the
                    // escape.
                    i += 4;
                } else if(!strchr("\"\\/bfnrt", e) || e == 0) {
                    return false;
                }
            }
            i++;
        }
        return false;
    }
    bool number() {
        const size_t start = i;
        if(i < n && s[i] == '-') i++;
        if(i >= n) return false;
        // A leading zero stands alone: in 01 the scan stops after the 0, and the 1 is then refused
        // where a ',' or a closing bracket is expected.
        if(s[i] == '0') {
            i++;
        } else if(s[i] >= '1' && s[i] <= '9') {
            while(i < n && s[i] >= '0' && s[i] <= '9') i++;
        } else {
            return false;
        }
        if(i < n && s[i] == '.') {
            i++;
            const size_t d = i;
            while(i < n && s[i] >= '0' && s[i] <= '9') i++;
            if(i == d) return false;
        }
        if(i < n && (s[i] == 'e' || s[i] == 'E')) {
            i++;
            if(i < n && (s[i] == '+' || s[i] == '-')) i++;
            const size_t d = i;
            while(i < n && s[i] >= '0' && s[i] <= '9') i++;
            if(i == d) return false;
        }
        return i > start;
    }
    // Skips one value; NK_JSON_* error or 0.
    // Skips a member or element and the ',' after it; NOT_FOUND at the container's end.
    int skip_item(int depth, char close) {
        // With depth already counting the open container, the limit is the same here as in
        // value()'s own recursion. The closing bracket is left unread, since reaching it ends the
        // search: for $[2] in [1,2] the second skip meets ']' and reports NOT_FOUND.
        const int r = value(depth);
        if(r < 0) return r;
        ws();
        if(i >= n) return NK_JSON_INVALID;
        if(s[i] == ',') {
            i++;
            return 0;
        }
        return s[i] == close ? NK_JSON_NOT_FOUND : NK_JSON_INVALID;
    }

    int value(int depth) {
        if(depth > kMaxDepth) return NK_JSON_TOO_DEEP;
        ws();
        if(i >= n) return NK_JSON_INVALID;
        const char c = s[i];
        if(c == '{' || c == '[') {
            const char close = c == '{' ? '}' : ']';
            i++;
            ws();
            // An empty container is settled before the loop, because the loop demands an item
            // after each ','. That is what makes [1,] invalid.
            if(i < n && s[i] == close) {
                i++;
                return 0;
            }
            for(;;) {
                if(c == '{') {
                    ws();
                    if(!string()) return NK_JSON_INVALID;
                    ws();
                    if(i >= n || s[i] != ':') return NK_JSON_INVALID;
                    i++;
                }
                const int r = value(depth + 1);
                if(r < 0) return r;
                ws();
                if(i >= n) return NK_JSON_INVALID;
                if(s[i] == ',') {
                    i++;
                    continue;
                }
                if(s[i] == close) {
                    i++;
                    return 0;
                }
                return NK_JSON_INVALID;
            }
        }
        if(c == '"') return string() ? 0 : NK_JSON_INVALID;
        if(c == 't') return lit("true") ? 0 : NK_JSON_INVALID;
        if(c == 'f') return lit("false") ? 0 : NK_JSON_INVALID;
        if(c == 'n') return lit("null") ? 0 : NK_JSON_INVALID;
        return number() ? 0 : NK_JSON_INVALID;
    }
};

} // namespace

extern "C" {

// Walks path and text together in one forward pass; each step leaves the cursor in front of the
// chosen value, and value() then measures it. Returns the offset and stores the length, quotes
// included for a string: $.a[1] in {"a":[5,67]} gives offset 8, length 2. Errors are negative and
// leave the length 0. For a path below the root, text after the found value is not examined.
int nk_json_get(NkStr json, const char* path, int* len) {
    if(len) *len = 0;
    // The length limit lets offset and length fit the int results.
    if(!json.buf || !path || path[0] != '$' || json.len > 0x7FFFFFFF) return NK_JSON_INVALID;
    Scanner sc{json.buf, json.len};
    const char* p = path + 1;
    int depth = 0;
    for(;;) {
        sc.ws();
        if(*p == '\0') {
            const size_t start = sc.i;
            const int r = sc.value(depth);
            if(r < 0) return r;
            if(depth == 0) {
                // The whole document: nothing may follow it.
                const size_t end = sc.i;
                sc.ws();
                if(sc.i != sc.n) return NK_JSON_INVALID;
                // Back to the value's end, so that trailing white space is not counted in the
                // length.
                sc.i = end;
            }
            if(len) *len = static_cast<int>(sc.i - start);
            return static_cast<int>(start);
        }
        if(++depth > kMaxDepth) return NK_JSON_TOO_DEEP;
        if(*p == '.') {
            const char* key = ++p;
            while(*p && *p != '.' && *p != '[') p++;
            const size_t klen = size_t(p - key);
            // A value of another type means the path does not exist; text that ends here is
            // malformed.
            if(sc.i >= sc.n || sc.s[sc.i] != '{') return sc.i < sc.n ? NK_JSON_NOT_FOUND : NK_JSON_INVALID;
            sc.i++;
            sc.ws();
            if(sc.i < sc.n && sc.s[sc.i] == '}') return NK_JSON_NOT_FOUND;
            bool found = false;
            while(!found) {
                sc.ws();
                const size_t ks = sc.i;
                if(!sc.string()) return NK_JSON_INVALID;
                // The raw text between the quotes is compared, so a key written with escapes does
                // not match its decoded form. The 2 is the pair of quotes: "ab" spans 4 bytes,
                // leaving 2. With duplicate keys the first one wins.
                const bool match = sc.i - ks - 2 == klen && memcmp(sc.s + ks + 1, key, klen) == 0;
                sc.ws();
                if(sc.i >= sc.n || sc.s[sc.i] != ':') return NK_JSON_INVALID;
                sc.i++;
                if(match) {
                    found = true;
                    break;
                }
                const int r = sc.skip_item(depth, '}');
                if(r < 0) return r;
            }
        } else if(*p == '[') {
            p++;
            long index = 0;
            if(*p < '0' || *p > '9') return NK_JSON_INVALID;
            while(*p >= '0' && *p <= '9') {
                index = index * 10 + (*p++ - '0');
                // Checked after each digit, so the index cannot overflow a 32-bit long: at most
                // 16777215 * 10 + 9 is computed.
                if(index > 0xFFFFFF) return NK_JSON_NOT_FOUND;
            }
            if(*p++ != ']') return NK_JSON_INVALID;
            if(sc.i >= sc.n || sc.s[sc.i] != '[') return sc.i < sc.n ? NK_JSON_NOT_FOUND : NK_JSON_INVALID;
            sc.i++;
            sc.ws();
            if(sc.i < sc.n && sc.s[sc.i] == ']') return NK_JSON_NOT_FOUND;
            for(long k = 0; k < index; k++) {
                const int r = sc.skip_item(depth, ']');
                if(r < 0) return r;
            }
        } else {
            return NK_JSON_INVALID;
        }
    }
}

// The value may be nullptr to ask only whether a number is there. A quoted number starts with '"'
// and is refused.
bool nk_json_get_num(NkStr json, const char* path, double* value) {
    int len = 0;
    const int off = nk_json_get(json, path, &len);
    if(off < 0) return false;
    const char c = json.buf[off];
    if(c != '-' && (c < '0' || c > '9')) return false;
    char tmp[64];
    // strtod needs a terminated string, which the text at this offset is not, so the number is
    // copied; one of 64 characters or more counts as not found.
    if(size_t(len) >= sizeof(tmp)) return false;
    memcpy(tmp, json.buf + off, size_t(len));
    tmp[len] = '\0';
    if(value) *value = strtod(tmp, nullptr);
    return true;
}

bool nk_json_get_bool(NkStr json, const char* path, bool* value) {
    int len = 0;
    const int off = nk_json_get(json, path, &len);
    if(off < 0) return false;
    // Length and bytes must both agree; the string "true" is 6 bytes long with its quotes and
    // fails.
    if(len == 4 && memcmp(json.buf + off, "true", 4) == 0) {
        if(value) *value = true;
        return true;
    }
    if(len == 5 && memcmp(json.buf + off, "false", 5) == 0) {
        if(value) *value = false;
        return true;
    }
    return false;
}

// The default covers a missing path, malformed text and a value that is not a number. Fractions
// are cut toward zero: -2.9 gives -2.
long nk_json_get_long(NkStr json, const char* path, long dflt) {
    double d = 0;
    if(!nk_json_get_num(json, path, &d)) return dflt;
    // Out-of-range numbers saturate instead of overflowing the conversion.
    if(!(d == d)) return dflt;
    // The limits are those of 32 bits whatever the width of long. An overflowing 1e999 becomes
    // infinity in strtod and ends here too.
    if(d >= 2147483647.0) return 2147483647L;
    if(d <= -2147483648.0) return -2147483647L - 1;
    return static_cast<long>(d);
}

// Takes the text between the quotes and returns the bytes written without the NUL, or -1 for a bad
// escape or too small a buffer. After -1 the destination may be partly filled and has no
// terminator. Unescaped bytes are copied unchecked.
int nk_json_unescape(const char* src, size_t len, char* dst, size_t dst_size) {
    size_t o = 0;
    auto put = [&](char c) {
        // Keeps one byte back for the NUL: a buffer of 4 takes 3 characters.
        if(o + 1 >= dst_size) return false;
        dst[o++] = c;
        return true;
    };
    auto hex4 = [&](size_t at, uint32_t* v) {
        if(at + 4 > len) return false;
        uint32_t r = 0;
        for(size_t k = 0; k < 4; k++) {
            const char c = src[at + k];
            r <<= 4;
            if(c >= '0' && c <= '9')
                r |= uint32_t(c - '0');
            else if(c >= 'a' && c <= 'f')
                r |= uint32_t(c - 'a' + 10);
            else if(c >= 'A' && c <= 'F')
                r |= uint32_t(c - 'A' + 10);
            else
                return false;
        }
        *v = r;
        return true;
    };
    if(dst_size == 0) return -1;
    for(size_t i = 0; i < len; i++) {
        char c = src[i];
        if(c != '\\') {
            if(!put(c)) return -1;
            continue;
        }
        if(++i >= len) return -1;
        c = src[i];
        switch(c) {
        case 'b': c = '\b'; break;
        case 'f': c = '\f'; break;
        case 'n': c = '\n'; break;
        case 'r': c = '\r'; break;
        case 't': c = '\t'; break;
        case '"':
        case '\\':
        case '/': break;
        case 'u': {
            uint32_t cp = 0;
            if(!hex4(i + 1, &cp)) return -1;
            i += 4;
            if(cp >= 0xD800 && cp <= 0xDBFF) {
                uint32_t lo = 0;
                if(i + 2 < len && src[i + 1] == '\\' && src[i + 2] == 'u' && hex4(i + 3, &lo) && lo >= 0xDC00 &&
                   lo <= 0xDFFF) {
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                    i += 6;
                } else {
                    // Only the lone half is replaced; the text behind it is not consumed and is
                    // decoded as usual.
                    cp = 0xFFFD;
                }
            } else if(cp >= 0xDC00 && cp <= 0xDFFF) {
                cp = 0xFFFD;
            }
            if(cp == 0) return -1; // an embedded NUL would cut the C string
            if(cp < 0x80) {
                if(!put(char(cp))) return -1;
            } else if(cp < 0x800) {
                // UTF-8 in two bytes: 0xE9 becomes C3 A9. The branches below do the same with
                // three and four, 0x20AC becoming E2 82 AC.
                if(!put(char(0xC0 | (cp >> 6))) || !put(char(0x80 | (cp & 0x3F)))) return -1;
            } else if(cp < 0x10000) {
                if(!put(char(0xE0 | (cp >> 12))) || !put(char(0x80 | ((cp >> 6) & 0x3F))) ||
                   !put(char(0x80 | (cp & 0x3F))))
                    return -1;
            } else {
                if(!put(char(0xF0 | (cp >> 18))) || !put(char(0x80 | ((cp >> 12) & 0x3F))) ||
                   !put(char(0x80 | ((cp >> 6) & 0x3F))) || !put(char(0x80 | (cp & 0x3F))))
                    return -1;
            }
            // The bytes are already out, so the put() after the switch must be skipped.
            continue;
        }
        default: return -1;
        }
        if(!put(c)) return -1;
    }
    dst[o] = '\0';
    return static_cast<int>(o);
}

char* nk_json_get_str(NkStr json, const char* path) {
    int len = 0;
    const int off = nk_json_get(json, path, &len);
    if(off < 0 || len < 2 || json.buf[off] != '"') return nullptr;
    // Unescaping never lengthens the text.
    char* out = static_cast<char*>(malloc(size_t(len) - 1));
    if(nk_json_unescape(json.buf + off + 1, size_t(len) - 2, out, size_t(len) - 1) < 0) {
        free(out);
        return nullptr;
    }
    return out;
}

} // extern "C"
