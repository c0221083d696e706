// The co-processor's key as an Mbed TLS key type, and the cloud connection's TLS set-up. The key
// type record is the library's private structure: our patch gives it the operation that signs
// the whole CertificateVerify content (sign_message_func), which TLS 1.3 calls instead of
// hashing and signing itself.
#define MBEDTLS_ALLOW_PRIVATE_ACCESS
#include <services/tls_crypto/tls_hw_key.h>

#include <mbedtls/debug.h>
#include <mbedtls/error.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>
#include <pk_wrap.h>
#include <psa/crypto.h>
#include <tazu/mbedtls_glue.h>

#include <stdlib.h>
#include <string.h>
#include <vuxo/core/check.h>
#include <vuxo/core/log.h>
#include <vuxo/core/record.h>

// The key functions share this tag with the identity and set-up errors; only the library's debug
// lines carry the other one.
#define TAG "Mqtt"
#define TAG_TLS "MqttTls"

namespace {

// The sign operation has no key context: the key service it signs through.
TlsCrypto* g_signer;

// The size the TLS library uses to choose a signature scheme: in TLS 1.3 a 256-bit ECDSA key pairs
// with SHA-256, the one digest that hw_sign_message accepts.
size_t hw_get_bitlen(mbedtls_pk_context*) {
    return 256;
}

// Signing types only: a query for key agreement (MBEDTLS_PK_ECKEY_DH) gets 0, as no such operation
// stands behind this key.
int hw_can_do(mbedtls_pk_type_t type) {
    return type == MBEDTLS_PK_ECKEY || type == MBEDTLS_PK_ECDSA;
}

// Blocks the thread running the handshake until the co-processor answers or the key service gives
// up. The message goes over whole and unhashed: with a SHA-256 transcript, a client's
// CertificateVerify content is 64 + 33 + 1 + 32 = 130 bytes.
int hw_sign_message(mbedtls_md_type_t md_alg, const unsigned char* msg, size_t msg_len, unsigned char* sig,
                    size_t sig_size, size_t* sig_len) {
    if(md_alg != MBEDTLS_MD_SHA256) {
        VUXO_LOG_E(TAG, "Unsupported MD algorithm 0x%02X", static_cast<unsigned>(md_alg));
        return MBEDTLS_ERR_PK_BAD_INPUT_DATA;
    }
    // tls_crypto_sign enforces the same length range with vuxo_check; testing it here turns a bad
    // length into a failed handshake instead.
    if(!g_signer || msg_len == 0 || msg_len > TLS_CRYPTO_MESSAGE_MAX) return MBEDTLS_ERR_PK_BAD_INPUT_DATA;
    TlsCryptoSignature signature;
    const TlsCryptoStatus status = tls_crypto_sign(g_signer, TlsCryptoKeyIdDevice, msg, msg_len, &signature);
    if(status == TlsCryptoStatusErrorTimeout) {
        VUXO_LOG_E(TAG, "Failed to sign with hw crypto: timeout");
        return MBEDTLS_ERR_SSL_TIMEOUT;
    }
    if(status != TlsCryptoStatusOk) {
        VUXO_LOG_E(TAG, "Failed to sign with hw crypto: internal error");
        return MBEDTLS_ERR_SSL_INTERNAL_ERROR;
    }
    // The key service has checked the length against its own buffer only; this compares it with
    // the caller's.
    if(signature.length > sig_size) return MBEDTLS_ERR_SSL_BUFFER_TOO_SMALL;
    memcpy(sig, signature.bytes, signature.length);
    *sig_len = signature.length;
    return 0;
}

// Each key set up with this table keeps a pointer to it, so it must outlive them all.
const mbedtls_pk_info_t tls_pk_wrap_hw_crypto = {
    .type = MBEDTLS_PK_ECKEY,
    .name = "HW_CRYPTO",
    .get_bitlen = hw_get_bitlen,
    .can_do = hw_can_do,
    .verify_func = nullptr,
    .sign_func = nullptr, // no hash signing: TLS 1.2 cannot use this key
    .decrypt_func = nullptr,
    .encrypt_func = nullptr,
    .check_pair_func = nullptr,
    .ctx_alloc_func = nullptr, // no context: the key is the co-processor's
    .ctx_free_func = nullptr,
    .debug_func = nullptr,
    .sign_message_func = hw_sign_message,
};

// The context is the connection given to mbedtls_ssl_conf_dbg, whose id tells apart the lines of
// several connections.
void tls_debug(void* context, int level, const char*, int, const char* text) {
    size_t len = strlen(text);
    while(len > 0 && (text[len - 1] == '\n' || text[len - 1] == '\r')) len--;
    VUXO_LOG_I(TAG_TLS, "%lu %d %.*s", static_cast<NkConn*>(context)->id, level, static_cast<int>(len), text);
}

// PEM texts are parsed with their terminating NUL counted; a text without one is copied.
template <typename Parse> int parse_text(const char* text, size_t len, Parse parse) {
    // A length of 0 means a NUL-terminated text, so DER, which may contain zero bytes, needs its
    // real length. PEM starts with '-'. For example, 700 bytes of PEM without a NUL are parsed
    // from a 701-byte copy, which is freed afterwards, so the parser must not keep pointers into
    // it.
    if(len == 0) len = strlen(text) + 1;
    const bool pem = text[0] == '-';
    if(!pem || text[len - 1] == '\0') return parse(reinterpret_cast<const unsigned char*>(text), len);
    auto* copy = static_cast<unsigned char*>(malloc(len + 1));
    memcpy(copy, text, len);
    copy[len] = '\0';
    const int r = parse(copy, len + 1);
    free(copy);
    return r;
}

// Appends to the chain. The result is 0 when everything was read, negative on an error, and for
// PEM can be positive: the number of certificates skipped while others were read.
int parse_certificates(mbedtls_x509_crt* chain, const char* text, size_t len) {
    return parse_text(text, len, [chain](const unsigned char* t, size_t n) {
        // DER: one certificate; PEM: all of the text's.
        return t[0] == '-' ? mbedtls_x509_crt_parse(chain, t, n) : mbedtls_x509_crt_parse_der(chain, t, n);
    });
}

bool coprocessor_identity(NkTls* t, TlsCrypto* crypto) {
    // The device's own certificate must come first, since TLS sends the chain in this order and
    // the key has to match its first entry.
    static const TlsCryptoKeyId kChain[] = {TlsCryptoKeyIdDevice, TlsCryptoKeyIdIntermediate};
    auto* certificate = static_cast<TlsCryptoCertificate*>(malloc(sizeof(TlsCryptoCertificate)));
    bool ok = true;
    for(TlsCryptoKeyId id : kChain) {
        const TlsCryptoStatus s = tls_crypto_get_certificate(crypto, id, certificate);
        if(s != TlsCryptoStatusOk) {
            VUXO_LOG_E(TAG, "Failed to get certificate from hw crypto: %s",
                       s == TlsCryptoStatusErrorTimeout ? "timeout" : "internal error");
            ok = false;
            break;
        }
        // The parser copies the DER bytes, so the same buffer can take the next certificate.
        const int r = mbedtls_x509_crt_parse_der(t->own_cert, certificate->bytes, certificate->length);
        if(r != 0) {
            VUXO_LOG_E(TAG, "Cert parse error -0x%04X", static_cast<unsigned>(-r));
            ok = false;
            break;
        }
    }
    free(certificate);
    // The key is attached only once both certificates are in the chain.
    if(ok && tls_hw_key_setup(t->key, crypto) != 0) ok = false;
    return ok;
}

bool file_identity(NkTls* t, const MqttTlsFileIdentity* files) {
    if(!files->certificate || !files->key) {
        VUXO_LOG_E(TAG, "Cert file error: %s", "missing");
        return false;
    }
    int r = parse_certificates(t->own_cert, files->certificate, files->certificate_len);
    // The optional signing CA follows the device's certificate. Unlike for the broker's CA bundle,
    // a positive count of skipped certificates is a failure here too.
    if(r == 0 && files->signing_ca) r = parse_certificates(t->own_cert, files->signing_ca, files->signing_ca_len);
    if(r != 0) {
        VUXO_LOG_E(TAG, "Cert parse error -0x%04X", static_cast<unsigned>(r < 0 ? -r : r));
        return false;
    }
    r = parse_text(files->key, files->key_len, [t](const unsigned char* k, size_t n) {
        return mbedtls_pk_parse_key(t->key, k, n, nullptr, 0, tazu_mbedtls_rng, nullptr);
    });
    if(r != 0) {
        VUXO_LOG_E(TAG, "Key parse error -0x%04X", static_cast<unsigned>(-r));
        return false;
    }
    return true;
}

} // namespace

extern "C" {

int tls_hw_key_setup(mbedtls_pk_context* key, TlsCrypto* instance) {
    if(!key || !instance) return MBEDTLS_ERR_PK_BAD_INPUT_DATA;
    // One signer serves every key of this type: setting up another key with a different instance
    // redirects the earlier ones as well.
    g_signer = instance;
    return mbedtls_pk_setup(key, &tls_pk_wrap_hw_crypto);
}

bool mqtt_tls_setup(NkConn* c, const MqttTlsOptions* options) {
    vuxo_check(c && options);
    NkTls* t = nk_tls_alloc(c); // runs psa_crypto_init first
    int r = mbedtls_ssl_config_defaults(t->conf, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                        MBEDTLS_SSL_PRESET_DEFAULT);
    if(r != 0) {
        nk_tls_error(c, "Setup error -%04X", static_cast<unsigned>(-r));
        return false;
    }
    mbedtls_ssl_conf_rng(t->conf, tazu_mbedtls_rng, nullptr);
    mbedtls_ssl_conf_min_tls_version(t->conf, MBEDTLS_SSL_VERSION_TLS1_3);
    mbedtls_ssl_conf_max_tls_version(t->conf, MBEDTLS_SSL_VERSION_TLS1_3);
    // The library keeps the pointer to this list without copying it, hence static.
    static const char* kAlpn[] = {"mqtt", nullptr};
    mbedtls_ssl_conf_alpn_protocols(t->conf, kAlpn);
    mbedtls_ssl_conf_dbg(t->conf, tls_debug, c);
    // Threshold 0 silences the library's debug output; tls_debug is called only if it is raised.
    mbedtls_debug_set_threshold(0);

    // No CA means no chain, with verification still required: the handshake then fails.
    const char* ca = options->ca;
    // This length only decides whether a CA was given; an empty text or a lone "*" counts as none.
    // The parser gets the original options->ca_len, where 0 makes parse_text count the NUL itself.
    const size_t ca_len = ca ? (options->ca_len ? options->ca_len : strlen(ca)) : 0;
    if(ca && ca_len > 0 && !(ca_len == 1 && ca[0] == '*') && ca[0] != '\0') {
        // A bundle may hold certificates this build cannot read; the others still count.
        r = parse_certificates(t->ca, ca, options->ca_len);
        // With 2 of 5 certificates unreadable, r is 2 and set-up goes on. A version still at 0
        // means that the chain's first entry was never filled.
        if(r < 0 || t->ca->version == 0) {
            VUXO_LOG_E(TAG, "Cert parse error -0x%04X", static_cast<unsigned>(r < 0 ? -r : r));
            nk_tls_free(c);
            return false;
        }
        mbedtls_ssl_conf_ca_chain(t->conf, t->ca, nullptr);
    }
    mbedtls_ssl_conf_authmode(t->conf, MBEDTLS_SSL_VERIFY_REQUIRED);

    TlsCrypto* crypto = options->crypto;
    // File identities take precedence and leave the key service's record unopened.
    if(!options->files && !crypto) crypto = static_cast<TlsCrypto*>(vuxo_record_open(TLS_CRYPTO_RECORD));
    const bool identity = options->files ? file_identity(t, options->files) : coprocessor_identity(t, crypto);
    if(!identity) {
        nk_tls_free(c);
        return false;
    }
    r = mbedtls_ssl_conf_own_cert(t->conf, t->own_cert, t->key);
    if(r != 0 && t->own_cert->version != 0) {
        nk_tls_error(c, "Config own cert -%04X", static_cast<unsigned>(-r));
        return false;
    }
    // The configuration must be complete by now, as the TLS context refers to it from here on.
    r = mbedtls_ssl_setup(t->ssl, t->conf);
    // The host name is sent to the broker as the server name and compared with its certificate.
    if(r == 0 && options->host && options->host[0]) r = mbedtls_ssl_set_hostname(t->ssl, options->host);
    if(r != 0) {
        nk_tls_error(c, "Setup error -%04X", static_cast<unsigned>(-r));
        return false;
    }
    nk_tls_start(c);
    return true;
}

} // extern "C"
