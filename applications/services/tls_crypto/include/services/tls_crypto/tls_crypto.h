/* The device's TLS key on the co-processor: its certificates and signatures with the key that
 * never leaves it, over the intercom channel TlsCrypto.
 *
 * tls_crypto_startup (a start-up hook) creates the record "tls_crypto". Requests run in the
 * caller's thread, one at a time across all callers; each waits up to 500 ms for the answer.
 * Responses carry no request number: an answer that comes after its request gave up is dropped
 * while no request waits, and one of another type than the waiting request is dropped too. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TLS_CRYPTO_RECORD "tls_crypto"

#define TLS_CRYPTO_MESSAGE_MAX 800
#define TLS_CRYPTO_CERTIFICATE_MAX 800
#define TLS_CRYPTO_SIGNATURE_MAX 80
#define TLS_CRYPTO_RESPONSE_TIMEOUT_MS 500

typedef enum {
    TlsCryptoRequestTypeGetCertificate = 0,
    TlsCryptoRequestTypeSignMessage = 1,
} TlsCryptoRequestType;

typedef enum {
    TlsCryptoKeyIdIntermediate = 0, /* the intermediate certificate of the device's chain */
    TlsCryptoKeyIdDevice = 1,       /* the device's own certificate and key */
} TlsCryptoKeyId;

typedef enum {
    TlsCryptoStatusOk = 0,
    TlsCryptoStatusErrorTimeout = 1,
    TlsCryptoStatusErrorInternal = 2,
} TlsCryptoStatus;

/* Wire formats (packed, little-endian): a request is 812 bytes, a response 808. */
typedef struct __attribute__((packed)) {
    uint8_t type; /* TlsCryptoRequestType */
    uint8_t padding0[3];
    uint8_t key_id; /* TlsCryptoKeyId */
    uint8_t padding1[3];
    uint8_t message[TLS_CRYPTO_MESSAGE_MAX];
    uint32_t message_length; /* 1 to 800 (SignMessage) */
} TlsCryptoRequest;

/* A DER certificate as the TLS library's parser reads it. */
typedef struct __attribute__((packed)) {
    uint8_t bytes[TLS_CRYPTO_CERTIFICATE_MAX];
    uint32_t length;
} TlsCryptoCertificate;

/* A signature as it goes into the TLS message (ECDSA: DER, at most 72 bytes for P-256). */
typedef struct __attribute__((packed)) {
    uint8_t bytes[TLS_CRYPTO_SIGNATURE_MAX];
    uint32_t length;
} TlsCryptoSignature;

typedef struct __attribute__((packed)) {
    uint8_t type;   /* the request type answered */
    uint8_t status; /* TlsCryptoStatus */
    uint8_t padding[2];
    union __attribute__((packed)) {
        TlsCryptoCertificate certificate;
        TlsCryptoSignature signature;
    };
} TlsCryptoResponse;

typedef struct TlsCrypto TlsCrypto;

/* The start-up hook: opens the channel (waits for the link) and creates the record. */
void tls_crypto_startup(void);

/* Copies the certificate on Ok. key_id must be 0 or 1 (else the system halts). */
TlsCryptoStatus tls_crypto_get_certificate(TlsCrypto* instance, TlsCryptoKeyId key_id,
                                           TlsCryptoCertificate* certificate);

/* Signs message (1 to 800 bytes, else the system halts) with the key: the co-processor hashes it
 * (SHA-256) itself. Copies the signature on Ok. */
TlsCryptoStatus tls_crypto_sign(TlsCrypto* instance, TlsCryptoKeyId key_id, const uint8_t* message, size_t message_len,
                                TlsCryptoSignature* signature);

#ifdef __cplusplus
}
#endif
