// The TLS key service and the co-processor information on the virtual board against the
// co-processor simulator, and the cloud connection's TLS over the simulated Wi-Fi with netkit's
// client, against openssl s_server and mosquitto on 127.0.0.1 (tls_rig.h).
#include "tls_rig.h"

#include <gtest/gtest.h>
#include <hal_boot.h>
#include "hal_test_run.h"

using namespace tls_rig;

namespace {
struct Chain {
    mbedtls_x509_crt device, intermediate, root;
    Chain() {
        mbedtls_x509_crt_init(&device);
        mbedtls_x509_crt_init(&intermediate);
        mbedtls_x509_crt_init(&root);
    }
    ~Chain() {
        mbedtls_x509_crt_free(&device);
        mbedtls_x509_crt_free(&intermediate);
        mbedtls_x509_crt_free(&root);
    }
};

bool load_certificate(TlsCryptoKeyId id, mbedtls_x509_crt* into) {
    TlsCryptoCertificate c{};
    return tls_crypto_get_certificate(crypto, id, &c) == TlsCryptoStatusOk &&
        mbedtls_x509_crt_parse_der(into, c.bytes, c.length) == 0;
}

// The signature verifies as ECDSA over SHA-256 of exactly `message` with the device's key.
bool verifies(const mbedtls_x509_crt& device, const std::vector<uint8_t>& message, const TlsCryptoSignature& sig) {
    uint8_t hash[32];
    mbedtls_sha256(message.data(), message.size(), hash, 0);
    return mbedtls_pk_verify(const_cast<mbedtls_pk_context*>(&device.pk), MBEDTLS_MD_SHA256, hash, sizeof hash,
                             sig.bytes, sig.length) == 0;
}

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for(size_t i = 0; i < n; i++) v[i] = static_cast<uint8_t>(seed + i * 7);
    return v;
}

} // namespace

TEST(TlsCrypto, CertificatesAndSignaturesFromTheCoprocessor) {
    start();
    Chain chain;
    ASSERT_TRUE(load_certificate(TlsCryptoKeyIdDevice, &chain.device));
    ASSERT_TRUE(load_certificate(TlsCryptoKeyIdIntermediate, &chain.intermediate));
    // The co-processor's chain leads to the devices' root.
    const std::string root = read_file(pki->path("cloud/device_root.pem"));
    ASSERT_EQ(
        mbedtls_x509_crt_parse(&chain.root, reinterpret_cast<const unsigned char*>(root.c_str()), root.size() + 1), 0);
    chain.device.next = &chain.intermediate;
    uint32_t flags = 0;
    EXPECT_EQ(mbedtls_x509_crt_verify(&chain.device, &chain.root, nullptr, nullptr, &flags, nullptr, nullptr), 0)
        << flags;
    chain.device.next = nullptr;

    // Each length the request carries: the co-processor hashes the message once, itself.
    for(size_t len : {size_t(1), size_t(130), size_t(TLS_CRYPTO_MESSAGE_MAX)}) {
        const std::vector<uint8_t> message = pattern(len, 3);
        TlsCryptoSignature sig{};
        ASSERT_EQ(tls_crypto_sign(crypto, TlsCryptoKeyIdDevice, message.data(), message.size(), &sig),
                  TlsCryptoStatusOk);
        EXPECT_LE(sig.length, 72u);
        EXPECT_TRUE(verifies(chain.device, message, sig)) << len;
    }
}

// A statusof the co-processor's, and answers whose lengths pass their fields: errors, nothing
// copied past the field.
TEST(TlsCrypto, ErrorStatusAndOverlongAnswers) {
    start();
    sim->call(R"({"cmd":"tls_crypto_fault","status":2})");
    const std::vector<uint8_t> message = pattern(64, 9);
    TlsCryptoSignature sig{};
    EXPECT_EQ(tls_crypto_sign(crypto, TlsCryptoKeyIdDevice, message.data(), message.size(), &sig),
              TlsCryptoStatusErrorInternal);
    EXPECT_TRUE(eventually([] { return log_count(tagged("TlsCrypto", "SignMessage failed with error: 2")) == 1; }));

    // The simulator withholds its answer; the test sends one of its own, whose length lies.
    struct Case {
        uint8_t type;
        uint32_t length;
        size_t length_at;
    };
    for(const Case& c :
        {Case{TlsCryptoRequestTypeSignMessage, 81, 84}, Case{TlsCryptoRequestTypeGetCertificate, 801, 804}}) {
        sim->call(R"({"cmd":"tls_crypto_fault","drop":1})");
        const int before = sim->tls_requests();
        std::atomic<int> result{-1};
        std::thread answer([&] {
            if(!eventually([&] { return sim->tls_requests() > before; }, 400)) return;
            std::vector<uint8_t> r(sizeof(TlsCryptoResponse), 0xAB);
            r[0] = c.type;
            r[1] = TlsCryptoStatusOk;
            memcpy(&r[c.length_at], &c.length, 4);
            char hex[2 * sizeof(TlsCryptoResponse) + 1];
            for(size_t i = 0; i < r.size(); i++) snprintf(&hex[2 * i], 3, "%02x", r[i]);
            sim->call(std::string(R"({"cmd":"coproc_send","channel":7,"data_hex":")") + hex + "\"}");
        });
        TlsCryptoCertificate cert{};
        memset(&sig, 0, sizeof sig);
        result = c.type == TlsCryptoRequestTypeSignMessage
            ? tls_crypto_sign(crypto, TlsCryptoKeyIdDevice, message.data(), message.size(), &sig)
            : tls_crypto_get_certificate(crypto, TlsCryptoKeyIdDevice, &cert);
        answer.join();
        EXPECT_EQ(result, TlsCryptoStatusErrorInternal) << int(c.type);
        EXPECT_EQ(sig.length, 0u);
        EXPECT_EQ(cert.length, 0u);
    }
    EXPECT_EQ(log_count("SignMessage: bad length 81"), 1u);
    EXPECT_EQ(log_count("GetCertificate: bad length 801"), 1u);
}

// A late answer (after 600 ms) times the request out and is dropped when it comes, also while
// the next request of another type waits; that one gets its own answer.
TEST(TlsCrypto, LateAnswerIsRogueAndTheNextRequestGetsItsOwn) {
    start();
    Chain chain;
    ASSERT_TRUE(load_certificate(TlsCryptoKeyIdDevice, &chain.device));
    const size_t rogue = log_count("Rogue response from backend");

    // Late, arriving while nothing waits.
    sim->call(R"({"cmd":"tls_crypto_fault","delay_ms":600})");
    const std::vector<uint8_t> first = pattern(130, 1), second = pattern(130, 2);
    TlsCryptoSignature sig{};
    EXPECT_EQ(tls_crypto_sign(crypto, TlsCryptoKeyIdDevice, first.data(), first.size(), &sig),
              TlsCryptoStatusErrorTimeout);
    EXPECT_EQ(log_count(tagged("TlsCrypto", "Response timeout")), 1u);
    EXPECT_TRUE(eventually([&] { return log_count("Rogue response from backend") == rogue + 1; }));
    ASSERT_EQ(tls_crypto_sign(crypto, TlsCryptoKeyIdDevice, second.data(), second.size(), &sig), TlsCryptoStatusOk);
    EXPECT_TRUE(verifies(chain.device, second, sig));

    // Late certificate (700 ms), landing while the next signing request waits for its own
    // (300 ms): a certificate is never taken for a signature.
    sim->call(R"({"cmd":"tls_crypto_fault","delay_ms":700})");
    TlsCryptoCertificate cert{};
    EXPECT_EQ(tls_crypto_get_certificate(crypto, TlsCryptoKeyIdDevice, &cert), TlsCryptoStatusErrorTimeout);
    sim->call(R"({"cmd":"tls_crypto_fault","delay_ms":300})");
    memset(&sig, 0, sizeof sig);
    ASSERT_EQ(tls_crypto_sign(crypto, TlsCryptoKeyIdDevice, first.data(), first.size(), &sig), TlsCryptoStatusOk);
    EXPECT_TRUE(verifies(chain.device, first, sig));
    EXPECT_EQ(log_count("Rogue response from backend"), rogue + 2);
    EXPECT_EQ(log_count(tagged("TlsCrypto", "Response timeout")), 2u);
}

TEST(SlInfo, TheCoprocessorsSetIsLookedUpByKey) {
    start();
    const char* value = nullptr;
    ASSERT_TRUE(eventually([&] { return sl_info_get_value(info, "sl_wifi_mac", &value) == SlInfoStatusOk; }));
    EXPECT_STREQ(value, "02:54:5a:57:4c:01"); // the MAC the station's Init reports
    EXPECT_EQ(sl_info_get_value(info, "sl_nothing", &value), SlInfoStatusNotFound);
    std::vector<std::string> seen;
    EXPECT_EQ(sl_info_get_values(
                  info,
                  [](const char* k, const char* v, bool last, void* ctx) {
                      static_cast<std::vector<std::string>*>(ctx)->push_back(std::string(k) + "=" + v +
                                                                             (last ? "." : ""));
                  },
                  &seen),
              SlInfoStatusOk);
    ASSERT_EQ(seen.size(), coproc::kSlInfoItems.size());
    EXPECT_EQ(seen.front(), std::string(coproc::kSlInfoItems[0].key) + "=" + coproc::kSlInfoItems[0].value);
    EXPECT_EQ(seen.back().back(), '.');
    EXPECT_EQ(log_count(tagged("SlInfo", "Data ready")), 1u);
}

// Records straight into the receive path: not ready before the last, the first of a key twice
// reported wins, and texts that fill their field unterminated are cut at the field.
TEST(SlInfo, RecordsBeforeTheLastDuplicatesAndUnterminatedTexts) {
    SlInfo* s = sl_info_alloc();
    auto record = [&](const char* key, const char* value, bool last) {
        SlInfoIntercomFrame f{};
        strncpy(f.key, key, sizeof f.key);
        strncpy(f.value, value, sizeof f.value);
        f.is_last = last;
        sl_info_on_receive(&f, sizeof f, s);
    };
    const char* value = nullptr;
    record("fw", "1.0", false);
    record("fw", "2.0", false);
    EXPECT_EQ(sl_info_get_value(s, "fw", &value), SlInfoStatusNotReady);
    EXPECT_EQ(sl_info_get_values(
                  s, [](const char*, const char*, bool, void*) { FAIL(); }, nullptr),
              SlInfoStatusNotReady);
    const std::string full(SL_INFO_TEXT_SIZE, 'k'), long_value(SL_INFO_TEXT_SIZE, 'v');
    SlInfoIntercomFrame f;
    memcpy(f.key, full.data(), sizeof f.key);
    memcpy(f.value, long_value.data(), sizeof f.value);
    f.is_last = true;
    sl_info_on_receive(&f, sizeof f, s);
    ASSERT_EQ(sl_info_get_value(s, "fw", &value), SlInfoStatusOk);
    EXPECT_STREQ(value, "1.0");
    ASSERT_EQ(sl_info_get_value(s, full.c_str(), &value), SlInfoStatusOk);
    EXPECT_EQ(std::string(value), long_value);
    sl_info_free(s);
}

// The co-processor's certificates and signature, accepted by openssl s_server -Verify; the
// broker's name checked against its certificate, ALPN "mqtt" agreed.
TEST(CloudTls, HandshakeWithTheCoprocessorsKeyAcceptedByOpenssl) {
    join();
    const uint16_t port = port_base();
    Peer server(s_server(port, "cloud"), pki->path("s_server.log"), "ACCEPT");
    const int signatures = sim->tls_requests();
    Client s;
    s.ca = read_file(pki->path("cloud/broker_root.pem"));
    s.payload = "hello from the device\n";
    run_client(s, port, [&] { return server.output().find("hello from the device") != std::string::npos; });
    EXPECT_TRUE(s.setup);
    EXPECT_TRUE(s.handshake) << s.error;
    const std::string out = server.output();
    EXPECT_NE(out.find("hello from the device"), std::string::npos) << out;
    EXPECT_NE(out.find("subject=CN = tazu-device"), std::string::npos) << out; // the client's certificate
    EXPECT_NE(out.find("ALPN protocols advertised by the client: mqtt"), std::string::npos) << out;
    EXPECT_EQ(sim->tls_requests(), signatures + 3); // two certificates, one signature
}

// mosquitto with require_certificate takes the device's chain; CONNECT gets CONNACK 0.
TEST(CloudTls, MosquittoWithRequireCertificateAcceptsTheDevice) {
    join();
    const uint16_t port = port_base() + 1;
    const std::string conf = pki->path("mosquitto");
    ASSERT_TRUE(run("mkdir -p " + conf + " && cd " + std::string(TAZU_SOURCE_DIR) +
                    "/tools/cloud && " TAZU_PYTHON " -c 'import broker; broker.write_conf(\"" + conf + "\", " +
                    std::to_string(port) + ", " + std::to_string(port + 1) + ", \"" + pki->path("cloud") + "\")'"));
    Peer broker({"mosquitto", "-c", conf + "/mosquitto.conf"}, conf + "/out.log",
                "Opening ipv4 listen socket on port " + std::to_string(port), conf + "/mosquitto.log");
    Client s;
    s.ca = read_file(pki->path("cloud/broker_root.pem"));
    s.payload = kConnect;
    run_client(s, port, [&] { return s.received.size() >= 4; });
    EXPECT_TRUE(s.handshake) << s.error;
    ASSERT_GE(s.received.size(), 4u);
    EXPECT_EQ(static_cast<uint8_t>(s.received[0]), 0x20); // CONNACK
    EXPECT_EQ(s.received[3], '\0');                       // reason: success
    EXPECT_TRUE(eventually([&] { return read_file(conf + "/mosquitto.log").find("tls-test") != std::string::npos; }));
}

// What must fail: a broker of another CA; a spoilt signature; a server that trusts another device
// root. A key from files (no sign-message operation) signs as the stock library does.
TEST(CloudTls, RefusalsAndTheStockKeyPath) {
    join();
    const uint16_t port = port_base() + 3;
    struct Case {
        const char* name;
        const char* broker_ca; // what the device trusts
        const char* device_ca; // what the server trusts
        bool corrupt, files, accepted;
        const char* error;  // the device's
        const char* server; // the server's
    };
    const Case cases[] = {
        {"other broker CA", "other/broker_root.pem", "cloud", false, false, false, "not signed by a trusted CA",
         "alert unknown ca"},
        {"no CA (\"*\")", nullptr, "cloud", false, false, false, "TLS handshake failed", "ERROR"},
        {"corrupted signature", "cloud/broker_root.pem", "cloud", true, false, false, "fatal alert", "bad signature"},
        {"device of another root", "cloud/broker_root.pem", "other", false, false, false, "fatal alert",
         "certificate verify failed"},
        {"key from files", "cloud/broker_root.pem", "cloud", false, true, true, "", "ALPN protocols selected: mqtt"},
    };
    const std::string key = read_file(pki->path("coproc/tls_device_key.pem"));
    std::string device_der = read_file(pki->path("coproc/tls_device.der"));
    std::string intermediate_der = read_file(pki->path("coproc/tls_intermediate.der"));
    for(size_t i = 0; i < std::size(cases); i++) {
        const Case& c = cases[i];
        Peer server(s_server(static_cast<uint16_t>(port + i), c.device_ca),
                    pki->path("case" + std::to_string(i) + ".log"), "ACCEPT");
        if(c.corrupt) sim->call(R"({"cmd":"tls_crypto_fault","corrupt":1})");
        Client s;
        s.ca = c.broker_ca ? read_file(pki->path(c.broker_ca)) : "*";
        s.payload = "stock\n";
        MqttTlsFileIdentity files{device_der.data(),       device_der.size(), intermediate_der.data(),
                                  intermediate_der.size(), key.c_str(),       0};
        if(c.files) s.options.files = &files;
        run_client(s, static_cast<uint16_t>(port + i),
                   [&] { return server.output().find("stock") != std::string::npos; });
        EXPECT_TRUE(s.setup) << c.name;
        EXPECT_TRUE(eventually([&] { return server.output().find(c.server) != std::string::npos; }))
            << c.name << server.output();
        if(c.accepted) {
            EXPECT_TRUE(s.handshake) << c.name << ": " << s.error;
            EXPECT_NE(server.output().find("stock"), std::string::npos) << c.name << server.output();
        } else {
            // The client learns it in the handshake, or at the first read when the server's
            // refusal of the client's Finished comes after the client's own handshake ended.
            EXPECT_TRUE(s.closed) << c.name;
            EXPECT_NE(s.error.find(c.error), std::string::npos) << c.name << ": " << s.error;
            EXPECT_EQ(server.output().find("stock"), std::string::npos) << c.name << server.output();
        }
    }
}

namespace {

// The test PKI's directory goes at the end (the process ends with _exit).
class RemovePki : public testing::Environment {
public:
    void TearDown() override { delete pki; }
};

void before_early() {
    vuxo_log_add_handler({capture, nullptr});
    vuxo_log_set_level(VuxoLogLevelDebug);
}

} // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    testing::AddGlobalTestEnvironment(new RemovePki);
    signal(SIGPIPE, SIG_IGN);
    board_power_on();
    static const TazuHalTestBoot boot = {before_early, nullptr, tazu_hal_test_run_all, nullptr};
    tazu_hal_test_boot(&boot);
}
