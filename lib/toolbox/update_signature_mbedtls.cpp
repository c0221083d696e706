// The update manifest's signature check on Mbed TLS: ECDSA P-256 over the manifest's SHA-256
// digest, the signature in DER, the key an uncompressed point.
#include "update_signature.h"

#include <mbedtls/ecdsa.h>
#include <mbedtls/ecp.h>

extern "C" bool update_signature_mbedtls_verify(const uint8_t public_key[UPDATE_SIGNATURE_PUBLIC_KEY_SIZE],
                                                const uint8_t digest[32], const uint8_t* signature,
                                                size_t signature_length, void* context) {
    (void)context;
    if(!public_key || !digest || !signature || signature_length == 0) return false;
    mbedtls_ecdsa_context ecdsa;
    mbedtls_ecdsa_init(&ecdsa);
    bool ok = mbedtls_ecp_group_load(&ecdsa.MBEDTLS_PRIVATE(grp), MBEDTLS_ECP_DP_SECP256R1) == 0 &&
        mbedtls_ecp_point_read_binary(&ecdsa.MBEDTLS_PRIVATE(grp), &ecdsa.MBEDTLS_PRIVATE(Q), public_key,
                                      UPDATE_SIGNATURE_PUBLIC_KEY_SIZE) == 0 &&
        mbedtls_ecp_check_pubkey(&ecdsa.MBEDTLS_PRIVATE(grp), &ecdsa.MBEDTLS_PRIVATE(Q)) == 0 &&
        mbedtls_ecdsa_read_signature(&ecdsa, digest, 32, signature, signature_length) == 0;
    mbedtls_ecdsa_free(&ecdsa);
    return ok;
}
