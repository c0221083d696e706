// HTTP/1.x heads: request and status lines, headers, body length, query variables.
#include <netkit/nk_util.h>

#include <ctype.h>
#include <string.h>
#include <strings.h>

namespace {

// Length of the head including the blank line, 0 when it is not complete yet. A bare LF ends
// lines too, as many clients and servers accept.
size_t head_length(const char* buf, size_t len) {
    // In "GET / HTTP/1.1\r\n\r\n" the newline at index 15 is followed by CRLF, so the head is 18
    // bytes long. A blank line cut off by the end of the buffer counts as incomplete.
    for(size_t i = 0; i < len; i++) {
        if(buf[i] != '\n') continue;
        if(i + 1 < len && buf[i + 1] == '\n') return i + 2;
        if(i + 2 < len && buf[i + 1] == '\r' && buf[i + 2] == '\n') return i + 3;
    }
    return 0;
}

bool is_token_char(char c) {
    // The range test rejects blanks, control characters and non-ASCII bytes. It also rejects NUL,
    // which strchr would otherwise find as the string's terminator.
    return c > 32 && c < 127 && !strchr("()<>@,;:\\\"/[]?={}", c);
}

NkStr trim(const char* b, const char* e) {
    while(b < e && (*b == ' ' || *b == '\t')) b++;
    while(e > b && (e[-1] == ' ' || e[-1] == '\t' || e[-1] == '\r')) e--;
    // The result points into the caller's buffer; nothing is copied or terminated. Every NkStr in
    // a parsed message is thus valid only as long as that buffer.
    return NkStr{b, size_t(e - b)};
}

// Splits the first line at blanks into up to three fields; the third takes the rest.
bool split_line(const char* b, const char* e, NkStr out[3]) {
    for(int f = 0; f < 3; f++) {
        while(b < e && *b == ' ') b++;
        const char* s = b;
        if(f < 2) {
            while(b < e && *b != ' ') b++;
        } else {
            b = e;
        }
        out[f] = trim(s, b);
    }
    // The third field may be empty, because a status line may lack its reason. The request parser
    // checks the version itself.
    return out[0].len > 0 && out[1].len > 0;
}

// Fills hm->headers in the order received and keeps duplicates as separate entries. Returns 0 or a
// negative code.
int parse_headers(const char* p, const char* end, NkHttpMessage* hm) {
    while(p < end) {
        const char* eol = static_cast<const char*>(memchr(p, '\n', size_t(end - p)));
        if(!eol) eol = end;
        NkStr line = trim(p, eol);
        p = eol + 1;
        if(line.len == 0) break;
        const char* colon = static_cast<const char*>(memchr(line.buf, ':', line.len));
        if(!colon || colon == line.buf) return NK_HTTP_BAD;
        // The name is checked right up to the colon, so a blank before it, as in "Host : x", makes
        // the head bad.
        for(const char* c = line.buf; c < colon; c++) {
            if(!is_token_char(*c)) return NK_HTTP_BAD;
        }
        // Tested before the slot is taken, so header_count never runs past the array.
        if(hm->header_count == NK_HTTP_MAX_HEADERS) return NK_HTTP_TOO_MANY_HEADERS;
        NkHttpHeader& h = hm->headers[hm->header_count++];
        h.name = NkStr{line.buf, size_t(colon - line.buf)};
        h.value = trim(colon + 1, line.buf + line.len);
    }
    return 0;
}

bool contains_token(NkStr value, const char* token) {
    // Comma-separated list, compared without case.
    const size_t n = strlen(token);
    const char* p = value.buf;
    const char* end = value.buf + value.len;
    while(p < end) {
        const char* comma = static_cast<const char*>(memchr(p, ',', size_t(end - p)));
        if(!comma) comma = end;
        NkStr t = trim(p, comma);
        // Whole items are compared, so "close" is found in "Upgrade, close" but not in "closed".
        if(t.len == n && strncasecmp(t.buf, token, n) == 0) return true;
        p = comma + 1;
    }
    return false;
}

// Content-Length and Transfer-Encoding; -1 when a length is malformed or announced twice with
// different values (a smuggling vector).
int body_framing(NkHttpMessage* hm) {
    hm->content_length = -1;
    hm->chunked = false;
    for(size_t i = 0; i < hm->header_count; i++) {
        const NkHttpHeader& h = hm->headers[i];
        if(nk_str_ieq(h.name, "Content-Length")) {
            // At most 18 digits keeps the value below 10^18, so the int64_t sum cannot overflow.
            if(h.value.len == 0 || h.value.len > 18) return -1;
            int64_t v = 0;
            for(size_t k = 0; k < h.value.len; k++) {
                const char c = h.value.buf[k];
                if(c < '0' || c > '9') return -1;
                v = v * 10 + (c - '0');
            }
            // Repeated headers with the same value are accepted. -1 means no length has been seen
            // yet, so the first one always passes.
            if(hm->content_length >= 0 && hm->content_length != v) return -1;
            hm->content_length = v;
        } else if(nk_str_ieq(h.name, "Transfer-Encoding")) {
            if(!contains_token(h.value, "identity")) hm->chunked = true;
        }
    }
    return 0;
}

// Needs proto and the headers filled in first. "close" wins over "keep-alive" in the same header;
// without either, HTTP/1.0 closes and later versions stay open.
void set_keep_alive(NkHttpMessage* hm) {
    const NkStr* conn = nk_http_get_header(hm, "Connection");
    const bool http10 = nk_str_ieq(hm->proto, "HTTP/1.0");
    if(conn && contains_token(*conn, "close")) {
        hm->keep_alive = false;
    } else if(http10) {
        hm->keep_alive = conn && contains_token(*conn, "keep-alive");
    } else {
        hm->keep_alive = true;
    }
}

// The body is what has arrived so far and may be shorter than content_length, so callers compare
// lengths before using it. With a 40-byte head, 100 bytes buffered and a length of 20, message
// covers 60 bytes and the other 40 belong to the next one. A negative length takes everything
// buffered.
void fill_body(const char* buf, size_t len, size_t head, NkHttpMessage* hm) {
    hm->head = NkStr{buf, head};
    size_t avail = len - head;
    if(hm->content_length >= 0 && uint64_t(hm->content_length) < avail) avail = size_t(hm->content_length);
    hm->body = NkStr{buf + head, avail};
    hm->message = NkStr{buf, head + avail};
}

// The head's extent and its first line's three fields: the head's length, or
// NK_HTTP_INCOMPLETE / NK_HTTP_BAD. Leading blank lines between pipelined messages are tolerated.
int start_message(const char* buf, size_t len, NkHttpMessage* hm, NkStr f[3], const char** eol) {
    // Clearing the message resets header_count and leaves fields that are not found as empty
    // strings.
    memset(hm, 0, sizeof(*hm));
    const size_t head = head_length(buf, len);
    if(head == 0) return NK_HTTP_INCOMPLETE;
    *eol = static_cast<const char*>(memchr(buf, '\n', head));
    if(!split_line(buf, *eol, f)) return NK_HTTP_BAD;
    return static_cast<int>(head);
}

} // namespace

extern "C" {

// Returns the head's length, or NK_HTTP_INCOMPLETE or a negative error. A positive result says
// nothing about whether the body is complete.
int nk_http_parse_request(const char* buf, size_t len, NkHttpMessage* hm) {
    NkStr f[3];
    const char* eol = nullptr;
    const int started = start_message(buf, len, hm, f, &eol);
    if(started <= 0) return started;
    const size_t head = size_t(started);
    const char* end = buf + head;
    for(size_t i = 0; i < f[0].len; i++) {
        if(!isupper(static_cast<unsigned char>(f[0].buf[i]))) return NK_HTTP_BAD;
    }
    // The length test comes first so that strncmp stays within the field. A line without a
    // version, such as "GET /", fails here.
    if(f[2].len < 8 || strncmp(f[2].buf, "HTTP/1.", 7) != 0 || f[2].len != 8) return NK_HTTP_BAD;
    for(size_t i = 0; i < f[1].len; i++) {
        const unsigned char c = static_cast<unsigned char>(f[1].buf[i]);
        // split_line cuts only at spaces, so a tab or another control character can still sit
        // inside the target.
        if(c <= 32 || c == 127) return NK_HTTP_BAD;
    }
    hm->method = f[0];
    hm->proto = f[2];
    const char* q = static_cast<const char*>(memchr(f[1].buf, '?', f[1].len));
    // "/a?x=1" gives uri "/a" and query "x=1". Without a "?", query keeps its null buffer, which
    // nk_http_get_var accepts.
    if(q) {
        hm->uri = NkStr{f[1].buf, size_t(q - f[1].buf)};
        hm->query = NkStr{q + 1, size_t(f[1].buf + f[1].len - q - 1)};
    } else {
        hm->uri = f[1];
    }
    const int r = parse_headers(eol + 1, end, hm);
    if(r < 0) return r;
    if(body_framing(hm) < 0) return NK_HTTP_BAD;
    set_keep_alive(hm);
    fill_body(buf, len, head, hm);
    if(hm->content_length < 0 && !hm->chunked) {
        hm->content_length = 0; // a request without a length has no body
        // The first call took all buffered bytes as body because the length was -1. Filling again
        // with 0 leaves those bytes to the next pipelined request.
        fill_body(buf, len, head, hm);
    }
    return static_cast<int>(head);
}

// Works like the request parser, but a missing length stays -1, which tells the client that the
// body runs until the connection closes.
int nk_http_parse_response(const char* buf, size_t len, NkHttpMessage* hm) {
    NkStr f[3];
    const char* eol = nullptr;
    const int started = start_message(buf, len, hm, f, &eol);
    if(started <= 0) return started;
    const size_t head = size_t(started);
    const char* end = buf + head;
    if(f[0].len != 8 || strncmp(f[0].buf, "HTTP/1.", 7) != 0) return NK_HTTP_BAD;
    if(f[1].len != 3) return NK_HTTP_BAD;
    int code = 0;
    for(size_t i = 0; i < 3; i++) {
        if(!isdigit(static_cast<unsigned char>(f[1].buf[i]))) return NK_HTTP_BAD;
        // The digits build up from the left: "404" goes 4, 40, 404.
        code = code * 10 + (f[1].buf[i] - '0');
    }
    hm->proto = f[0];
    hm->status = code;
    hm->reason = f[2];
    const int r = parse_headers(eol + 1, end, hm);
    if(r < 0) return r;
    if(body_framing(hm) < 0) return NK_HTTP_BAD;
    set_keep_alive(hm);
    // 1xx, 204 and 304 carry no body whatever they announce.
    if(code < 200 || code == 204 || code == 304) hm->content_length = 0;
    fill_body(buf, len, head, hm);
    return static_cast<int>(head);
}

// Returns the first match, compared without case, or null. The pointer refers into hm and lives no
// longer than it.
const NkStr* nk_http_get_header(const NkHttpMessage* hm, const char* name) {
    for(size_t i = 0; i < hm->header_count; i++) {
        if(nk_str_ieq(hm->headers[i].name, name)) return &hm->headers[i].value;
    }
    return nullptr;
}

// Returns the decoded length or an NK_VAR_ code. Names are compared as they stand in the query,
// with case and without decoding.
int nk_http_get_var(NkStr query, const char* name, char* dst, size_t dst_size) {
    if(dst_size == 0) return NK_VAR_TOO_LONG;
    dst[0] = '\0';
    const size_t nlen = strlen(name);
    const char* p = query.buf;
    const char* end = query.buf + query.len;
    while(p && p < end) {
        const char* amp = static_cast<const char*>(memchr(p, '&', size_t(end - p)));
        if(!amp) amp = end;
        const char* eq = static_cast<const char*>(memchr(p, '=', size_t(amp - p)));
        const char* kend = eq ? eq : amp;
        if(size_t(kend - p) == nlen && memcmp(p, name, nlen) == 0) {
            // The first match settles the answer: for "a=&a=1", a is absent, and the later value
            // is not looked at.
            if(!eq || eq + 1 == amp) return NK_VAR_ABSENT;
            const int n = nk_url_decode(eq + 1, size_t(amp - eq - 1), dst, dst_size, true);
            if(n < 0) {
                dst[0] = '\0';
                // Tell a malformed escape from an over-long value.
                for(const char* c = eq + 1; c < amp; c++) {
                    // An escape needs three characters before the end of the value, so a trailing
                    // "%4" is malformed.
                    if(*c == '%' &&
                       (amp - c < 3 || !isxdigit(static_cast<unsigned char>(c[1])) ||
                        !isxdigit(static_cast<unsigned char>(c[2]))))
                        return NK_VAR_BAD;
                }
                return NK_VAR_TOO_LONG;
            }
            if(n == 0) return NK_VAR_ABSENT;
            return n;
        }
        p = amp + 1;
    }
    return NK_VAR_ABSENT;
}

const char* nk_http_reason(int code) {
    switch(code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 422: return "Unprocessable Entity";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    // An empty string rather than null, because the reply code passes the result straight to a
    // "%s" format.
    default: return "";
    }
}

} // extern "C"
