// Formatted output with the JSON-string (%m) and base64 (%M) conversions; the C conversions are
// handed to the C library's snprintf one at a time.
#include <netkit/nk_util.h>

#include <stdio.h>
#include <string.h>

namespace {

// Carries the caller's output callback through one formatting run. Empty pieces never reach the
// callback, and total counts the bytes handed to it, which becomes the return value of
// nk_vxprintf.
struct Out {
    NkOutFn fn;
    void* ctx;
    size_t total = 0;
    void put(const char* p, size_t n) {
        if(n == 0) return;
        fn(p, n, ctx);
        total += n;
    }
    // Repeats c from a 16-byte block, so any padding length works without allocation: 20 goes out
    // as 16 and then 4.
    void pad(char c, size_t n) {
        char buf[16];
        memset(buf, c, sizeof(buf));
        while(n > 0) {
            const size_t k = n < sizeof(buf) ? n : sizeof(buf);
            put(buf, k);
            n -= k;
        }
    }
};

// Writes the n bytes at s as a quoted JSON string. Plain bytes are gathered into a run and passed
// on in one call when an escape or the end interrupts them. For a"b that gives a, then the escaped
// quote, then b. Bytes from 0x80 up pass unchanged, which keeps UTF-8 sequences whole.
void put_json_string(Out& o, const char* s, size_t n) {
    static constexpr char kHex[] = "0123456789abcdef";
    o.put("\"", 1);
    size_t run = 0;
    for(size_t i = 0; i < n; i++) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        const char* esc = nullptr;
        char u[7];
        switch(c) {
        case '"': esc = "\\\""; break;
        case '\\': esc = "\\\\"; break;
        case '\n': esc = "\\n"; break;
        case '\r': esc = "\\r"; break;
        case '\t': esc = "\\t"; break;
        case '\b': esc = "\\b"; break;
        case '\f': esc = "\\f"; break;
        default:
            if(c < 0x20 || c == 0x7F) {
                u[0] = '\\';
                u[1] = 'u';
                u[2] = '0';
                u[3] = '0';
                u[4] = kHex[c >> 4];
                u[5] = kHex[c & 15];
                u[6] = 0;
                esc = u;
            }
        }
        if(esc) {
            // The run ends just before index i, so it must go out before the escape to keep the
            // order.
            o.put(s + i - run, run);
            run = 0;
            o.put(esc, strlen(esc));
        } else {
            run++;
        }
    }
    o.put(s + n - run, run);
    o.put("\"", 1);
}

// Encodes through a small stack buffer. Since 48 is a multiple of 3, only the last chunk can end
// in a partial group, and the joined chunks equal one encoding of the whole: 100 bytes go as 48,
// 48 and 4.
void put_base64(Out& o, const uint8_t* d, size_t n) {
    char chunk[64 + 1];
    // 48 input bytes make 64 characters.
    for(size_t i = 0; i < n; i += 48) {
        const size_t k = n - i < 48 ? n - i : 48;
        const size_t len = nk_base64_encode(d + i, k, chunk, sizeof(chunk));
        o.put(chunk, len);
    }
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
// One conversion with its width/precision arguments, formatted by the C library.
template <typename... A> void put_c(Out& o, const char* conversion, A... args) {
    char buf[400];
    const int n = snprintf(buf, sizeof(buf), conversion, args...);
    // snprintf returns the length the full text would have, which can exceed the buffer. At most
    // the 399 characters actually stored are passed on, and an error (negative) writes nothing.
    if(n > 0) o.put(buf, size_t(n) < sizeof(buf) ? size_t(n) : sizeof(buf) - 1);
}
#pragma GCC diagnostic pop

// One conversion rebuilt as a format string of its own, with the values of its * arguments in the
// order they were read: width first, then precision.
struct Conversion {
    char text[32];
    int stars = 0;
    int star_args[2] = {0, 0};
};

// Passes the * values ahead of v, as snprintf expects. T must match the length modifier kept in
// s.text, because the C library reads the argument by that text.
template <typename T> void emit(Out& o, const Conversion& s, T v) {
    if(s.stars == 0)
        put_c(o, s.text, v);
    else if(s.stars == 1)
        put_c(o, s.text, s.star_args[0], v);
    else
        put_c(o, s.text, s.star_args[0], s.star_args[1], v);
}

// Bounded target of the snprintf variants. While size is not 0, used stays at or below size - 1,
// which keeps a byte for the terminator.
struct Sink {
    char* buf;
    size_t size;
    size_t used;
};

void sink_out(const char* data, size_t len, void* ctx) {
    auto* s = static_cast<Sink*>(ctx);
    // With size 0 the subtraction below would wrap around to a huge room.
    if(s->size == 0) return;
    const size_t room = s->size - 1 - s->used;
    const size_t k = len < room ? len : room;
    memcpy(s->buf + s->used, data, k);
    s->used += k;
}

} // namespace

extern "C" {

// Copies literal text up to each %, parses one conversion into s while reading its arguments from
// ap, then formats it here (m, M, s) or through emit. Arguments must be read in exactly the order
// and types the format names, or all later ones are misread.
size_t nk_vxprintf(NkOutFn fn, void* ctx, const char* f, va_list args) {
    Out o{fn, ctx};
    va_list ap;
    // Works on a copy, so the caller's list is not advanced.
    va_copy(ap, args);
    while(*f) {
        const char* pct = strchr(f, '%');
        if(!pct) {
            o.put(f, strlen(f));
            break;
        }
        o.put(f, size_t(pct - f));
        const char* p = pct + 1;
        if(*p == '%') {
            o.put("%", 1);
            f = p + 1;
            continue;
        }
        Conversion s;
        size_t t = 0;
        s.text[t++] = '%';
        bool left = false;
        // strchr also finds the terminating zero, so *p is tested first to stop at the end of the
        // format. A leading 0 is taken here as a flag: %08x has flag 0 and width 8.
        while(*p && strchr("-+ #0", *p)) {
            if(*p == '-') left = true;
            // The limits of 20, 24 and 27 keep text in bounds: after at most 27 characters come up
            // to two length letters and the conversion, so the terminator lands at index 30 of 32
            // at the latest.
            if(t < 20) s.text[t++] = *p;
            p++;
        }
        int width = -1, precision = -1;
        if(*p == '*') {
            width = va_arg(ap, int);
            s.star_args[s.stars++] = width;
            // A negative * width means left alignment, so -8 acts as width 8 with the - flag.
            // star_args keeps the negative value, which the C library interprets the same way.
            if(width < 0) {
                left = true;
                width = -width;
            }
            s.text[t++] = *p++;
        } else {
            while(*p >= '0' && *p <= '9') {
                // -1 stands for no width, so the first digit starts from 0: 12 goes from -1 to 1
                // to 12.
                width = (width < 0 ? 0 : width) * 10 + (*p - '0');
                if(t < 24) s.text[t++] = *p;
                p++;
            }
        }
        if(*p == '.') {
            s.text[t++] = *p++;
            // A dot without digits means precision 0, so %.s prints nothing. A negative *
            // precision counts as none, since the string cases test for >= 0.
            precision = 0;
            if(*p == '*') {
                precision = va_arg(ap, int);
                s.star_args[s.stars++] = precision;
                s.text[t++] = *p++;
            } else {
                while(*p >= '0' && *p <= '9') {
                    precision = precision * 10 + (*p - '0');
                    if(t < 27) s.text[t++] = *p;
                    p++;
                }
            }
        }
        char len1 = 0, len2 = 0;
        if(*p && strchr("hlLjzt", *p)) {
            len1 = *p;
            s.text[t++] = *p++;
            if((len1 == 'h' || len1 == 'l') && *p == len1) {
                len2 = *p;
                s.text[t++] = *p++;
            }
        }
        const char conv = *p;
        // The format ended inside a conversion: output stops and the unfinished piece is not
        // printed.
        if(!conv) break;
        s.text[t++] = conv;
        s.text[t] = '\0';
        f = p + 1;
        switch(conv) {
        case 'm': {
            const char* str = va_arg(ap, const char*);
            if(!str) str = "";
            // With a precision, strnlen reads no further than that many bytes, so the string need
            // not be terminated. Width is not applied to m or M.
            const size_t n = precision >= 0 ? strnlen(str, size_t(precision)) : strlen(str);
            put_json_string(o, str, n);
            break;
        }
        case 'M': {
            const uint8_t* data = va_arg(ap, const uint8_t*);
            // M takes two arguments, a pointer and then a size_t. The length is read even when the
            // pointer is null, which keeps the following arguments in step.
            const size_t n = va_arg(ap, size_t);
            put_base64(o, data, data ? n : 0);
            break;
        }
        case 's': {
            const char* str = va_arg(ap, const char*);
            if(!str) str = "(null)";
            // Strings are padded and written directly, so their length is not bound by the buffer
            // in put_c.
            const size_t n = precision >= 0 ? strnlen(str, size_t(precision)) : strlen(str);
            const size_t w = width > 0 ? size_t(width) : 0;
            if(!left && w > n) o.pad(' ', w - n);
            o.put(str, n);
            if(left && w > n) o.pad(' ', w - n);
            break;
        }
        case 'd':
        case 'i':
        case 'u':
        case 'x':
        case 'X':
        case 'o':
        case 'c':
            // The length letters select the type to read. h and hh share the int case because
            // variadic arguments are promoted to int.
            if(len1 == 'l' && len2 == 'l')
                emit(o, s, va_arg(ap, long long));
            else if(len1 == 'l')
                emit(o, s, va_arg(ap, long));
            else if(len1 == 'j')
                emit(o, s, va_arg(ap, intmax_t));
            else if(len1 == 'z')
                emit(o, s, va_arg(ap, size_t));
            else if(len1 == 't')
                emit(o, s, va_arg(ap, ptrdiff_t));
            else
                emit(o, s, va_arg(ap, int));
            break;
        case 'f':
        case 'F':
        case 'e':
        case 'E':
        case 'g':
        case 'G':
        case 'a':
        case 'A':
            if(len1 == 'L')
                emit(o, s, va_arg(ap, long double));
            else
                emit(o, s, va_arg(ap, double));
            break;
        case 'p': emit(o, s, va_arg(ap, void*)); break;
        default:
            // Unknown conversion: print it as it stands rather than guess at the arguments.
            o.put(pct, size_t(f - pct));
            break;
        }
    }
    va_end(ap);
    return o.total;
}

size_t nk_xprintf(NkOutFn fn, void* ctx, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    const size_t n = nk_vxprintf(fn, ctx, format, ap);
    va_end(ap);
    return n;
}

// Returns the length of the whole output, even when it did not fit, so a result >= size means
// truncation. With size 4, hello leaves hel in buf and returns 5. With size 0 nothing is stored
// and buf may be null.
size_t nk_vxsnprintf(char* buf, size_t size, const char* format, va_list args) {
    Sink s{buf, size, 0};
    const size_t n = nk_vxprintf(sink_out, &s, format, args);
    if(size > 0) buf[s.used] = '\0';
    return n;
}

size_t nk_xsnprintf(char* buf, size_t size, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    const size_t n = nk_vxsnprintf(buf, size, format, ap);
    va_end(ap);
    return n;
}

} // extern "C"
