/*
 * Keeps one shared verifier, the Mbed TLS one at first, and hands signature checks to it; a null
 * verifier or signature gives false.
 */
#include "update_signature.h"

#include <vuxo/core/kernel.h>

namespace {

UpdateSignatureVerifyFn verifier = update_signature_mbedtls_verify;
void* verifier_context;

} // namespace

extern "C" {

void update_signature_set_verifier(UpdateSignatureVerifyFn verify, void* context) {
    vuxo::CriticalSection guard;
    verifier = verify;
    verifier_context = context;
}

bool update_signature_verify(const uint8_t public_key[UPDATE_SIGNATURE_PUBLIC_KEY_SIZE], const uint8_t digest[32],
                             const uint8_t* signature, size_t signature_length) {
    UpdateSignatureVerifyFn verify;
    void* context;
    {
        // Function and context are copied under one guard so that they belong together; the check
        // runs outside it.
        vuxo::CriticalSection guard;
        verify = verifier;
        context = verifier_context;
    }
    return verify && signature && verify(public_key, digest, signature, signature_length, context);
}

} // extern "C"
