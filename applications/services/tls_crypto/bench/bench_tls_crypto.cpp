// The cloud connection's TLS 1.3 handshake against the local broker (mosquitto with
// require_certificate on 127.0.0.1, over the simulated Wi-Fi at the intercom's real pace): two
// certificate fetches and one signature on the co-processor included. Beside it the signing round
// trip alone (a CertificateVerify content's 130 bytes).
#include "../tests/tls_rig.h"

#include <benchmark/benchmark.h>

using namespace tls_rig;

namespace {

Peer* broker = nullptr;
uint16_t broker_port = 0;

void start_broker() {
    if(broker) return;
    join(true);
    broker_port = port_base();
    const std::string conf = pki->path("mosquitto");
    rig_check(run("mkdir -p " + conf + " && cd " + std::string(TAZU_SOURCE_DIR) +
                  "/tools/cloud && " TAZU_PYTHON " -c 'import broker; broker.write_conf(\"" + conf + "\", " +
                  std::to_string(broker_port) + ", " + std::to_string(broker_port + 1) + ", \"" + pki->path("cloud") +
                  "\")'"),
              "the broker's configuration");
    broker = new Peer({"mosquitto", "-c", conf + "/mosquitto.conf"}, conf + "/out.log",
                      "Opening ipv4 listen socket on port " + std::to_string(broker_port), conf + "/mosquitto.log");
}

void BM_HandshakeWithTheLocalBroker(benchmark::State& state) {
    start_broker();
    const std::string ca = read_file(pki->path("cloud/broker_root.pem"));
    int failed = 0;
    for(auto _ : state) {
        Client s;
        s.ca = ca;
        s.payload = kConnect;
        run_client(s, broker_port, [&] { return s.handshake; });
        if(!s.handshake) failed++;
    }
    state.counters["failed"] = failed;
}
BENCHMARK(BM_HandshakeWithTheLocalBroker)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_SignRoundTrip(benchmark::State& state) {
    start(true);
    uint8_t message[130];
    memset(message, ' ', sizeof message);
    TlsCryptoSignature sig;
    int failed = 0;
    for(auto _ : state) {
        if(tls_crypto_sign(crypto, TlsCryptoKeyIdDevice, message, sizeof message, &sig) != TlsCryptoStatusOk) failed++;
    }
    state.counters["failed"] = failed;
}
BENCHMARK(BM_SignRoundTrip)->UseRealTime()->Unit(benchmark::kMillisecond);

void run_all(void*) {
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    delete broker; // stops mosquitto
    delete pki;    // and removes the test PKI
    fflush(stdout);
    _exit(0);
}

void before_early() {
    vuxo_log_add_handler({capture, nullptr});
}

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    signal(SIGPIPE, SIG_IGN);
    board_power_on();
    static const TazuHalTestBoot boot = {before_early, nullptr, run_all, nullptr};
    tazu_hal_test_boot(&boot);
}
