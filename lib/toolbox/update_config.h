/* Loading and checking an update manifest, and the pointer file that names the manifest the
 * boot-to-update path installs. */
#pragma once

#include "update_manifest.h"
#include "update_signature.h"

#include <services/storage/storage.h>

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define UPDATE_POINTER_FILE_PATH "/ext/.sys_update.txt"
#define UPDATE_POINTER_MAX_LENGTH 255
#define UPDATE_STAGE_MAX_SIZE (2u * 1024 * 1024)

typedef enum {
    UpdateConfigValidationOK = 0,
    UpdateConfigValidationManifestPathInvalid = 1,
    UpdateConfigValidationManifestFolderNotFound = 2,
    UpdateConfigValidationManifestInvalid = 3,
    UpdateConfigValidationStageMissing = 4,
    UpdateConfigValidationStageIntegrityError = 5,
    UpdateConfigValidationManifestPointerCreateError = 6,
    UpdateConfigValidationManifestPointerCheckError = 7,
    UpdateConfigValidationTargetMismatch = 8,
    UpdateConfigValidationOutdatedManifestVersion = 9,
    UpdateConfigValidationUnspecifiedError = 10,
    UpdateConfigValidationSignatureInvalid = 11,
} UpdateConfigValidation;

typedef struct UpdateConfig UpdateConfig;

/* Opens the "storage" record. The device target defaults to the identity blocks' hardware target
 * (the build's on a device without them), the update key to the build's, and developer mode to
 * the boot flag (VuxoHalNvmFlagDebug): unsigned manifests are refused unless it is set. */
UpdateConfig* update_config_alloc(void);
/* The build's update key (the one update_config_alloc sets). */
const uint8_t* update_config_get_build_public_key(void);
void update_config_free(UpdateConfig* config);
const UpdateManifest* update_config_get_manifest(const UpdateConfig* config);
void update_config_set_device_target(UpdateConfig* config, uint8_t target);
void update_config_set_public_key(UpdateConfig* config, const uint8_t key[UPDATE_SIGNATURE_PUBLIC_KEY_SIZE]);
/* No key: every signature fails. */
void update_config_clear_public_key(UpdateConfig* config);
/* Developer mode accepts unsigned manifests (a signed one must still verify). */
void update_config_set_developer_mode(UpdateConfig* config, bool developer_mode);
UpdateConfigValidation update_config_load(UpdateConfig* config, const char* manifest_path);
const char* update_config_validation_get_error_str(UpdateConfigValidation validation);

/* Names the manifest in the pointer file; the manifest must exist and its path be 1-255 bytes.
 * True only once the pointer file is closed on the card with the new text. */
bool update_config_write_pointer_file(Storage* storage, const char* manifest_path);

#ifdef __cplusplus
}
#endif
