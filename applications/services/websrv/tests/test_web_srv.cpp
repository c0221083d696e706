// The web server over lwIP's loopback inside the firmware, on a RAM card: raw socket clients
// reach it as a peer that is neither on the USB interface nor one of the firmware's own
// connections, and a netkit client as an in-process caller. Also the access file's forms and the
// dispatch's prefix rules.
#include "storage_test_card.h"
#include "web_srv_test.h"
#include "web_access.h"
#include "web_srv_i.h"

#include <services/storage/storage.h>

#include <toolbox/json_config.h>
#include <vuxo/core/kernel.h>
#include <vuxo/core/record.h>
#include <vuxo/core/thread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace {

using web_srv_test::kUpgrade;
using web_srv_test::raw_request;
using web_srv_test::Reply;
using web_srv_test::request;
using web_srv_test::TestServer;

// Runs body in a thread of the web server's application id.
void as_web_server(void (*body)(void*), void* context) {
    run_as_app("web_server", body, context);
}

class WebSrvTest : public testing::Test {
protected:
    WebSrvTest() : card_(320ull << 20) {
        card_.provision();
        card_.install();
    }
    void SetUp() override {
        nk_test_stack_up();
        sys_arch_netconn_sem_alloc();
        service_ = std::make_unique<TestService>();
        vuxo_record_create(RECORD_STORAGE, service_->storage());
    }
    void TearDown() override {
        server_.reset();
        vuxo_record_destroy(RECORD_STORAGE);
        service_.reset();
    }
    // Stores the access settings as POST /api/access would, then starts the server on them.
    void start(ApiAccessMode mode, const char* key) {
        struct Args {
            ApiAccessMode mode;
            const char* key;
        } args{mode, key};
        as_web_server(
            [](void* a) {
                auto* p = static_cast<Args*>(a);
                WebAccess access{};
                web_access_load(&access, WEB_ACCESS_FILE);
                ASSERT_TRUE(web_access_store(&access, WEB_ACCESS_FILE, p->mode, p->key));
            },
            &args);
        start_as_stored();
    }
    void start_as_stored() {
        static uint16_t next_port = 18000;
        server_ = std::make_unique<TestServer>(next_port++);
        ASSERT_TRUE(server_->listening());
    }
    void put_access_file(const std::string& text) {
        const std::string path = "/ext/apps_data/web_server/access.json";
        Storage* storage = service_->storage();
        storage_simply_mkdir(storage, "/ext/apps_data");
        storage_simply_mkdir(storage, "/ext/apps_data/web_server");
        File* f = storage_file_alloc(storage);
        ASSERT_TRUE(storage_file_open(f, path.c_str(), FSAM_WRITE, FSOM_CREATE_ALWAYS));
        storage_file_write(f, text.data(), uint32_t(text.size()));
        storage_file_close(f);
        storage_file_free(f);
    }
    std::string read_access_file() {
        File* f = storage_file_alloc(service_->storage());
        std::string text;
        if(storage_file_open(f, "/ext/apps_data/web_server/access.json", FSAM_READ, FSOM_OPEN_EXISTING)) {
            char buf[512];
            uint32_t n;
            while((n = storage_file_read(f, buf, sizeof(buf))) > 0) text.append(buf, n);
        }
        storage_file_close(f);
        storage_file_free(f);
        return text;
    }
    uint16_t port() const { return server_->port(); }

    TestCard card_;
    std::unique_ptr<TestService> service_;
    std::unique_ptr<TestServer> server_;
};

// A protected request that succeeds with a reply of its own when allowed: GET of a path under
// /api that no route takes falls through to the static files (404 here, no card files).
constexpr int kAllowed = 404;

TEST_F(WebSrvTest, AccessModesForAPeerThatIsNeitherUsbNorInProcess) {
    struct Case {
        ApiAccessMode mode;
        const char* stored_key;
        const char* token; // nullptr: no X-API-Token
        int want;
    };
    const Case cases[] = {
        {ApiAccessDisabled, nullptr, nullptr, 403},       {ApiAccessDisabled, "1234", "1234", 403},
        {ApiAccessEnabled, nullptr, nullptr, kAllowed},   {ApiAccessKeyRequired, "0042", nullptr, 403},
        {ApiAccessKeyRequired, "0042", "0042", kAllowed}, {ApiAccessKeyRequired, "0042", "042", 403},
        {ApiAccessKeyRequired, "0042", "00420", 403},     {ApiAccessKeyRequired, "0042", "", 403},
    };
    for(const Case& c : cases) {
        start(c.mode, c.stored_key);
        const std::string token = c.token ? std::string("X-API-Token: ") + c.token + "\r\n" : "";
        SCOPED_TRACE(std::to_string(c.mode) + " token " + (c.token ? c.token : "(none)"));
        const Reply r = request(port(), "GET", "/api/nothing", token);
        EXPECT_EQ(r.code, c.want);
        if(c.want == 403) {
            EXPECT_EQ(r.body, "{\"error\":\"Forbidden\"}\n");
            EXPECT_NE(r.head.find("Content-Type: application/json"), std::string::npos);
        }
        // The whitelist answers in every mode; POST /api/access is checked like any route.
        EXPECT_EQ(request(port(), "GET", "/api/version").code, 200);
        EXPECT_EQ(request(port(), "GET", "/api/access").code, 200);
        EXPECT_EQ(request(port(), "POST", "/api/access?mode=zzz", token).code, c.want == 403 ? 403 : 400);
    }
}

TEST_F(WebSrvTest, AccessRouteReportsAndChangesTheMode) {
    start(ApiAccessEnabled, nullptr);
    EXPECT_EQ(request(port(), "GET", "/api/access").body, "{\"mode\":\"enabled\",\"key_valid\":false}\n");
    struct Case {
        const char* query;
        int want;
    };
    const Case bad[] = {{"", 400},
                        {"?mode=", 400},
                        {"?mode=Key", 400},
                        {"?mode=key", 400},
                        {"?mode=key&key=123", 400},
                        {"?mode=key&key=12345678901", 400},
                        {"?mode=key&key=12a4", 400},
                        {"?mode=enabled&key=1", 400}};
    for(const Case& c : bad)
        EXPECT_EQ(request(port(), "POST", std::string("/api/access") + c.query).code, c.want) << c.query;
    EXPECT_EQ(request(port(), "DELETE", "/api/access").body, "{\"error\":\"Bad Request\"}\n");

    const Reply set = request(port(), "POST", "/api/access?mode=key&key=7531");
    EXPECT_EQ(set.code, 200);
    EXPECT_EQ(set.body, "{\"result\":\"OK\"}\n");
    EXPECT_EQ(request(port(), "GET", "/api/access").body, "{\"mode\":\"key\",\"key_valid\":true}\n");
    EXPECT_EQ(request(port(), "GET", "/api/nothing").code, 403);
    EXPECT_EQ(request(port(), "GET", "/api/nothing", "X-API-Token: 7531\r\n").code, kAllowed);
    // The file holds the digest, never the digits.
    const std::string file = read_access_file();
    EXPECT_NE(file.find("\"access_mode\""), std::string::npos) << file;
    EXPECT_NE(file.find("pbkdf2-sha256:"), std::string::npos) << file;
    EXPECT_EQ(file.find("7531"), std::string::npos) << file;
    // Back to enabled with the key kept; a restart reads the same settings.
    EXPECT_EQ(request(port(), "POST", "/api/access?mode=disabled", "X-API-Token: 7531\r\n").code, 200);
    start_as_stored();
    EXPECT_EQ(request(port(), "GET", "/api/access").body, "{\"mode\":\"disabled\",\"key_valid\":true}\n");
}

TEST_F(WebSrvTest, WifiRoutesWithoutTheServiceAnswer503) {
    // No Wi-Fi service runs here: every Wi-Fi route says so instead of waiting for its record.
    start(ApiAccessEnabled, nullptr);
    const std::pair<const char*, const char*> routes[] = {
        {"GET", "/api/wifi/status"},
        {"GET", "/api/wifi/networks"},
        {"POST", "/api/wifi/connect"},
        {"POST", "/api/wifi/disconnect"},
    };
    for(const auto& [method, path] : routes) {
        const Reply r = request(port(), method, path);
        EXPECT_EQ(r.code, 503) << path;
        EXPECT_EQ(r.body, "{\"error\":\"WiFi service not available\"}\n") << path;
    }
    // Only the table's methods and exact paths are the module's.
    EXPECT_EQ(request(port(), "POST", "/api/wifi/status").code, 400);
    EXPECT_EQ(request(port(), "GET", "/api/wifi/status/x").code, kAllowed);
}

TEST_F(WebSrvTest, WebSocketUpgradeTakesTheTokenFromTheQueryOnly) {
    start(ApiAccessKeyRequired, "2468");
    EXPECT_EQ(request(port(), "GET", "/api/nothing", std::string(kUpgrade) + "X-API-Token: 2468\r\n").code, 403);
    EXPECT_EQ(request(port(), "GET", "/api/nothing?x-api-token=2468", kUpgrade).code, kAllowed);
    EXPECT_EQ(request(port(), "GET", "/api/nothing?x-api-token=24680000000", kUpgrade).code, 403);
    // Not an upgrade: the query is not a token.
    EXPECT_EQ(request(port(), "GET", "/api/nothing?x-api-token=2468").code, 403);
}

TEST_F(WebSrvTest, FailedKeysBackOffAfterFive) {
    start(ApiAccessKeyRequired, "1357");
    for(int i = 0; i < 4; i++) EXPECT_EQ(request(port(), "GET", "/api/nothing", "X-API-Token: 9999\r\n").code, 403);
    // Four failures still let the right key in, and it clears the count.
    EXPECT_EQ(request(port(), "GET", "/api/nothing", "X-API-Token: 1357\r\n").code, kAllowed);
    for(int i = 0; i < 5; i++) EXPECT_EQ(request(port(), "GET", "/api/nothing", "X-API-Token: 9999\r\n").code, 403);
    EXPECT_EQ(request(port(), "GET", "/api/nothing", "X-API-Token: 1357\r\n").code, 403);
    // The back-off on its own: a check at a tick past it succeeds.
    WebAccess a{};
    a.mode = ApiAccessKeyRequired;
    a.has_key = true;
    a.iterations = 10;
    web_access_digest("1357", 4, a.salt, sizeof(a.salt), a.iterations, a.digest);
    for(int i = 0; i < 6; i++) EXPECT_FALSE(web_access_check_token(&a, nk_str("0000"), 1000));
    EXPECT_FALSE(web_access_check_token(&a, nk_str("1357"), 1000 + WEB_ACCESS_BACKOFF_MS - 1));
    EXPECT_TRUE(web_access_check_token(&a, nk_str("1357"), 1000 + WEB_ACCESS_BACKOFF_MS));
    // A failure after the back-off doubles it.
    for(int i = 0; i < 5; i++) EXPECT_FALSE(web_access_check_token(&a, nk_str("0000"), 100000));
    const uint32_t later = 100000 + WEB_ACCESS_BACKOFF_MS;
    EXPECT_FALSE(web_access_check_token(&a, nk_str("0000"), later));
    EXPECT_FALSE(web_access_check_token(&a, nk_str("1357"), later + 2 * WEB_ACCESS_BACKOFF_MS - 1));
    EXPECT_TRUE(web_access_check_token(&a, nk_str("1357"), later + 2 * WEB_ACCESS_BACKOFF_MS));
}

TEST_F(WebSrvTest, AccessFileForms) {
    struct Case {
        const char* file;
        const char* want_access;
    };
    const Case cases[] = {
        // A plain key is taken, and the file rewritten without it.
        {R"({"access_mode":2,"access_key":"86420"})", "{\"mode\":\"key\",\"key_valid\":true}\n"},
        // A key of three digits is no key: KeyRequired falls back to Disabled.
        {R"({"access_mode":2,"access_key":"123"})", "{\"mode\":\"disabled\",\"key_valid\":false}\n"},
        {R"({"access_mode":2,"access_key_digest":"pbkdf2-sha256:1:zz:00"})",
         "{\"mode\":\"disabled\",\"key_valid\":false}\n"},
        {R"({"access_mode":7})", "{\"mode\":\"disabled\",\"key_valid\":false}\n"},
        {R"({"access_mode":1})", "{\"mode\":\"enabled\",\"key_valid\":false}\n"},
        {"not json", "{\"mode\":\"disabled\",\"key_valid\":false}\n"},
    };
    for(const Case& c : cases) {
        put_access_file(c.file);
        start_as_stored();
        EXPECT_EQ(request(port(), "GET", "/api/access").body, c.want_access) << c.file;
    }
    // The first case's key works from its digest, and its digits are gone.
    put_access_file(R"({"access_mode":2,"access_key":"86420"})");
    start_as_stored();
    EXPECT_EQ(request(port(), "GET", "/api/nothing", "X-API-Token: 86420\r\n").code, kAllowed);
    const std::string file = read_access_file();
    EXPECT_EQ(file.find("86420"), std::string::npos) << file;
    // A missing mode is written back as 0.
    put_access_file("{}");
    start_as_stored();
    std::string written = read_access_file();
    std::erase_if(written, [](char ch) { return ch == ' ' || ch == '\t' || ch == '\n'; });
    EXPECT_EQ(written, "{\"access_mode\":0}");
}

// An upload the card cannot hold: one 500 when a write comes up short, then nothing more is
// written or answered while the rest of the body arrives; the next upload works.
TEST_F(WebSrvTest, AnUploadThatFillsTheCardAnswersOnceAndDrains) {
    start(ApiAccessEnabled, nullptr);
    const Reply usage = request(port(), "GET", "/api/storage/status");
    ASSERT_EQ(usage.code, 200);
    const size_t at = usage.body.find("\"free_bytes\":");
    ASSERT_NE(at, std::string::npos);
    const unsigned long long free_bytes = strtoull(usage.body.c_str() + at + 13, nullptr, 10);
    ASSERT_GT(free_bytes, 0u);
    const unsigned long long length = free_bytes + (4u << 20);

    const int fd = lwip_socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sa = nk_test_loopback(port());
    ASSERT_EQ(lwip_connect(fd, reinterpret_cast<struct sockaddr*>(&sa), sizeof(sa)), 0);
    const std::string head =
        "POST /api/storage/write?path=/ext/fill.bin HTTP/1.1\r\nHost: d\r\nContent-Length: " + std::to_string(length) +
        "\r\n\r\n";
    lwip_send(fd, head.data(), head.size(), 0);
    // The body goes out until the reply comes (a client that reads while it sends) or the server
    // has closed.
    const std::string piece(64 * 1024, 'f');
    std::string all;
    char buf[1024];
    for(unsigned long long sent = 0; sent < length && all.empty(); sent += piece.size()) {
        if(lwip_send(fd, piece.data(), piece.size(), 0) <= 0) break;
        const int n = lwip_recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
        if(n > 0) all.append(buf, size_t(n));
    }
    struct timeval tv {
        10, 0
    };
    lwip_setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    for(int n; (n = lwip_recv(fd, buf, sizeof(buf), 0)) > 0;) all.append(buf, size_t(n));
    lwip_close(fd);
    EXPECT_EQ(all.rfind("HTTP/1.1 500 ", 0), 0u) << all;
    EXPECT_NE(all.find("{\"error\":\"Failed to write file chunk\"}"), std::string::npos) << all;
    EXPECT_EQ(all.find("HTTP/1.1 ", 1), std::string::npos) << all; // one reply

    // The partial file stays; removing it makes room for the next upload.
    EXPECT_EQ(request(port(), "DELETE", "/api/storage/remove?path=/ext/fill.bin").code, 200);
    EXPECT_EQ(request(port(), "POST", "/api/storage/write?path=/ext/after.txt", "", "after").code, 200);
    EXPECT_EQ(request(port(), "GET", "/api/storage/read?path=/ext/after.txt").body, "after");
}

TEST_F(WebSrvTest, RefusedRequestsCloseWithoutReadingTheirBody) {
    start(ApiAccessDisabled, nullptr);
    // The body would read as a second, whitelisted request if it were parsed.
    const std::string smuggled = "GET /api/version HTTP/1.1\r\nHost: d\r\n\r\n";
    const std::string text =
        "POST /api/access?mode=enabled HTTP/1.1\r\nHost: d\r\nContent-Length: " + std::to_string(smuggled.size()) +
        "\r\n\r\n" + smuggled;
    const Reply r = raw_request(port(), text);
    EXPECT_EQ(r.code, 403);
    EXPECT_EQ(r.count, 1);
    EXPECT_EQ(request(port(), "GET", "/api/access").body, "{\"mode\":\"disabled\",\"key_valid\":false}\n");
    // The same for a failed version check.
    const Reply v = raw_request(port(),
                                "POST /api/nothing HTTP/1.1\r\nHost: d\r\nX-API-Sem-Ver: 12\r\nContent-Length: " +
                                    std::to_string(smuggled.size()) + "\r\n\r\n" + smuggled);
    EXPECT_EQ(v.code, 403); // access comes first
}

TEST_F(WebSrvTest, InProcessCallersAreAllowedInEveryMode) {
    start(ApiAccessDisabled, nullptr);
    struct Client {
        std::atomic<int> code{0};
        std::string uri;
    } client;
    client.uri = "/api/access?mode=enabled";
    NkMgr* mgr = nk_mgr_alloc();
    const std::string url = "http://127.0.0.1:" + std::to_string(port()) + client.uri;
    nk_http_connect(
        mgr, url.c_str(),
        [](NkConn* c, int ev, void* ev_data, void* ctx) {
            auto* cl = static_cast<Client*>(ctx);
            if(ev == NkEvConnect) {
                nk_printf(c, "POST %s HTTP/1.1\r\nHost: d\r\nContent-Length: 0\r\n\r\n", cl->uri.c_str());
            } else if(ev == NkEvHttpMsg) {
                cl->code = static_cast<NkHttpMessage*>(ev_data)->status;
                nk_conn_close(c);
            } else if(ev == NkEvError) {
                cl->code = -1;
            }
        },
        &client);
    const uint32_t start = vuxo_get_tick();
    while(client.code == 0 && vuxo_get_tick() - start < 10000) nk_mgr_poll(mgr, 20);
    nk_mgr_free(mgr);
    EXPECT_EQ(client.code, 200);
    EXPECT_EQ(request(port(), "GET", "/api/access").body, "{\"mode\":\"enabled\",\"key_valid\":false}\n");
}

TEST_F(WebSrvTest, VersionHeaderAndQuery) {
    start(ApiAccessEnabled, nullptr);
    struct Case {
        const char* uri;
        const char* headers;
        int want;
    };
    const Case cases[] = {
        {"/api/nothing", "X-API-Sem-Ver: 11.4.2\r\n", kAllowed},
        {"/api/nothing", "X-API-Sem-Ver: 11\r\n", kAllowed},
        {"/api/nothing", "X-API-Sem-Ver: 12.0.0\r\n", 405},
        {"/api/nothing", "X-API-Sem-Ver: 256.0\r\n", 400},
        {"/api/nothing", "X-API-Sem-Ver: abc\r\n", 400},
        {"/api/nothing", "X-API-Sem-Ver: \r\n", 400},
        {"/api/version", "X-API-Sem-Ver: 12.0.0\r\n", 200},
        {"/api/version", "X-API-Sem-Ver: abc\r\n", 200},
        // Upgrades carry it in the query, and the header is not read.
        {"/api/nothing?x-api-sem-ver=12.0.0", kUpgrade, 405},
        {"/api/nothing?x-api-sem-ver=11.0.0", kUpgrade, kAllowed},
        {"/api/nothing", "X-API-Sem-Ver: 12.0.0\r\nUpgrade: websocket\r\nSec-WebSocket-Key: a2V5\r\n", kAllowed},
    };
    for(const Case& c : cases) {
        const Reply r = request(port(), "GET", c.uri, c.headers);
        EXPECT_EQ(r.code, c.want) << c.uri << " " << c.headers;
        if(c.want == 405) {
            EXPECT_EQ(r.body, "{\"error\":\"Incompatible API version\"}\n");
        }
    }
}

// ---- Taking a connection over: routes of a test table under the server's event handler ----

struct RawUpload {
    size_t want, got;
};

void raw_on_data(NkConn* c, NkIoBuf* recv) {
    auto* up = static_cast<RawUpload*>(http_conn_context(c)->context);
    up->got += recv->len;
    recv->len = 0;
    if(up->got >= up->want) {
        nk_http_reply(c, 200, nullptr, "streamed %lu", static_cast<unsigned long>(up->got));
        nk_conn_drain(c);
    }
}

void raw_on_close(NkConn* c) {
    ConnectionContext* cc = http_conn_context(c);
    delete static_cast<RawUpload*>(cc->context);
    cc->on_data = nullptr;
    cc->on_close = nullptr;
    cc->context = nullptr;
}

bool raw_on_headers(NkStr, NkConn* c, NkHttpMessage* hm, void*) {
    ConnectionContext* cc = http_conn_context(c);
    cc->context = new RawUpload{size_t(hm->content_length), 0};
    cc->on_data = raw_on_data;
    cc->on_close = raw_on_close;
    nk_iobuf_del(&c->recv, 0, hm->head.len);
    nk_http_detach(c);
    raw_on_data(c, &c->recv);
    return true;
}

bool raw_on_request(NkStr, NkConn* c, NkHttpMessage*, void*) {
    nk_http_reply(c, 500, nullptr, "%s", "the body was parsed");
    return true;
}

std::atomic<int> g_ws_closed{0};
std::atomic<unsigned long> g_parked{0};

bool ws_on_request(NkStr, NkConn* c, NkHttpMessage* hm, void*) {
    if(!nk_http_get_header(hm, "Sec-WebSocket-Key")) return false;
    ConnectionContext* cc = http_conn_context(c);
    cc->on_open = [](NkConn* conn, NkHttpMessage*) { nk_ws_send(conn, "hello", 5, NkWsOpText); };
    cc->on_message = [](NkConn* conn, NkWsMessage* m) {
        if(m->op == NkWsOpText) nk_ws_send(conn, m->data.buf, m->data.len, NkWsOpText);
    };
    cc->on_close = [](NkConn*) { g_ws_closed++; };
    nk_ws_upgrade(c, hm, nullptr);
    return true;
}

bool park_on_request(NkStr, NkConn* c, NkHttpMessage*, void*) {
    ConnectionContext* cc = http_conn_context(c);
    cc->on_wakeup = [](NkConn* conn, const void* data, size_t len) {
        nk_http_reply(conn, 200, nullptr, "woken by %.*s", int(len), static_cast<const char*>(data));
        http_conn_context(conn)->on_wakeup = nullptr;
    };
    g_parked = c->id;
    return true;
}

TEST_F(WebSrvTest, RoutesTakeConnectionsOver) {
    static const HttpHandler rows[] = {
        {.uri = "/raw",
         .method = "POST",
         .type = HttpHandlerCustom,
         .custom = {nullptr, nullptr, raw_on_request, raw_on_headers}},
        {.uri = "/ws",
         .method = "GET",
         .type = HttpHandlerCustom,
         .custom = {nullptr, nullptr, ws_on_request, nullptr}},
        {.uri = "/park",
         .method = "GET",
         .type = HttpHandlerCustom,
         .custom = {nullptr, nullptr, park_on_request, nullptr}},
    };
    struct Run {
        WebServer server{};
        std::atomic<bool> ready{false}, stop{false};
    } run;
    tazu_test::Worker worker(
        [&run] {
            sys_arch_netconn_sem_alloc();
            run.server.mgr = nk_mgr_alloc();
            nk_wakeup_init(run.server.mgr);
            http_handler_add_table(&run.server.handlers, rows, 3);
            nk_http_listen(run.server.mgr, "http://0.0.0.0:18500", http_event_handler, &run.server);
            run.ready = true;
            while(!run.stop) nk_mgr_poll(run.server.mgr, 20);
            http_handlers_list_reset(&run.server.handlers);
            nk_mgr_free(run.server.mgr);
        },
        "WebSrv");
    while(!run.ready) vuxo_delay_ms(1);

    // The body streams to the route, in the head's segment and after it; no message event.
    const std::string body(20000, 'b');
    Reply r = raw_request(18500, "POST /raw HTTP/1.1\r\nHost: d\r\nContent-Length: 20000\r\n\r\n" + body);
    EXPECT_EQ(r.code, 200);
    EXPECT_EQ(r.body, "streamed 20000");
    EXPECT_EQ(r.count, 1);

    // A WebSocket: the route's open, message and close callbacks.
    const int fd = lwip_socket(AF_INET, SOCK_STREAM, 0);
    struct timeval tv {
        10, 0
    };
    lwip_setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    struct sockaddr_in sa = nk_test_loopback(18500);
    ASSERT_EQ(lwip_connect(fd, reinterpret_cast<struct sockaddr*>(&sa), sizeof(sa)), 0);
    const std::string upgrade = std::string("GET /ws HTTP/1.1\r\nHost: d\r\n") + kUpgrade + "\r\n";
    lwip_send(fd, upgrade.data(), upgrade.size(), 0);
    const uint8_t mask[4] = {1, 2, 3, 4};
    uint8_t frame[32];
    size_t n = nk_ws_build_header(frame, NkWsOpText, true, 4, mask);
    memcpy(frame + n, "ping", 4);
    nk_ws_unmask(frame + n, 4, mask, 0);
    lwip_send(fd, frame, n + 4, 0);
    std::string got;
    char buf[512];
    while(got.find("ping") == std::string::npos) {
        const int k = lwip_recv(fd, buf, sizeof(buf), 0);
        if(k <= 0) break;
        got.append(buf, size_t(k));
    }
    EXPECT_NE(got.find("101 Switching Protocols"), std::string::npos) << got;
    EXPECT_NE(got.find("hello"), std::string::npos) << got;
    EXPECT_NE(got.find("ping"), std::string::npos) << got;
    lwip_close(fd);

    // A parked request answered by a wake-up from a thread that has no socket.
    std::atomic<int> code{0};
    tazu_test::Worker client(
        [&code] {
            sys_arch_netconn_sem_alloc();
            code = request(18500, "GET", "/park").code;
        },
        "Client");
    const uint32_t start = vuxo_get_tick();
    while(g_parked == 0 && vuxo_get_tick() - start < 10000) vuxo_delay_ms(1);
    tazu_test::Worker waker([&run] { EXPECT_TRUE(nk_wakeup(run.server.mgr, g_parked, "timer", 5)); }, "Waker");
    waker.join();
    client.join();
    EXPECT_EQ(code, 200);
    while(g_ws_closed == 0 && vuxo_get_tick() - start < 10000) vuxo_delay_ms(1);
    EXPECT_EQ(g_ws_closed, 1);
    run.stop = true;
}

// ---- Dispatch over a list of test rows (no sockets) ----

std::vector<std::string> g_calls;

bool record(const char* name, NkStr path, bool handled) {
    g_calls.push_back(std::string(name) + ":" + std::string(path.buf, path.len));
    return handled;
}
bool on_a(NkStr p, NkConn*, NkHttpMessage*, void*) {
    return record("a", p, false);
}
bool on_b(NkStr p, NkConn*, NkHttpMessage*, void*) {
    return record("b", p, true);
}
bool on_h(NkStr p, NkConn*, NkHttpMessage*, void*) {
    return record("h", p, true);
}

TEST(WebSrvDispatch, PlainPrefixesOneSlashTableOrderAndStages) {
    const HttpHandler rows[] = {
        {.uri = "screen", .method = "*", .type = HttpHandlerCustom, .custom = {nullptr, nullptr, on_a, nullptr}},
        {.uri = "screen/ws", .method = "GET", .type = HttpHandlerCustom, .custom = {nullptr, nullptr, on_b, nullptr}},
        {.uri = "up", .method = "P*", .type = HttpHandlerCustom, .custom = {nullptr, nullptr, nullptr, on_h}},
        {.uri = "", .method = "*", .type = HttpHandlerCustom, .custom = {nullptr, nullptr, on_b, nullptr}},
    };
    HttpHandlersList list{};
    http_handler_add_table(&list, rows, 4);
    struct Case {
        const char* method;
        const char* path;
        bool headers_stage;
        bool handled;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {"GET", "screen/ws", false, true, {"a:ws", "b:"}},
        {"POST", "screen/ws", false, true, {"a:ws", "b:screen/ws"}},
        {"GET", "screenX", false, true, {"a:X", "b:screenX"}},
        {"GET", "screen//x", false, true, {"a:/x", "b:screen//x"}},
        {"PUT", "upload", false, true, {"b:upload"}}, // a headers-only row is skipped here
        {"PUT", "upload", true, true, {"h:load"}},
        {"GET", "upload", true, false, {}},
    };
    for(const Case& c : cases) {
        g_calls.clear();
        NkHttpMessage hm{};
        hm.method = nk_str(c.method);
        const bool handled = c.headers_stage ? http_handle_headers(nk_str(c.path), &list, nullptr, &hm)
                                             : http_handle_request(nk_str(c.path), &list, nullptr, &hm);
        EXPECT_EQ(handled, c.handled) << c.method << " " << c.path;
        EXPECT_EQ(g_calls, c.calls) << c.method << " " << c.path;
    }
    http_handlers_list_reset(&list);
    EXPECT_EQ(list.head, nullptr);
}

TEST(WebSrvAccess, DigestRecordsAndKeys) {
    for(const char* k : {"1234", "0000000000", "0042"}) EXPECT_TRUE(web_access_key_is_valid(k, strlen(k))) << k;
    for(const char* k : {"", "123", "12345678901", "12a4", "-123", "12 34"})
        EXPECT_FALSE(web_access_key_is_valid(k, strlen(k))) << k;
    // PBKDF2-HMAC-SHA-256 of "passwd" and "salt", one iteration (the published test vector).
    uint8_t out[32];
    web_access_digest("passwd", 6, reinterpret_cast<const uint8_t*>("salt"), 4, 1, out);
    EXPECT_EQ(out[0], 0x55);
    EXPECT_EQ(out[1], 0xac);
    EXPECT_EQ(out[31], 0xbc);
    WebAccess a{};
    a.iterations = 77;
    for(size_t i = 0; i < sizeof(a.salt); i++) a.salt[i] = uint8_t(i);
    web_access_digest("2580", 4, a.salt, sizeof(a.salt), a.iterations, a.digest);
    char record[WEB_ACCESS_RECORD_SIZE];
    web_access_format_record(&a, record, sizeof(record));
    WebAccess b{};
    ASSERT_TRUE(web_access_parse_record(&b, record)) << record;
    EXPECT_EQ(b.iterations, 77u);
    EXPECT_EQ(memcmp(a.digest, b.digest, sizeof(a.digest)), 0);
    b.mode = ApiAccessKeyRequired;
    EXPECT_TRUE(web_access_check_token(&b, nk_str("2580"), 0));
    for(const char* bad : {"", "sha1:1:00:00", "pbkdf2-sha256:0:00:00", "pbkdf2-sha256:5:0011:zz",
                           "pbkdf2-sha256:5:000102030405060708090a0b0c0d0e0f:00"}) {
        WebAccess c{};
        EXPECT_FALSE(web_access_parse_record(&c, bad)) << bad;
        EXPECT_FALSE(c.has_key);
    }
}

} // namespace
