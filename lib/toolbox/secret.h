/* The secret store: short secrets (passphrases, tokens, pairing codes) sealed with AES-256-GCM
 * under a key derived (HKDF-SHA-256) from the 32-byte device secret, which is drawn from the
 * hardware generator at first use and kept in the internal flash's reserved page. The device
 * secret and the key are never logged or shown.
 *
 * Sealed form: version (1 byte, 1) | nonce (12) | ciphertext (as long as the secret) | tag (16).
 * The version and the purpose text (e.g. "wifi.passphrase") are authenticated too, so a sealed
 * value opens only for the purpose it was sealed for, and only on the device that sealed it. */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <vuxo/core/string.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SECRET_VERSION 1u
#define SECRET_NONCE_SIZE 12u
#define SECRET_TAG_SIZE 16u
#define SECRET_OVERHEAD (1u + SECRET_NONCE_SIZE + SECRET_TAG_SIZE)
#define SECRET_MAX_SIZE 1024u /* longest secret */

typedef enum {
    SecretStatusOk = 0,
    SecretStatusErrorParameter = 1, /* bad arguments, or a secret over SECRET_MAX_SIZE */
    SecretStatusErrorSpace = 2,     /* output buffer too small */
    SecretStatusErrorFormat = 3,    /* too short, or an unknown version */
    SecretStatusErrorTampered = 4,  /* authentication failed: altered, other purpose or other device */
    SecretStatusErrorCrypto = 5,
} SecretStatus;

/* Sealed size of a secret of `length` bytes. */
size_t secret_sealed_size(size_t length);

SecretStatus secret_seal(const char* purpose, const uint8_t* secret, size_t length, uint8_t* sealed, size_t sealed_size,
                         size_t* sealed_length);
/* On any error the output is wiped. */
SecretStatus secret_open(const char* purpose, const uint8_t* sealed, size_t sealed_length, uint8_t* secret,
                         size_t secret_size, size_t* secret_length);

const char* secret_status_get_text(SecretStatus status);

/* Text secrets in text files: the sealed form as lowercase hex. */
SecretStatus secret_seal_text(const char* purpose, const char* text, VuxoString* sealed_hex);
/* Opens sealed hex into text (NUL-terminated, at most text_size - 1 characters); a secret that
 * holds a NUL or does not fit is refused with SecretStatusErrorSpace / SecretStatusErrorFormat.
 * On any error text is wiped. */
SecretStatus secret_open_text(const char* purpose, const char* sealed_hex, char* text, size_t text_size);

/* Wipes memory that held a secret (not optimised away). */
void secret_wipe(void* data, size_t size);

#ifdef __cplusplus
}
#endif
