// Netkit's TLS client over lwIP's loopback inside the firmware, against peers that are not TLS
// servers (this build has no TLS server): the raw socket I/O under the SSL layer, handshakes that
// must fail, and the refused options. Handshakes with real servers are the probe's end-to-end test.
#include "nk_loopback.h"

#include <netkit/netkit.h>

#include <mbedtls/net_sockets.h>
#include <mbedtls/ssl.h>

#include <lwip/sockets.h>
#include <lwip/tcpip.h>

#include <test_support/worker.h>
#include <vuxo/core/kernel.h>
#include <vuxo/core/memmgr.h>
#include <vuxo/core/semaphore.h>
#include <vuxo_hal/vuxo_hal_random.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

extern "C" void sys_arch_netconn_sem_free(void);

namespace {

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Two CA certificates made by openssl once per run, in one PEM text.
const std::string& ca_pem() {
    static std::string pem;
    if(!pem.empty()) return pem;
    char dir_template[] = "/tmp/tazu-nktls-XXXXXX";
    if(!mkdtemp(dir_template)) return pem;
    const std::string dir = dir_template;
    const std::string script = "cd " + dir +
        " && for n in a b; do openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256"
        " -nodes -keyout $n.key -out $n.pem -days 2 -subj /CN=TestCA$n 2>/dev/null || exit 1;"
        " done && cat a.pem b.pem > both.pem";
    if(std::system(script.c_str()) == 0) pem = read_file(dir + "/both.pem");
    std::system(("rm -rf " + dir).c_str());
    return pem;
}

// A plain TCP peer on the loopback interface, in its own thread: accepts one connection, then
// runs its script on it and keeps what it received.
struct Peer {
    enum Mode {
        ReplyText,   // reads the first bytes, answers a line of text, closes
        CloseAtOnce, // reads the first bytes, closes
        Silent,      // accepts and reads nothing; closes when told
    };
    int listener = -1;
    uint16_t port = 0;
    Mode mode;
    std::string received;
    std::atomic<bool> accepted{false}, release{false}, done{false};
    std::unique_ptr<tazu_test::Worker> worker;

    explicit Peer(Mode m) : mode(m) {
        static uint16_t next = 8400;
        port = next++;
        listener = lwip_socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in sa = nk_test_loopback(port);
        EXPECT_EQ(lwip_bind(listener, reinterpret_cast<struct sockaddr*>(&sa), sizeof(sa)), 0);
        EXPECT_EQ(lwip_listen(listener, 2), 0);
        worker = std::make_unique<tazu_test::Worker>([this] { run(); }, "TlsPeer");
    }
    ~Peer() {
        release = true;
        worker.reset();
        lwip_close(listener);
    }
    void run() {
        sys_arch_netconn_sem_alloc();
        serve();
        sys_arch_netconn_sem_free();
    }
    void serve() {
        const int fd = lwip_accept(listener, nullptr, nullptr);
        if(fd < 0) return;
        accepted = true;
        struct timeval tv {
            0, 300000
        };
        lwip_setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        char buf[2048];
        if(mode == Silent) {
            while(!release) vuxo_delay_ms(5);
        } else {
            // Whatever the client sends within the time-out (its ClientHello, if anything).
            for(;;) {
                const ssize_t n = lwip_recv(fd, buf, sizeof(buf), 0);
                if(n <= 0) break;
                received.append(buf, size_t(n));
                if(received.size() >= 5) break;
            }
            vuxo_delay_ms(50);
            ssize_t n;
            while((n = lwip_recv(fd, buf, sizeof(buf), MSG_DONTWAIT)) > 0) received.append(buf, size_t(n));
            if(mode == ReplyText) {
                const char reply[] = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
                lwip_send(fd, reply, sizeof(reply) - 1, 0);
            }
        }
        lwip_close(fd);
        done = true;
    }
};

// What a client connection saw.
struct Seen {
    NkTlsOpts opts{};
    bool init = true;  // call nk_tls_init on NkEvConnect
    bool queue = true; // queue a request on NkEvConnect
    bool init_result = false;
    bool connected = false, handshake = false, closed = false;
    size_t heap_after_init = 0;
    int errors = 0, reads = 0;
    std::string error;
};

void client_fn(NkConn* c, int ev, void* ev_data, void* ctx) {
    auto* s = static_cast<Seen*>(ctx);
    if(ev == NkEvConnect) {
        s->connected = true;
        if(s->init) s->init_result = nk_tls_init(c, &s->opts);
        s->heap_after_init = memmgr_get_free_heap();
        // Queued before the handshake: must never reach the peer in the clear.
        if(s->queue) nk_printf(c, "GET /secret HTTP/1.0\r\n\r\n");
    } else if(ev == NkEvTlsHs) {
        s->handshake = true;
    } else if(ev == NkEvRead) {
        s->reads++;
    } else if(ev == NkEvError) {
        s->errors++;
        s->error = static_cast<const char*>(ev_data);
    } else if(ev == NkEvClose) {
        s->closed = true;
    }
}

class NkTlsTest : public testing::Test {
protected:
    void SetUp() override {
        nk_test_stack_up();
        sys_arch_netconn_sem_alloc();
        mgr = nk_mgr_alloc();
    }
    void TearDown() override { nk_mgr_free(mgr); }
    // Polls until the connection is gone or the time is up.
    void run_until_closed(Seen& s, uint32_t ms = 3000) {
        const uint32_t start = vuxo_get_tick();
        while(!s.closed && vuxo_get_tick() - start < ms) nk_mgr_poll(mgr, 20);
    }
    // A plain TCP connection to the peer, with nothing of TLS set up by netkit: the raw I/O's case.
    NkConn* connect_plain(const Peer& peer, Seen& s) {
        s.init = false;
        s.queue = false;
        NkConn* c = nk_connect(mgr, url("tcp", peer.port).c_str(), client_fn, &s);
        for(int i = 0; c && i < 100 && !s.connected; i++) nk_mgr_poll(mgr, 10);
        return s.connected ? c : nullptr;
    }
    std::string url(const char* scheme, uint16_t port) {
        char u[48];
        snprintf(u, sizeof(u), "%s://127.0.0.1:%u", scheme, port);
        return u;
    }
    NkMgr* mgr = nullptr;
};

// The SSL layer's view of the socket: every outcome of the raw send and receive.
TEST_F(NkTlsTest, RawSendAndReceiveMapping) {
    Peer peer(Peer::Silent);
    Seen s;
    NkConn* c = connect_plain(peer, s);
    ASSERT_NE(c, nullptr);
    while(!peer.accepted) vuxo_delay_ms(1);
    unsigned char buf[1024] = {};

    // Nothing to read yet: would-block.
    EXPECT_EQ(nk_tls_raw_recv(c, buf, sizeof(buf)), MBEDTLS_ERR_SSL_WANT_READ);
    // The peer reads nothing: the window fills, then sending would block.
    int r = 0;
    size_t sent = 0;
    for(int i = 0; i < 200; i++) {
        r = nk_tls_raw_send(c, buf, sizeof(buf));
        if(r < 0) break;
        sent += size_t(r);
    }
    EXPECT_EQ(r, MBEDTLS_ERR_SSL_WANT_WRITE);
    EXPECT_GT(sent, 0u);
    // The peer closes with our bytes unread: lwIP answers with a reset.
    peer.release = true;
    while(!peer.done) vuxo_delay_ms(1);
    r = MBEDTLS_ERR_SSL_WANT_READ;
    for(int i = 0; i < 200 && r == MBEDTLS_ERR_SSL_WANT_READ; i++) {
        vuxo_delay_ms(5);
        r = nk_tls_raw_recv(c, buf, sizeof(buf));
    }
    EXPECT_EQ(r, MBEDTLS_ERR_NET_CONN_RESET);
    // Our own end closing: both directions fail.
    nk_conn_close(c);
    EXPECT_EQ(nk_tls_raw_recv(c, buf, sizeof(buf)), MBEDTLS_ERR_NET_RECV_FAILED);
    EXPECT_EQ(nk_tls_raw_send(c, buf, 1), MBEDTLS_ERR_NET_SEND_FAILED);
}

TEST_F(NkTlsTest, RawReceiveDataThenEndOfStream) {
    Peer peer(Peer::ReplyText);
    Seen s;
    NkConn* c = connect_plain(peer, s);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(nk_tls_raw_send(c, reinterpret_cast<const unsigned char*>("hello"), 5), 5);
    std::string got;
    unsigned char buf[256];
    int r;
    for(int i = 0; i < 400; i++) {
        r = nk_tls_raw_recv(c, buf, sizeof(buf));
        if(r > 0)
            got.append(reinterpret_cast<char*>(buf), size_t(r));
        else if(r != MBEDTLS_ERR_SSL_WANT_READ)
            break;
        vuxo_delay_ms(5);
    }
    EXPECT_EQ(peer.received, "hello");
    EXPECT_EQ(got.rfind("HTTP/1.1 400 ", 0), 0u) << got;
    // The peer's end of stream is a failed receive for the SSL layer.
    EXPECT_EQ(r, MBEDTLS_ERR_NET_RECV_FAILED);
}

// Peers that are not TLS servers: the handshake fails with a reason and the connection closes;
// the ClientHello carried the server name and the ALPN list, and no plaintext left in the clear.
TEST_F(NkTlsTest, HandshakeWithPeersThatAreNotTlsFailsCleanly) {
    ASSERT_FALSE(ca_pem().empty()) << "openssl could not make the test CA";
    size_t heap_before = 0;
    const Peer::Mode modes[] = {Peer::ReplyText, Peer::CloseAtOnce, Peer::ReplyText};
    for(size_t k = 0; k < 3; k++) {
        // The first round warms the crypto layer up; the last measures the heap.
        if(k == 2) heap_before = memmgr_get_free_heap();
        Peer peer(modes[k]);
        Seen s;
        s.opts.ca = ca_pem().c_str();
        s.opts.name = "peer.test";
        s.opts.alpn = "mqtt,h2";
        ASSERT_NE(nk_http_connect(mgr, url("https", peer.port).c_str(), client_fn, &s), nullptr);
        run_until_closed(s);
        while(!peer.done) vuxo_delay_ms(1);
        EXPECT_TRUE(s.init_result);
        EXPECT_TRUE(s.closed) << k;
        EXPECT_FALSE(s.handshake) << k;
        EXPECT_EQ(s.reads, 0) << k;
        EXPECT_EQ(s.errors, 1) << k;
        EXPECT_EQ(s.error.rfind("TLS handshake failed: -0x", 0), 0u) << s.error;
        // A TLS handshake record, SNI and ALPN in it, the queued request not.
        ASSERT_GE(peer.received.size(), 5u) << k;
        EXPECT_EQ(peer.received[0], '\x16');
        EXPECT_NE(peer.received.find("peer.test"), std::string::npos);
        EXPECT_NE(peer.received.find("\x04mqtt\x02h2"), std::string::npos);
        EXPECT_EQ(peer.received.find("GET"), std::string::npos);
        // The SSL layer's record buffers come from the system heap.
        if(k == 2) {
            EXPECT_LT(s.heap_after_init + 16384, heap_before);
        }
    }
    EXPECT_EQ(memmgr_get_free_heap(), heap_before);
}

// Options refused before anything is sent: no CA (never an unverified session), a CA text that
// does not parse, bad names and ALPN lists; and a TLS URL left without its set-up.
TEST_F(NkTlsTest, RefusedOptionsSendNothing) {
    ASSERT_FALSE(ca_pem().empty());
    const std::string long_name(254, 'n');
    const std::string long_alpn(256, 'p');
    struct Case {
        const char* ca;
        const char* name;
        const char* alpn;
        bool init;
        const char* error;
    } cases[] = {
        {nullptr, "peer.test", nullptr, true, "TLS: no CA certificate, refusing an unverified session"},
        {"", "peer.test", nullptr, true, "TLS: no CA certificate, refusing an unverified session"},
        {"not a certificate", "peer.test", nullptr, true, "TLS: cannot parse the CA certificates"},
        {"-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", "peer.test", nullptr, true,
         "TLS: cannot parse the CA certificates"},
        {ca_pem().c_str(), long_name.c_str(), nullptr, true, "TLS: no usable server name"},
        {ca_pem().c_str(), "", nullptr, true, "TLS: no usable server name"},
        {ca_pem().c_str(), "peer.test", ",h2", true, "TLS: bad ALPN list"},
        {ca_pem().c_str(), "peer.test", "h2,", true, "TLS: bad ALPN list"},
        {ca_pem().c_str(), "peer.test", long_alpn.c_str(), true, "TLS: bad ALPN list"},
        {ca_pem().c_str(), "peer.test", "a,b,c,d,e,f,g,h,i", true, "TLS: bad ALPN list"},
        {ca_pem().c_str(), "peer.test", nullptr, false, "TLS not set up"},
    };
    for(const auto& k : cases) {
        Peer peer(Peer::CloseAtOnce);
        Seen s;
        s.opts.ca = k.ca;
        s.opts.name = k.name;
        s.opts.alpn = k.alpn;
        s.init = k.init;
        ASSERT_NE(nk_connect(mgr, url("tls", peer.port).c_str(), client_fn, &s), nullptr);
        run_until_closed(s);
        while(!peer.done) vuxo_delay_ms(1);
        EXPECT_TRUE(s.closed) << k.error;
        EXPECT_FALSE(s.init_result) << k.error;
        EXPECT_EQ(s.errors, 1) << k.error;
        EXPECT_EQ(s.error.rfind(k.error, 0), 0u) << s.error;
        EXPECT_EQ(peer.received, "") << k.error;
    }
}

// A CA text given with its length (not NUL-terminated) and a bundle with a damaged certificate
// among good ones are taken; the handshake then starts.
TEST_F(NkTlsTest, CaTextWithLengthAndPartlyDamagedBundle) {
    ASSERT_FALSE(ca_pem().empty());
    std::string damaged = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n" + ca_pem();
    const std::string texts[] = {ca_pem(), damaged};
    for(const std::string& text : texts) {
        Peer peer(Peer::CloseAtOnce);
        Seen s;
        auto* unterminated = static_cast<char*>(malloc(text.size()));
        memcpy(unterminated, text.data(), text.size());
        s.opts.ca = unterminated;
        s.opts.ca_len = text.size();
        s.opts.name = "peer.test";
        ASSERT_NE(nk_connect(mgr, url("tls", peer.port).c_str(), client_fn, &s), nullptr);
        run_until_closed(s);
        while(!peer.done) vuxo_delay_ms(1);
        free(unterminated);
        EXPECT_TRUE(s.init_result) << s.error;
        EXPECT_EQ(peer.received[0], '\x16');
        EXPECT_EQ(s.error.rfind("TLS handshake failed", 0), 0u) << s.error;
    }
}

// The record for own set-ups: allocated once per connection, freed with it or on request.
TEST_F(NkTlsTest, OwnSetUpRecord) {
    Peer peer(Peer::Silent);
    Seen s;
    NkConn* c = connect_plain(peer, s);
    ASSERT_NE(c, nullptr);
    EXPECT_FALSE(c->is_tls);
    NkTls* t = nk_tls_alloc(c);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(c->tls, t);
    EXPECT_EQ(nk_tls_alloc(c), t);
    EXPECT_TRUE(c->is_tls);
    EXPECT_FALSE(c->is_tls_hs);
    EXPECT_NE(t->ssl, nullptr);
    EXPECT_NE(t->conf, nullptr);
    EXPECT_NE(t->ca, nullptr);
    EXPECT_NE(t->own_cert, nullptr);
    EXPECT_NE(t->key, nullptr);
    nk_tls_free(c);
    EXPECT_EQ(c->tls, nullptr);
    // A failed set-up ends the connection with the set-up's own text.
    nk_tls_alloc(c);
    nk_tls_error(c, "Config own cert -%04X", 0x2700);
    EXPECT_EQ(c->tls, nullptr);
    EXPECT_EQ(s.error, "Config own cert -2700");
    run_until_closed(s);
    EXPECT_TRUE(s.closed);
    peer.release = true;
}

} // namespace
