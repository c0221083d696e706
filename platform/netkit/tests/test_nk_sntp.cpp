// The SNTP client over lwIP's loopback against a server of the test's own, which answers each
// request as the case says: well, from another port, with a stale originate, with a kiss-o'-death
// or not at all.
#include "nk_loopback.h"

#include <netkit/nk_sntp.h>

#include <test_support/worker.h>
#include <vuxo/core/kernel.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string.h>

namespace {

// 2030-01-01 00:00:00.500 UTC: the server's clock.
constexpr uint64_t kServerMs = 1893456000500ull;
constexpr uint32_t kServerNtp = uint32_t(1893456000ull + 2208988800ull);

void put32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// The answer to `request` a server gives, with its stratum and kiss code.
std::string answer(const uint8_t* request, uint8_t stratum = 2, const char* refid = "LOCL") {
    uint8_t b[NK_SNTP_PACKET_SIZE] = {};
    b[0] = (4 << 3) | 4;
    b[1] = stratum;
    memcpy(b + 12, refid, 4);
    memcpy(b + 24, request + 40, 8); // originate = the request's transmit time
    put32(b + 32, kServerNtp);
    put32(b + 36, 0x80000000u);
    put32(b + 40, kServerNtp);
    put32(b + 44, 0x80000000u);
    return std::string(reinterpret_cast<char*>(b), sizeof(b));
}

struct Reply {
    std::string data;
    bool from_other_port = false;
};

// One UDP server on 127.0.0.1:port; `respond` says what goes back for each request.
struct Server {
    uint16_t port;
    std::function<std::vector<Reply>(const uint8_t* request)> respond;
    std::atomic<bool> stop{false}, ready{false};
    std::atomic<int> requests{0};
    std::unique_ptr<tazu_test::Worker> worker;

    Server(uint16_t p, std::function<std::vector<Reply>(const uint8_t*)> r) : port(p), respond(std::move(r)) {
        worker = std::make_unique<tazu_test::Worker>([this] { run(); }, "SntpServer");
        while(!ready) vuxo_delay_ms(1);
    }
    ~Server() {
        stop = true;
        worker.reset();
    }
    void run() {
        sys_arch_netconn_sem_alloc();
        const int fd = lwip_socket(AF_INET, SOCK_DGRAM, 0);
        const int other = lwip_socket(AF_INET, SOCK_DGRAM, 0);
        struct sockaddr_in sa = nk_test_loopback(port);
        EXPECT_EQ(lwip_bind(fd, reinterpret_cast<struct sockaddr*>(&sa), sizeof(sa)), 0);
        struct timeval tv {
            0, 50000
        };
        lwip_setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        ready = true;
        uint8_t q[128];
        while(!stop) {
            struct sockaddr_in from {};
            socklen_t fl = sizeof(from);
            const ssize_t n = lwip_recvfrom(fd, q, sizeof(q), 0, reinterpret_cast<struct sockaddr*>(&from), &fl);
            if(n < ssize_t(NK_SNTP_PACKET_SIZE)) continue;
            requests++;
            for(const Reply& r : respond(q)) {
                lwip_sendto(r.from_other_port ? other : fd, r.data.data(), r.data.size(), 0,
                            reinterpret_cast<struct sockaddr*>(&from), fl);
            }
        }
        lwip_close(other);
        lwip_close(fd);
    }
};

struct Outcome {
    int times = 0, errors = 0;
    uint64_t ms = 0;
    std::string error;
    bool closed = false;
};

void client_fn(NkConn*, int ev, void* ev_data, void* context) {
    auto* r = static_cast<Outcome*>(context);
    if(ev == NkEvSntpTime) {
        r->times++;
        r->ms = *static_cast<uint64_t*>(ev_data);
    } else if(ev == NkEvError) {
        r->errors++;
        r->error = static_cast<const char*>(ev_data);
    } else if(ev == NkEvClose) {
        r->closed = true;
    }
}

class SntpClient : public testing::Test {
protected:
    void SetUp() override {
        nk_test_stack_up();
        sys_arch_netconn_sem_alloc();
        mgr = nk_mgr_alloc();
    }
    void TearDown() override { nk_mgr_free(mgr); }

    // One exchange with a server answering as `respond` says; polled until the connection goes
    // (bounded well past the client's own time-out).
    Outcome exchange(std::function<std::vector<Reply>(const uint8_t*)> respond, int* requests = nullptr) {
        static uint16_t next = 12300;
        const uint16_t port = next++;
        Server server(port, std::move(respond));
        Outcome r;
        char url[40];
        snprintf(url, sizeof(url), "udp://127.0.0.1:%u", port);
        EXPECT_NE(nk_sntp_connect(mgr, url, client_fn, &r), nullptr);
        const uint32_t start = vuxo_get_tick();
        while(!r.closed && vuxo_get_tick() - start < 3 * NK_SNTP_TIMEOUT_MS) nk_mgr_poll(mgr, 100);
        EXPECT_TRUE(r.closed);
        if(requests) *requests = server.requests;
        return r;
    }
    NkMgr* mgr = nullptr;
};

TEST_F(SntpClient, AnswerGivesTheServersTimeAndCloses) {
    int requests = 0;
    const Outcome r = exchange([](const uint8_t* q) { return std::vector<Reply>{{answer(q)}}; }, &requests);
    EXPECT_EQ(requests, 1);
    EXPECT_EQ(r.times, 1);
    EXPECT_EQ(r.errors, 0) << r.error;
    // The server's transmit time plus half of a loopback round trip.
    EXPECT_GE(r.ms, kServerMs);
    EXPECT_LT(r.ms, kServerMs + 1000);
}

TEST_F(SntpClient, OnlyTheAnswerToOurRequestFromTheServersPortCounts) {
    // Ignored, then the real answer: a spoof from another port of the same host, a datagram with
    // another originate, our own request echoed.
    const Outcome r = exchange([](const uint8_t* q) {
        std::string stale = answer(q);
        stale[24] ^= 0x55;
        std::string spoof = answer(q);
        put32(reinterpret_cast<uint8_t*>(spoof.data()) + 40, kServerNtp + 86400);
        return std::vector<Reply>{
            {spoof, true}, {stale}, {std::string(reinterpret_cast<const char*>(q), 48)}, {answer(q)}};
    });
    EXPECT_EQ(r.times, 1);
    EXPECT_LT(r.ms, kServerMs + 1000); // not the spoof's next day
    EXPECT_EQ(r.errors, 0) << r.error;

    // Only wrong ones: no time, no error, closed after the time-out.
    const Outcome wrong = exchange([](const uint8_t* q) {
        std::string mode = answer(q);
        mode[0] = (4 << 3) | 3;
        return std::vector<Reply>{{answer(q), true}, {mode}};
    });
    EXPECT_EQ(wrong.times, 0);
    EXPECT_EQ(wrong.errors, 0) << wrong.error;
}

TEST_F(SntpClient, RefusalsEndWithTheirReasonAndNoTime) {
    struct Case {
        std::function<std::string(const uint8_t*)> make;
        const char* error;
    };
    const Case cases[] = {
        {[](const uint8_t* q) { return answer(q, 0, "RATE"); }, "kiss-o'-death RATE"},
        {[](const uint8_t* q) { return answer(q, 16); }, "server not synchronised"},
        {[](const uint8_t* q) {
             std::string a = answer(q);
             memset(a.data() + 40, 0, 8);
             return a;
         },
         "zero transmit time"},
    };
    for(const Case& c : cases) {
        const Outcome r = exchange([&](const uint8_t* q) { return std::vector<Reply>{{c.make(q)}}; });
        EXPECT_EQ(r.times, 0) << c.error;
        EXPECT_EQ(r.error, c.error);
    }
}

TEST_F(SntpClient, SilentServerClosesWithNeitherTimeNorErrorAndBadUrlsAreRefused) {
    int requests = 0;
    const Outcome r = exchange([](const uint8_t*) { return std::vector<Reply>{}; }, &requests);
    EXPECT_EQ(requests, 1); // asked once, not again
    EXPECT_EQ(r.times, 0);
    EXPECT_EQ(r.errors, 0) << r.error;
    Outcome unused;
    EXPECT_EQ(nk_sntp_connect(mgr, "tcp://127.0.0.1:123", client_fn, &unused), nullptr);
    EXPECT_EQ(nk_sntp_connect(mgr, "udp://", client_fn, &unused), nullptr);
    EXPECT_EQ(nk_sntp_connect(mgr, nullptr, client_fn, &unused), nullptr);
    EXPECT_EQ(nk_mgr_conns(mgr), nullptr);
}

} // namespace
