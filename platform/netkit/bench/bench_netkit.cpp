// Netkit's HTTP server over lwIP's loopback interface (make bench): requests per second of a
// small JSON reply, and a 16 KiB file from memory beside lwIP's own HTTP server (apps/http,
// raw API in the stack's thread) serving the same bytes. Both answer keep-alive requests; lwIP's
// server replies HTTP/1.0 with "Connection: keep-alive" and writes at most two segments a call.
// The ratio benchmark alternates the two on one client and reports netkit / httpd as counters.
// Rates are by wall time: the servers work in other threads than the timed one.
#include "nk_loopback.h"

#include <netkit/netkit.h>

#include "httpd_mem_fs.h"

#include <lwip/apps/httpd.h>
#include <lwip/sockets.h>
#include <lwip/tcpip.h>

#include <test_support/worker.h>
#include <vuxo/core/kernel.h>
#include <vuxo/core/semaphore.h>
#include <vuxo_hal/vuxo_hal_random.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <strings.h>

namespace {

constexpr uint16_t kNetkitPort = 8300;
constexpr uint16_t kHttpdPort = 80; // lwIP's server listens on its built-in port
constexpr size_t kFileSize = 16 * 1024;
const char* const kFilePath = "/file.bin";

const std::string& file_bytes() {
    static const std::string bytes = [] {
        std::string b(kFileSize, '\0');
        for(size_t i = 0; i < b.size(); i++) b[i] = char('a' + i % 26);
        return b;
    }();
    return bytes;
}

void lwip_up() {
    static bool up = false;
    if(up) return;
    nk_test_stack_up();
    httpd_mem_fs_set(kFilePath, file_bytes().data(), file_bytes().size());
    LOCK_TCPIP_CORE();
    httpd_init();
    UNLOCK_TCPIP_CORE();
    up = true;
}

// Netkit's side of the file: the same bytes through its file table.
struct MemFile {
    size_t pos;
};
const NkFs kMemFs = {
    [](const char* path, size_t* size, uint32_t* mtime) -> int {
        if(strcmp(path, kFilePath) != 0) return 0;
        *size = file_bytes().size();
        *mtime = 0;
        return NK_FS_READ;
    },
    nullptr,
    [](const char* path, int) -> void* { return strcmp(path, kFilePath) == 0 ? new MemFile{0} : nullptr; },
    [](void* h) { delete static_cast<MemFile*>(h); },
    [](void* h, void* buf, size_t len) -> size_t {
        auto* f = static_cast<MemFile*>(h);
        const size_t n = std::min(len, file_bytes().size() - f->pos);
        memcpy(buf, file_bytes().data() + f->pos, n);
        f->pos += n;
        return n;
    },
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

void handler(NkConn* c, int ev, void* ev_data, void*) {
    if(ev != NkEvHttpMsg) return;
    auto* hm = static_cast<NkHttpMessage*>(ev_data);
    if(nk_str_eq(hm->uri, kFilePath)) {
        const NkHttpServeOpts opts{"/", nullptr, nullptr, &kMemFs};
        nk_http_serve_file(c, hm, kFilePath, &opts);
        return;
    }
    nk_http_reply(c, 200, "Content-Type: application/json\r\n", "{\"api_semver\":\"11.0.0\",\"uri\":%m}\n",
                  std::string(hm->uri.buf, hm->uri.len).c_str());
}

// The netkit server, polled in its own thread for the length of one benchmark.
class NetkitServer {
public:
    NetkitServer() {
        worker_ = std::make_unique<tazu_test::Worker>(
            [this] {
                sys_arch_netconn_sem_alloc();
                NkMgr* mgr = nk_mgr_alloc();
                char url[32];
                snprintf(url, sizeof(url), "http://0.0.0.0:%u", kNetkitPort);
                nk_http_listen(mgr, url, handler, nullptr);
                ready_ = true;
                while(!stop_) nk_mgr_poll(mgr, 100);
                nk_mgr_free(mgr);
            },
            "NkBench");
        while(!ready_) vuxo_delay_ms(1);
    }
    ~NetkitServer() {
        stop_ = true;
        worker_.reset();
    }

private:
    std::atomic<bool> stop_{false};
    std::atomic<bool> ready_{false};
    std::unique_ptr<tazu_test::Worker> worker_;
};

// One keep-alive client connection; a request returns the body bytes of its reply (0: failed).
class Client {
public:
    explicit Client(uint16_t port) {
        fd_ = lwip_socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in sa = nk_test_loopback(port);
        lwip_connect(fd_, reinterpret_cast<struct sockaddr*>(&sa), sizeof(sa));
        struct timeval tv {
            3, 0
        };
        lwip_setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    }
    ~Client() { lwip_close(fd_); }

    size_t get(const char* path) {
        char req[128];
        const int n = snprintf(req, sizeof(req), "GET %s HTTP/1.1\r\nHost: d\r\nConnection: keep-alive\r\n\r\n", path);
        if(lwip_send(fd_, req, size_t(n), 0) != n) return 0;
        // Head, then exactly Content-Length bytes (what is left over belongs to nobody: one
        // request is in flight at a time).
        size_t head_end = std::string::npos;
        while((head_end = in_.find("\r\n\r\n")) == std::string::npos) {
            if(!fill()) return 0;
        }
        size_t length = 0;
        for(size_t at = 0; at < head_end;) {
            const size_t eol = in_.find("\r\n", at);
            if(eol - at > 15 && strncasecmp(in_.data() + at, "Content-Length:", 15) == 0) {
                length = size_t(strtoul(in_.c_str() + at + 15, nullptr, 10));
            }
            at = eol + 2;
        }
        const size_t total = head_end + 4 + length;
        while(in_.size() < total) {
            if(!fill()) return 0;
        }
        in_.erase(0, total);
        return length;
    }

private:
    bool fill() {
        char buf[4096];
        const ssize_t n = lwip_recv(fd_, buf, sizeof(buf), 0);
        if(n <= 0) return false;
        in_.append(buf, size_t(n));
        return true;
    }
    int fd_;
    std::string in_;
};

void prepare() {
    lwip_up();
    sys_arch_netconn_sem_alloc();
}

void BM_HttpRequestsKeepAlive(benchmark::State& state) {
    prepare();
    NetkitServer server;
    Client c(kNetkitPort);
    for(auto _ : state) {
        if(c.get("/api/version") == 0) {
            state.SkipWithError("no reply");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HttpRequestsKeepAlive)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The 16 KiB file from one server: requests (items) and body bytes per second.
void BM_File16KiB(benchmark::State& state) {
    prepare();
    const bool netkit = state.range(0) == 0;
    state.SetLabel(netkit ? "netkit" : "lwip_httpd");
    std::unique_ptr<NetkitServer> server;
    if(netkit) server = std::make_unique<NetkitServer>();
    Client c(netkit ? kNetkitPort : kHttpdPort);
    size_t bytes = 0;
    for(auto _ : state) {
        const size_t n = c.get(kFilePath);
        if(n != kFileSize) {
            state.SkipWithError("short reply");
            break;
        }
        bytes += n;
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(int64_t(bytes));
}
BENCHMARK(BM_File16KiB)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Both servers in turn on each iteration, each request timed alone: the counters give each one's
// requests and bytes per second and the ratio netkit / httpd (above 1: netkit is faster).
void BM_File16KiBNetkitOverHttpd(benchmark::State& state) {
    prepare();
    NetkitServer server;
    Client nk(kNetkitPort);
    Client lw(kHttpdPort);
    using clock = std::chrono::steady_clock;
    clock::duration nk_time{}, lw_time{};
    for(auto _ : state) {
        const auto t0 = clock::now();
        const size_t a = nk.get(kFilePath);
        const auto t1 = clock::now();
        const size_t b = lw.get(kFilePath);
        const auto t2 = clock::now();
        if(a != kFileSize || b != kFileSize) {
            state.SkipWithError("short reply");
            break;
        }
        nk_time += t1 - t0;
        lw_time += t2 - t1;
    }
    const double n = double(state.iterations());
    const double nk_s = std::chrono::duration<double>(nk_time).count();
    const double lw_s = std::chrono::duration<double>(lw_time).count();
    if(n == 0 || nk_s <= 0 || lw_s <= 0) return;
    state.counters["netkit_req_per_s"] = n / nk_s;
    state.counters["httpd_req_per_s"] = n / lw_s;
    state.counters["netkit_bytes_per_s"] = n * double(kFileSize) / nk_s;
    state.counters["httpd_bytes_per_s"] = n * double(kFileSize) / lw_s;
    state.counters["ratio_netkit_over_httpd"] = lw_s / nk_s;
}
BENCHMARK(BM_File16KiBNetkitOverHttpd)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace
