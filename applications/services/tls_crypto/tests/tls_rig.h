// The rig of the key service's test and benchmark: the co-processor simulator in a host thread
// (its TlsCrypto channel holding a device key made by the test PKI, its Wi-Fi station and
// libslirp network), the intercom and the two start-up hooks, the Wi-Fi service joined to the
// simulated network, peer processes on 127.0.0.1 (openssl s_server, mosquitto) that the device
// reaches through the host alias under the broker's test name, and a netkit client doing the
// cloud connection's TLS set-up.
#pragma once

#include <hal_boot.h>
#include "sl_info_i.h"
#include "storage_double.h"
#include "tls_crypto_i.h"

#include <coproc.h>

#include <board/host.h>
#include <board/test.h>
#include <lwip/tcpip.h>
#include <mbedtls/pk.h>
#include <mbedtls/sha256.h>
#include <mbedtls/x509_crt.h>
#include <psa/crypto.h>
#include <netkit/netkit.h>
#include <services/network/network.h>
#include <services/tls_crypto/sl_info.h>
#include <services/tls_crypto/tls_hw_key.h>
#include <services/wifi/wifi.h>
#include <version.h>
#include <vuxo/core/kernel.h>
#include <vuxo/core/log.h>
#include <vuxo/core/record.h>
#include <vuxo/core/semaphore.h>
#include <vuxo/core/thread.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern "C" void sys_arch_netconn_sem_alloc(void);

#include <cstdio>
#include <cstdlib>

namespace tls_rig {

// The rig could not be built: nothing to test or measure.
inline void rig_check(bool ok, const char* what) {
    if(!ok) {
        fprintf(stderr, "rig: %s failed\n", what);
        _exit(1);
    }
}

constexpr int kWaitMs = 60000; // bounded, generous: a met wait returns at once
constexpr const char* kBroker = "broker.zadidiz.sim";

std::mutex log_mutex;
std::string log_text;

void capture(const uint8_t* data, size_t size, void*) {
    std::lock_guard<std::mutex> g(log_mutex);
    log_text.append(reinterpret_cast<const char*>(data), size);
}

size_t log_count(const std::string& text) {
    std::lock_guard<std::mutex> g(log_mutex);
    size_t n = 0;
    for(size_t at = log_text.find(text); at != std::string::npos; at = log_text.find(text, at + 1)) n++;
    return n;
}

// A log line's tag as the log writes it, then its text.
std::string tagged(const char* tag, const std::string& text) {
    return std::string("[") + tag + "] \033[0m" + text;
}

template <typename F> bool eventually(F check, int wait_ms = kWaitMs) {
    for(int i = 0; i <= wait_ms / 10; i++) {
        if(check()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool run(const std::string& command) {
    return std::system(command.c_str()) == 0;
}

// The test cloud's PKI (tools/cloud/pki.py): the broker's and the devices' CAs, one device's key
// and chain for the simulator, and a second broker PKI the device does not trust.
struct Pki {
    std::string dir;
    Pki() {
        char t[] = "/tmp/tazu-tls-crypto-XXXXXX";
        dir = mkdtemp(t);
        const std::string pki = std::string(TAZU_PYTHON " ") + TAZU_SOURCE_DIR + "/tools/cloud/pki.py ";
        ok = run(pki + "cloud " + dir + "/cloud") && run(pki + "device " + dir + "/cloud " + dir + "/coproc") &&
            run(pki + "cloud " + dir + "/other");
    }
    ~Pki() { run("rm -rf " + dir); }
    std::string path(const std::string& name) const { return dir + "/" + name; }
    bool ok = false;
};

Pki* pki = nullptr;

// The simulator in a host thread, set through its control channel as the launcher's socket does.
class Simulator {
public:
    Simulator(const std::string& tls_dir, bool pacing) {
        int usart[2], usart2[2], lines[2];
        socketpair(AF_UNIX, SOCK_SEQPACKET, 0, usart);
        socketpair(AF_UNIX, SOCK_SEQPACKET, 0, usart2);
        socketpair(AF_UNIX, SOCK_SEQPACKET, 0, lines);
        socketpair(AF_UNIX, SOCK_SEQPACKET, 0, control_);
        board_test::attach_wires(usart[0], usart2[0], lines[0]);
        coproc::Options o;
        o.usart1 = usart[1];
        o.usart2 = usart2[1];
        o.lines = lines[1];
        o.control = control_[1];
        o.hash = version_get_githash(nullptr);
        o.pacing = pacing; // the link's real speed for benchmarks
        o.quiet = o.wifi.quiet = true;
        o.tls.dir = tls_dir;
        thread_ = std::thread([this, o] { coproc::Coproc(o).run(&stop_); });
    }
    std::string call(const std::string& json) {
        std::lock_guard<std::mutex> g(m_);
        send(control_[0], json.data(), json.size(), 0);
        char reply[65536];
        const ssize_t n = recv(control_[0], reply, sizeof reply, 0);
        return n > 0 ? std::string(reply, static_cast<size_t>(n)) : "";
    }
    int tls_requests() {
        const std::string s = call(R"({"cmd":"tls_crypto_status"})");
        const size_t at = s.find("\"requests\":");
        return at == std::string::npos ? -1 : atoi(s.c_str() + at + 11);
    }

private:
    int control_[2];
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex m_;
};

Simulator* sim = nullptr;
TlsCrypto* crypto = nullptr;
SlInfo* info = nullptr;

void start_hook(const char* name, void (*hook)()) {
    VuxoThread* t = vuxo_thread_alloc_ex(
        name, 2048,
        [](void* h) -> int32_t {
            reinterpret_cast<void (*)()>(h)();
            return 0;
        },
        reinterpret_cast<void*>(hook));
    vuxo_thread_start(t);
}

// The simulator, the intercom and both hooks, once per process.
void start(bool pacing = false) {
    if(crypto) return;
    storage_double_init();
    psa_crypto_init(); // the signature checks of the test itself
    pki = new Pki;
    rig_check(pki->ok, "the test PKI (tools/cloud/pki.py)");
    sim = new Simulator(pki->path("coproc"), pacing);
    vuxo_thread_start(vuxo_thread_alloc_ex("IntercomSrv", 2048, intercom_srv, nullptr));
    start_hook("TlsCryptoHook", tls_crypto_startup);
    start_hook("SlInfoHook", sl_info_on_system_start);
    crypto = static_cast<TlsCrypto*>(vuxo_record_open(TLS_CRYPTO_RECORD));
    info = static_cast<SlInfo*>(vuxo_record_open(SL_INFO_RECORD));
}

uint16_t port_base() {
    return static_cast<uint16_t>(20000 + getpid() % 20000);
}

// A peer process on 127.0.0.1 (openssl s_server, mosquitto), its output in a file, stopped at
// the end.
struct Peer {
    pid_t pid = -1;
    std::string out;
    Peer(const std::vector<std::string>& argv, const std::string& out_file, const std::string& ready,
         const std::string& ready_file = "")
        : out(out_file) {
        // Its standard input stays open (openssl s_server ends at its end of file).
        int in[2];
        if(pipe(in) != 0) return;
        pid = fork();
        if(pid == 0) {
            dup2(in[0], 0);
            close(in[1]);
            FILE* f = freopen(out.c_str(), "w", stdout);
            (void)f;
            dup2(fileno(stdout), 2);
            std::vector<char*> a;
            for(const std::string& s : argv) a.push_back(const_cast<char*>(s.c_str()));
            a.push_back(nullptr);
            execvp(a[0], a.data());
            _exit(127);
        }
        close(in[0]);
        stdin_ = in[1];
        // Listening (bounded): the line it prints then, in the file it prints it to.
        eventually([&] { return read_file(ready_file.empty() ? out : ready_file).find(ready) != std::string::npos; });
    }
    ~Peer() {
        if(stdin_ >= 0) close(stdin_);
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
    std::string output() const { return read_file(out); }
    int stdin_ = -1;
};

Wifi* wifi = nullptr;

// The Wi-Fi service joined to the simulator's network with DHCP, once per process.
void join(bool pacing = false) {
    start(pacing);
    if(wifi) return;
    VuxoSemaphore* started = vuxo_semaphore_alloc(1, 0);
    tcpip_init([](void* s) { vuxo_semaphore_release(static_cast<VuxoSemaphore*>(s)); }, started);
    vuxo_semaphore_acquire(started, VuxoWaitForever);
    vuxo_semaphore_free(started);
    vuxo_record_create(RECORD_NETWORK, nullptr);
    vuxo_record_create("usb_network", nullptr); // no USB interface here
    VuxoThread* thread = vuxo_thread_alloc_ex("WifiSrv", 4096, wifi_srv, nullptr);
    vuxo_thread_set_appid(thread, "wifi");
    vuxo_thread_start(thread);
    wifi = static_cast<Wifi*>(vuxo_record_open(RECORD_WIFI));
    WifiCredentials home{};
    strncpy(home.ssid, coproc::kDefaultSsid, sizeof home.ssid - 1);
    strncpy(home.passphrase, coproc::kDefaultPassphrase, sizeof home.passphrase - 1);
    home.security_mode = WifiSecurityModeWpa2;
    WifiIpConfig plan{};
    plan.mgmt = WifiIpManagementDynamic;
    rig_check(eventually([] {
                  WifiInfo i;
                  return wifi_get_info(wifi, &i) == WifiStatusOk && i.state != WifiStateUnknown;
              }),
              "the Wi-Fi service's start");
    rig_check(wifi_connect(wifi, &home, &plan) == WifiStatusOk, "joining the simulated network");
    rig_check(eventually([] { return log_count("IPv4 address:\t10.0.2.15") >= 1; }), "the DHCP lease");
    sys_arch_netconn_sem_alloc();
}

// One client connection: the set-up on connect, a payload sent once the handshake is done, what
// came back, the error that ended it.
struct Client {
    MqttTlsOptions options{};
    std::string ca;
    std::string payload;
    bool setup = false, handshake = false, closed = false;
    std::string received, error;
};

void client_fn(NkConn* c, int ev, void* ev_data, void* ctx) {
    auto* s = static_cast<Client*>(ctx);
    if(ev == NkEvConnect) {
        s->setup = mqtt_tls_setup(c, &s->options);
    } else if(ev == NkEvTlsHs) {
        s->handshake = true;
        mbedtls_x509_crt_free(c->tls->ca);
        nk_send(c, s->payload.data(), s->payload.size());
    } else if(ev == NkEvRead) {
        s->received.append(reinterpret_cast<const char*>(c->recv.buf), c->recv.len);
        nk_iobuf_del(&c->recv, 0, c->recv.len);
    } else if(ev == NkEvError) {
        s->error = static_cast<const char*>(ev_data);
    } else if(ev == NkEvClose) {
        s->closed = true;
    }
}

// Connects to the broker's name on `port` and polls until `done` or the connection is gone.
template <typename Done> void run_client(Client& s, uint16_t port, Done done) {
    s.options.host = kBroker;
    s.options.ca = s.ca.c_str();
    NkMgr* mgr = nk_mgr_alloc();
    char url[64];
    snprintf(url, sizeof url, "tcp://%s:%u", kBroker, port);
    NkConn* c = nk_connect(mgr, url, client_fn, &s);
    rig_check(c != nullptr, "nk_connect");
    const uint32_t start = vuxo_get_tick();
    while(!s.closed && !done() && vuxo_get_tick() - start < static_cast<uint32_t>(kWaitMs)) nk_mgr_poll(mgr, 50);
    nk_mgr_free(mgr);
}

std::vector<std::string> s_server(uint16_t port, const std::string& ca_dir) {
    return {"openssl", "s_server",
            "-accept", "127.0.0.1:" + std::to_string(port),
            "-tls1_3", "-Verify",
            "1",       "-verify_return_error",
            "-CAfile", pki->path(ca_dir + "/device_root.pem"),
            "-cert",   pki->path("cloud/broker.pem"),
            "-key",    pki->path("cloud/broker.key"),
            "-alpn",   "mqtt"};
}

// MQTT 5 CONNECT: clean start, no keep-alive, client id "tls-test".
const std::string kConnect("\x10\x15\x00\x04MQTT\x05\x02\x00\x00\x00\x00\x08tls-test", 23);

} // namespace tls_rig
