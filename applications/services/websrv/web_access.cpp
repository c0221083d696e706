// The access settings and the key's digest record "pbkdf2-sha256:ITERATIONS:SALT:DIGEST" (hex).
#include "web_access.h"

#include <toolbox/json_config.h>

#include <mbedtls/md.h>
#include <vuxo/core/check.h>
#include <vuxo/core/log.h>
#include <vuxo/core/string.h>
#include <vuxo_hal/vuxo_hal_random.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Keeps the access mode and the key's salted digest in step between memory and a JSON file, and
// checks presented keys against that digest. A key enters through load or store, gets a new salt
// and is hashed; a later token is hashed with the same salt and iteration count and the results
// are compared. Wrong tokens raise a counter that leads to growing refusal times. Nothing here
// takes the settings' lock, so callers passing the shared object must hold it.
#define TAG "HttpApi"

namespace {

constexpr const char* kModeKey = "access_mode";
constexpr const char* kDigestKey = "access_key_digest";
constexpr const char* kPlainKey = "access_key";
constexpr const char* kRecordScheme = "pbkdf2-sha256";

// out needs 2 * n + 1 bytes, the last for the terminator.
void to_hex(const uint8_t* bytes, size_t n, char* out) {
    static const char digits[] = "0123456789abcdef";
    for(size_t i = 0; i < n; i++) {
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 15];
    }
    out[2 * n] = '\0';
}

// Takes exactly 2 * n digits of either case. A bad digit can leave out partly written, so callers
// decode into a copy.
bool from_hex(const char* text, size_t text_len, uint8_t* out, size_t n) {
    if(text_len != 2 * n) return false;
    for(size_t i = 0; i < 2 * n; i++) {
        const char ch = text[i];
        int v;
        if(ch >= '0' && ch <= '9')
            v = ch - '0';
        else if(ch >= 'a' && ch <= 'f')
            v = ch - 'a' + 10;
        else if(ch >= 'A' && ch <= 'F')
            v = ch - 'A' + 10;
        else
            return false;
        // The even digit sets the high half and clears what was there, the odd one fills the low
        // half: "a7" gives 0xa0, then 0xa7.
        out[i / 2] = uint8_t((i & 1) ? (out[i / 2] | v) : (v << 4));
    }
    return true;
}

bool equal_constant_time(const uint8_t* a, const uint8_t* b, size_t n) {
    uint8_t diff = 0;
    // There is no early exit, so the time taken does not show how many leading bytes matched.
    for(size_t i = 0; i < n; i++) diff |= uint8_t(a[i] ^ b[i]);
    return diff == 0;
}

// Does not check the key's form, which is up to the callers. The new salt makes the same key give
// a different record each time it is set.
void new_digest(WebAccess* access, const char* key) {
    vuxo_hal_random_fill_buf(access->salt, sizeof(access->salt));
    access->iterations = WEB_ACCESS_ITERATIONS;
    web_access_digest(key, strlen(key), access->salt, sizeof(access->salt), access->iterations, access->digest);
    access->has_key = true;
}

} // namespace

bool web_access_key_is_valid(const char* key, size_t length) {
    if(!key || length < 4 || length > 10) return false;
    for(size_t i = 0; i < length; i++) {
        if(key[i] < '0' || key[i] > '9') return false;
    }
    return true;
}

// PBKDF2-HMAC-SHA-256 with one output block.
void web_access_digest(const char* key, size_t length, const uint8_t* salt, size_t salt_size, uint32_t iterations,
                       uint8_t out[WEB_ACCESS_DIGEST_SIZE]) {
    mbedtls_md_context_t md;
    mbedtls_md_init(&md);
    vuxo_check(mbedtls_md_setup(&md, mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), 1) == 0);
    // PBKDF2 appends the block number, big-endian, to the salt in its first HMAC; with one output
    // block it is always 1.
    const uint8_t block_index[4] = {0, 0, 0, 1};
    uint8_t u[WEB_ACCESS_DIGEST_SIZE];
    mbedtls_md_hmac_starts(&md, reinterpret_cast<const unsigned char*>(key), length);
    mbedtls_md_hmac_update(&md, salt, salt_size);
    mbedtls_md_hmac_update(&md, block_index, sizeof(block_index));
    mbedtls_md_hmac_finish(&md, u);
    memcpy(out, u, sizeof(u));
    // The HMAC above was the first iteration, so 4096 iterations mean 4095 more here. Each one
    // hashes the previous result and is folded into out by XOR.
    for(uint32_t i = 1; i < iterations; i++) {
        // The reset keeps the key set by the starts call, so only the data changes from one
        // iteration to the next.
        mbedtls_md_hmac_reset(&md);
        mbedtls_md_hmac_update(&md, u, sizeof(u));
        mbedtls_md_hmac_finish(&md, u);
        for(size_t j = 0; j < sizeof(u); j++) out[j] ^= u[j];
    }
    mbedtls_md_free(&md);
}

void web_access_format_record(const WebAccess* access, char* out, size_t out_size) {
    // The longest record is 13 characters of scheme, 10 of iterations, 32 of salt, 64 of digest
    // and 3 colons: 122, which fits WEB_ACCESS_RECORD_SIZE with its terminator.
    char salt[2 * WEB_ACCESS_SALT_SIZE + 1];
    char digest[2 * WEB_ACCESS_DIGEST_SIZE + 1];
    to_hex(access->salt, sizeof(access->salt), salt);
    to_hex(access->digest, sizeof(access->digest), digest);
    snprintf(out, out_size, "%s:%lu:%s:%s", kRecordScheme, static_cast<unsigned long>(access->iterations), salt,
             digest);
}

bool web_access_parse_record(WebAccess* access, const char* text) {
    const size_t scheme_len = strlen(kRecordScheme);
    if(strncmp(text, kRecordScheme, scheme_len) != 0 || text[scheme_len] != ':') return false;
    const char* p = text + scheme_len + 1;
    char* end = nullptr;
    const unsigned long iterations = strtoul(p, &end, 10);
    // The upper limit bounds the time one token check can take, since the count comes from the
    // file and is used for every check.
    if(end == p || *end != ':' || iterations == 0 || iterations > 1000000ul) return false;
    const char* salt = end + 1;
    const char* colon = strchr(salt, ':');
    if(!colon) return false;
    // Decoding goes into a copy, so a good salt followed by a damaged digest leaves the caller's
    // settings unchanged.
    WebAccess parsed = *access;
    if(!from_hex(salt, size_t(colon - salt), parsed.salt, sizeof(parsed.salt)) ||
       !from_hex(colon + 1, strlen(colon + 1), parsed.digest, sizeof(parsed.digest)))
        return false;
    parsed.iterations = uint32_t(iterations);
    parsed.has_key = true;
    *access = parsed;
    return true;
}

void web_access_load(WebAccess* access, const char* path) {
    *access = WebAccess{};
    JsonConfig* config = json_config_alloc();
    if(json_config_open(config, path) == JsonConfigStatusError) {
        VUXO_LOG_E(TAG, "Access file unreadable: API access disabled");
        json_config_free(config);
        return;
    }
    int32_t mode = 0;
    const int32_t default_mode = 0;
    // A missing mode is written back with its default when the config is freed.
    json_config_read_int(config, kModeKey, &mode, &default_mode);
    VuxoString* text = vuxo_string_alloc();
    if(json_config_read_str(config, kDigestKey, text, nullptr) == JsonConfigStatusOk) {
        if(!web_access_parse_record(access, vuxo_string_get_cstr(text))) VUXO_LOG_W(TAG, "Access key record damaged");
    }
    // A key from before the digest form: kept as a digest, the digits removed from the file.
    if(json_config_read_str(config, kPlainKey, text, nullptr) == JsonConfigStatusOk && !vuxo_string_empty(text)) {
        const char* plain = vuxo_string_get_cstr(text);
        // A digest record that parsed wins over a plain key, which is then only removed from the
        // file.
        if(!access->has_key && web_access_key_is_valid(plain, strlen(plain))) {
            new_digest(access, plain);
            char record[WEB_ACCESS_RECORD_SIZE];
            web_access_format_record(access, record, sizeof(record));
            json_config_write_str(config, kDigestKey, record);
        }
        json_config_write_str(config, kPlainKey, "");
    }
    vuxo_string_free(text);
    json_config_free(config);
    access->mode =
        (mode >= ApiAccessDisabled && mode <= ApiAccessKeyRequired) ? ApiAccessMode(mode) : ApiAccessDisabled;
    // Comes last, because either the digest record or the plain key may have set has_key by now.
    if(access->mode == ApiAccessKeyRequired && !access->has_key) access->mode = ApiAccessDisabled;
}

bool web_access_store(WebAccess* access, const char* path, ApiAccessMode mode, const char* key) {
    // All changes go into a copy that replaces the settings only after the file has been written.
    WebAccess next = *access;
    JsonConfig* config = json_config_alloc();
    if(json_config_open(config, path) == JsonConfigStatusError) {
        json_config_free(config);
        return false;
    }
    // Without a key only the mode changes and the stored digest stays. A new key also ends a
    // back-off earned by guesses at the old one.
    if(key) {
        new_digest(&next, key);
        char record[WEB_ACCESS_RECORD_SIZE];
        web_access_format_record(&next, record, sizeof(record));
        json_config_write_str(config, kDigestKey, record);
        next.failures = 0;
        next.blocked_until = 0;
    }
    next.mode = mode;
    json_config_write_int(config, kModeKey, int32_t(mode));
    if(json_config_free(config) != JsonConfigStatusOk) return false;
    *access = next;
    return true;
}

bool web_access_check_token(WebAccess* access, NkStr token, uint32_t now_ms) {
    // The signed difference works across a wrap of the tick: blocked until 0x10 at tick 0xFFFFFFF0
    // leaves 32 ms. The failure count is tested first, so an old or zero blocked_until has no
    // effect. A token refused here is neither hashed nor counted.
    if(access->failures >= WEB_ACCESS_FREE_FAILURES && int32_t(access->blocked_until - now_ms) > 0) return false;
    if(!access->has_key) return false;
    uint8_t digest[WEB_ACCESS_DIGEST_SIZE];
    web_access_digest(token.buf, token.len, access->salt, sizeof(access->salt), access->iterations, digest);
    if(equal_constant_time(digest, access->digest, sizeof(digest))) {
        access->failures = 0;
        return true;
    }
    access->failures++;
    if(access->failures >= WEB_ACCESS_FREE_FAILURES) {
        const uint32_t steps = access->failures - WEB_ACCESS_FREE_FAILURES;
        // The fifth failure in a row waits 30 s, the next ones 60, 120 and 240 s, and from the
        // ninth on the 300 s limit holds. The test for 9 steps keeps the shift small enough not to
        // overflow.
        const uint32_t wait = steps >= 9 ? WEB_ACCESS_BACKOFF_MAX_MS : WEB_ACCESS_BACKOFF_MS << steps;
        access->blocked_until = now_ms + (wait > WEB_ACCESS_BACKOFF_MAX_MS ? WEB_ACCESS_BACKOFF_MAX_MS : wait);
        VUXO_LOG_W(TAG, "%lu failed access keys: refusing keys for %lu ms",
                   static_cast<unsigned long>(access->failures),
                   static_cast<unsigned long>(access->blocked_until - now_ms));
    }
    return false;
}
