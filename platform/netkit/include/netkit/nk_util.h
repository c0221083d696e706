/*
 * Netkit's pure helpers: text views, glob matching, URL and path helpers, HTTP head parsing and
 * query variables, JSON getters, base64, SHA-1, WebSocket framing and formatted output with the
 * JSON-string and base64 conversions. No socket, no allocation except where a result is said to
 * be allocated (the firmware heap on the device).
 */
#pragma once

#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A span of text, not NUL-terminated. */
typedef struct {
    const char* buf;
    size_t len;
} NkStr;

NkStr nk_str(const char* s);
NkStr nk_str_n(const char* s, size_t len);
/* Exact and case-insensitive comparisons with a NUL-terminated text. */
bool nk_str_eq(NkStr a, const char* b);
bool nk_str_ieq(NkStr a, const char* b);

/* '?' one character, '*' a run of characters without '/', '#' any run. */
bool nk_glob(const char* pattern, size_t pattern_len, const char* text, size_t text_len);
bool nk_glob_str(const char* pattern, NkStr text);

/* Percent-decoding; '+' becomes a blank when plus_is_space. Returns the decoded length (the
 * output is NUL-terminated) or -1 for a malformed escape or an output too small. */
int nk_url_decode(const char* src, size_t src_len, char* dst, size_t dst_size, bool plus_is_space);

/* URL parts: "scheme://user:pass@host:port/path?query". A missing port gives the scheme's default
 * (http/ws 80, https/wss 443, mqtt 1883, mqtts 8883), 0 when unknown or malformed. */
NkStr nk_url_host(const char* url);
uint16_t nk_url_port(const char* url);
bool nk_url_is_tls(const char* url);
/* The path with its query; "/" when the URL has none. */
const char* nk_url_uri(const char* url);

/* True when the (decoded) path has no "..", NUL, backslash or drive prefix. */
bool nk_path_is_sane(NkStr path);
/* Decodes the raw URI path, refuses what nk_path_is_sane refuses, folds "//" and "/./", and writes
 * root + path into out. False when refused or when out is too small. */
bool nk_path_confine(const char* root, NkStr raw_uri, char* out, size_t out_size);

/* ---- HTTP heads ---- */

#define NK_HTTP_MAX_HEADERS 32

typedef struct {
    NkStr name;
    NkStr value;
} NkHttpHeader;

typedef struct {
    NkStr method, uri, query, proto; /* request: "GET", raw path, text after '?', "HTTP/1.1" */
    int status;                      /* response: status code; request: 0 */
    NkStr reason;                    /* response: reason phrase */
    NkHttpHeader headers[NK_HTTP_MAX_HEADERS];
    size_t header_count;
    NkStr head;             /* request or status line through the blank line */
    NkStr body;             /* what is buffered of the body (up to its length) */
    NkStr message;          /* head + body */
    int64_t content_length; /* -1 when not announced */
    bool chunked;           /* Transfer-Encoding: chunked */
    bool keep_alive;        /* the connection stays open after this message */
} NkHttpMessage;

/* Parsing results: > 0 head length; 0 incomplete; negative: malformed. */
#define NK_HTTP_INCOMPLETE 0
#define NK_HTTP_BAD (-1)
#define NK_HTTP_TOO_MANY_HEADERS (-2)

int nk_http_parse_request(const char* buf, size_t len, NkHttpMessage* hm);
int nk_http_parse_response(const char* buf, size_t len, NkHttpMessage* hm);
/* Case-insensitive header lookup; NULL when absent. */
const NkStr* nk_http_get_header(const NkHttpMessage* hm, const char* name);

/* Query variables: the decoded value's length (> 0), or one of these. An empty value counts as
 * absent, as does a value longer than dst_size - 1. dst is always NUL-terminated. */
#define NK_VAR_ABSENT (-1)
#define NK_VAR_TOO_LONG (-2)
#define NK_VAR_BAD (-3)
int nk_http_get_var(NkStr query, const char* name, char* dst, size_t dst_size);

/* The standard reason phrase of a status code ("" for an unknown one). */
const char* nk_http_reason(int code);

/* ---- JSON getters ("$", "$.a.b", "$.a[2].c") ---- */

#define NK_JSON_INVALID (-1)
#define NK_JSON_TOO_DEEP (-2)
#define NK_JSON_NOT_FOUND (-3)

/* Offset of the value at path and its length in *len; negative when absent or malformed. */
int nk_json_get(NkStr json, const char* path, int* len);
bool nk_json_get_num(NkStr json, const char* path, double* value);
bool nk_json_get_bool(NkStr json, const char* path, bool* value);
/* An integer value (a number truncated), or dflt. */
long nk_json_get_long(NkStr json, const char* path, long dflt);
/* A string value, unescaped, NUL-terminated, allocated (free() it); NULL when absent or not a string. */
char* nk_json_get_str(NkStr json, const char* path);
/* Unescapes a JSON string body (without quotes); returns the length or -1. */
int nk_json_unescape(const char* src, size_t len, char* dst, size_t dst_size);

/* ---- base64 and SHA-1 ---- */

/* Output length of encoding n bytes (without the NUL). */
size_t nk_base64_encoded_len(size_t n);
/* Writes the encoding and a NUL; returns its length, or 0 when dst is too small. */
size_t nk_base64_encode(const void* src, size_t n, char* dst, size_t dst_size);
/* Returns the decoded length or -1 (bad character, bad padding, dst too small). */
int nk_base64_decode(const char* src, size_t n, void* dst, size_t dst_size);
void nk_sha1(const void* data, size_t n, uint8_t digest[20]);

/* ---- WebSocket frames ---- */

typedef enum {
    NkWsOpContinuation = 0,
    NkWsOpText = 1,
    NkWsOpBinary = 2,
    NkWsOpClose = 8,
    NkWsOpPing = 9,
    NkWsOpPong = 10,
} NkWsOp;

typedef struct {
    uint8_t op;
    bool fin;
    bool masked;
    uint8_t mask[4];
    size_t header_len;
    uint64_t payload_len;
} NkWsFrame;

/* Parses a frame header: > 0 header length; 0 incomplete; NK_WS_BAD for reserved bits, an unknown
 * opcode, a fragmented or over-long control frame or a length with its top bit set. */
#define NK_WS_BAD (-1)
int nk_ws_parse_header(const uint8_t* buf, size_t len, NkWsFrame* frame);
/* XORs data with the mask, the mask's phase starting at offset. */
void nk_ws_unmask(uint8_t* data, size_t n, const uint8_t mask[4], size_t offset);
/* Writes a header (at most 14 bytes) and returns its length; mask NULL for a server frame. */
size_t nk_ws_build_header(uint8_t* out, uint8_t op, bool fin, uint64_t payload_len, const uint8_t* mask);
/* Sec-WebSocket-Accept for a key: 28 characters and a NUL. */
void nk_ws_accept_key(NkStr key, char out[29]);

/* ---- Formatted output ----
 * The C conversions plus two of ours:
 *   %m    a quoted, JSON-escaped string: (const char*); with "%.*m": (int length, const char*)
 *   %M    base64 of bytes: (const void* data, size_t length)
 * The compiler cannot check these, so the functions carry no format attribute; use the plain
 * printf family where neither is needed. */
typedef void (*NkOutFn)(const char* data, size_t len, void* context);

size_t nk_vxprintf(NkOutFn out, void* context, const char* format, va_list args);
size_t nk_xprintf(NkOutFn out, void* context, const char* format, ...);
/* Like snprintf: returns the whole length, writes at most size bytes with the NUL. */
size_t nk_xsnprintf(char* buf, size_t size, const char* format, ...);
size_t nk_vxsnprintf(char* buf, size_t size, const char* format, va_list args);

#ifdef __cplusplus
}
#endif
