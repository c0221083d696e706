// The TLS key service: requests to the co-processor's key, one at a time, each answered within
// the time-out or given up. The waiting caller and the intercom receive thread meet on two flag
// bits: Idle (taken by the caller for the whole request) and Response.
#include "tls_crypto_i.h"

#include <stdlib.h>
#include <string.h>
#include <vuxo/core/check.h>
#include <vuxo/core/log.h>
#include <vuxo/core/record.h>

#define TAG "TlsCrypto"

namespace {

const char* request_name(uint8_t type) {
    return type == TlsCryptoRequestTypeSignMessage ? "SignMessage" : "GetCertificate";
}

// Sends the request built in instance->request and waits for its answer; on Ok the response
// buffer holds it until Idle is set again (the receive path drops everything meanwhile).
TlsCryptoStatus run_request(TlsCrypto* instance) {
    const size_t sent =
        intercom_tx(instance->intercom_ch, &instance->request, sizeof(instance->request), VuxoWaitForever);
    vuxo_check(sent == sizeof(instance->request));
    // Response stays set while the answer is copied out, so that the receive path drops any
    // other frame meanwhile; the next request clears it.
    const uint32_t got = vuxo_event_flag_wait(instance->flags, TlsCryptoFlagResponse, VuxoFlagWaitAny | VuxoFlagNoClear,
                                              TLS_CRYPTO_RESPONSE_TIMEOUT_MS);
    if(got & VuxoFlagError) {
        VUXO_LOG_E(TAG, "Response timeout");
        return TlsCryptoStatusErrorTimeout;
    }
    const uint8_t status = instance->response.status;
    if(status == TlsCryptoStatusOk) {
        VUXO_LOG_D(TAG, "%s OK", request_name(instance->request.type));
        return TlsCryptoStatusOk;
    }
    VUXO_LOG_E(TAG, "%s failed with error: %d", request_name(instance->request.type), static_cast<int>(status));
    // A status the co-processor should not send is its internal error.
    return status == TlsCryptoStatusErrorTimeout ? TlsCryptoStatusErrorTimeout : TlsCryptoStatusErrorInternal;
}

// Takes Idle (one request at a time) and forgets any response a previous request left behind:
// one that landed after its caller's time-out must not answer this request.
void begin(TlsCrypto* instance) {
    vuxo_event_flag_wait(instance->flags, TlsCryptoFlagIdle, VuxoFlagWaitAny, VuxoWaitForever);
    vuxo_event_flag_clear(instance->flags, TlsCryptoFlagResponse);
}

void end(TlsCrypto* instance) {
    vuxo_event_flag_set(instance->flags, TlsCryptoFlagIdle);
}

} // namespace

void tls_crypto_on_receive(const void* data, size_t data_size, void* context) {
    auto* instance = static_cast<TlsCrypto*>(context);
    // Not a response: the co-processor's fault, which must not stop the device.
    if(data_size != sizeof(TlsCryptoResponse)) {
        VUXO_LOG_E(TAG, "Response of %u bytes dropped (a response is %u)", static_cast<unsigned>(data_size),
                   static_cast<unsigned>(sizeof(TlsCryptoResponse)));
        return;
    }
    // Checked before anything is copied: a rogue frame must not overwrite an answer that the
    // caller is still copying out.
    const uint32_t flags = vuxo_event_flag_get(instance->flags);
    const uint8_t type = static_cast<const uint8_t*>(data)[0];
    if((flags & (TlsCryptoFlagIdle | TlsCryptoFlagResponse)) != 0 || (flags & VuxoFlagError) != 0 ||
       type != instance->request.type) {
        VUXO_LOG_W(TAG, "Rogue response from backend");
        return;
    }
    memcpy(&instance->response, data, sizeof(instance->response));
    vuxo_event_flag_set(instance->flags, TlsCryptoFlagResponse);
}

extern "C" {

void tls_crypto_startup(void) {
    auto* instance = static_cast<TlsCrypto*>(calloc(1, sizeof(TlsCrypto)));
    instance->flags = vuxo_event_flag_alloc();
    auto* intercom = static_cast<Intercom*>(vuxo_record_open(INTERCOM_RECORD));
    instance->intercom_ch =
        intercom_channel_open(intercom, IntercomChannelIdTlsCrypto, tls_crypto_on_receive, instance);
    vuxo_event_flag_set(instance->flags, TlsCryptoFlagIdle);
    vuxo_record_create(TLS_CRYPTO_RECORD, instance);
}

TlsCryptoStatus tls_crypto_get_certificate(TlsCrypto* instance, TlsCryptoKeyId key_id,
                                           TlsCryptoCertificate* certificate) {
    vuxo_check(instance && certificate);
    vuxo_check(key_id == TlsCryptoKeyIdIntermediate || key_id == TlsCryptoKeyIdDevice);
    begin(instance);
    instance->request.type = TlsCryptoRequestTypeGetCertificate;
    instance->request.key_id = static_cast<uint8_t>(key_id);
    TlsCryptoStatus result = run_request(instance);
    if(result == TlsCryptoStatusOk) {
        const TlsCryptoCertificate& got = instance->response.certificate;
        if(got.length == 0 || got.length > sizeof(got.bytes)) {
            VUXO_LOG_E(TAG, "GetCertificate: bad length %lu", static_cast<unsigned long>(got.length));
            result = TlsCryptoStatusErrorInternal;
        } else {
            memcpy(certificate, &got, sizeof(*certificate));
        }
    }
    end(instance);
    return result;
}

TlsCryptoStatus tls_crypto_sign(TlsCrypto* instance, TlsCryptoKeyId key_id, const uint8_t* message, size_t message_len,
                                TlsCryptoSignature* signature) {
    vuxo_check(instance && message && signature);
    vuxo_check(key_id == TlsCryptoKeyIdIntermediate || key_id == TlsCryptoKeyIdDevice);
    vuxo_check(message_len >= 1 && message_len <= TLS_CRYPTO_MESSAGE_MAX);
    begin(instance);
    instance->request.type = TlsCryptoRequestTypeSignMessage;
    instance->request.key_id = static_cast<uint8_t>(key_id);
    memcpy(instance->request.message, message, message_len);
    instance->request.message_length = static_cast<uint32_t>(message_len);
    TlsCryptoStatus result = run_request(instance);
    if(result == TlsCryptoStatusOk) {
        const TlsCryptoSignature& got = instance->response.signature;
        if(got.length == 0 || got.length > sizeof(got.bytes)) {
            VUXO_LOG_E(TAG, "SignMessage: bad length %lu", static_cast<unsigned long>(got.length));
            result = TlsCryptoStatusErrorInternal;
        } else {
            memcpy(signature, &got, sizeof(*signature));
        }
    }
    end(instance);
    return result;
}

} // extern "C"
