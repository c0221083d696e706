/* The co-processor's device key as an Mbed TLS key object, and the TLS set-up of the cloud
 * connection on a netkit connection.
 *
 * The key object (`tls_pk_wrap_hw_crypto`) has no private part here: it is a P-256 ECDSA key of
 * 256 bits whose only operation is to sign a whole TLS 1.3 CertificateVerify content through
 * tls_crypto_sign (key Device). It serves the TLS 1.3 client only (TLS 1.2 would ask it to sign a
 * hash, which it cannot). */
#pragma once

#include <netkit/netkit.h>
#include <services/tls_crypto/tls_crypto.h>

#include <stdbool.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

struct mbedtls_pk_context;

/* Sets up an initialised, empty key as the co-processor's device key; signing goes to
 * `instance`. 0 or an Mbed TLS error. */
int tls_hw_key_setup(struct mbedtls_pk_context* key, TlsCrypto* instance);

/* The client's own identity from files (PEM or DER texts, each with or without a terminating
 * NUL): certificate, the CA that signed it (may be NULL) and the private key. */
typedef struct {
    const char* certificate;
    size_t certificate_len;
    const char* signing_ca;
    size_t signing_ca_len;
    const char* key;
    size_t key_len;
} MqttTlsFileIdentity;

typedef struct {
    const char* host;                 /* server name for the name check and SNI; NULL or "": none */
    const char* ca;                   /* trusted CAs: PEM (first character '-') or DER; NULL, "" or "*": none */
    size_t ca_len;                    /* 0: ca is NUL-terminated */
    const MqttTlsFileIdentity* files; /* NULL: the identity is the co-processor's */
    TlsCrypto* crypto;                /* the key service (co-processor identity); NULL: the record "tls_crypto" */
} MqttTlsOptions;

/* The cloud connection's TLS on NkEvConnect of a "tcp://" connection: TLS 1.3 only, ALPN "mqtt",
 * verification required (without a CA the handshake fails), the host checked and sent as SNI,
 * and the client identity: the device and intermediate certificates from the co-processor with
 * its key, or the files'. True when the handshake is under way (NkEvTlsHs when done; free the
 * CA chain then with mbedtls_x509_crt_free(c->tls->ca)); false after a logged failure, with the
 * record freed (and NkEvError raised for the toolkit's own errors). */
bool mqtt_tls_setup(NkConn* c, const MqttTlsOptions* options);

#ifdef __cplusplus
}
#endif
