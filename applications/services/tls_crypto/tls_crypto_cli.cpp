// The shell command "tls_crypto_test": signs random data with the device key until stopped, a
// load test of the co-processor's signing path.
#include <services/tls_crypto/tls_crypto.h>

#include <cli/cli.h>
#include <stdio.h>
#include <stdlib.h>
#include <toolbox/pipe.h>
#include <vuxo/core/record.h>
#include <vuxo/core/string.h>
#include <vuxo_hal/vuxo_hal_random.h>

extern "C" void tls_crypto_cli_command(PipeSide* pipe, VuxoString* args, void* context) {
    (void)args, (void)context;
    auto* crypto = static_cast<TlsCrypto*>(vuxo_record_open(TLS_CRYPTO_RECORD));
    auto* message = static_cast<uint8_t*>(malloc(TLS_CRYPTO_MESSAGE_MAX));
    TlsCryptoSignature signature;
    while(!cli_is_pipe_broken_or_is_etx_next_char(pipe)) {
        vuxo_hal_random_fill_buf(message, TLS_CRYPTO_MESSAGE_MAX);
        const TlsCryptoStatus status =
            tls_crypto_sign(crypto, TlsCryptoKeyIdDevice, message, TLS_CRYPTO_MESSAGE_MAX, &signature);
        if(status != TlsCryptoStatusOk) printf("\033[31mFailed to sign data: %d\r\n\033[0m", static_cast<int>(status));
    }
    free(message);
    vuxo_record_close(TLS_CRYPTO_RECORD);
}
