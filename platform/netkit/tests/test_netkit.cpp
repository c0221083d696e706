// Netkit over lwIP's loopback interface inside the firmware: an HTTP/WebSocket server polled in
// its own thread, real socket clients in the test thread, wake-ups from plain threads, timers and
// static files from an in-memory file table.
#include <netkit/netkit.h>

#include <lwip/sockets.h>
#include <lwip/tcpip.h>

#include <test_support/worker.h>
#include <vuxo/core/kernel.h>
#include <vuxo/core/semaphore.h>
#include <vuxo_hal/vuxo_hal_random.h>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>

extern "C" void sys_arch_netconn_sem_alloc(void);

namespace {

void lwip_up() {
    static bool up = false;
    if(up) return;
    vuxo_hal_random_init(); // lwIP draws its port numbers and ISNs from it
    VuxoSemaphore* done = vuxo_semaphore_alloc(1, 0);
    tcpip_init([](void* s) { vuxo_semaphore_release(static_cast<VuxoSemaphore*>(s)); }, done);
    vuxo_semaphore_acquire(done, VuxoWaitForever);
    vuxo_semaphore_free(done);
    up = true;
}

// Files of the static tests.
std::map<std::string, std::string> g_files;
struct MemFile {
    std::string data;
    size_t pos;
};
const NkFs kMemFs = {
    [](const char* path, size_t* size, uint32_t* mtime) -> int {
        std::string p(path);
        if(g_files.count(p)) {
            *size = g_files[p].size();
            *mtime = 0;
            return NK_FS_READ;
        }
        for(auto& [k, v] : g_files) {
            if(k.rfind(p.back() == '/' ? p : p + "/", 0) == 0) return NK_FS_READ | NK_FS_DIR;
        }
        return 0;
    },
    nullptr,
    [](const char* path, int) -> void* {
        auto it = g_files.find(path);
        return it == g_files.end() ? nullptr : new MemFile{it->second, 0};
    },
    [](void* h) { delete static_cast<MemFile*>(h); },
    [](void* h, void* buf, size_t len) -> size_t {
        auto* f = static_cast<MemFile*>(h);
        const size_t n = std::min(len, f->data.size() - f->pos);
        memcpy(buf, f->data.data() + f->pos, n);
        f->pos += n;
        return n;
    },
    nullptr, nullptr, nullptr, nullptr, nullptr,
};

// The server: one manager polled by its own thread.
struct Server {
    NkMgr* mgr = nullptr;
    uint16_t port = 0;
    std::atomic<bool> stop{false};
    std::atomic<bool> ready{false};
    std::atomic<int> hdrs_events{0};
    std::atomic<int> wakeups{0};
    std::atomic<int> timer_hits{0};
    std::atomic<unsigned long> ws_id{0};
    std::string wake_data;
    std::unique_ptr<tazu_test::Worker> worker;

    explicit Server(uint16_t p) : port(p) {
        worker = std::make_unique<tazu_test::Worker>([this] { run(); }, "NkServer");
        while(!ready) vuxo_delay_ms(1);
    }
    ~Server() {
        stop = true;
        worker.reset();
    }

    static void handler(NkConn* c, int ev, void* ev_data, void* ctx) {
        auto* s = static_cast<Server*>(ctx);
        if(ev == NkEvHttpHdrs) {
            s->hdrs_events++;
            auto* hm = static_cast<NkHttpMessage*>(ev_data);
            if(nk_str_eq(hm->uri, "/deny")) {
                nk_http_reply(c, 403, nullptr, "no\n");
                nk_iobuf_del(&c->recv, 0, hm->head.len);
                nk_http_detach(c);
                nk_conn_drain(c);
            }
        } else if(ev == NkEvHttpMsg) {
            auto* hm = static_cast<NkHttpMessage*>(ev_data);
            char v[16];
            if(nk_str_eq(hm->uri, "/ws")) {
                nk_ws_upgrade(c, hm, nullptr);
            } else if(nk_str_eq(hm->uri, "/echo")) {
                nk_http_reply(c, 200, "X-A: 1\r\n", "%.*s|%d", int(hm->body.len), hm->body.buf,
                              nk_http_get_var(hm->query, "q", v, sizeof(v)));
            } else if(nk_str_eq(hm->uri, "/json")) {
                nk_http_reply(c, 200, nullptr, "{%m:%M}", "k\"", "ab", size_t(2));
            } else if(nk_str_eq(hm->uri, "/park")) {
                s->ws_id = c->id; // answered by a wake-up
            } else if(hm->uri.len >= 7 && memcmp(hm->uri.buf, "/static", 7) == 0) {
                NkHttpMessage sub = *hm;
                sub.uri = NkStr{hm->uri.buf + 7, hm->uri.len - 7};
                NkHttpServeOpts opts{"/www/", "X-S: 1\r\n", nullptr, &kMemFs};
                nk_http_serve_dir(c, &sub, &opts);
            } else {
                nk_http_reply(c, 404, nullptr, "none\n");
            }
        } else if(ev == NkEvWsOpen) {
            s->ws_id = c->id;
        } else if(ev == NkEvWsMsg) {
            auto* m = static_cast<NkWsMessage*>(ev_data);
            std::string reply = "got:" + std::string(m->data.buf, m->data.len);
            nk_ws_send(c, reply.data(), reply.size(), m->op);
        } else if(ev == NkEvWakeup) {
            auto* d = static_cast<NkStr*>(ev_data);
            s->wake_data = std::string(d->buf, d->len);
            s->wakeups++;
            if(c->is_websocket) {
                nk_ws_send(c, d->buf, d->len, NkWsOpText);
            } else if(!c->is_pseudo) {
                nk_http_reply(c, 200, nullptr, "woken:%.*s", int(d->len), d->buf);
            }
        }
    }

    void run() {
        sys_arch_netconn_sem_alloc();
        mgr = nk_mgr_alloc();
        nk_mgr_limits(mgr)->max_head = 1024;
        nk_mgr_limits(mgr)->max_body = 4096;
        nk_mgr_limits(mgr)->max_ws_message = 2048;
        EXPECT_TRUE(nk_wakeup_init(mgr));
        char url[40];
        snprintf(url, sizeof(url), "http://0.0.0.0:%u", port);
        EXPECT_NE(nk_http_listen(mgr, url, handler, this), nullptr);
        pseudo_id = nk_pseudo_conn(mgr, handler, this)->id;
        NkTimer* t = nk_timer_add(mgr, 20, NK_TIMER_REPEAT, [](void* a) { static_cast<Server*>(a)->timer_hits++; }, this);
        timer = t;
        ready = true;
        while(!stop) nk_mgr_poll(mgr, 1000);
        nk_mgr_free(mgr);
    }
    unsigned long pseudo_id = 0;
    NkTimer* timer = nullptr;
};

// A blocking client on the loopback interface.
struct Client {
    int fd;
    explicit Client(uint16_t port) {
        fd = lwip_socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in sa {};
        sa.sin_len = sizeof(sa);
        sa.sin_family = AF_INET;
        sa.sin_port = lwip_htons(port);
        sa.sin_addr.s_addr = lwip_htonl(0x7F000001);
        EXPECT_EQ(lwip_connect(fd, reinterpret_cast<struct sockaddr*>(&sa), sizeof(sa)), 0);
        struct timeval tv {3, 0};
        lwip_setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    }
    ~Client() { lwip_close(fd); }
    void send(const std::string& s) { ASSERT_EQ(lwip_send(fd, s.data(), s.size(), 0), ssize_t(s.size())); }
    // Reads until the peer closes (or the time-out).
    std::string read_all() {
        std::string out;
        char buf[1024];
        for(;;) {
            const ssize_t n = lwip_recv(fd, buf, sizeof(buf), 0);
            if(n <= 0) break;
            out.append(buf, size_t(n));
        }
        return out;
    }
    // Reads until `needle` appears.
    std::string read_until(const std::string& needle) {
        std::string out;
        char buf[1024];
        while(out.find(needle) == std::string::npos) {
            const ssize_t n = lwip_recv(fd, buf, sizeof(buf), 0);
            if(n <= 0) break;
            out.append(buf, size_t(n));
        }
        return out;
    }
    std::string read_n(size_t want) {
        std::string out;
        char buf[1024];
        while(out.size() < want) {
            const ssize_t n = lwip_recv(fd, buf, std::min(sizeof(buf), want - out.size()), 0);
            if(n <= 0) break;
            out.append(buf, size_t(n));
        }
        return out;
    }
};

std::string ws_frame(uint8_t op, bool fin, const std::string& payload) {
    uint8_t h[14];
    const uint8_t mask[4] = {0x11, 0x22, 0x33, 0x44};
    const size_t n = nk_ws_build_header(h, op, fin, payload.size(), mask);
    std::string out(reinterpret_cast<char*>(h), n);
    for(size_t i = 0; i < payload.size(); i++) out += char(payload[i] ^ mask[i & 3]);
    return out;
}

class NetkitTest : public testing::Test {
protected:
    static uint16_t next_port() {
        static uint16_t p = 8100;
        return p++;
    }
    void SetUp() override {
        lwip_up();
        sys_arch_netconn_sem_alloc();
        port = next_port();
        server = std::make_unique<Server>(port);
    }
    void TearDown() override { server.reset(); }
    uint16_t port = 0;
    std::unique_ptr<Server> server;
};

TEST_F(NetkitTest, PipelinedKeepAliveThenClose) {
    Client c(port);
    c.send("POST /echo?q=abc HTTP/1.1\r\nContent-Length: 3\r\n\r\nxyz"
           "GET /echo HTTP/1.1\r\n\r\n"
           "GET /json HTTP/1.1\r\nConnection: close\r\n\r\n"
           "GET /echo HTTP/1.1\r\n\r\n");
    const std::string all = c.read_all();
    EXPECT_NE(all.find("HTTP/1.1 200 OK\r\nX-A: 1\r\nContent-Length:          5\r\n\r\nxyz|3"), std::string::npos) << all;
    EXPECT_NE(all.find("\r\n\r\n|-1"), std::string::npos) << all;
    EXPECT_NE(all.find("{\"k\\\"\":YWI=}"), std::string::npos) << all;
    // Nothing after the "Connection: close" request is answered, and the server closed.
    size_t count = 0;
    for(size_t at = 0; (at = all.find("HTTP/1.1 200", at)) != std::string::npos; at++) count++;
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(server->hdrs_events.load(), 3);
}

TEST_F(NetkitTest, Http10ClosesAfterTheReply) {
    Client c(port);
    c.send("GET /echo HTTP/1.0\r\n\r\n");
    const std::string all = c.read_all();
    EXPECT_EQ(all.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << all;
}

TEST_F(NetkitTest, RefusalsTable) {
    struct Case {
        std::string request;
        const char* status;
    } cases[] = {
        {"GET /" + std::string(2000, 'a') + " HTTP/1.1\r\n\r\n", "HTTP/1.1 431 "},
        {"GET / HTTP/1.1\r\nX: " + std::string(1500, 'b'), "HTTP/1.1 431 "}, // head never ends
        {"POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", "HTTP/1.1 411 "},
        {"POST /echo HTTP/1.1\r\nContent-Length: 5000\r\n\r\n", "HTTP/1.1 413 "},
        {"BAD\r\n\r\n", "HTTP/1.1 400 "},
        {"POST /deny HTTP/1.1\r\nContent-Length: 4\r\n\r\nbody", "HTTP/1.1 403 "},
    };
    for(const auto& k : cases) {
        Client c(port);
        c.send(k.request);
        const std::string all = c.read_all();
        EXPECT_EQ(all.rfind(k.status, 0), 0u) << k.request.substr(0, 60) << " -> " << all.substr(0, 60);
        // Exactly one reply, then the close (a refused body gives no message event).
        EXPECT_EQ(all.find("HTTP/1.1", 1), std::string::npos) << all;
    }
}

TEST_F(NetkitTest, StaticFilesConfined) {
    g_files = {{"/www/index.html", "<h1>hi</h1>"}, {"/www/a/b.css", "body{}"}, {"/secret.txt", "token"}};
    struct Case {
        const char* uri;
        const char* status;
        const char* body;
    } cases[] = {
        {"/static/", "200", "<h1>hi</h1>"},
        {"/static/a/b.css", "200", "body{}"},
        {"/static/missing", "404", "Not found\n"},
        {"/static/../secret.txt", "404", "Not found\n"},
        {"/static/%2e%2e/secret.txt", "404", "Not found\n"},
        {"/static/a%2f..%2f..%2fsecret.txt", "404", "Not found\n"},
    };
    for(const auto& k : cases) {
        Client c(port);
        c.send(std::string("GET ") + k.uri + " HTTP/1.1\r\nConnection: close\r\n\r\n");
        const std::string all = c.read_all();
        EXPECT_EQ(all.substr(9, 3), k.status) << k.uri << " -> " << all;
        EXPECT_NE(all.find("X-S: 1\r\n"), std::string::npos) << all;
        EXPECT_EQ(all.substr(all.find("\r\n\r\n") + 4), k.body) << k.uri;
    }
    // A file larger than the send high-water mark streams whole.
    std::string big;
    for(int i = 0; i < 40000; i++) big += char('a' + i % 26);
    g_files["/www/big.txt"] = big;
    Client c(port);
    c.send("GET /static/big.txt HTTP/1.1\r\nConnection: close\r\n\r\n");
    const std::string all = c.read_all();
    ASSERT_NE(all.find("\r\n\r\n"), std::string::npos);
    EXPECT_EQ(all.substr(all.find("\r\n\r\n") + 4), big);
    EXPECT_NE(all.find("Content-Type: text/plain"), std::string::npos);
}

TEST_F(NetkitTest, WebSocketHandshakeFragmentsPingAndClose) {
    Client c(port);
    c.send("GET /ws HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    const std::string head = c.read_until("\r\n\r\n");
    EXPECT_EQ(head.rfind("HTTP/1.1 101 Switching Protocols\r\n", 0), 0u) << head;
    EXPECT_NE(head.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos);
    // A fragmented text message with a ping between its fragments.
    c.send(ws_frame(NkWsOpText, false, "hel") + ws_frame(NkWsOpPing, true, "p1") +
           ws_frame(NkWsOpContinuation, true, "lo"));
    const std::string pong = c.read_n(4);
    EXPECT_EQ(pong, std::string("\x8a\x02p1", 4));
    const std::string msg = c.read_n(2 + 9);
    EXPECT_EQ(msg, std::string("\x81\x09got:hello", 11));
    // A wake-up reaches the WebSocket by its id.
    while(server->ws_id == 0) vuxo_delay_ms(1);
    ASSERT_TRUE(nk_wakeup(server->mgr, server->ws_id, "frame", 5));
    EXPECT_EQ(c.read_n(7), std::string("\x81\x05" "frame", 7));
    // The close handshake: our close is answered with the same code, then the server closes.
    c.send(ws_frame(NkWsOpClose, true, std::string("\x03\xe8", 2)));
    EXPECT_EQ(c.read_all(), std::string("\x88\x02\x03\xe8", 4));
}

TEST_F(NetkitTest, WebSocketRefusesOversizeAndUnmasked) {
    for(int k = 0; k < 2; k++) {
        Client c(port);
        c.send("GET /ws HTTP/1.1\r\nSec-WebSocket-Key: a2V5a2V5a2V5a2V5a2V5aw==\r\n\r\n");
        c.read_until("\r\n\r\n");
        if(k == 0) {
            c.send(ws_frame(NkWsOpBinary, true, std::string(3000, 'x')));
            EXPECT_EQ(c.read_all(), std::string("\x88\x02\x03\xf1", 4)); // 1009
        } else {
            c.send(std::string("\x81\x02hi", 4));
            EXPECT_EQ(c.read_all(), std::string("\x88\x02\x03\xea", 4)); // 1002
        }
    }
}

TEST_F(NetkitTest, WakeupsFromPlainThreadsAndUnknownIds) {
    // Threads that never touched a socket: no netconn semaphore, no socket call.
    std::atomic<int> sent{0};
    {
        tazu_test::Worker a([&] {
            for(int i = 0; i < 50; i++) sent += nk_wakeup(server->mgr, server->pseudo_id, "x", 1) ? 1 : 0;
        }, "PlainA");
        tazu_test::Worker b([&] {
            for(int i = 0; i < 50; i++) sent += nk_wakeup(server->mgr, server->pseudo_id, "y", 1) ? 1 : 0;
            nk_wakeup(server->mgr, 999999, "lost", 4);
        }, "PlainB");
    }
    EXPECT_EQ(sent.load(), 100);
    const uint32_t start = vuxo_get_tick();
    while(server->wakeups < 100 && vuxo_get_tick() - start < 900) vuxo_delay_ms(1);
    // Delivered well before the 1000 ms poll cap would have.
    EXPECT_EQ(server->wakeups.load(), 100);
    // A parked HTTP connection answered from another thread.
    Client c(port);
    c.send("GET /park HTTP/1.1\r\nConnection: close\r\n\r\n");
    while(server->ws_id == 0) vuxo_delay_ms(1);
    tazu_test::Worker w([&] { nk_wakeup(server->mgr, server->ws_id, "late", 4); }, "PlainC");
    const std::string all = c.read_all();
    EXPECT_NE(all.find("\r\n\r\nwoken:late"), std::string::npos) << all;
}

// The HTTP client in a manager of the test thread, against the server: the whole response,
// the head event with a switch to raw chunks, and the response cap.
struct ClientRun {
    int hdrs = 0, msgs = 0, errors = 0;
    std::string body, raw;
    bool raw_mode = false;
    bool closed = false;
    std::string path;
};

void client_fn(NkConn* c, int ev, void* ev_data, void* ctx) {
    auto* r = static_cast<ClientRun*>(ctx);
    if(ev == NkEvConnect) {
        nk_printf(c, "GET %s HTTP/1.0\r\nHost: x\r\n\r\n", r->path.c_str());
    } else if(ev == NkEvHttpHdrs) {
        r->hdrs++;
        if(r->raw_mode) {
            auto* hm = static_cast<NkHttpMessage*>(ev_data);
            nk_iobuf_del(&c->recv, 0, hm->head.len);
            nk_http_detach(c);
        }
    } else if(ev == NkEvHttpMsg) {
        r->msgs++;
        auto* hm = static_cast<NkHttpMessage*>(ev_data);
        r->body.assign(hm->body.buf, hm->body.len);
        nk_conn_drain(c);
    } else if(ev == NkEvRead && c->pfn == nullptr) {
        r->raw.append(reinterpret_cast<char*>(c->recv.buf), c->recv.len);
        c->recv.len = 0;
    } else if(ev == NkEvError) {
        r->errors++;
    } else if(ev == NkEvClose) {
        r->closed = true;
    }
}

TEST_F(NetkitTest, HttpClientWholeRawAndCapped) {
    std::string big(20000, 'q');
    g_files = {{"/www/big.txt", big}};
    struct Case {
        const char* path;
        bool raw;
        size_t cap;
        int msgs, errors;
    } cases[] = {
        {"/echo?q=1", false, 65536, 1, 0},
        {"/static/big.txt", true, 1024, 0, 0},  // raw mode: no cap on the streamed body
        {"/static/big.txt", false, 1024, 0, 1}, // whole response above the cap
    };
    for(const auto& k : cases) {
        NkMgr* mgr = nk_mgr_alloc();
        nk_mgr_limits(mgr)->max_response = k.cap;
        ClientRun r;
        r.path = k.path;
        r.raw_mode = k.raw;
        char url[40];
        snprintf(url, sizeof(url), "http://127.0.0.1:%u", port);
        ASSERT_NE(nk_http_connect(mgr, url, client_fn, &r), nullptr);
        for(int i = 0; i < 200 && !r.closed; i++) nk_mgr_poll(mgr, 20);
        EXPECT_TRUE(r.closed) << k.path;
        EXPECT_EQ(r.hdrs, 1) << k.path;
        EXPECT_EQ(r.msgs, k.msgs) << k.path;
        EXPECT_EQ(r.errors, k.errors) << k.path;
        if(k.msgs) {
            EXPECT_EQ(r.body, "|1") << k.path;
        }
        if(k.raw) {
            EXPECT_EQ(r.raw, big);
        }
        nk_mgr_free(mgr);
    }
}

TEST_F(NetkitTest, TimersRepeatAndRestart) {
    vuxo_delay_ms(220);
    const int hits = server->timer_hits;
    EXPECT_GE(hits, 5);
    EXPECT_LE(hits, 12);
    // A restart pushes a one-shot timer to a full period from now; a fired one re-arms.
    NkMgr* mgr = nk_mgr_alloc();
    int fired = 0;
    NkTimer* t = nk_timer_add(mgr, 60, NK_TIMER_ONCE, [](void* a) { ++*static_cast<int*>(a); }, &fired);
    const uint32_t start = vuxo_get_tick();
    while(vuxo_get_tick() - start < 40) nk_mgr_poll(mgr, 5);
    nk_timer_restart(t);
    while(vuxo_get_tick() - start < 90) nk_mgr_poll(mgr, 5);
    EXPECT_EQ(fired, 0); // would have fired at 60 without the restart
    while(vuxo_get_tick() - start < 130) nk_mgr_poll(mgr, 5);
    EXPECT_EQ(fired, 1);
    while(vuxo_get_tick() - start < 200) nk_mgr_poll(mgr, 5);
    EXPECT_EQ(fired, 1); // one-shot
    nk_timer_restart(t);
    const uint32_t again = vuxo_get_tick();
    while(vuxo_get_tick() - again < 100) nk_mgr_poll(mgr, 5);
    EXPECT_EQ(fired, 2);
    nk_timer_free(mgr, t);
    nk_mgr_free(mgr);
}

} // namespace
