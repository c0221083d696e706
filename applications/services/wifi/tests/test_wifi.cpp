// The Wi-Fi service through its own API on the virtual board, against the co-processor
// simulator (its Wi-Fi station and libslirp network) run in a host thread on the far ends of the
// board's wires and set through its control channel. One process per case: the service runs
// once in a process.
#include <hal_boot.h>
#include "hal_test_run.h"
#include "storage_double.h"
#include <wifi_i.h>

#include <coproc.h>

#include <board/host.h>
#include <board/test.h>
#include <gtest/gtest.h>
#include <lwip/tcpip.h>
#include <services/network/network.h>
#include <test_support/log_capture.h>
#include <version.h>
#include <vuxo/core/log.h>
#include <vuxo/core/record.h>
#include <vuxo/core/thread.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <thread>

namespace {

constexpr const char* kSettingsFile = "/ext/apps_data/wifi/settings.json";
constexpr int kWaitMs = 60000; // bounded, generous: a met wait returns at once

template <typename F> bool eventually(F check, int wait_ms = kWaitMs) {
    for(int i = 0; i <= wait_ms / 10; i++) {
        if(check()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// The simulator in a host thread; its world is set through its control channel, as the
// launcher's socket does.
class Simulator {
public:
    Simulator() {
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
        o.pacing = false;
        o.quiet = o.wifi.quiet = true;
        thread_ = std::thread([this, o] { coproc::Coproc(o).run(&stop_); });
    }
    ~Simulator() {
        stop_ = true;
        thread_.join();
    }
    std::string call(const std::string& json) {
        std::lock_guard<std::mutex> g(m_);
        send(control_[0], json.data(), json.size(), 0);
        char reply[65536];
        const ssize_t n = recv(control_[0], reply, sizeof reply, 0);
        return n > 0 ? std::string(reply, static_cast<size_t>(n)) : "";
    }
    // How many requests the station has had.
    int requests() {
        const std::string s = call(R"({"cmd":"wifi_status"})");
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
Wifi* wifi = nullptr;

WifiInfo info() {
    WifiInfo i;
    EXPECT_EQ(wifi_get_info(wifi, &i), WifiStatusOk);
    return i;
}

bool in_state(WifiState state, int wait_ms = kWaitMs) {
    return eventually([&] { return info().state == state; }, wait_ms);
}

std::string stored() {
    size_t size = 0;
    const uint8_t* data = storage_double_peek(kSettingsFile, &size);
    return data ? std::string(reinterpret_cast<const char*>(data), size) : "";
}

// The simulator, the intercom, the IP stack and the service, with `settings` as the stored
// file (none when empty); waits until the service has started.
void start(const std::string& settings = "") {
    storage_double_init();
    if(!settings.empty()) storage_double_put(kSettingsFile, settings.data(), settings.size());
    sim = new Simulator;
    vuxo_thread_start(vuxo_thread_alloc_ex("IntercomSrv", 2048, intercom_srv, nullptr));
    // The IP stack, as the network service starts it.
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
    // Started (Init answered); a stored network may already be joined.
    ASSERT_TRUE(eventually([] { return info().state != WifiStateUnknown; }));
}

WifiCredentials credentials(const char* ssid, const char* passphrase, WifiSecurityMode mode = WifiSecurityModeWpa2) {
    WifiCredentials c{};
    strncpy(c.ssid, ssid, sizeof c.ssid - 1);
    strncpy(c.passphrase, passphrase, sizeof c.passphrase - 1);
    c.security_mode = mode;
    return c;
}

WifiIpConfig dhcp() {
    WifiIpConfig plan{};
    plan.mgmt = WifiIpManagementDynamic;
    return plan;
}

WifiIpConfig fixed(uint8_t last) {
    WifiIpConfig plan{};
    plan.mgmt = WifiIpManagementStatic;
    plan.ip4.address = {{10, 0, 2, last}};
    plan.ip4.mask = {{255, 255, 255, 0}};
    plan.ip4.gateway = {{10, 0, 2, 2}};
    return plan;
}

std::string settings_file(const char* ssid, const char* passphrase) {
    return std::string(R"({"version": 1, "values": {"credentials": {"ssid": ")") + ssid + R"(", "passphrase": ")" +
        passphrase + R"(", "security": "wpa2"}, "ip_config": {"management": "dhcp", "type": "v4"}}})";
}

const WifiCredentials kHome = credentials(coproc::kDefaultSsid, coproc::kDefaultPassphrase);
const WifiIpConfig kDhcp = dhcp();

// The stored network as the service reads it (its files are under its application id).
WifiSettingsV1 load_stored() {
    WifiSettingsV1 loaded;
    VuxoThread* thread = vuxo_thread_alloc_ex(
        "WifiSettings", 4096,
        [](void* out) -> int32_t {
            wifi_settings_load(static_cast<WifiSettingsV1*>(out));
            return 0;
        },
        &loaded);
    vuxo_thread_set_appid(thread, "wifi");
    vuxo_thread_start(thread);
    vuxo_thread_join(thread);
    vuxo_thread_free(thread);
    return loaded;
}

} // namespace

TEST(Wifi, ScanConnectDhcpAndDisconnect) {
    start();
    ASSERT_TRUE(in_state(WifiStateDisconnected));
    EXPECT_TRUE(eventually([] { return log_count("No SSID specified") == 1; }));
    // 30 networks on the air; the co-processor reports 28; the caller takes 20.
    for(int i = 0; i < 27; i++) {
        sim->call(R"({"cmd":"wifi_network","ssid":"Far)" + std::to_string(i) + R"(","security":"open","rssi":-9)" +
                  std::to_string(i % 10) + "}");
    }
    WifiScanResult results[WIFI_SCAN_RESULTS_MAX];
    uint8_t count = 0;
    ASSERT_EQ(wifi_scan(wifi, results, &count, 20), WifiStatusOk);
    ASSERT_EQ(count, 20);
    EXPECT_STREQ(results[0].ssid, coproc::kDefaultSsid); // the strongest first
    EXPECT_EQ(results[0].security_mode, WifiSecurityModeWpa2);
    EXPECT_EQ(results[0].rssi, 45);

    ASSERT_EQ(wifi_connect(wifi, &kHome, &kDhcp), WifiStatusOk);
    const WifiInfo i = info();
    EXPECT_EQ(i.state, WifiStateConnected);
    EXPECT_STREQ(i.ssid, coproc::kDefaultSsid);
    EXPECT_EQ(i.ip_config.mgmt, WifiIpManagementDynamic);
    const uint8_t leased[4] = {10, 0, 2, 15}, mask[4] = {255, 255, 255, 0}, gateway[4] = {10, 0, 2, 2};
    EXPECT_EQ(memcmp(i.ip_config.ip4.address.bytes, leased, 4), 0);
    EXPECT_EQ(memcmp(i.ip_config.ip4.mask.bytes, mask, 4), 0);
    EXPECT_EQ(memcmp(i.ip_config.ip4.gateway.bytes, gateway, 4), 0);
    EXPECT_TRUE(eventually([] { return info().rssi == -45 && info().channel == 6; })); // the link report
    EXPECT_TRUE(eventually([] { return log_count("IPv4 address:\t10.0.2.15") == 1; }));
    // The plan is stored as requested, not as leased; the passphrase only sealed, never logged.
    std::string file = stored();
    EXPECT_NE(file.find("\"management\":\t\"dhcp\""), std::string::npos) << file;
    EXPECT_NE(file.find("\"address\":\t\"0.0.0.0\""), std::string::npos) << file;
    EXPECT_NE(file.find("\"sealed\""), std::string::npos) << file;
    EXPECT_EQ(file.find(coproc::kDefaultPassphrase), std::string::npos) << file;
    EXPECT_EQ(log_count(coproc::kDefaultPassphrase), 0u);

    // Connected: a scan and a second connect are refused without reaching the co-processor.
    const int requests = sim->requests();
    EXPECT_EQ(wifi_scan(wifi, results, &count, 20), WifiStatusScanNotPossible);
    EXPECT_EQ(wifi_connect(wifi, &kHome, &kDhcp), WifiStatusAlreadyConnected);
    EXPECT_EQ(sim->requests(), requests);
    EXPECT_NE(stored().find(coproc::kDefaultSsid), std::string::npos); // a refusal touches nothing

    ASSERT_EQ(wifi_disconnect(wifi), WifiStatusOk);
    EXPECT_EQ(info().state, WifiStateDisconnected);
    EXPECT_EQ(info().rssi, WIFI_RSSI_CLEARED);
    EXPECT_EQ(stored().find(coproc::kDefaultSsid), std::string::npos); // forgotten
    EXPECT_EQ(wifi_disconnect(wifi), WifiStatusAlreadyDisconnected);
}

TEST(Wifi, RefusedJoinsKeepTheAttemptedNameAndForgetTheNetwork) {
    start(settings_file("Gone", "whatever1"));
    ASSERT_TRUE(in_state(WifiStateDisconnected));
    struct Case {
        WifiCredentials credentials;
        WifiStatus status;
    } cases[] = {
        {credentials(coproc::kDefaultSsid, "wrong-passphrase"), WifiStatusAuthenticationFailed},
        {credentials("NoSuchNetwork", "whatever1"), WifiStatusAccessPointNotFound},
    };
    for(const Case& c : cases) {
        EXPECT_EQ(wifi_connect(wifi, &c.credentials, &kDhcp), c.status) << c.credentials.ssid;
        const WifiInfo i = info();
        EXPECT_EQ(i.state, WifiStateDisconnected);
        EXPECT_STREQ(i.ssid, c.credentials.ssid);
        EXPECT_EQ(stored().find("Gone"), std::string::npos) << "a failed join of the owner's forgets the stored one";
    }
    EXPECT_GE(log_count("Request type: 2 failed with status: 7"), 1u);
    EXPECT_GE(log_count("Request type: 2 failed with status: 6"), 1u);
}

TEST(Wifi, StaticAddressAndStoredNetworkAtStart) {
    start();
    const WifiIpConfig plan = fixed(50);
    ASSERT_EQ(wifi_connect(wifi, &kHome, &plan), WifiStatusOk);
    const WifiInfo i = info();
    EXPECT_EQ(i.ip_config.mgmt, WifiIpManagementStatic);
    EXPECT_EQ(i.ip_config.ip4.address.bytes[3], 50);
    const std::string file = stored();
    EXPECT_NE(file.find("\"management\":\t\"static\""), std::string::npos) << file;
    EXPECT_NE(file.find("\"address\":\t\"10.0.2.50\""), std::string::npos) << file;
    EXPECT_NE(file.find("\"gateway\":\t\"10.0.2.2\""), std::string::npos) << file;

    // The settings as stored load back into the same plan.
    const WifiSettingsV1 loaded = load_stored();
    EXPECT_STREQ(loaded.credentials.ssid, coproc::kDefaultSsid);
    EXPECT_STREQ(loaded.credentials.passphrase, coproc::kDefaultPassphrase);
    EXPECT_EQ(memcmp(&loaded.ip_config, &plan, sizeof plan), 0);
}

TEST(Wifi, StoredNetworkAbsentAtStartIsKeptAndJoinedWhenItAppears) {
    start(settings_file("LateRouter", "late-router-1"));
    ASSERT_TRUE(eventually([] { return log_count("Request type: 2 failed with status: 6") >= 1; }));
    ASSERT_TRUE(in_state(WifiStateDisconnected));
    // The router being off must not erase the network: it is joined once it is on.
    sim->call(R"({"cmd":"wifi_network","ssid":"LateRouter","passphrase":"late-router-1"})");
    ASSERT_TRUE(in_state(WifiStateConnected));
    EXPECT_STREQ(info().ssid, "LateRouter");
    EXPECT_NE(stored().find("LateRouter"), std::string::npos);
}

TEST(Wifi, LinkLostAndBack) {
    start(settings_file(coproc::kDefaultSsid, coproc::kDefaultPassphrase));
    ASSERT_TRUE(in_state(WifiStateConnected));
    sim->call(R"({"cmd":"wifi_network","ssid":"TazuLab","remove":true})");
    ASSERT_TRUE(in_state(WifiStateReconnecting));
    EXPECT_EQ(log_count("Disconnected from \"TazuLab\", trying to reconnect"), 1u);
    EXPECT_STREQ(info().ssid, coproc::kDefaultSsid);
    sim->call(R"({"cmd":"wifi_network","ssid":"TazuLab","passphrase":"tazu-lab-2026","rssi":-60})");
    ASSERT_TRUE(in_state(WifiStateConnected));
    EXPECT_EQ(log_count("Reconnected to \"TazuLab\""), 1u);
    EXPECT_EQ(info().ip_config.mgmt, WifiIpManagementDynamic); // DHCP again
    EXPECT_EQ(info().ip_config.ip4.address.bytes[3], 15);
    EXPECT_TRUE(eventually([] { return info().rssi == -60; }));
    EXPECT_NE(stored().find(coproc::kDefaultSsid), std::string::npos);
}

// No DHCP answer: ConfigurationFailed after the 30 s wait, through Disconnecting. Meanwhile a
// burst of link reports must not stop the intercom's receive thread (every channel would).
TEST(Wifi, DhcpTimeoutAndReportBurstDuringTheWait) {
    start();
    sim->call(R"({"cmd":"wifi_network","ssid":"NoDhcp","passphrase":"no-dhcp-123","dhcp":false})");
    std::vector<WifiState> seen; // written in the service thread, read once the call returned
    vuxo_state_subscribe(
        wifi_get_state(wifi),
        [](const void* item, void* context) {
            static_cast<std::vector<WifiState>*>(context)->push_back(static_cast<const WifiInfo*>(item)->state);
        },
        &seen);
    std::atomic<int> frames{0};
    // The caller waits in a thread of its own, as an application would.
    static WifiStatus result = WifiStatusMax;
    VuxoThread* caller = vuxo_thread_alloc_ex(
        "Caller", 4096,
        [](void*) -> int32_t {
            const WifiCredentials c = credentials("NoDhcp", "no-dhcp-123");
            result = wifi_connect(wifi, &c, &kDhcp);
            return 0;
        },
        nullptr);
    vuxo_thread_start(caller);
    ASSERT_TRUE(eventually([] { return log_count("Waiting for IP configuration") == 1; }));
    // A channel of this test's own, to see that frames still arrive during the wait.
    Intercom* intercom = static_cast<Intercom*>(vuxo_record_open(INTERCOM_RECORD));
    intercom_channel_open(
        intercom, IntercomChannelIdDebug, [](const void*, size_t, void* n) { (*static_cast<std::atomic<int>*>(n))++; },
        &frames);
    std::string report(2 * 1016, '0');
    report[0] = '0', report[1] = '4'; // BackendInfo
    report[9] = '1';                  // Connected
    for(int k = 0; k < 12; k++) {
        sim->call(R"({"cmd":"coproc_send","channel":1,"data_hex":")" + report + "\"}");
    }
    sim->call(R"({"cmd":"coproc_send","channel":10,"data_hex":"0102"})");
    EXPECT_TRUE(eventually([&] { return frames.load() == 1; }, 10000)) << "the receive thread is stuck";
    vuxo_thread_join(caller);
    vuxo_thread_free(caller);
    EXPECT_EQ(result, WifiStatusConfigurationFailed);
    EXPECT_EQ(log_count("Failed to receive IP configuration"), 1u);
    EXPECT_EQ(info().state, WifiStateDisconnected);
    // From the state at subscription on.
    const std::vector<WifiState> path = {WifiStateDisconnected, WifiStateConnecting, WifiStateDisconnecting,
                                         WifiStateDisconnected};
    std::vector<WifiState> tail;
    for(WifiState s : seen) {
        if(tail.empty() || tail.back() != s) tail.push_back(s);
    }
    EXPECT_EQ(tail, path);
    EXPECT_EQ(stored().find("NoDhcp"), std::string::npos);
}

TEST(Wifi, ScanCountIsBoundedByTheRecords) {
    start();
    sim->call(R"({"cmd":"wifi_fault","scan_count":255})");
    WifiScanResult results[64];
    memset(results, 0xEE, sizeof results);
    uint8_t count = 0;
    ASSERT_EQ(wifi_scan(wifi, results, &count, 64), WifiStatusOk);
    EXPECT_EQ(count, WIFI_SCAN_RESULTS_MAX);
    EXPECT_EQ(results[WIFI_SCAN_RESULTS_MAX].rssi, 0xEE) << "nothing copied past the response's records";
}

// A co-processor that never answers: the caller gets Timeout (later calls too while the request
// is in progress); its late answer writes nothing into the caller that gave up and frees the service.
TEST(Wifi, UnansweredRequestTimesOutAndALateAnswerIsHarmless) {
    start();
    ASSERT_TRUE(in_state(WifiStateDisconnected));
    sim->call(R"({"cmd":"wifi_fault","drop_responses":1})");
    static WifiScanResult first[4];
    static uint8_t first_count = 0xAA;
    memset(first, 0xEE, sizeof first);
    EXPECT_EQ(wifi_scan(wifi, first, &first_count, 4), WifiStatusTimeout);
    EXPECT_TRUE(eventually([] { return log_count("Request type: 1 got no answer") == 1; }));
    // The late answer: a scan response with three records, the first named "ABC".
    std::string late(2 * 1016, '0');
    late[1] = '1';
    late.replace(8, 6, "414243");
    late.replace(2 * 1012, 2, "03");
    sim->call(R"({"cmd":"coproc_send","channel":1,"data_hex":")" + late + "\"}");
    WifiScanResult results[4];
    uint8_t count = 0;
    ASSERT_TRUE(eventually([&] { return wifi_scan(wifi, results, &count, 4) == WifiStatusOk; }));
    EXPECT_EQ(count, 3);
    EXPECT_EQ(first_count, 0xAA);
    EXPECT_EQ(first[0].rssi, 0xEE) << "the late answer was copied into the caller that gave up";
}

TEST(WifiSettings, Ipv4Text) {
    struct Case {
        const char* text;
        bool valid;
    } cases[] = {{"10.0.2.15", true},   {"255.255.255.255", true}, {"0.0.0.0", true},
                 {"10.0.2.256", false}, {"10.0.2", false},         {"10.0.2.1.5", false},
                 {"10..2.1", false},    {"a.b.c.d", false},        {"10.0.2.15 ", false},
                 {"", false},           {"0010.0.2.1", false}};
    for(const Case& c : cases) {
        WifiIpv4 out{{9, 9, 9, 9}};
        EXPECT_EQ(wifi_settings_parse_ipv4(c.text, &out), c.valid) << c.text;
        if(!c.valid) {
            EXPECT_EQ(out.bytes[0], 9) << c.text;
        }
    }
}

TEST(WifiSettings, BadStoredAddressFallsBackToTheDefault) {
    storage_double_init();
    const std::string file = R"({"version": 1, "values": {"credentials": {"ssid": "Home", "passphrase": "p",)"
                             R"( "security": "wpa2"}, "ip_config": {"management": "static", "type": "v4",)"
                             R"( "ipv4": {"address": "10.0.2.300", "mask": "255.255.255", "gateway": "10.0.2.2"}}}})";
    storage_double_put(kSettingsFile, file.data(), file.size());
    const WifiSettingsV1 loaded = load_stored();
    EXPECT_STREQ(loaded.credentials.ssid, "Home");
    EXPECT_EQ(loaded.ip_config.mgmt, WifiIpManagementStatic);
    const uint8_t zero[4] = {}, gateway[4] = {10, 0, 2, 2};
    EXPECT_EQ(memcmp(loaded.ip_config.ip4.address.bytes, zero, 4), 0);
    EXPECT_EQ(memcmp(loaded.ip_config.ip4.mask.bytes, zero, 4), 0);
    EXPECT_EQ(memcmp(loaded.ip_config.ip4.gateway.bytes, gateway, 4), 0);
}

namespace {

void before_early() {
    vuxo_log_add_handler({log_capture, nullptr});
    vuxo_log_set_level(VuxoLogLevelDebug);
}

} // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    board_power_on();
    static const TazuHalTestBoot boot = {before_early, nullptr, tazu_hal_test_run_all, nullptr};
    tazu_hal_test_boot(&boot);
}
