// Netkit over lwIP's loopback interface inside the firmware: an HTTP/WebSocket server polled in
// its own thread, real socket clients in the test thread, wake-ups from plain threads, timers and
// static files from an in-memory file table.
#include "nk_loopback.h"

#include <netkit/netkit.h>

#include <lwip/dns.h>
#include <lwip/netif.h>
#include <lwip/pbuf.h>
#include <lwip/sockets.h>
#include <lwip/tcp.h>
#include <lwip/tcpip.h>

#include <test_support/worker.h>
#include <vuxo/core/kernel.h>
#include <vuxo/core/semaphore.h>
#include <vuxo/core/thread.h>
#include <vuxo_hal/vuxo_hal_random.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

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
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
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
    std::atomic<int> open_accepted{0};
    std::atomic<unsigned long> flood_id{0};
    std::atomic<bool> flood_refused{false};
    std::atomic<bool> flood_closed{false};
    std::string flood_error; // written before flood_closed
    std::string wake_data;
    std::function<void(NkLimits*)> tune;
    std::unique_ptr<tazu_test::Worker> worker;

    explicit Server(uint16_t p, std::function<void(NkLimits*)> t = nullptr) : port(p), tune(std::move(t)) {
        worker = std::make_unique<tazu_test::Worker>([this] { run(); }, "NkServer");
        while(!ready) vuxo_delay_ms(1);
    }
    ~Server() {
        stop = true;
        worker.reset();
    }

    static void handler(NkConn* c, int ev, void* ev_data, void* ctx) {
        auto* s = static_cast<Server*>(ctx);
        if(ev == NkEvAccept) {
            s->open_accepted++;
        } else if(ev == NkEvClose && c->is_accepted) {
            s->open_accepted--;
            if(c->id == s->flood_id) s->flood_closed = true;
        } else if(ev == NkEvError && c->id == s->flood_id) {
            s->flood_error = static_cast<const char*>(ev_data);
        } else if(ev == NkEvPoll && c->id == s->flood_id && !c->is_closing) {
            // Output the peer never reads, a little more on every poll.
            static const std::string chunk(2048, 'f');
            if(!nk_send(c, chunk.data(), chunk.size())) s->flood_refused = true;

        } else if(ev == NkEvHttpHdrs) {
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
            } else if(nk_str_eq(hm->uri, "/who")) {
                nk_http_reply(c, 200, nullptr, "inproc:%d", nk_conn_is_in_process(c) ? 1 : 0);
            } else if(nk_str_eq(hm->uri, "/where")) {
                nk_http_reply(c, 200, nullptr, "netif:%s", c->netif);
            } else if(nk_str_eq(hm->uri, "/flood")) {
                s->flood_id = c->id;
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
            if(nk_str_eq(m->data, "bye")) {
                nk_ws_close(c, 1001);
                return;
            }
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
        if(tune) tune(nk_mgr_limits(mgr));
        EXPECT_TRUE(nk_wakeup_init(mgr));
        char url[40];
        snprintf(url, sizeof(url), "http://0.0.0.0:%u", port);
        EXPECT_NE(nk_http_listen(mgr, url, handler, this), nullptr);
        pseudo_id = nk_pseudo_conn(mgr, handler, this)->id;
        NkTimer* t = nk_timer_add(
            mgr, 20, NK_TIMER_REPEAT, [](void* a) { static_cast<Server*>(a)->timer_hits++; }, this);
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
        struct sockaddr_in sa = nk_test_loopback(port);
        EXPECT_EQ(lwip_connect(fd, reinterpret_cast<struct sockaddr*>(&sa), sizeof(sa)), 0);
        struct timeval tv {
            3, 0
        };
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
        nk_test_stack_up();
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
    EXPECT_NE(all.find("HTTP/1.1 200 OK\r\nX-A: 1\r\nContent-Length:          5\r\n\r\nxyz|3"), std::string::npos)
        << all;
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

TEST_F(NetkitTest, BigFileToASlowReaderThenTheNextRequest) {
    std::string big;
    for(int i = 0; i < 100000; i++) big += char('A' + i % 26);
    g_files = {{"/www/big.bin", big}};
    Client c(port);
    // Pipelined: the second request waits in the receive buffer while the file streams.
    c.send("GET /static/big.bin HTTP/1.1\r\n\r\nGET /echo?q=z HTTP/1.1\r\n\r\n");
    const std::string head = c.read_until("\r\n\r\n");
    const size_t at = head.find("\r\n\r\n");
    ASSERT_NE(at, std::string::npos) << head;
    EXPECT_NE(head.find("Content-Length: 100000\r\n"), std::string::npos) << head;
    // Small reads keep the server's send buffer and the socket full the whole time.
    std::string body = head.substr(at + 4);
    char buf[200];
    while(body.size() < big.size()) {
        const ssize_t n = lwip_recv(c.fd, buf, std::min(sizeof(buf), big.size() - body.size()), 0);
        if(n <= 0) break;
        body.append(buf, size_t(n));
    }
    EXPECT_TRUE(body == big) << body.size();
    const std::string next = c.read_until("|1");
    EXPECT_EQ(next.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << next.substr(0, 80);
}

// A file longer than the send window and the output the transport holds past it: what the
// server does with that tail when the peer resets, when the reply closes the connection, and
// for many connections at once.
std::string pattern_file(size_t size, char first) {
    std::string b(size, '\0');
    for(size_t i = 0; i < size; i++) b[i] = char(first + i % 23);
    return b;
}

void wait_accepted(const Server& s, int want) {
    const uint32_t start = vuxo_get_tick();
    while(s.open_accepted != want && vuxo_get_tick() - start < 3000) vuxo_delay_ms(5);
}

TEST_F(NetkitTest, PeerResetMidReplyEndsTheConnection) {
    g_files = {{"/www/big.bin", pattern_file(200000, 'a')}};
    {
        Client c(port);
        c.send("GET /static/big.bin HTTP/1.1\r\n\r\n");
        EXPECT_NE(c.read_until("\r\n\r\n").find("200 OK"), std::string::npos);
        // Closed with the rest of the reply unread: the stack answers with a reset.
    }
    wait_accepted(*server, 0);
    EXPECT_EQ(server->open_accepted.load(), 0);
    Client next(port);
    next.send("GET /echo?q=2 HTTP/1.1\r\n\r\n");
    EXPECT_NE(next.read_until("|1").find("|1"), std::string::npos);
}

TEST_F(NetkitTest, CloseAfterAFileLongerThanTheWindowSendsItAll) {
    const std::string big = pattern_file(100000, 'A');
    g_files = {{"/www/big.bin", big}};
    for(const char* req :
        {"GET /static/big.bin HTTP/1.0\r\n\r\n", "GET /static/big.bin HTTP/1.1\r\nConnection: close\r\n\r\n"}) {
        Client c(port);
        c.send(req);
        const std::string all = c.read_all(); // until the server's end of stream
        const size_t at = all.find("\r\n\r\n");
        ASSERT_NE(at, std::string::npos) << req;
        EXPECT_TRUE(all.substr(at + 4) == big) << req << all.size();
    }
}

TEST_F(NetkitTest, ManyConnectionsStreamAtOnce) {
    // Two control blocks each, within the stack's 20 with the listeners' and TIME_WAIT's.
    constexpr size_t kConns = 8, kSize = 30000;
    std::vector<std::string> files(kConns);
    g_files.clear();
    for(size_t i = 0; i < kConns; i++) {
        files[i] = pattern_file(kSize, char('A' + i));
        g_files["/www/f" + std::to_string(i)] = files[i];
    }
    std::vector<std::unique_ptr<Client>> clients;
    for(size_t i = 0; i < kConns; i++) {
        clients.push_back(std::make_unique<Client>(port));
        clients[i]->send("GET /static/f" + std::to_string(i) + " HTTP/1.1\r\n\r\n");
    }
    // Small reads of whichever is readable: every connection keeps output waiting on the server
    // side, and no reader holds up the others (they share the stack's heap on this interface).
    std::vector<std::string> got(kConns);
    auto done = [&](size_t i) {
        const size_t at = got[i].find("\r\n\r\n");
        return at != std::string::npos && got[i].size() >= at + 4 + kSize;
    };
    for(;;) {
        std::vector<struct pollfd> fds;
        std::vector<size_t> which;
        for(size_t i = 0; i < kConns; i++) {
            if(done(i)) continue;
            fds.push_back(pollfd{clients[i]->fd, POLLIN, 0});
            which.push_back(i);
        }
        if(fds.empty() || lwip_poll(fds.data(), nfds_t(fds.size()), 3000) <= 0) break;
        for(size_t k = 0; k < fds.size(); k++) {
            if(!(fds[k].revents & POLLIN)) continue;
            char buf[700];
            const ssize_t n = lwip_recv(fds[k].fd, buf, sizeof(buf), 0);
            if(n > 0) got[which[k]].append(buf, size_t(n));
        }
    }
    for(size_t i = 0; i < kConns; i++) {
        ASSERT_TRUE(done(i)) << i << " got " << got[i].size();
        EXPECT_TRUE(got[i].substr(got[i].find("\r\n\r\n") + 4) == files[i]) << i;
    }
    EXPECT_EQ(server->open_accepted.load(), int(kConns));
    clients.clear();
    wait_accepted(*server, 0);
    EXPECT_EQ(server->open_accepted.load(), 0);
}

// lwIP's own raw-API echo server on the same interface: it counts its callbacks that run
// outside the stack's thread.
struct StackEcho {
    tcp_pcb* listener = nullptr;
    std::atomic<int> calls{0};
    std::atomic<int> elsewhere{0};
    std::atomic<int> open{0};

    explicit StackEcho(uint16_t port) {
        LOCK_TCPIP_CORE();
        tcp_pcb* pcb = tcp_new_ip_type(IPADDR_TYPE_V4);
        EXPECT_EQ(tcp_bind(pcb, IP4_ADDR_ANY, port), ERR_OK);
        listener = tcp_listen(pcb);
        tcp_arg(listener, this);
        tcp_accept(listener, on_accept);
        UNLOCK_TCPIP_CORE();
    }
    ~StackEcho() {
        LOCK_TCPIP_CORE();
        tcp_accept(listener, nullptr);
        tcp_close(listener);
        UNLOCK_TCPIP_CORE();
    }
    void count() {
        calls++;
        if(vuxo_thread_get_current() != lwip_tcpip_thread) elsewhere++;
    }
    static err_t on_accept(void* arg, tcp_pcb* pcb, err_t err) {
        auto* e = static_cast<StackEcho*>(arg);
        if(err != ERR_OK || !pcb) return ERR_VAL;
        e->count();
        e->open++;
        tcp_arg(pcb, e);
        tcp_recv(pcb, on_recv);
        return ERR_OK;
    }
    static err_t on_recv(void* arg, tcp_pcb* pcb, pbuf* p, err_t) {
        auto* e = static_cast<StackEcho*>(arg);
        e->count();
        if(!p) {
            tcp_arg(pcb, nullptr);
            tcp_recv(pcb, nullptr);
            e->open--;
            if(tcp_close(pcb) == ERR_OK) return ERR_OK;
            tcp_abort(pcb);
            return ERR_ABRT;
        }
        for(pbuf* q = p; q; q = q->next) tcp_write(pcb, q->payload, q->len, TCP_WRITE_FLAG_COPY);
        tcp_recved(pcb, p->tot_len);
        pbuf_free(p);
        tcp_output(pcb);
        return ERR_OK;
    }
};

// The loopback delivers netkit's segments in whichever thread lets go of the core lock; what is
// for anyone else must still reach the stack's thread, also while netkit streams.
TEST_F(NetkitTest, StackServersKeepTheirThreadWhileNetkitStreams) {
    constexpr uint16_t kEchoPort = 8099;
    const std::string big = pattern_file(300000, 'k');
    g_files = {{"/www/big.bin", big}};
    StackEcho echo(kEchoPort);
    {
        Client file(port);
        Client talk(kEchoPort);
        file.send("GET /static/big.bin HTTP/1.1\r\n\r\n");
        std::string got;
        auto complete = [&] {
            const size_t at = got.find("\r\n\r\n");
            return at != std::string::npos && got.size() - at - 4 >= big.size();
        };
        char buf[700];
        for(int round = 0; !complete(); round++) {
            const ssize_t n = lwip_recv(file.fd, buf, sizeof(buf), 0);
            if(n <= 0) break;
            got.append(buf, size_t(n));
            if(round % 16 == 0) {
                const std::string ping = "ping " + std::to_string(round);
                talk.send(ping);
                ASSERT_EQ(talk.read_n(ping.size()), ping) << "round " << round;
            }
        }
        const size_t at = got.find("\r\n\r\n");
        ASSERT_NE(at, std::string::npos);
        EXPECT_TRUE(got.substr(at + 4) == big) << got.size();
    }
    const uint32_t start = vuxo_get_tick();
    while(echo.open != 0 && vuxo_get_tick() - start < 3000) vuxo_delay_ms(5);
    EXPECT_EQ(echo.open.load(), 0);
    EXPECT_GT(echo.calls.load(), 20);
    EXPECT_EQ(echo.elsewhere.load(), 0);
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
    EXPECT_EQ(c.read_n(7),
              std::string("\x81\x05"
                          "frame",
                          7));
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
        tazu_test::Worker a(
            [&] {
                for(int i = 0; i < 50; i++) sent += nk_wakeup(server->mgr, server->pseudo_id, "x", 1) ? 1 : 0;
            },
            "PlainA");
        tazu_test::Worker b(
            [&] {
                for(int i = 0; i < 50; i++) sent += nk_wakeup(server->mgr, server->pseudo_id, "y", 1) ? 1 : 0;
                nk_wakeup(server->mgr, 999999, "lost", 4);
            },
            "PlainB");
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
    int hdrs = 0, msgs = 0, errors = 0, resolved = 0;
    std::string body, raw, error;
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
    } else if(ev == NkEvResolve) {
        r->resolved++;
    } else if(ev == NkEvError) {
        r->errors++;
        r->error = static_cast<const char*>(ev_data);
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

// Host stalls only make timers late: the checks are that a timer repeats, never fires before its
// period, and that a restart pushes a one-shot to a full period from the restart.
TEST_F(NetkitTest, TimersRepeatAndRestart) {
    // The server's 20 ms repeating timer: it keeps firing, on its own grid (a late fire does not
    // shift the next: one due before t0 may still come after it).
    const uint32_t t0 = vuxo_get_tick();
    const int h0 = server->timer_hits;
    for(int i = 0; i < 5000 && server->timer_hits < h0 + 5; i++) vuxo_delay_ms(1);
    const int repeats = server->timer_hits - h0;
    EXPECT_GE(repeats, 5);
    EXPECT_LE(repeats, static_cast<int>((vuxo_get_tick() - t0) / 20) + 2);

    NkMgr* mgr = nk_mgr_alloc();
    struct Shot {
        int fired = 0;
        uint32_t at = 0;
    } shot;
    NkTimer* t = nk_timer_add(
        mgr, 60, NK_TIMER_ONCE,
        [](void* a) {
            auto* s = static_cast<Shot*>(a);
            s->fired++;
            s->at = vuxo_get_tick();
        },
        &shot);
    // Restarted 20 ms in, it fires a full period after the restart, not 60 ms after it was added.
    // A host that stalls past the first deadline before the restart spoils the case: try again.
    uint32_t restarted = 0;
    for(int attempt = 0; attempt < 5; attempt++) {
        const uint32_t start = vuxo_get_tick();
        while(vuxo_get_tick() - start < 20) nk_mgr_poll(mgr, 5);
        if(shot.fired) {
            shot.fired = 0;
            nk_timer_restart(t);
            continue;
        }
        restarted = vuxo_get_tick();
        nk_timer_restart(t);
        break;
    }
    ASSERT_NE(restarted, 0u) << "the host never let the restart come in time";
    for(int i = 0; i < 500 && !shot.fired; i++) nk_mgr_poll(mgr, 10);
    ASSERT_EQ(shot.fired, 1);
    EXPECT_GE(shot.at - restarted, 60u);
    // One-shot: nothing more until restarted; a restart of a fired one arms it again.
    const uint32_t quiet = vuxo_get_tick();
    while(vuxo_get_tick() - quiet < 100) nk_mgr_poll(mgr, 5);
    EXPECT_EQ(shot.fired, 1);
    const uint32_t again = vuxo_get_tick();
    nk_timer_restart(t);
    for(int i = 0; i < 500 && shot.fired < 2; i++) nk_mgr_poll(mgr, 10);
    EXPECT_EQ(shot.fired, 2);
    EXPECT_GE(shot.at - again, 60u);
    nk_timer_free(mgr, t);
    nk_mgr_free(mgr);
}

void ws_open(Client& c) {
    c.send("GET /ws HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    const std::string head = c.read_until("\r\n\r\n");
    ASSERT_EQ(head.rfind("HTTP/1.1 101 ", 0), 0u) << head;
}

// recv's answer once the peer is gone: 0 (FIN) or a reset; the 3 s receive time-out is neither.
bool peer_closed(Client& c) {
    char b[64];
    for(;;) {
        const ssize_t n = lwip_recv(c.fd, b, sizeof(b), 0);
        if(n == 0) return true;
        if(n < 0) return errno != EWOULDBLOCK && errno != EAGAIN;
    }
}

TEST_F(NetkitTest, IdleAcceptedConnectionsCloseButWebSocketsStay) {
    Server s(next_port(), [](NkLimits* l) { l->idle_ms = 150; });
    Client ws(s.port);
    ws_open(ws);
    Client silent(s.port);
    Client kept(s.port);
    kept.send("GET /echo HTTP/1.1\r\n\r\n");
    EXPECT_NE(kept.read_until("|-1").find("|-1"), std::string::npos);
    const uint32_t start = vuxo_get_tick();
    EXPECT_TRUE(peer_closed(silent)); // never sent a byte
    EXPECT_TRUE(peer_closed(kept));   // idle after its reply
    EXPECT_LT(vuxo_get_tick() - start, 2900u);
    // Well past the idle time the WebSocket still answers.
    ws.send(ws_frame(NkWsOpText, true, "hi"));
    EXPECT_EQ(ws.read_n(8), std::string("\x81\x06got:hi", 8));
}

TEST_F(NetkitTest, WebSocketCloseEndsWhenThePeerNeverAnswers) {
    Client c(port);
    ws_open(c);
    c.send(ws_frame(NkWsOpText, true, "bye")); // the server starts the close handshake
    EXPECT_EQ(c.read_n(4), std::string("\x88\x02\x03\xe9", 4));
    // The peer never sends its close but keeps the connection busy with pings: the server
    // still ends it after its fallback wait.
    const uint32_t start = vuxo_get_tick();
    bool closed = false;
    int pongs = 0;
    while(!closed && vuxo_get_tick() - start < 8000) {
        const std::string ping = ws_frame(NkWsOpPing, true, "p");
        if(lwip_send(c.fd, ping.data(), ping.size(), 0) < 0) {
            closed = true;
            break;
        }
        char b[16];
        const ssize_t n = lwip_recv(c.fd, b, sizeof(b), 0);
        if(n == 0 || (n < 0 && errno != EWOULDBLOCK && errno != EAGAIN)) closed = true;
        if(n == 3) pongs++;
        vuxo_delay_ms(200);
    }
    const uint32_t took = vuxo_get_tick() - start;
    EXPECT_TRUE(closed);
    EXPECT_GT(pongs, 0);
    EXPECT_GE(took, 1000u); // it did wait for an answer first (the fallback is 2 s)
    EXPECT_LT(took, 6000u);
}

TEST_F(NetkitTest, ListenerCapRefusesTheExtraAndFreesSlots) {
    Server s(next_port(), [](NkLimits* l) { l->max_conns = 2; });
    auto served = [](Client& c) {
        c.send("GET /echo HTTP/1.1\r\n\r\n");
        return c.read_until("|-1").find("|-1") != std::string::npos;
    };
    auto a = std::make_unique<Client>(s.port);
    Client b(s.port);
    EXPECT_TRUE(served(*a));
    EXPECT_TRUE(served(b));
    {
        Client extra(s.port); // the stack completes the handshake; the listener refuses it
        extra.send("GET /echo HTTP/1.1\r\n\r\n");
        EXPECT_TRUE(peer_closed(extra));
    }
    EXPECT_EQ(s.open_accepted.load(), 2);
    a.reset();
    const uint32_t start = vuxo_get_tick();
    while(s.open_accepted > 1 && vuxo_get_tick() - start < 3000) vuxo_delay_ms(5);
    ASSERT_EQ(s.open_accepted.load(), 1);
    Client again(s.port);
    EXPECT_TRUE(served(again));
    EXPECT_TRUE(served(b));
}

// A DNS server on 127.0.0.1:53 inside the stack: "device.test" is 127.0.0.1, "missing.test"
// does not exist, "silent.test" is never answered.
struct DnsResponder {
    std::atomic<bool> stop{false};
    std::atomic<int> queries{0};
    std::atomic<int> silent_queries{0};
    std::unique_ptr<tazu_test::Worker> worker;
    std::atomic<bool> ready{false};

    DnsResponder() {
        worker = std::make_unique<tazu_test::Worker>([this] { run(); }, "DnsResponder");
        while(!ready) vuxo_delay_ms(1);
    }
    ~DnsResponder() {
        stop = true;
        worker.reset();
    }
    void run() {
        sys_arch_netconn_sem_alloc();
        const int fd = lwip_socket(AF_INET, SOCK_DGRAM, 0);
        struct sockaddr_in sa = nk_test_loopback(53);
        EXPECT_EQ(lwip_bind(fd, reinterpret_cast<struct sockaddr*>(&sa), sizeof(sa)), 0);
        struct timeval tv {
            0, 50000
        };
        lwip_setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        ready = true;
        uint8_t q[512];
        while(!stop) {
            struct sockaddr_in from {};
            socklen_t fl = sizeof(from);
            const ssize_t n = lwip_recvfrom(fd, q, sizeof(q), 0, reinterpret_cast<struct sockaddr*>(&from), &fl);
            if(n < 17) continue;
            queries++;
            // The question's name, as dotted text.
            std::string name;
            size_t at = 12;
            while(at < size_t(n) && q[at] != 0) {
                if(!name.empty()) name += '.';
                name.append(reinterpret_cast<char*>(q + at + 1), q[at]);
                at += 1 + q[at];
            }
            const size_t qend = at + 5; // zero label, type, class
            if(qend > size_t(n)) continue;
            if(name == "silent.test") {
                silent_queries++;
                continue;
            }
            const bool known = name == "device.test";
            std::string r(reinterpret_cast<char*>(q), qend);
            r[2] = char(0x81);
            r[3] = char(known ? 0x80 : 0x83); // NXDOMAIN for the rest
            r[6] = 0;
            r[7] = known ? 1 : 0;
            r[8] = r[9] = r[10] = r[11] = 0;
            if(known) r += std::string("\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04\x7f\x00\x00\x01", 16);
            lwip_sendto(fd, r.data(), r.size(), 0, reinterpret_cast<struct sockaddr*>(&from), fl);
        }
        lwip_close(fd);
    }
};

void set_dns_server(uint32_t ip_host_order) {
    LOCK_TCPIP_CORE();
    if(ip_host_order) {
        ip_addr_t a;
        ip_addr_set_ip4_u32(&a, lwip_htonl(ip_host_order));
        dns_setserver(0, &a);
    } else {
        dns_setserver(0, nullptr);
    }
    UNLOCK_TCPIP_CORE();
}

TEST_F(NetkitTest, DnsResolvesThroughTheConfiguredServer) {
    char url[64];
    auto run = [&](NkMgr* mgr, const char* host, ClientRun& r) {
        r.path = "/echo?q=dns";
        snprintf(url, sizeof(url), "http://%s:%u", host, port);
        return nk_http_connect(mgr, url, client_fn, &r) != nullptr;
    };
    NkMgr* mgr = nk_mgr_alloc();
    // No server in lwIP's setting (no lease yet): the lookup fails, nothing is asked elsewhere.
    set_dns_server(0);
    {
        ClientRun r;
        ASSERT_TRUE(run(mgr, "device.test", r));
        for(int i = 0; i < 50 && !r.closed; i++) nk_mgr_poll(mgr, 20);
        EXPECT_TRUE(r.closed);
        EXPECT_EQ(r.error, "DNS lookup failed");
        EXPECT_EQ(r.resolved, 0);
    }
    DnsResponder dns;
    set_dns_server(0x7F000001);
    ClientRun ok, missing, silent;
    ASSERT_TRUE(run(mgr, "device.test", ok));
    ASSERT_TRUE(run(mgr, "missing.test", missing));
    ASSERT_TRUE(run(mgr, "silent.test", silent));
    // lwIP gives up on an unanswered name after its retries (about 7 s with one server).
    const uint32_t start = vuxo_get_tick();
    while(!(ok.closed && missing.closed && silent.closed) && vuxo_get_tick() - start < 15000) nk_mgr_poll(mgr, 50);
    set_dns_server(0);
    EXPECT_EQ(ok.resolved, 1);
    EXPECT_EQ(ok.errors, 0) << ok.error;
    EXPECT_EQ(ok.body, "|3");
    for(ClientRun* r : {&missing, &silent}) {
        EXPECT_TRUE(r->closed);
        EXPECT_EQ(r->resolved, 0);
        EXPECT_EQ(r->msgs, 0);
        EXPECT_EQ(r->error, "DNS lookup failed");
    }
    EXPECT_GE(dns.silent_queries.load(), 2); // retried against the same configured server
    nk_mgr_free(mgr);
}

TEST_F(NetkitTest, StalledPeerCannotGrowTheSendBuffer) {
    Server s(next_port(), [](NkLimits* l) { l->max_send = 16 * 1024; });
    Client c(s.port);
    c.send("GET /flood HTTP/1.1\r\n\r\n"); // and never reads
    const uint32_t start = vuxo_get_tick();
    while(!s.flood_closed && vuxo_get_tick() - start < 5000) vuxo_delay_ms(5);
    ASSERT_TRUE(s.flood_closed);
    EXPECT_TRUE(s.flood_refused); // the sender was told
    EXPECT_EQ(s.flood_error, "send buffer full");
    EXPECT_TRUE(peer_closed(c));
}

void collect_wakeup(NkConn*, int ev, void* ev_data, void* ctx) {
    if(ev != NkEvWakeup) return;
    auto* d = static_cast<NkStr*>(ev_data);
    static_cast<std::vector<size_t>*>(ctx)->push_back(d->len);
}

TEST_F(NetkitTest, FullWakeupQueueRefusesInsteadOfGrowing) {
    NkMgr* mgr = nk_mgr_alloc();
    nk_mgr_limits(mgr)->max_wakeups = 4;
    nk_mgr_limits(mgr)->max_wakeup_bytes = 100;
    ASSERT_TRUE(nk_wakeup_init(mgr));
    std::vector<size_t> got;
    const unsigned long id = nk_pseudo_conn(mgr, collect_wakeup, &got)->id;
    const std::string data(100, 'w');
    // The manager's thread is not polling: the queue fills by count or by bytes.
    struct Case {
        size_t len;
        bool taken;
    } cases[] = {{40, true}, {40, true}, {30, false}, {101, false}, {20, true}, {0, true}, {0, false}};
    for(const Case& k : cases) EXPECT_EQ(nk_wakeup(mgr, id, data.data(), k.len), k.taken) << k.len;
    for(int i = 0; i < 50 && got.size() < 4; i++) nk_mgr_poll(mgr, 20);
    EXPECT_EQ(got, (std::vector<size_t>{40, 40, 20, 0}));
    // Taken by the poll: room again.
    EXPECT_TRUE(nk_wakeup(mgr, id, data.data(), 100));
    nk_mgr_free(mgr);
}

// Interfaces joined in pairs by a wire: what one sends, its peer receives as if it came from
// another machine on that link.
err_t wire_output(struct netif* n, struct pbuf* p, const ip4_addr_t*) {
    auto* peer = static_cast<struct netif*>(n->state);
    struct pbuf* q = pbuf_clone(PBUF_RAW, PBUF_RAM, p);
    if(!q) return ERR_MEM;
    if(peer->input(q, peer) != ERR_OK) pbuf_free(q);
    return ERR_OK;
}

err_t wire_init(struct netif* n) {
    n->output = wire_output;
    n->mtu = 1500;
    return ERR_OK;
}

// The device's USB interface "EX" (10.0.4.1) with the computer at the cable's other end, and its
// Wi-Fi interface "WL" (10.0.5.2) with a LAN machine. The far ends have /32 masks and are added
// first, so replies to them route out through the device's own interfaces.
struct Wires {
    struct netif ex {
    }, computer{}, wl{}, lan{};
    Wires() {
        LOCK_TCPIP_CORE();
        add(computer, "CO", "10.0.4.21", "255.255.255.255", &ex);
        add(lan, "LA", "10.0.5.3", "255.255.255.255", &wl);
        add(ex, "EX", "10.0.4.1", "255.255.255.0", &computer);
        add(wl, "WL", "10.0.5.2", "255.255.255.0", &lan);
        UNLOCK_TCPIP_CORE();
    }
    ~Wires() {
        LOCK_TCPIP_CORE();
        for(struct netif* n : {&ex, &computer, &wl, &lan}) netif_remove(n);
        UNLOCK_TCPIP_CORE();
    }
    static void add(struct netif& n, const char* name, const char* ip, const char* mask, struct netif* peer) {
        ip4_addr_t a, m, gw;
        ip4addr_aton(ip, &a);
        ip4addr_aton(mask, &m);
        ip4_addr_set_zero(&gw);
        netif_add(&n, &a, &m, &gw, peer, wire_init, tcpip_input);
        n.name[0] = name[0];
        n.name[1] = name[1];
        netif_set_up(&n);
        netif_set_link_up(&n);
    }
};

// Asks the server which interface the request came in by, from `from`'s end of its wire.
std::string ask_where(struct netif* from, const char* to, uint16_t port) {
    const int fd = lwip_socket(AF_INET, SOCK_STREAM, 0);
    struct ifreq ifr {};
    LOCK_TCPIP_CORE();
    netif_index_to_name(netif_get_index(from), ifr.ifr_name);
    UNLOCK_TCPIP_CORE();
    EXPECT_EQ(lwip_setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, &ifr, sizeof(ifr)), 0);
    struct sockaddr_in sa = nk_test_loopback(port);
    sa.sin_addr.s_addr = ipaddr_addr(to);
    struct timeval tv {
        3, 0
    };
    lwip_setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    std::string out;
    if(lwip_connect(fd, reinterpret_cast<struct sockaddr*>(&sa), sizeof(sa)) == 0) {
        const std::string req = "GET /where HTTP/1.1\r\nConnection: close\r\n\r\n";
        lwip_send(fd, req.data(), req.size(), 0);
        char buf[512];
        for(ssize_t n; (n = lwip_recv(fd, buf, sizeof(buf), 0)) > 0;) out.append(buf, size_t(n));
    }
    lwip_close(fd);
    const size_t body = out.find("\r\n\r\n");
    return body == std::string::npos ? "no answer" : out.substr(body + 4);
}

TEST_F(NetkitTest, InterfaceIsTheOneThePacketArrivedOnNotTheAddressItWasSentTo) {
    Wires w;
    struct Case {
        const char* name;
        struct netif* from;
        const char* to;
        const char* netif;
    } cases[] = {
        {"computer on the cable to the USB address", &w.computer, "10.0.4.1", "netif:EX"},
        {"LAN machine to the USB address", &w.lan, "10.0.4.1", "netif:WL"},
        {"LAN machine to the Wi-Fi address", &w.lan, "10.0.5.2", "netif:WL"},
        {"computer on the cable to the Wi-Fi address", &w.computer, "10.0.5.2", "netif:EX"},
    };
    for(const Case& k : cases) EXPECT_EQ(ask_where(k.from, k.to, port), k.netif) << k.name;
    Client c(port);
    c.send("GET /where HTTP/1.1\r\nConnection: close\r\n\r\n");
    const std::string all = c.read_all();
    EXPECT_NE(all.find("\r\n\r\nnetif:lo"), std::string::npos) << all;
}

// Listener and client in one manager, so the test decides when each side is freed.
struct InProcRun {
    NkConn* accepted = nullptr;
    NkConn* client = nullptr;
    bool connected = false;
};

TEST_F(NetkitTest, InProcessCallersKnownByHowTheyConnected) {
    // Across threads: a netkit client here, the server's manager in its own thread.
    {
        NkMgr* mgr = nk_mgr_alloc();
        ClientRun r;
        r.path = "/who";
        char url[40];
        snprintf(url, sizeof(url), "http://127.0.0.1:%u", port);
        ASSERT_NE(nk_http_connect(mgr, url, client_fn, &r), nullptr);
        for(int i = 0; i < 200 && !r.closed; i++) nk_mgr_poll(mgr, 20);
        EXPECT_EQ(r.body, "inproc:1");
        nk_mgr_free(mgr);
    }
    // A peer that reaches 127.0.0.1 some other way (a socket outside netkit's connections).
    {
        Client c(port);
        c.send("GET /who HTTP/1.1\r\nConnection: close\r\n\r\n");
        const std::string all = c.read_all();
        EXPECT_NE(all.find("\r\n\r\ninproc:0"), std::string::npos) << all;
    }
    // The entry lives exactly as long as the outgoing connection.
    NkMgr* mgr = nk_mgr_alloc();
    InProcRun run;
    const uint16_t p = next_port();
    char url[40];
    snprintf(url, sizeof(url), "tcp://0.0.0.0:%u", p);
    NkConn* l = nk_listen(
        mgr, url,
        [](NkConn* c, int ev, void*, void* ctx) {
            auto* r = static_cast<InProcRun*>(ctx);
            if(ev == NkEvAccept) r->accepted = c;
            if(ev == NkEvConnect) r->connected = true;
            if(ev == NkEvClose && c == r->accepted) r->accepted = nullptr;
        },
        &run);
    ASSERT_NE(l, nullptr);
    snprintf(url, sizeof(url), "tcp://127.0.0.1:%u", p);
    run.client = nk_connect(mgr, url, l->fn, &run);
    ASSERT_NE(run.client, nullptr);
    for(int i = 0; i < 100 && !(run.accepted && run.connected); i++) nk_mgr_poll(mgr, 10);
    ASSERT_NE(run.accepted, nullptr);
    EXPECT_STREQ(run.accepted->netif, "lo");
    EXPECT_TRUE(nk_conn_is_in_process(run.accepted));
    EXPECT_FALSE(nk_conn_is_in_process(run.client)); // outgoing, not accepted
    EXPECT_FALSE(nk_conn_is_in_process(l));
    EXPECT_FALSE(nk_conn_is_in_process(nullptr));
    nk_conn_close(run.client);
    nk_mgr_poll(mgr, 0); // frees the client; its peer learns of it on a later poll
    ASSERT_NE(run.accepted, nullptr);
    EXPECT_FALSE(nk_conn_is_in_process(run.accepted));
    nk_mgr_free(mgr);
}

} // namespace
