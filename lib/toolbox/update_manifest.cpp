/*
 * Parses the manifest's JSON into owned strings, numbers and decoded digests, and rebuilds from
 * them the text that the signature covers. Where use and signature differ, a value is kept twice:
 * the getters give range-checked numbers and prefixed paths, while the signed digest is made from
 * the values as stored. Any JSON object parses; bad members turn into defaults, which the caller
 * has to judge. Prefixing must follow parsing, because parsing sets the paths back to their stored
 * form.
 */
#include "update_manifest.h"

#include "hex.h"
#include "json.h"
#include "path.h"
#include "sha256_calc.h"

#include <vuxo/core/check.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

// Indexed by UpdateManifestPath, so the order must follow the enum. It also fixes the order of the
// lines in the signed text: moving or renaming a key changes the digest, and existing signatures
// stop verifying.
constexpr const char* kPathKeys[UpdateManifestPathCount] = {"updater_stage", "updater_resources", "updater_sil_fw",
                                                            "updater_sil_radio_fw", "updater_dfu"};

} // namespace

struct UpdateManifest {
    uint32_t version;
    uint32_t target;
    uint32_t updater_stage_crc32;
    // Same as raw_paths until updater_manifest_prefix_paths puts the folder in front.
    VuxoString* paths[UpdateManifestPathCount];
    VuxoString* raw_paths[UpdateManifestPathCount]; // as stored, for the signed text
    VuxoString* update_name;
    // The digests as written in the JSON; the signature covers this text, not the decoded bytes.
    VuxoString* digest_texts[UpdateManifestPathCount];
    // Entry i counts only while has_digest[i] is true.
    uint8_t digests[UpdateManifestPathCount][32];
    bool has_digest[UpdateManifestPathCount];
    // The numbers before any range check, so the signed text shows what the manifest held and not
    // a substitute.
    double raw_version, raw_target, raw_crc;
    uint8_t signature[UPDATE_MANIFEST_SIGNATURE_MAX];
    // 0 means unsigned.
    size_t signature_length;
};

namespace {

// Members that are not a whole number in range read as `otherwise`.
uint32_t read_u32(const cJSON* root, const char* key, uint32_t otherwise, double* raw) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(root, key);
    *raw = cJSON_IsNumber(item) ? item->valuedouble : 0;
    // A missing or mistyped member gives 0, not `otherwise`: without a "target" the result is 0,
    // while a target of -1 gives UINT32_MAX.
    if(!cJSON_IsNumber(item)) return 0;
    const double v = item->valuedouble;
    // Tested before the cast, which is undefined for a double outside the range. 1.5 and
    // 4294967296 both fail, and the negated form catches NaN too.
    if(!(v >= 0 && v <= 4294967295.0) || std::trunc(v) != v) return otherwise;
    return static_cast<uint32_t>(v);
}

void read_text(const cJSON* root, const char* key, VuxoString* out) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(root, key);
    vuxo_string_set_str(out, cJSON_IsString(item) ? item->valuestring : "");
}

void cat_number(VuxoString* s, const char* key, double v) {
    // Whole numbers as integers; anything else cannot be a valid field and signs as "invalid".
    if(std::trunc(v) == v && v >= -9007199254740992.0 && v <= 9007199254740992.0) {
        // Within 2^53 of zero a double holds every integer exactly, so the digits are those of the
        // stored number: 1 gives "version=1", 1.5 gives "version=invalid".
        vuxo_string_cat_printf(s, "%s=%lld\n", key, static_cast<long long>(v));
    } else {
        vuxo_string_cat_printf(s, "%s=invalid\n", key);
    }
}

} // namespace

extern "C" {

UpdateManifest* updater_manifest_alloc(void) {
    auto* m = static_cast<UpdateManifest*>(calloc(1, sizeof(UpdateManifest)));
    for(size_t i = 0; i < UpdateManifestPathCount; i++) {
        m->paths[i] = vuxo_string_alloc();
        m->raw_paths[i] = vuxo_string_alloc();
        m->digest_texts[i] = vuxo_string_alloc();
    }
    m->update_name = vuxo_string_alloc();
    return m;
}

void updater_manifest_free(UpdateManifest* m) {
    vuxo_check(m);
    for(size_t i = 0; i < UpdateManifestPathCount; i++) {
        vuxo_string_free(m->paths[i]);
        vuxo_string_free(m->raw_paths[i]);
        vuxo_string_free(m->digest_texts[i]);
    }
    vuxo_string_free(m->update_name);
    free(m);
}

bool updater_manifest_init_from_memory(UpdateManifest* m, const char* json, size_t size) {
    vuxo_check(m && json);
    cJSON* root = cJSON_ParseWithLength(json, size);
    // This covers a parse error too: root is then null, which both cJSON calls accept. The
    // manifest keeps its earlier content.
    if(!cJSON_IsObject(root)) {
        cJSON_Delete(root);
        return false;
    }
    m->version = read_u32(root, "version", 0, &m->raw_version);
    m->target = read_u32(root, "target", UINT32_MAX, &m->raw_target);
    m->updater_stage_crc32 = read_u32(root, "updater_stage_crc32", 0, &m->raw_crc);
    VuxoString* key = vuxo_string_alloc();
    for(size_t i = 0; i < UpdateManifestPathCount; i++) {
        read_text(root, kPathKeys[i], m->raw_paths[i]);
        vuxo_string_set(m->paths[i], m->raw_paths[i]);
        // For the first image this gives "updater_stage_sha256".
        vuxo_string_printf(key, "%s_sha256", kPathKeys[i]);
        read_text(root, vuxo_string_get_cstr(key), m->digest_texts[i]);
        // A missing or malformed digest only clears the flag; parsing goes on, and the getter then
        // returns null.
        m->has_digest[i] = hex_string_to_bytes(vuxo_string_get_cstr(m->digest_texts[i]), m->digests[i], 32);
    }
    vuxo_string_free(key);
    read_text(root, "update_name", m->update_name);
    // Reset first, so that a reused object does not keep the signature of an earlier manifest.
    m->signature_length = 0;
    const cJSON* sig = cJSON_GetObjectItemCaseSensitive(root, "signature");
    if(cJSON_IsString(sig)) {
        const size_t n = strlen(sig->valuestring) / 2;
        // The length is tested before decoding because the buffer holds 80 bytes: 142 digits make
        // 71 bytes and fit, 162 make 81 and do not. A signature refused here leaves the manifest
        // unsigned, and parsing still succeeds.
        if(n && n <= UPDATE_MANIFEST_SIGNATURE_MAX && hex_string_to_bytes(sig->valuestring, m->signature, n)) {
            m->signature_length = n;
        }
    }
    cJSON_Delete(root);
    return true;
}

bool updater_manifest_init_from_file(UpdateManifest* m, File* file) {
    vuxo_check(m && file);
    const uint64_t size = storage_file_size(file);
    if(size == 0 || size > UPDATE_MANIFEST_MAX_SIZE) return false;
    char* buffer = static_cast<char*>(malloc(static_cast<size_t>(size) + 1));
    // The caller may already have read from the file.
    storage_file_seek(file, 0, true);
    bool ok = storage_file_read(file, buffer, static_cast<uint32_t>(size)) == size;
    buffer[size] = '\0';
    if(ok) ok = updater_manifest_init_from_memory(m, buffer, static_cast<size_t>(size));
    free(buffer);
    return ok;
}

void updater_manifest_prefix_paths(UpdateManifest* m, const char* prefix) {
    vuxo_check(m && prefix);
    for(size_t i = 0; i < UpdateManifestPathCount; i++) {
        if(vuxo_string_empty(m->raw_paths[i])) continue;
        // Built from raw_paths each time, so a second call replaces the first prefix instead of
        // adding to it.
        vuxo_string_set_str(m->paths[i], prefix);
        path_append(m->paths[i], vuxo_string_get_cstr(m->raw_paths[i]));
    }
}

uint32_t updater_manifest_get_version(const UpdateManifest* m) {
    vuxo_check(m);
    return m->version;
}

uint32_t updater_manifest_get_target(const UpdateManifest* m) {
    vuxo_check(m);
    return m->target;
}

uint32_t updater_manifest_get_updater_stage_crc32(const UpdateManifest* m) {
    vuxo_check(m);
    return m->updater_stage_crc32;
}

const char* updater_manifest_get_path(const UpdateManifest* m, UpdateManifestPath path) {
    vuxo_check(m);
    // As unsigned, a negative value is out of range too.
    if(static_cast<unsigned>(path) >= UpdateManifestPathCount) return nullptr;
    return vuxo_string_get_cstr(m->paths[path]);
}

const char* updater_manifest_get_update_name(const UpdateManifest* m) {
    vuxo_check(m);
    return vuxo_string_get_cstr(m->update_name);
}

const uint8_t* updater_manifest_get_digest(const UpdateManifest* m, UpdateManifestPath path) {
    vuxo_check(m);
    if(static_cast<unsigned>(path) >= UpdateManifestPathCount || !m->has_digest[path]) return nullptr;
    return m->digests[path];
}

const uint8_t* updater_manifest_get_signature(const UpdateManifest* m, size_t* length) {
    vuxo_check(m);
    // Written even when the result is null, and then 0.
    if(length) *length = m->signature_length;
    return m->signature_length ? m->signature : nullptr;
}

// Writes the three number lines, then a path line and a digest line for each image, then the name,
// and hashes the result. An absent text member still gives a line, such as "updater_dfu=", so it
// is signed as empty. The signer must produce exactly the same bytes; the signature itself is not
// among them.
void updater_manifest_get_signed_digest(const UpdateManifest* m, uint8_t digest[32]) {
    vuxo_check(m && digest);
    VuxoString* text = vuxo_string_alloc();
    cat_number(text, "version", m->raw_version);
    cat_number(text, "target", m->raw_target);
    cat_number(text, "updater_stage_crc32", m->raw_crc);
    for(size_t i = 0; i < UpdateManifestPathCount; i++) {
        vuxo_string_cat_printf(text, "%s=%s\n", kPathKeys[i], vuxo_string_get_cstr(m->raw_paths[i]));
        vuxo_string_cat_printf(text, "%s_sha256=%s\n", kPathKeys[i], vuxo_string_get_cstr(m->digest_texts[i]));
    }
    vuxo_string_cat_printf(text, "update_name=%s\n", vuxo_string_get_cstr(m->update_name));
    sha256_buffer(vuxo_string_get_cstr(text), vuxo_string_size(text), digest);
    vuxo_string_free(text);
}

bool updater_manifest_texts_are_plain(const UpdateManifest* m) {
    vuxo_check(m);
    auto plain = [](const VuxoString* s) {
        for(const char* p = vuxo_string_get_cstr(s); *p; p++) {
            // The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative
            // there and count as control characters.
            if(static_cast<unsigned char>(*p) < 0x20 || *p == 0x7F) return false;
        }
        return true;
    };
    for(size_t i = 0; i < UpdateManifestPathCount; i++) {
        if(!plain(m->raw_paths[i]) || !plain(m->digest_texts[i])) return false;
    }
    return plain(m->update_name);
}

} // extern "C"
