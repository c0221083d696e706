// HTTP requests per second over lwIP's loopback interface: a netkit server polled in its own
// thread, one keep-alive client in the benchmark thread (make bench).
#include <netkit/netkit.h>

#include <lwip/sockets.h>
#include <lwip/tcpip.h>

#include <test_support/worker.h>
#include <vuxo/core/kernel.h>
#include <vuxo/core/semaphore.h>
#include <vuxo_hal/vuxo_hal_random.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <string>

extern "C" void sys_arch_netconn_sem_alloc(void);

namespace {

std::atomic<bool> g_stop{false};
std::atomic<bool> g_ready{false};
constexpr uint16_t kPort = 8300;

void handler(NkConn* c, int ev, void* ev_data, void*) {
    if(ev == NkEvHttpMsg) {
        auto* hm = static_cast<NkHttpMessage*>(ev_data);
        nk_http_reply(c, 200, "Content-Type: application/json\r\n", "{\"api_semver\":\"11.0.0\",\"uri\":%m}\n",
                      std::string(hm->uri.buf, hm->uri.len).c_str());
    }
}

void BM_HttpRequestsKeepAlive(benchmark::State& state) {
    static bool up = false;
    if(!up) {
        vuxo_hal_random_init(); // lwIP draws its port numbers and ISNs from it
    VuxoSemaphore* done = vuxo_semaphore_alloc(1, 0);
        tcpip_init([](void* s) { vuxo_semaphore_release(static_cast<VuxoSemaphore*>(s)); }, done);
        vuxo_semaphore_acquire(done, VuxoWaitForever);
        vuxo_semaphore_free(done);
        up = true;
    }
    sys_arch_netconn_sem_alloc();
    g_stop = false;
    g_ready = false;
    tazu_test::Worker server([] {
        sys_arch_netconn_sem_alloc();
        NkMgr* mgr = nk_mgr_alloc();
        nk_http_listen(mgr, "http://0.0.0.0:8300", handler, nullptr);
        g_ready = true;
        while(!g_stop) nk_mgr_poll(mgr, 100);
        nk_mgr_free(mgr);
    }, "NkBench");
    while(!g_ready) vuxo_delay_ms(1);
    const int fd = lwip_socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sa {};
    sa.sin_len = sizeof(sa);
    sa.sin_family = AF_INET;
    sa.sin_port = lwip_htons(kPort);
    sa.sin_addr.s_addr = lwip_htonl(0x7F000001);
    lwip_connect(fd, reinterpret_cast<struct sockaddr*>(&sa), sizeof(sa));
    const std::string req = "GET /api/version HTTP/1.1\r\nHost: d\r\n\r\n";
    char buf[512];
    for(auto _ : state) {
        lwip_send(fd, req.data(), req.size(), 0);
        std::string got;
        while(got.find("}\n") == std::string::npos) {
            const ssize_t n = lwip_recv(fd, buf, sizeof(buf), 0);
            if(n <= 0) break;
            got.append(buf, size_t(n));
        }
    }
    state.SetItemsProcessed(state.iterations());
    lwip_close(fd);
    g_stop = true;
}
BENCHMARK(BM_HttpRequestsKeepAlive)->Unit(benchmark::kMicrosecond);

} // namespace
