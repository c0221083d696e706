// The API's access settings: the mode and the access key, kept in the access file as a salted
// digest (PBKDF2-HMAC-SHA-256), compared in constant time, with a back-off after repeated
// failures. The device keeps one, shared by the web server and the shell (web_access_policy.h),
// used under its lock (web_access_acquire).
#pragma once

#include <netkit/nk_util.h>
#include <services/websrv/web_access_policy.h>

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#define WEB_ACCESS_FILE "/data/access.json"
#define WEB_ACCESS_SALT_SIZE 16
#define WEB_ACCESS_DIGEST_SIZE 32
#define WEB_ACCESS_ITERATIONS 4096u
/* Failed tokens allowed before the back-off; its first step and its longest. */
#define WEB_ACCESS_FREE_FAILURES 5u
#define WEB_ACCESS_BACKOFF_MS 30000u
#define WEB_ACCESS_BACKOFF_MAX_MS 300000u

typedef struct {
    ApiAccessMode mode;
    bool has_key;
    uint32_t iterations;
    uint8_t salt[WEB_ACCESS_SALT_SIZE];
    uint8_t digest[WEB_ACCESS_DIGEST_SIZE];
    uint32_t failures;      /* consecutive wrong tokens */
    uint32_t blocked_until; /* tick (ms) until which every token is refused */
} WebAccess;

/* The device's settings, locked until released (the lock nests in one thread). */
WebAccess* web_access_acquire(void);
void web_access_release(void);

/* 4 to 10 decimal digits. */
bool web_access_key_is_valid(const char* key, size_t length);
void web_access_digest(const char* key, size_t length, const uint8_t* salt, size_t salt_size, uint32_t iterations,
                       uint8_t out[WEB_ACCESS_DIGEST_SIZE]);

/* Reads the access file at path: unreadable gives Disabled; a missing mode is written as 0; a
 * plain key is taken and rewritten as its digest; KeyRequired without a usable key falls back to
 * Disabled. */
void web_access_load(WebAccess* access, const char* path);
/* Stores the mode (and the key's digest first, when key is given). False when the file could
 * not be written; the settings in memory change only when it was. */
bool web_access_store(WebAccess* access, const char* path, ApiAccessMode mode, const char* key);

/* A presented token against the stored key, at tick now_ms: false while the back-off lasts and
 * for a wrong token (which counts a failure). */
bool web_access_check_token(WebAccess* access, NkStr token, uint32_t now_ms);

/* The stored text of a digest record, and its parser (exposed for tests). */
#define WEB_ACCESS_RECORD_SIZE 128
void web_access_format_record(const WebAccess* access, char* out, size_t out_size);
bool web_access_parse_record(WebAccess* access, const char* text);
