/* The manifest ("update.json") of an unpacked update bundle: the images it names, their CRC and
 * SHA-256 digests, and the signature over them. */
#pragma once

#include <services/storage/storage.h>
#include <vuxo/core/string.h>

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    UpdateManifestPathStage = 0,
    UpdateManifestPathResources = 1,
    UpdateManifestPath917 = 2,
    UpdateManifestPath917Radio = 3,
    UpdateManifestPathDfu = 4,
    UpdateManifestPathCount = 5,
} UpdateManifestPath;

/* Manifests larger than this are refused, as the boot path refuses them. */
#define UPDATE_MANIFEST_MAX_SIZE 2047
#define UPDATE_MANIFEST_SIGNATURE_MAX 80 /* DER ECDSA P-256 */

typedef struct UpdateManifest UpdateManifest;

UpdateManifest* updater_manifest_alloc(void);
void updater_manifest_free(UpdateManifest* manifest);
/* False when the text does not parse or is not an object; missing or mistyped members read as 0
 * or "". */
bool updater_manifest_init_from_memory(UpdateManifest* manifest, const char* json, size_t size);
/* False for an empty file, a file over UPDATE_MANIFEST_MAX_SIZE or a short read. */
bool updater_manifest_init_from_file(UpdateManifest* manifest, File* file);
/* Makes the non-empty image paths absolute below prefix. */
void updater_manifest_prefix_paths(UpdateManifest* manifest, const char* prefix);

uint32_t updater_manifest_get_version(const UpdateManifest* manifest);
/* The whole "target" value (UINT32_MAX for one that is not a non-negative integer): a valid target
 * is 255 at most. */
uint32_t updater_manifest_get_target(const UpdateManifest* manifest);
uint32_t updater_manifest_get_updater_stage_crc32(const UpdateManifest* manifest);
/* NULL for values outside the path enumeration. */
const char* updater_manifest_get_path(const UpdateManifest* manifest, UpdateManifestPath path);
const char* updater_manifest_get_update_name(const UpdateManifest* manifest);
/* The SHA-256 of an image ("<key>_sha256"), NULL when the manifest has none. */
const uint8_t* updater_manifest_get_digest(const UpdateManifest* manifest, UpdateManifestPath path);
/* The DER signature, NULL when the manifest is unsigned (or its signature is not valid hex). */
const uint8_t* updater_manifest_get_signature(const UpdateManifest* manifest, size_t* length);
/* SHA-256 of the signed text: "key=value\n" for each signed member in a fixed order, as stored. */
void updater_manifest_get_signed_digest(const UpdateManifest* manifest, uint8_t digest[32]);
/* False when a text member holds control characters (they would blur the signed text). */
bool updater_manifest_texts_are_plain(const UpdateManifest* manifest);

#ifdef __cplusplus
}
#endif
