// Which raw requests from the cloud the proxy replays: one whole request under /api/, never the
// firmware upload however its path is spelt, never a WebSocket upgrade, nothing smuggled behind.
#include "mqtt_http_proxy_i.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Checks mqtt_http_proxy_request_is_valid against a table of raw requests with the expected
// verdict, and then against the size cap. The first test walks the table, so a new rule normally
// needs just a new row; the second builds its requests from MQTT_HTTP_PROXY_MAX_REQUEST and
// follows that constant when it changes.
struct Case {
    const char* name;
    std::string request;
    bool valid;
};

// Accepted requests come first, then refused ones. Several rows are near pairs that pin down a
// rule: GET /api/update passes and POST to it doesn't, while POST /api/update/check passes, so
// neither path nor prefix alone decides. "%75" is an escaped "u", which makes that path another
// spelling of the upload.
const Case kCases[] = {
    {"plain GET", "GET /api/status HTTP/1.1\r\nHost: d\r\n\r\n", true},
    {"trailing slash", "GET /api/status/ HTTP/1.1\r\n\r\n", true},
    {"query kept", "GET /api/account/info?x=1 HTTP/1.1\r\n\r\n", true},
    {"HTTP/1.0", "GET /api/version HTTP/1.0\r\n\r\n", true},
    {"body as announced", "PUT /api/tazu/snapshot HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}", true},
    {"update check", "POST /api/update/check HTTP/1.1\r\n\r\n", true},
    {"GET update", "GET /api/update HTTP/1.1\r\n\r\n", true},
    {"static file", "GET /index.html HTTP/1.1\r\n\r\n", false},
    {"api root", "GET /api/ HTTP/1.1\r\n\r\n", false},
    {"api without slash", "GET /api HTTP/1.1\r\n\r\n", false},
    {"api prefix only", "GET /apix/status HTTP/1.1\r\n\r\n", false},
    {"not HTTP", "hello", false},
    {"head incomplete", "GET /api/status HTTP/1.1\r\n", false},
    {"response, not request", "HTTP/1.1 200 OK\r\n\r\n", false},
    {"upload", "POST /api/update HTTP/1.1\r\nContent-Length: 0\r\n\r\n", false},
    {"upload, slash", "POST /api/update/ HTTP/1.1\r\n\r\n", false},
    {"upload, two slashes", "POST /api/update// HTTP/1.1\r\n\r\n", false},
    {"upload, dot", "POST /api/update/./ HTTP/1.1\r\n\r\n", false},
    {"upload, escaped", "POST /api/%75pdate HTTP/1.1\r\n\r\n", false},
    {"upload, slash before", "POST /api//update HTTP/1.1\r\n\r\n", false},
    {"WebSocket", "GET /api/screen/ws HTTP/1.1\r\nConnection: upgrade\r\n\r\n", false},
    {"WebSocket, token list",
     "GET /api/screen/ws HTTP/1.1\r\nConnection: keep-alive, Upgrade\r\nUpgrade: websocket\r\n\r\n", false},
    {"WebSocket, key only", "GET /api/input HTTP/1.1\r\nSec-WebSocket-Key: dGhlIHNhbXBsZQ==\r\n\r\n", false},
    {"second request behind", "GET /api/status HTTP/1.1\r\n\r\nPOST /api/update HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
     false},
    {"body longer than announced", "PUT /api/tazu/snapshot HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}GET /", false},
    {"body shorter than announced", "PUT /api/tazu/snapshot HTTP/1.1\r\nContent-Length: 9\r\n\r\n{}", false},
    {"chunked body", "POST /api/name HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", false},
};

TEST(MqttHttpProxyCheck, RequestsTheProxyReplays) {
    for(const Case& c : kCases) {
        // EXPECT lets the loop go on after a mismatch, and the name tells which row failed.
        EXPECT_EQ(mqtt_http_proxy_request_is_valid(c.request.data(), c.request.size()), c.valid) << c.name;
    }
}

TEST(MqttHttpProxyCheck, RequestsAboveTheCapAreRefused) {
    // The body alone fills the cap, so the head pushes the request over it.
    std::string body(MQTT_HTTP_PROXY_MAX_REQUEST, 'x');
    const std::string head = "PUT /api/name HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    const std::string request = head + body;
    EXPECT_FALSE(mqtt_http_proxy_request_is_valid(request.data(), request.size()));
    // The shorter body can't need more digits in Content-Length, so the new head is no longer than
    // the old one and the whole stays within the cap. With a cap of 4096 the head takes 48 bytes
    // and the body 4048, exactly 4096 together.
    body.resize(MQTT_HTTP_PROXY_MAX_REQUEST - head.size());
    const std::string fits =
        "PUT /api/name HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    EXPECT_TRUE(mqtt_http_proxy_request_is_valid(fits.data(), fits.size()));
}

} // namespace
