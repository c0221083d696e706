// The TLS set-up of the broker connection: TLS 1.3 with the device's identity, which lives on the
// co-processor (certificates and signatures through the TLS key operations), or for the Custom
// profile the identity files of the service's assets.
#include "mqtt_i.h"

#include <services/tls_crypto/tls_hw_key.h>

#include <mbedtls/x509_crt.h>

#include <stdlib.h>

namespace {

constexpr const char* kCertificatePath = "/assets/device.crt";
constexpr const char* kSigningCaPath = "/assets/signing-ca.crt";
constexpr const char* kKeyPath = "/assets/device.key";
constexpr size_t kIdentityFileMax = 16 * 1024;

// The three files (PEM or DER), freed on leaving.
struct IdentityFiles {
    char* certificate = nullptr;
    char* signing_ca = nullptr;
    char* key = nullptr;
    MqttTlsFileIdentity identity{};
    ~IdentityFiles() {
        free(certificate);
        free(signing_ca);
        free(key);
    }
    bool load() {
        size_t size = 0;
        certificate =
            mqtt_read_file(kCertificatePath, kIdentityFileMax, "Cert file error", "Cert file read error", &size);
        if(!certificate) return false;
        identity.certificate = certificate;
        identity.certificate_len = size;
        signing_ca = mqtt_read_file(kSigningCaPath, kIdentityFileMax, "Cert file error", "Cert file read error", &size);
        if(!signing_ca) return false;
        identity.signing_ca = signing_ca;
        identity.signing_ca_len = size;
        key = mqtt_read_file(kKeyPath, kIdentityFileMax, "Key file error", "Key file read error", &size);
        if(!key) return false;
        identity.key = key;
        identity.key_len = size;
        return true;
    }
};

} // namespace

extern "C" bool mqtt_tls_init(Mqtt* mqtt, NkConn* c, const char* host, const char* ca, bool identity_from_files) {
    (void)mqtt;
    MqttTlsOptions options{};
    options.host = host;
    options.ca = ca;
    if(!identity_from_files) return mqtt_tls_setup(c, &options);
    IdentityFiles files;
    if(!files.load()) return false;
    options.files = &files.identity;
    return mqtt_tls_setup(c, &options);
}

extern "C" void mqtt_tls_handshake_done(NkConn* c) {
    if(c->tls && c->tls->ca) mbedtls_x509_crt_free(c->tls->ca);
}
