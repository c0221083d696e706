// The secret store: the device secret in the reserved flash page, the sealing key derived from
// it once per boot, AES-256-GCM with a fresh random nonce per sealing.
#include "secret.h"

#include "hex.h"

#include <mbedtls/gcm.h>
#include <mbedtls/hkdf.h>
#include <mbedtls/md.h>
#include <mbedtls/platform_util.h>

#include <stdlib.h>
#include <string.h>

#include <vuxo/core/check.h>
#include <vuxo/core/kernel.h>
#include <vuxo/core/log.h>
#include <vuxo/core/mutex.h>
#include <vuxo_hal/vuxo_hal_flash.h>
#include <vuxo_hal/vuxo_hal_random.h>

#define TAG "Secret"

namespace {

// The page's record: magic, version, padding to a quad-word, the 32-byte secret.
constexpr uint8_t kMagic[4] = {'T', 'Z', 'D', 'S'};
// Four magic bytes, the version byte and 11 bytes of padding put the secret at offset 16; 16 + 32
// gives 48, three whole quad-words.
constexpr size_t kRecordSize = 48;
constexpr size_t kSecretOffset = 16;
constexpr size_t kSecretSize = 32;
// Salt and info both feed the key derivation. Changing either yields another key, and values
// sealed before would no longer open.
constexpr char kSalt[] = "tazu secret store";
constexpr char kInfo[] = "aes-256-gcm v1";

// Guards have_key and sealing_key. Once derived, the key stays in RAM for later calls, so the
// flash page is read once per boot.
VuxoMutex* key_mutex = nullptr;
bool have_key = false;
uint8_t sealing_key[32];

// Reads the device secret, making it at first use. A page that holds neither a record nor
// erased flash is replaced (whatever was sealed under it is lost; nothing else could open it).
void load_device_secret(uint8_t secret[kSecretSize]) {
    uint8_t record[kRecordSize];
    vuxo_hal_flash_reserved_read(0, record, sizeof record);
    if(memcmp(record, kMagic, sizeof kMagic) == 0 && record[4] == 1) {
        memcpy(secret, record + kSecretOffset, kSecretSize);
        mbedtls_platform_zeroize(record, sizeof record);
        return;
    }
    bool erased = true;
    // Only 48 bytes of 0xFF count as erased. Both outcomes lead to a new secret; the flag just
    // picks the log message.
    for(uint8_t b : record) erased = erased && b == 0xFF;
    if(!erased)
        VUXO_LOG_W(TAG, "Device secret page damaged, making a new secret");
    else
        VUXO_LOG_I(TAG, "Making the device secret");
    memset(record, 0, sizeof record);
    memcpy(record, kMagic, sizeof kMagic);
    record[4] = 1;
    // The new record is complete in RAM before the page is erased, which keeps the time without a
    // stored record short.
    vuxo_hal_random_fill_buf(record + kSecretOffset, kSecretSize);
    vuxo_hal_flash_reserved_erase();
    // Halts if the record cannot be stored: values sealed under an unsaved secret could not be
    // opened after a restart.
    vuxo_check(vuxo_hal_flash_reserved_program(0, record, sizeof record));
    memcpy(secret, record + kSecretOffset, kSecretSize);
    mbedtls_platform_zeroize(record, sizeof record);
}

// Runs `use` with the sealing key held.
template <typename F> auto with_key(F use) {
    {
        // Keeps two threads from each creating a mutex at first use. The inner block ends the
        // critical section before the mutex is waited for.
        vuxo::CriticalSection critical;
        if(!key_mutex) key_mutex = vuxo_mutex_alloc(VuxoMutexTypeNormal);
    }
    // Held until use returns, so key derivation and the cipher work of all callers run one at a
    // time. The callback must not call with_key again.
    vuxo::MutexGuard guard(key_mutex);
    if(!have_key) {
        uint8_t secret[kSecretSize];
        load_device_secret(secret);
        // The sizes less one leave the terminating NULs out of the derivation: 17 salt bytes and
        // 14 info bytes.
        const int rc =
            mbedtls_hkdf(mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), reinterpret_cast<const uint8_t*>(kSalt),
                         sizeof kSalt - 1, secret, sizeof secret, reinterpret_cast<const uint8_t*>(kInfo),
                         sizeof kInfo - 1, sealing_key, sizeof sealing_key);
        // Wiped before the result is checked, so the device secret leaves the stack even when the
        // check halts. have_key is set last, after a good derivation.
        mbedtls_platform_zeroize(secret, sizeof secret);
        vuxo_check(rc == 0);
        have_key = true;
    }
    return use(static_cast<const uint8_t*>(sealing_key));
}

// Additional data: the version byte and the purpose.
struct Aad {
    uint8_t bytes[1 + 64];
    size_t length;
};

bool make_aad(const char* purpose, Aad* aad) {
    // Accepts purposes of 1 to 64 characters. The scan stops at 65, which marks a longer text as
    // refused rather than cut short. For "wifi.passphrase" n is 15 and the additional data is 16
    // bytes long.
    const size_t n = strnlen(purpose, sizeof aad->bytes);
    if(n == 0 || n >= sizeof aad->bytes) return false;
    aad->bytes[0] = SECRET_VERSION;
    memcpy(aad->bytes + 1, purpose, n);
    aad->length = 1 + n;
    return true;
}

} // namespace

extern "C" {

size_t secret_sealed_size(size_t length) {
    return length + SECRET_OVERHEAD;
}

SecretStatus secret_seal(const char* purpose, const uint8_t* secret, size_t length, uint8_t* sealed, size_t sealed_size,
                         size_t* sealed_length) {
    Aad aad;
    // A null secret is accepted only with length 0. make_aad comes last, so aad is filled once the
    // whole test has passed.
    if(!purpose || !sealed || !sealed_length || (length && !secret) || length > SECRET_MAX_SIZE ||
       !make_aad(purpose, &aad)) {
        return SecretStatusErrorParameter;
    }
    // A 10-byte secret needs 10 + 29 = 39 bytes.
    if(sealed_size < secret_sealed_size(length)) return SecretStatusErrorSpace;
    sealed[0] = SECRET_VERSION;
    // The nonce starts at offset 1, the ciphertext at 13 and the tag at 13 + length; secret_open
    // relies on the same offsets.
    uint8_t* nonce = sealed + 1;
    uint8_t* body = nonce + SECRET_NONCE_SIZE;
    // GCM loses its protection if a nonce repeats under one key, and the key here stays the same
    // across boots. The nonce is drawn straight into the output because opening needs it.
    vuxo_hal_random_fill_buf(nonce, SECRET_NONCE_SIZE);
    const int rc = with_key([&](const uint8_t* key) {
        mbedtls_gcm_context gcm;
        mbedtls_gcm_init(&gcm);
        int r = mbedtls_gcm_setkey(&gcm, MBEDTLS_CIPHER_ID_AES, key, 256);
        if(r == 0) {
            r = mbedtls_gcm_crypt_and_tag(&gcm, MBEDTLS_GCM_ENCRYPT, length, nonce, SECRET_NONCE_SIZE, aad.bytes,
                                          aad.length, secret, body, SECRET_TAG_SIZE, body + length);
        }
        mbedtls_gcm_free(&gcm);
        return r;
    });
    if(rc != 0) {
        // Clears the whole buffer, including the version and nonce already written; sealed_length
        // is left alone.
        mbedtls_platform_zeroize(sealed, sealed_size);
        return SecretStatusErrorCrypto;
    }
    *sealed_length = secret_sealed_size(length);
    return SecretStatusOk;
}

SecretStatus secret_open(const char* purpose, const uint8_t* sealed, size_t sealed_length, uint8_t* secret,
                         size_t secret_size, size_t* secret_length) {
    Aad aad;
    if(!purpose || !sealed || !secret_length || (secret_size && !secret) || !make_aad(purpose, &aad)) {
        return SecretStatusErrorParameter;
    }
    // Nothing of an earlier value stays behind whatever the outcome.
    if(secret_size) memset(secret, 0, secret_size);
    // The lower bound is tested first so that the subtraction cannot wrap. Exactly 29 bytes is
    // valid and stands for an empty secret.
    if(sealed_length < SECRET_OVERHEAD || sealed_length - SECRET_OVERHEAD > SECRET_MAX_SIZE) {
        return SecretStatusErrorFormat;
    }
    if(sealed[0] != SECRET_VERSION) return SecretStatusErrorFormat;
    const size_t length = sealed_length - SECRET_OVERHEAD;
    // Only the bare length is needed, as no terminator is added here.
    if(secret_size < length) return SecretStatusErrorSpace;
    const uint8_t* nonce = sealed + 1;
    const uint8_t* body = nonce + SECRET_NONCE_SIZE;
    const int rc = with_key([&](const uint8_t* key) {
        mbedtls_gcm_context gcm;
        mbedtls_gcm_init(&gcm);
        int r = mbedtls_gcm_setkey(&gcm, MBEDTLS_CIPHER_ID_AES, key, 256);
        if(r == 0) {
            // The tag follows the ciphertext and is verified together with the additional data, so
            // another purpose fails just as altered bytes do.
            r = mbedtls_gcm_auth_decrypt(&gcm, length, nonce, SECRET_NONCE_SIZE, aad.bytes, aad.length, body + length,
                                         SECRET_TAG_SIZE, body, secret);
        }
        mbedtls_gcm_free(&gcm);
        return r;
    });
    if(rc != 0) {
        if(secret_size) mbedtls_platform_zeroize(secret, secret_size);
        // Only a tag mismatch is reported as tampering; other mbedTLS errors say nothing about the
        // sealed data.
        return rc == MBEDTLS_ERR_GCM_AUTH_FAILED ? SecretStatusErrorTampered : SecretStatusErrorCrypto;
    }
    *secret_length = length;
    return SecretStatusOk;
}

const char* secret_status_get_text(SecretStatus status) {
    switch(status) {
    case SecretStatusOk: return "OK";
    case SecretStatusErrorParameter: return "Invalid secret or purpose";
    case SecretStatusErrorSpace: return "Buffer too small for the secret";
    case SecretStatusErrorFormat: return "Not a sealed secret";
    case SecretStatusErrorTampered: return "Sealed secret rejected: altered or not from this device";
    case SecretStatusErrorCrypto: return "Secret store crypto failure";
    }
    return "Unknown secret store error";
}

SecretStatus secret_seal_text(const char* purpose, const char* text, VuxoString* sealed_hex) {
    if(!text || !sealed_hex) return SecretStatusErrorParameter;
    // Looking one byte past the limit is enough to tell an overlong text without scanning all of
    // it. The terminator is not sealed.
    const size_t length = strnlen(text, SECRET_MAX_SIZE + 1);
    if(length > SECRET_MAX_SIZE) return SecretStatusErrorParameter;
    // From the heap: the callers' threads have small stacks.
    const size_t size = secret_sealed_size(length);
    auto* sealed = static_cast<uint8_t*>(malloc(size));
    size_t n = 0;
    // The purpose is checked inside this call. On failure sealed_hex keeps its earlier content.
    const SecretStatus s = secret_seal(purpose, reinterpret_cast<const uint8_t*>(text), length, sealed, size, &n);
    if(s == SecretStatusOk) hex_bytes_to_string(sealed, n, sealed_hex);
    free(sealed);
    return s;
}

SecretStatus secret_open_text(const char* purpose, const char* sealed_hex, char* text, size_t text_size) {
    if(!sealed_hex || !text || text_size == 0) return SecretStatusErrorParameter;
    memset(text, 0, text_size);
    // The longest valid form is 2 * (1024 + 29) = 2106 digits; the scan stops one later, so longer
    // input is noticed.
    const size_t digits = strnlen(sealed_hex, 2 * (SECRET_MAX_SIZE + SECRET_OVERHEAD) + 1);
    // At least 58 digits are needed, the size of an empty secret. This also keeps the subtraction
    // for plain_size from wrapping.
    if(digits % 2 || digits / 2 < SECRET_OVERHEAD || digits / 2 > SECRET_MAX_SIZE + SECRET_OVERHEAD) {
        return SecretStatusErrorFormat;
    }
    const size_t sealed_length = digits / 2;
    auto* sealed = static_cast<uint8_t*>(malloc(sealed_length));
    // Opened into a scratch buffer: the caller's text only ever holds a whole, checked secret.
    const size_t plain_size = sealed_length - SECRET_OVERHEAD;
    // malloc(0) may return null, so an empty secret still gets one byte.
    auto* plain = static_cast<uint8_t*>(malloc(plain_size ? plain_size : 1));
    size_t length = 0;
    SecretStatus s = hex_string_to_bytes(sealed_hex, sealed, sealed_length)
        ? secret_open(purpose, sealed, sealed_length, plain, plain_size, &length)
        : SecretStatusErrorFormat;
    free(sealed);
    if(s == SecretStatusOk) {
        // One byte must stay free for the terminator: an 8-character secret needs a text_size of
        // 9.
        if(length >= text_size) {
            s = SecretStatusErrorSpace;
        } else if(memchr(plain, 0, length)) {
            // An embedded NUL would make the text look shorter than the secret that was sealed.
            s = SecretStatusErrorFormat;
        } else {
            // The terminator is already there, from clearing text at the start.
            memcpy(text, plain, length);
        }
    }
    // Cleared before the block goes back to the heap, where another allocation could pick it up.
    mbedtls_platform_zeroize(plain, plain_size);
    free(plain);
    if(s != SecretStatusOk) mbedtls_platform_zeroize(text, text_size);
    return s;
}

void secret_wipe(void* data, size_t size) {
    mbedtls_platform_zeroize(data, size);
}

} // extern "C"
