/*
 * Loads an update manifest, checks it against the device and the images it names, and writes the
 * pointer file. A config starts with defaults, may be adjusted through the setters, and then goes
 * to update_config_load, which works in a fixed order: parse, version, target, stage size and CRC,
 * signature, image digests. The first failed check ends the load and decides the returned code.
 * Manifest, stage and image reads share the config's one File, so it must be closed before the
 * next step uses it. Writing the pointer file needs no config, only a Storage.
 */
#include "update_config.h"

#include "crc32_calc.h"
#include "path.h"
#include "safe_file.h"
#include "sha256_calc.h"

#include <vuxo/core/check.h>
#include <vuxo/core/log.h>
#include <vuxo/core/record.h>
#include <vuxo_hal/vuxo_hal_nvm.h>
#include <vuxo_hal/vuxo_hal_version.h>

#include <cstdlib>
#include <cstring>

#define TAG "Updater"

// Owns file and config, and keeps the storage record open from alloc to free.
struct UpdateConfig {
    Storage* storage;
    File* file;
    UpdateManifest* config;
    uint8_t device_target;
    uint8_t public_key[UPDATE_SIGNATURE_PUBLIC_KEY_SIZE];
    // While false, every signature fails, whatever public_key still holds.
    bool has_key;
    bool developer_mode;
};

namespace {

// Compares the SHA-256 of the images the manifest names and stops at the first failure. In a
// signed manifest a missing digest is a failure, because the signature covers an image's content
// only through its digest. In an unsigned one, just the images that have a digest are compared.
UpdateConfigValidation check_images(UpdateConfig* c, bool signed_manifest) {
    for(int i = 0; i < UpdateManifestPathCount; i++) {
        const auto p = static_cast<UpdateManifestPath>(i);
        const char* path = updater_manifest_get_path(c->config, p);
        // A manifest may leave images out; their paths stay empty even after prefixing.
        if(!*path) continue;
        const uint8_t* expected = updater_manifest_get_digest(c->config, p);
        if(!expected) {
            if(!signed_manifest) continue; // developer mode without digests
            VUXO_LOG_E(TAG, "Image %s has no digest in the signed manifest", path);
            return UpdateConfigValidationSignatureInvalid;
        }
        uint8_t digest[32];
        // An image that cannot be hashed gets the same result as a mismatch, and memcmp then does
        // not read the unset digest.
        if(!sha256_calc_file(c->file, path, digest, nullptr) || memcmp(digest, expected, 32) != 0) {
            VUXO_LOG_E(TAG, "Image %s digest mismatch", path);
            return UpdateConfigValidationStageIntegrityError;
        }
    }
    return UpdateConfigValidationOK;
}

// Replaces the file's content with the text, without a terminating NUL. A short write counts as a
// failure.
bool write_pointer(Storage* storage, const char* path, const char* text) {
    File* f = storage_file_alloc(storage);
    bool ok = storage_file_open(f, path, FSAM_WRITE, FSOM_CREATE_ALWAYS);
    if(!ok) {
        VUXO_LOG_E(TAG, "Failed to open pointer file %s for writing: %s", path, storage_file_get_error_desc(f));
    } else {
        const auto n = static_cast<uint32_t>(strlen(text));
        ok = storage_file_write(f, text, n) == n;
        if(!ok) VUXO_LOG_E(TAG, "Failed to write to pointer file %s: %s", path, storage_file_get_error_desc(f));
        // The text reaches the card at close: only a clean close makes the pointer count.
        if(!storage_file_close(f) && ok) {
            // Logged only when the write itself went through, so a failed write is reported once.
            VUXO_LOG_E(TAG, "Failed to close pointer file %s: %s", path, storage_file_get_error_desc(f));
            ok = false;
        }
    }
    storage_file_free(f);
    return ok;
}

} // namespace

extern "C" {

UpdateConfig* update_config_alloc(void) {
    auto* c = static_cast<UpdateConfig*>(calloc(1, sizeof(UpdateConfig)));
    c->storage = static_cast<Storage*>(vuxo_record_open(RECORD_STORAGE));
    c->file = storage_file_alloc(c->storage);
    c->config = updater_manifest_alloc();
    // The identity block's target; the build's only on a device without one.
    c->device_target = vuxo_hal_version_get_hw_target();
    // The build's update key, and developer mode as the boot flags say.
    memcpy(c->public_key, update_config_get_build_public_key(), UPDATE_SIGNATURE_PUBLIC_KEY_SIZE);
    c->has_key = true;
    c->developer_mode = vuxo_hal_nvm_is_flag_set(VuxoHalNvmFlagDebug);
    return c;
}

void update_config_free(UpdateConfig* c) {
    vuxo_check(c);
    // The file was allocated from the storage service, so it goes before the record is closed.
    storage_file_free(c->file);
    updater_manifest_free(c->config);
    vuxo_record_close(RECORD_STORAGE);
    free(c);
}

const UpdateManifest* update_config_get_manifest(const UpdateConfig* c) {
    vuxo_check(c);
    // Borrowed: the pointer ends with the config, and a later load can change what it shows.
    return c->config;
}

const uint8_t* update_config_get_build_public_key(void) {
    // The macro supplies the bytes as an initialiser list: more than 65 would not compile, fewer
    // would leave zeros at the end. Static storage keeps the returned pointer valid.
    static constexpr uint8_t kBuildKey[UPDATE_SIGNATURE_PUBLIC_KEY_SIZE] = {TAZU_UPDATE_PUBLIC_KEY};
    return kBuildKey;
}

void update_config_set_device_target(UpdateConfig* c, uint8_t target) {
    vuxo_check(c);
    c->device_target = target;
}

void update_config_set_public_key(UpdateConfig* c, const uint8_t key[UPDATE_SIGNATURE_PUBLIC_KEY_SIZE]) {
    vuxo_check(c && key);
    // Copied, so the caller's buffer need not outlive the call.
    memcpy(c->public_key, key, UPDATE_SIGNATURE_PUBLIC_KEY_SIZE);
    c->has_key = true;
}

void update_config_clear_public_key(UpdateConfig* c) {
    vuxo_check(c);
    // The key bytes stay in place; the flag alone makes update_config_load refuse a signature,
    // until a key is set again.
    c->has_key = false;
}

void update_config_set_developer_mode(UpdateConfig* c, bool developer_mode) {
    vuxo_check(c);
    c->developer_mode = developer_mode;
}

UpdateConfigValidation update_config_load(UpdateConfig* c, const char* manifest_path) {
    vuxo_check(c && manifest_path);
    if(!storage_file_open(c->file, manifest_path, FSAM_READ, FSOM_OPEN_EXISTING)) {
        storage_file_close(c->file);
        VUXO_LOG_E(TAG, "Failed to open manifest '%s'", manifest_path);
        return UpdateConfigValidationManifestPathInvalid;
    }
    const bool read = updater_manifest_init_from_file(c->config, c->file);
    // Closed before the result is looked at, since the same File opens the stage next.
    storage_file_close(c->file);
    if(!read) {
        VUXO_LOG_E(TAG, "Failed to read manifest '%s'", manifest_path);
        return UpdateConfigValidationManifestInvalid;
    }
    VuxoString* dir = vuxo_string_alloc();
    path_extract_dirname(manifest_path, dir);
    // Image paths are taken relative to the manifest's own folder: for /ext/update/a/update.json
    // they end up below /ext/update/a. The signed text still uses the paths as stored.
    updater_manifest_prefix_paths(c->config, vuxo_string_get_cstr(dir));
    vuxo_string_free(dir);
    const char* stage = updater_manifest_get_path(c->config, UpdateManifestPathStage);
    VUXO_LOG_I(TAG, "Updater stage from manifest: %s", stage);

    const uint32_t version = updater_manifest_get_version(c->config);
    // A missing version reads as 0 and is refused here too.
    if(version != 1) {
        VUXO_LOG_E(TAG, "Manifest version mismatch: expected %d, got %lu", 1, static_cast<unsigned long>(version));
        return UpdateConfigValidationOutdatedManifestVersion;
    }
    // The whole value counts: 277 is not target 21.
    const uint32_t target = updater_manifest_get_target(c->config);
    // A target such as -1 or 1.5 arrives as UINT32_MAX and fails here. A missing one arrives as 0,
    // which matches only a device whose target is 0.
    if(target > 255 || target != c->device_target) {
        VUXO_LOG_E(TAG, "Target mismatch: manifest for '%u', device is '%u'", static_cast<unsigned>(target),
                   static_cast<unsigned>(c->device_target));
        return UpdateConfigValidationTargetMismatch;
    }
    // Prefixing skips empty paths, so a stage left out of the manifest is still empty here.
    if(!*stage) {
        VUXO_LOG_E(TAG, "Stage path is empty in manifest");
        return UpdateConfigValidationStageMissing;
    }
    if(!storage_file_open(c->file, stage, FSAM_READ, FSOM_OPEN_EXISTING)) {
        storage_file_close(c->file);
        VUXO_LOG_E(TAG, "Failed to open stage file %s", stage);
        return UpdateConfigValidationStageMissing;
    }
    const uint64_t stage_size = storage_file_size(c->file);
    // Sizes from 1 byte to 2 MiB (2097152 bytes) pass, and this is settled before the content is
    // read for the CRC.
    if(stage_size == 0 || stage_size > UPDATE_STAGE_MAX_SIZE) {
        storage_file_close(c->file);
        VUXO_LOG_E(TAG, "Stage %s size %lu out of range", stage, static_cast<unsigned long>(stage_size));
        return UpdateConfigValidationStageIntegrityError;
    }
    const uint32_t crc = crc32_calc_file(c->file, nullptr, nullptr);
    storage_file_close(c->file);
    const uint32_t expected = updater_manifest_get_updater_stage_crc32(c->config);
    // A manifest without a CRC gives 0 as the expected value, so leaving it out does not skip the
    // comparison.
    if(crc != expected) {
        VUXO_LOG_E(TAG, "Stage %s CRC mismatch: expected %08lX, got %08lX", stage, static_cast<unsigned long>(expected),
                   static_cast<unsigned long>(crc));
        return UpdateConfigValidationStageIntegrityError;
    }

    size_t signature_length = 0;
    const uint8_t* signature = updater_manifest_get_signature(c->config, &signature_length);
    // A signature that is present is checked in developer mode too; the mode matters only when
    // there is none.
    if(signature) {
        uint8_t digest[32];
        updater_manifest_get_signed_digest(c->config, digest);
        // The texts must be plain first: the signed text consists of lines, so a newline inside a
        // value could give two different manifests the same digest. A cleared key stops the check
        // before the verifier is called.
        if(!updater_manifest_texts_are_plain(c->config) || !c->has_key ||
           !update_signature_verify(c->public_key, digest, signature, signature_length)) {
            VUXO_LOG_E(TAG, "Manifest signature verification failed");
            return UpdateConfigValidationSignatureInvalid;
        }
    } else if(!c->developer_mode) {
        VUXO_LOG_E(TAG, "Manifest is not signed");
        return UpdateConfigValidationSignatureInvalid;
    } else {
        VUXO_LOG_W(TAG, "Unsigned manifest accepted in developer mode");
    }
    // Image digests come last, once the signature has confirmed them or developer mode has let the
    // manifest through. The stage is hashed here as well, in addition to its CRC.
    return check_images(c, signature != nullptr);
}

const char* update_config_validation_get_error_str(UpdateConfigValidation v) {
    // Indexed by the enum value, so the order must follow UpdateConfigValidation: 8 gives "Target
    // mismatch".
    static const char* const texts[] = {"OK",
                                        "Manifest path invalid",
                                        "Manifest folder not found",
                                        "Manifest invalid",
                                        "Stage missing",
                                        "Stage integrity error",
                                        "Manifest pointer create error",
                                        "Manifest pointer check error",
                                        "Target mismatch",
                                        "Outdated manifest version",
                                        "Unspecified error",
                                        "Signature invalid"};
    // The cast turns a negative value into a large one, so one comparison covers both ends; 12 is
    // the first value past the table.
    return static_cast<unsigned>(v) < VUXO_COUNT_OF(texts) ? texts[v] : "Unknown error code";
}

bool update_config_write_pointer_file(Storage* storage, const char* manifest_path) {
    vuxo_check(storage && manifest_path);
    VUXO_LOG_D(TAG, "Saving '%s' to pointer file", manifest_path);
    const size_t length = strlen(manifest_path);
    if(length == 0 || length > UPDATE_POINTER_MAX_LENGTH) {
        VUXO_LOG_E(TAG, "Manifest path '%s' does not fit the pointer file", manifest_path);
        return false;
    }
    if(!storage_file_exists(storage, manifest_path)) {
        VUXO_LOG_E(TAG, "Manifest path '%s' does not exist", manifest_path);
        return false;
    }
    // Side file first: a power cut leaves the old pointer or the new one whole.
    VuxoString* side = vuxo_string_alloc();
    safe_file_side_path(UPDATE_POINTER_FILE_PATH, side);
    // The second write starts only when the side file is complete, so a failure in the first
    // leaves the old pointer untouched.
    bool ok = write_pointer(storage, vuxo_string_get_cstr(side), manifest_path) &&
        write_pointer(storage, UPDATE_POINTER_FILE_PATH, manifest_path);
    // After a failure the side file is not removed: if the second write broke off, it still holds
    // the whole path.
    if(ok) storage_simply_remove(storage, vuxo_string_get_cstr(side));
    vuxo_string_free(side);
    return ok;
}

} // extern "C"
