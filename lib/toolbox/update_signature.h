/* Signature check of update manifests: ECDSA P-256 over SHA-256. The verifier on the TLS library
 * is installed from the start; another may replace it, and with none every signature fails. */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define UPDATE_SIGNATURE_PUBLIC_KEY_SIZE 65 /* uncompressed point: 04 || X || Y */

typedef bool (*UpdateSignatureVerifyFn)(const uint8_t public_key[UPDATE_SIGNATURE_PUBLIC_KEY_SIZE],
                                        const uint8_t digest[32], const uint8_t* signature, size_t signature_length,
                                        void* context);

/* The verifier on Mbed TLS (the default). */
bool update_signature_mbedtls_verify(const uint8_t public_key[UPDATE_SIGNATURE_PUBLIC_KEY_SIZE],
                                     const uint8_t digest[32], const uint8_t* signature, size_t signature_length,
                                     void* context);

void update_signature_set_verifier(UpdateSignatureVerifyFn verify, void* context);
/* False when no verifier is installed. */
bool update_signature_verify(const uint8_t public_key[UPDATE_SIGNATURE_PUBLIC_KEY_SIZE], const uint8_t digest[32],
                             const uint8_t* signature, size_t signature_length);

#ifdef __cplusplus
}
#endif
