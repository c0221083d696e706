// Netkit's pure helpers: glob, URL and path helpers, HTTP heads and query variables, JSON
// getters, base64/SHA-1, WebSocket frame headers and the formatted output.
#include <netkit/nk_util.h>

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>

namespace {

// Turns a slice into a std::string so that EXPECT_EQ can compare and print it. A null buf gives an
// empty string, so a check through this helper cannot tell an absent slice from an empty one.
std::string S(NkStr s) {
    return s.buf ? std::string(s.buf, s.len) : std::string();
}

// The pattern has to cover the whole text: "GET" does not match "GETX". '?' takes exactly one
// character, '*' takes a run that may be empty but stops at '/', and '#' also runs across '/'.
TEST(NkGlob, Table) {
    struct Case {
        const char* pattern;
        const char* text;
        bool match;
    } cases[] = {
        {"*", "GET", true},
        {"GET", "GET", true},
        {"GET", "GETX", false},
        {"G?T", "GET", true},
        {"G?T", "GT", false},
        {"*/version", "api/version", true},
        {"*/version", "/api/version", false}, // '*' does not cross '/', and "" then "/api" would be needed
        {"#/version", "/api/version", true},
        {"/api/#", "/api/status", true},
        {"/api/#", "/api/", true},
        {"/api/#", "/index.html", false},
        {"*/*/down/v1/#", "devices/abc/down/v1/link/otp", true},
        {"*/*/down/v1/#", "devices/a/b/down/v1/x", false},
        {"sessions/*/up/v1/#", "sessions/s1/up/v1/r/1", true},
        {"#a*b", "a/ab", true}, // needs backtracking into '#'
        {"*", "", true},
        {"?", "", false},
        {"#", "a/b/c", true},
        {"a*", "a/b", false},
    };
    for(const auto& c : cases) {
        EXPECT_EQ(nk_glob_str(c.pattern, nk_str(c.text)), c.match) << c.pattern << " vs " << c.text;
    }
}

// The decoder returns the decoded length without the NUL, or -1. In "a%20b+c" the three bytes of
// %20 become one, so 7 bytes in give 5 out. The last argument decides whether '+' becomes a space,
// as in form data, or stays as it is.
TEST(NkUrl, DecodeAndParts) {
    char out[16];
    EXPECT_EQ(nk_url_decode("a%20b+c", 7, out, sizeof(out), true), 5);
    EXPECT_STREQ(out, "a b c");
    EXPECT_EQ(nk_url_decode("a+b", 3, out, sizeof(out), false), 3);
    EXPECT_STREQ(out, "a+b");
    // An escape cut off by the end of the input is an error, just like one with digits that are
    // not hex; neither is copied through literally.
    EXPECT_EQ(nk_url_decode("%2", 2, out, sizeof(out), false), -1);
    EXPECT_EQ(nk_url_decode("%zz", 3, out, sizeof(out), false), -1);
    EXPECT_EQ(nk_url_decode("0123456789abcdef", 16, out, sizeof(out), false), -1); // no room for the NUL

    // The colon in "user:pw" must not be taken for the one before the port, so the user part has
    // to be skipped before host and port are split.
    EXPECT_EQ(S(nk_url_host("https://user:pw@example.test:8443/a?b")), "example.test");
    EXPECT_EQ(nk_url_port("https://user:pw@example.test:8443/a?b"), 8443);
    // Without a port in the URL the scheme supplies it.
    EXPECT_EQ(nk_url_port("https://h/"), 443);
    EXPECT_EQ(nk_url_port("http://h"), 80);
    EXPECT_EQ(nk_url_port("mqtts://broker"), 8883);
    EXPECT_EQ(nk_url_port("mqtt://broker"), 1883);
    // A port that is written but unusable gives 0, not the scheme's default: 99999 is above 65535,
    // and "8x" has a character left over after the digits.
    EXPECT_EQ(nk_url_port("http://h:99999/"), 0);
    EXPECT_EQ(nk_url_port("http://h:8x/"), 0);
    EXPECT_TRUE(nk_url_is_tls("mqtts://b"));
    EXPECT_TRUE(nk_url_is_tls("HTTPS://b"));
    EXPECT_FALSE(nk_url_is_tls("http://b"));
    // A URL without a path still gives "/", which a request line needs. The query stays part of
    // the URI.
    EXPECT_STREQ(nk_url_uri("http://127.0.0.1"), "/");
    EXPECT_STREQ(nk_url_uri("http://h:1/x/y?z=1"), "/x/y?z=1");
    // The colons inside the brackets belong to the IPv6 address; the brackets themselves are
    // dropped from the host.
    EXPECT_EQ(S(nk_url_host("http://[::1]:80/")), "::1");
}

// Escapes are decoded before the path is checked, so "/%2e%2e/secret" is refused just like
// "/../secret". A ".." counts when it is a whole segment, which is why "/..hidden" passes. Empty
// and "." segments vanish, a trailing slash stays, and the root's own trailing slash is not
// doubled.
TEST(NkPath, SanityAndConfinement) {
    struct Case {
        const char* raw;
        const char* out; // nullptr: refused
    } cases[] = {
        {"/index.html", "/r/www/index.html"},
        {"/a//b/./c", "/r/www/a/b/c"},
        {"/dir/", "/r/www/dir/"},
        {"/", "/r/www/"},
        {"/../secret", nullptr},
        {"/a/../../b", nullptr},
        {"/%2e%2e/secret", nullptr},
        {"/%2E%2E%2fsecret", nullptr},
        {"/a%00b", nullptr},
        {"/a\\..\\b", nullptr},
        {"/a%5cb", nullptr},
        {"/C:/x", nullptr},
        {"/bad%zz", nullptr},
        {"/..hidden", "/r/www/..hidden"},
        {"/%20space", "/r/www/ space"},
    };
    for(const auto& c : cases) {
        char out[64];
        const bool ok = nk_path_confine("/r/www/", nk_str(c.raw), out, sizeof(out));
        if(c.out) {
            EXPECT_TRUE(ok) << c.raw;
            // The buffer starts uninitialised, so its text is looked at after a success and not
            // otherwise; the refused branch below takes the same care when it builds its message.
            if(ok) {
                EXPECT_STREQ(out, c.out) << c.raw;
            }
        } else {
            EXPECT_FALSE(ok) << c.raw << " -> " << (ok ? out : "");
        }
    }
    char tiny[8];
    // The joined path "/root/longer/path" needs 17 characters and a NUL. With 8 bytes of room the
    // call must fail, since a shortened path would name a different file.
    EXPECT_FALSE(nk_path_confine("/root", nk_str("/longer/path"), tiny, sizeof(tiny)));
    EXPECT_TRUE(nk_path_is_sane(nk_str("a/b.c")));
    EXPECT_FALSE(nk_path_is_sane(nk_str("..")));
    // "a/.." would not climb above its starting point, yet it is refused: the check looks for the
    // segment and does not work out where the path ends up.
    EXPECT_FALSE(nk_path_is_sane(nk_str("a/..")));
}

// Two requests lie back to back in one buffer. The first parse must stop its body at
// Content-Length, and message.len then tells the caller where the next request starts.
TEST(NkHttp, RequestHeadAndPipelining) {
    const std::string two =
        "POST /api/name?x=1&key=a%20b HTTP/1.1\r\nHost: d\r\ncontent-LENGTH: 5\r\nX-API-Token:  1234 \r\n\r\nhello"
        "GET /b HTTP/1.0\r\n\r\n";
    NkHttpMessage hm;
    // The result is the length of the head including its blank line, so the whole message is this
    // plus the 5 body bytes.
    const int head = nk_http_parse_request(two.data(), two.size(), &hm);
    ASSERT_GT(head, 0);
    EXPECT_EQ(S(hm.method), "POST");
    EXPECT_EQ(S(hm.uri), "/api/name");
    // The query is handed over still encoded; decoding it here would make an escaped '&' look like
    // a separator.
    EXPECT_EQ(S(hm.query), "x=1&key=a%20b");
    EXPECT_EQ(S(hm.proto), "HTTP/1.1");
    EXPECT_EQ(hm.content_length, 5);
    EXPECT_EQ(S(hm.body), "hello");
    EXPECT_EQ(hm.message.len, size_t(head) + 5);
    ASSERT_NE(nk_http_get_header(&hm, "x-api-token"), nullptr);
    // Names compare without regard to case, and the spaces on both sides of the value are trimmed.
    EXPECT_EQ(S(*nk_http_get_header(&hm, "X-Api-Token")), "1234");
    EXPECT_EQ(nk_http_get_header(&hm, "Missing"), nullptr);
    EXPECT_TRUE(hm.keep_alive);

    const std::string rest = two.substr(hm.message.len);
    // The same hm is used again, so the parser must overwrite what the first request left:
    // content_length goes from 5 to 0 and keep_alive from true to false.
    ASSERT_GT(nk_http_parse_request(rest.data(), rest.size(), &hm), 0);
    EXPECT_EQ(S(hm.uri), "/b");
    EXPECT_EQ(hm.content_length, 0);
    EXPECT_FALSE(hm.keep_alive); // HTTP/1.0 without keep-alive
}

// Repeated Content-Length headers pass when they agree (3 and 3) and are refused when they differ
// (1 and 2), because the end of the body would be ambiguous. A chunked body has length -1, as its
// size is not known from the head. Lines ending in a bare LF are accepted.
TEST(NkHttp, RequestFramingAndErrors) {
    struct Case {
        const char* text;
        int result; // > 0 means "parsed"
        int64_t length;
        bool chunked;
        bool keep_alive;
    } cases[] = {
        {"GET / HTTP/1.1\r\nHost: x\r\n", NK_HTTP_INCOMPLETE, 0, false, false},
        {"GET / HTTP/1.1\r\nConnection: close\r\n\r\n", 1, 0, false, false},
        {"GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", 1, 0, false, true},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", 1, -1, true, true},
        {"POST / HTTP/1.1\r\nContent-Length: 12x\r\n\r\n", NK_HTTP_BAD, 0, false, false},
        {"POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", NK_HTTP_BAD, 0, false, false},
        {"POST / HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\n", 1, 3, false, true},
        {"POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", NK_HTTP_BAD, 0, false, false},
        {"get / HTTP/1.1\r\n\r\n", NK_HTTP_BAD, 0, false, false},
        {"GET / FTP/1.0\r\n\r\n", NK_HTTP_BAD, 0, false, false},
        {"GET /\x01 HTTP/1.1\r\n\r\n", NK_HTTP_BAD, 0, false, false},
        {"GET / HTTP/1.1\r\nNoColon\r\n\r\n", NK_HTTP_BAD, 0, false, false},
        {"GET / HTTP/1.1\r\nBad Name: v\r\n\r\n", NK_HTTP_BAD, 0, false, false},
        {"GET / HTTP/1.1\n\n", 1, 0, false, true},
    };
    for(const auto& c : cases) {
        NkHttpMessage hm;
        const int r = nk_http_parse_request(c.text, strlen(c.text), &hm);
        // The other columns count for parsed rows; in the rows that expect an error they are
        // fillers and are not compared.
        if(c.result > 0) {
            EXPECT_GT(r, 0) << c.text;
            EXPECT_EQ(hm.content_length, c.length) << c.text;
            EXPECT_EQ(hm.chunked, c.chunked) << c.text;
            EXPECT_EQ(hm.keep_alive, c.keep_alive) << c.text;
        } else {
            EXPECT_EQ(r, c.result) << c.text;
        }
    }
    std::string many = "GET / HTTP/1.1\r\n";
    // The loop runs up to and including the limit, which makes one header too many.
    for(int i = 0; i <= NK_HTTP_MAX_HEADERS; i++) many += "H" + std::to_string(i) + ": v\r\n";
    many += "\r\n";
    NkHttpMessage hm;
    EXPECT_EQ(nk_http_parse_request(many.data(), many.size(), &hm), NK_HTTP_TOO_MANY_HEADERS);
}

TEST(NkHttp, Response) {
    const char* r = "HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\n\r\nabcdef";
    NkHttpMessage hm;
    ASSERT_GT(nk_http_parse_response(r, strlen(r), &hm), 0);
    EXPECT_EQ(hm.status, 404);
    EXPECT_EQ(S(hm.reason), "Not Found");
    // Six bytes follow the head but Content-Length is 3, so the body ends after "abc".
    EXPECT_EQ(S(hm.body), "abc");
    const char* open = "HTTP/1.0 200 OK\r\n\r\nstream";
    ASSERT_GT(nk_http_parse_response(open, strlen(open), &hm), 0);
    EXPECT_EQ(hm.content_length, -1); // until the close
    EXPECT_EQ(S(hm.body), "stream");
    // 19 is the length of this literal without its NUL and must change with the text; a shorter
    // count would cut off the blank line.
    EXPECT_EQ(nk_http_parse_response("HTTP/1.1 2x0 OK\r\n\r\n", 19, &hm), NK_HTTP_BAD);
    EXPECT_STREQ(nk_http_reason(411), "Length Required");
    EXPECT_STREQ(nk_http_reason(405), "Method Not Allowed");
}

// The size counts the NUL: the 11 digits of "long" fail with 11 and fit with 12. A name without a
// value, an empty value and a missing name give the same result. Names must match in full, so
// "mod" finds nothing although "mode" is there, and the broken escape in "bad" does not stop
// "mode2" after it from being found.
TEST(NkHttp, QueryVariables) {
    const NkStr q = nk_str("mode=key&key=1234&empty=&flag&sp=a+b%21&long=12345678901&bad=%zz&mode2=x");
    struct Case {
        const char* name;
        size_t size;
        int result;
        const char* value;
    } cases[] = {
        {"mode", 11, 3, "key"},
        {"key", 11, 4, "1234"},
        {"empty", 11, NK_VAR_ABSENT, ""},
        {"flag", 11, NK_VAR_ABSENT, ""},
        {"missing", 11, NK_VAR_ABSENT, ""},
        {"sp", 11, 4, "a b!"},
        {"long", 11, NK_VAR_TOO_LONG, ""},
        {"long", 12, 11, "12345678901"},
        {"bad", 11, NK_VAR_BAD, ""},
        {"mode2", 11, 1, "x"},
        {"mod", 11, NK_VAR_ABSENT, ""},
    };
    for(const auto& c : cases) {
        char buf[32];
        EXPECT_EQ(nk_http_get_var(q, c.name, buf, c.size), c.result) << c.name;
        // buf is not initialised, so the rows that expect an error also prove that the call leaves
        // an empty string behind.
        EXPECT_STREQ(buf, c.value) << c.name;
    }
}

// nk_json_get returns the offset of the raw value in the text and stores its length in len;
// negative codes report errors. The typed getters take the same paths and convert the value.
TEST(NkJson, GettersTable) {
    const NkStr j = nk_str(R"({"a":{"b":[10,{"c":"x\"y\u00e9\ud83d\ude00"},true]},"n":-1.5e2,"d":1,"s":"hi",)"
                           R"("f":false,"z":null,"big":1e40,"e":{},"l":[]})");
    int len = 0;
    EXPECT_EQ(nk_json_get(j, "$", &len), 0);
    EXPECT_EQ(size_t(len), j.len);
    const int off = nk_json_get(j, "$.a.b[0]", &len);
    ASSERT_GE(off, 0);
    EXPECT_EQ(std::string(j.buf + off, size_t(len)), "10");
    EXPECT_EQ(nk_json_get(j, "$.a.b[3]", &len), NK_JSON_NOT_FOUND);
    EXPECT_EQ(nk_json_get(j, "$.nope", &len), NK_JSON_NOT_FOUND);
    // A step into a value that has no members, here a string, counts as not found and is not
    // reported as a different error.
    EXPECT_EQ(nk_json_get(j, "$.s.x", &len), NK_JSON_NOT_FOUND);
    EXPECT_EQ(nk_json_get(j, "$.e.x", &len), NK_JSON_NOT_FOUND);
    EXPECT_EQ(nk_json_get(j, "$.l[0]", &len), NK_JSON_NOT_FOUND);
    double d = 0;
    EXPECT_TRUE(nk_json_get_num(j, "$.n", &d));
    EXPECT_EQ(d, -150.0);
    EXPECT_FALSE(nk_json_get_num(j, "$.s", &d));
    EXPECT_EQ(nk_json_get_long(j, "$.d", 7), 1);
    EXPECT_EQ(nk_json_get_long(j, "$.n", 7), -150);
    EXPECT_EQ(nk_json_get_long(j, "$.missing", 7), 7);
    // 1e40 does not fit, so the result is clamped to the largest 32-bit value; the default 7 is
    // for values that are missing.
    EXPECT_EQ(nk_json_get_long(j, "$.big", 7), 2147483647L);
    bool b = false;
    EXPECT_TRUE(nk_json_get_bool(j, "$.a.b[2]", &b));
    EXPECT_TRUE(b);
    EXPECT_TRUE(nk_json_get_bool(j, "$.f", &b));
    EXPECT_FALSE(b);
    EXPECT_FALSE(nk_json_get_bool(j, "$.z", &b));
    char* s = nk_json_get_str(j, "$.a.b[1].c");
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "x\"y\xc3\xa9\xf0\x9f\x98\x80");
    free(s);
    EXPECT_EQ(nk_json_get_str(j, "$.d"), nullptr);
}

TEST(NkJson, MalformedAndDeep) {
    const char* bad[] = {"",        "{",  "{\"a\":}",         "{\"a\" 1}", "[1,]", "{\"a\":tru}",
                         "\"\\x\"", "01", "{\"a\":\"\x01\"}", "[1 2]",     "-",    "1.",
                         "1e"};
    for(const char* t : bad) {
        int len = 0;
        EXPECT_EQ(nk_json_get(nk_str(t), "$", &len), NK_JSON_INVALID) << t;
    }
    // The brackets balance, so depth is the one thing wrong with this text.
    std::string deep(100, '[');
    deep += std::string(100, ']');
    int len = 0;
    EXPECT_EQ(nk_json_get(nk_str(deep.c_str()), "$", &len), NK_JSON_TOO_DEEP);
    // A string with an escaped NUL is refused rather than cut short.
    EXPECT_EQ(nk_json_get_str(nk_str("{\"a\":\"x\\u0000y\"}"), "$.a"), nullptr);
    // The JSON is valid here; it is the path that is refused, because it does not start with '$'.
    EXPECT_EQ(nk_json_get(nk_str("{\"a\":1}"), "a", &len), NK_JSON_INVALID);
}

TEST(NkCodec, Base64AndSha1) {
    struct Case {
        const char* plain;
        const char* coded;
    } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}};
    for(const auto& c : cases) {
        char out[16];
        // The result is the coded length without the NUL. It is 0 for empty input, which is also
        // the failure value below, where "foo" needs 4 characters and a NUL but has 4 bytes.
        EXPECT_EQ(nk_base64_encode(c.plain, strlen(c.plain), out, sizeof(out)), strlen(c.coded));
        EXPECT_STREQ(out, c.coded);
        uint8_t back[16];
        EXPECT_EQ(nk_base64_decode(c.coded, strlen(c.coded), back, sizeof(back)), int(strlen(c.plain)));
        EXPECT_EQ(std::string(reinterpret_cast<char*>(back), strlen(c.plain)), c.plain);
    }
    uint8_t back[8];
    // Three refusals: a length that is not a multiple of 4, padding inside a group, and 6 decoded
    // bytes for a buffer of 5.
    EXPECT_EQ(nk_base64_decode("Zm9", 3, back, sizeof(back)), -1);
    EXPECT_EQ(nk_base64_decode("Z=9v", 4, back, sizeof(back)), -1);
    EXPECT_EQ(nk_base64_decode("Zm9vYmFy", 8, back, 5), -1);
    char small[4];
    EXPECT_EQ(nk_base64_encode("foo", 3, small, sizeof(small)), 0u);
    uint8_t digest[20];
    nk_sha1("abc", 3, digest);
    char hex[41];
    // Every call writes two digits and a NUL that the next one overwrites; the last NUL lands in
    // hex[40], hence the 41 bytes.
    for(int i = 0; i < 20; i++) snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    EXPECT_STREQ(hex, "a9993e364706816aba3e25717850c26c9cd0d89d");
    // 1000 bytes are 15 full SHA-1 blocks of 64 and 40 bytes more, so this covers the step from
    // block to block that "abc" does not reach.
    const std::string million(1000, 'a');
    nk_sha1(million.data(), million.size(), digest);
    for(int i = 0; i < 20; i++) snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    EXPECT_STREQ(hex, "291e9a6c66994949b57ba5e650361e98fc36b1ba");
    // A 20-byte digest becomes 28 base64 characters, plus the NUL.
    char accept[29];
    nk_ws_accept_key(nk_str("dGhlIHNhbXBsZSBub25jZQ=="), accept);
    EXPECT_STREQ(accept, "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(NkWs, FrameHeaders) {
    const uint8_t mask[4] = {1, 2, 3, 4};
    // The lengths sit on both sides of each change of encoding: up to 125 in the second byte, up
    // to 65535 in 2 extra bytes, beyond that in 8. With the 4 mask bytes the headers take 6, 8 and
    // 14 bytes, and 14 is the size of h.
    for(uint64_t len : {uint64_t(0), uint64_t(125), uint64_t(126), uint64_t(65535), uint64_t(65536)}) {
        uint8_t h[14];
        const size_t n = nk_ws_build_header(h, NkWsOpBinary, true, len, mask);
        NkWsFrame f;
        EXPECT_EQ(nk_ws_parse_header(h, n, &f), int(n));
        EXPECT_EQ(f.payload_len, len);
        EXPECT_TRUE(f.masked && f.fin);
        EXPECT_EQ(memcmp(f.mask, mask, 4), 0);
        // One byte short means 0, wait for more, which must stay distinct from NK_WS_BAD.
        EXPECT_EQ(nk_ws_parse_header(h, n - 1, &f), 0);
    }
    struct Bad {
        uint8_t b[10];
        size_t n;
    } bad[] = {
        {{0xC1, 0x00}, 2},                             // RSV1 without an extension
        {{0x83, 0x00}, 2},                             // reserved opcode
        {{0x09, 0x00}, 2},                             // fragmented ping
        {{0x89, 0x7E, 0x00, 0x7E}, 4},                 // ping longer than 125
        {{0x82, 0x7F, 0x80, 0, 0, 0, 0, 0, 0, 0}, 10}, // top bit of a 64-bit length
    };
    for(const auto& b : bad) {
        NkWsFrame f;
        EXPECT_EQ(nk_ws_parse_header(b.b, b.n, &f), NK_WS_BAD) << int(b.b[0]);
    }
    uint8_t data[5] = {'h' ^ 2, 'e' ^ 3, 'l' ^ 4, 'l' ^ 1, 'o' ^ 2};
    // The last argument is the position in the payload where this piece starts. From 1 the mask
    // runs 2, 3, 4, 1, 2, matching the values above, so a payload can be unmasked in pieces.
    nk_ws_unmask(data, 5, mask, 1);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data), 5), "hello");
}

TEST(NkPrint, ExtensionsAndCConversions) {
    char buf[128];
    const size_t n1 = nk_xsnprintf(buf, sizeof(buf), "{%m:%d,%s}", "a\"b\\\n\x01", -5, "ok");
    EXPECT_EQ(n1, strlen(buf));
    EXPECT_STREQ(buf, "{\"a\\\"b\\\\\\n\\u0001\":-5,ok}");
    // %M takes a pointer and then a size_t. The cast matters: a plain int has the wrong type for a
    // variadic argument read as size_t.
    nk_xsnprintf(buf, sizeof(buf), "%.*m|%M|%.*s|%5s|%-4s|", 2, "abc", "foo", size_t(3), 2, "xyz", "r", "l");
    EXPECT_STREQ(buf, "\"ab\"|Zm9v|xy|    r|l   |");
    nk_xsnprintf(buf, sizeof(buf), "%lu %02x %lld %zu %.2f %c %% %5.1f", 4000000000UL, 10u, -3LL, size_t(9), 1.005, 'q',
                 2.25);
    // 1.005 is stored slightly below its decimal value and so prints as 1.00. 2.25 is exact, a
    // true tie, and rounds to the even digit: 2.2, padded to width 5.
    EXPECT_STREQ(buf, "4000000000 0a -3 9 1.00 q %   2.2");
    // Truncation keeps the full length as the result.
    EXPECT_EQ(nk_xsnprintf(buf, 4, "%s", "abcdef"), 6u);
    EXPECT_STREQ(buf, "abc");
    // The base64 of a large block, in pieces.
    std::string big(6400, '\x5a');
    std::string out(9000, '\0');
    const size_t n = nk_xsnprintf(out.data(), out.size(), "%M\r\n", big.data(), big.size());
    // 6400 bytes make 2133 full groups of three and one byte left over, so 2134 groups of 4
    // characters: 8536, plus the CR LF. Padding between the pieces would change this count.
    EXPECT_EQ(n, 8536u + 2u);
}

} // namespace
