// The key service's object and its receive path, for its tests.
#pragma once

#include <services/intercom/intercom.h>
#include <services/tls_crypto/tls_crypto.h>

#include <vuxo/core/event_flag.h>

static_assert(sizeof(TlsCryptoRequest) == 812, "the request is 812 bytes on the wire");
static_assert(sizeof(TlsCryptoResponse) == 808, "the response is 808 bytes on the wire");
static_assert(sizeof(TlsCryptoCertificate) == 804 && sizeof(TlsCryptoSignature) == 84, "wire sizes");

// Flag bits of TlsCrypto::flags.
enum : uint32_t {
    TlsCryptoFlagIdle = 1u << 0,     // no request in progress
    TlsCryptoFlagResponse = 1u << 1, // a response for the waiting request has arrived
};

struct TlsCrypto {
    VuxoEventFlag* flags;
    IntercomChannel* intercom_ch;
    TlsCryptoRequest request;
    TlsCryptoResponse response;
};

// The intercom receive thread's callback (context: the TlsCrypto).
void tls_crypto_on_receive(const void* data, size_t data_size, void* context);
