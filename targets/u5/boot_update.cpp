// The boot-to-update path: no scheduler, no storage service and no log port; the card's two
// volumes are read directly. Every failure ends silently in a reset into a normal start (main has
// already set the boot mode back to Normal).
#include "boot_update.h"

#include <toolbox/crc32_calc.h>
#include <toolbox/sha256_calc.h>
#include <toolbox/update_config.h>
#include <toolbox/update_manifest.h>
#include <toolbox/update_signature.h>

#include <chip/chip.h>
#include <fat/fat.h>
#include <kernel/kernel.h>
#include <vuxo_hal/vuxo_hal_clock.h>
#include <vuxo_hal/vuxo_hal_cortex.h>
#include <vuxo_hal/vuxo_hal_interrupt.h>
#include <vuxo_hal/vuxo_hal_mpu.h>
#include <vuxo_hal/vuxo_hal_nvm.h>
#include <vuxo_hal/vuxo_hal_sdmmc.h>

#include <stdlib.h>
#include <string.h>

namespace {

// Finds, checks and starts an update stage from the card, going from one file to the next: the
// pointer file names the manifest, the manifest names the stage, and the stage is copied to SRAM
// and jumped to. platform_boot_to_update sets up the hardware and both volumes, runs the chain and
// tears everything down again if it comes back. The steps share the mount_point array, which must
// be filled before a path can be opened. A step that fails returns false or null after freeing its
// own buffers, and a stage that passes never returns.
constexpr size_t kDrivePathSize = 256;
constexpr uint32_t kPointerReadSize = 256;
constexpr uint32_t kManifestMax = 2047;
// Bounds the heap block for the stage, which is read whole before it is checked.
constexpr uint32_t kStageMax = 2u * 1024 * 1024;
constexpr char kPointerPath[] = "1:/.sys_update.txt";

struct MountPoint {
    FatVolume* volume;
    char drive_path[kDrivePathSize];
};

MountPoint* mount_point[2];

// The volume of a drive path ("0:/...", "1:/..."; drive 0 without a prefix) and the path on it.
FatVolume* volume_of(const char* path, const char** rest) {
    // Drive paths pick their volume by number; a path without a prefix goes to volume 0, and a
    // drive above 1 has no volume, which makes open_read fail.
    const int drive = fat_path_drive(path, rest);
    if(drive < 0) return mount_point[0]->volume;
    if(drive > 1) return nullptr;
    return mount_point[drive]->volume;
}

bool open_read(FatFile* file, const char* path) {
    const char* rest = nullptr;
    FatVolume* volume = volume_of(path, &rest);
    return volume && fat_open(file, volume, rest, FatModeRead | FatModeOpenExisting) == FatResultOk;
}

// Only creates the volume objects; the card itself is started and the file systems mounted in
// platform_boot_update_mount_fs.
void platform_boot_update_sys_init() {
    vuxo_hal_mpu_init();
    vuxo_hal_clock_init();
    vuxo_hal_interrupt_init();
    vuxo_hal_sdmmc_init(false);
    for(uint8_t unit = 0; unit < 2; unit++) {
        auto* mp = static_cast<MountPoint*>(calloc(1, sizeof(MountPoint)));
        char path[4];
        const FatBlockDevice* device = fatfs_init(path, unit);
        memcpy(mp->drive_path, path, sizeof(path));
        mp->volume = fat_volume_alloc(device, static_cast<uint8_t>(unit + 1));
        mount_point[unit] = mp;
    }
}

void platform_boot_update_sys_deinit(bool mounted) {
    // Goes in the reverse order of the setup. Empty slots are skipped and freed ones set to null,
    // so a second call does nothing.
    for(int unit = 1; unit >= 0; unit--) {
        if(!mount_point[unit]) continue;
        if(mounted) fat_unmount(mount_point[unit]->volume);
        fat_volume_free(mount_point[unit]->volume);
        free(mount_point[unit]);
        mount_point[unit] = nullptr;
    }
}

bool platform_boot_update_mount_fs() {
    if(!vuxo_hal_sdmmc_init_card()) return false;
    for(MountPoint* mp : mount_point) {
        if(fat_mount(mp->volume) != FatResultOk) return false;
    }
    // The figures are not used; only success counts. A volume that cannot report its free space
    // stops the update like a failed mount.
    for(MountPoint* mp : mount_point) {
        FatVolumeInfo info;
        if(fat_getfree(mp->volume, &info) != FatResultOk) return false;
    }
    return true;
}

// The manifest's drive path from the pointer file (malloc'd), or NULL.
char* platform_boot_read_manifest_path() {
    FatFile* file = fat_file_alloc();
    char* result = nullptr;
    if(open_read(file, kPointerPath)) {
        char text[kPointerReadSize + 1] = {};
        uint32_t got = 0;
        // A read that fills all 256 bytes is refused, because the path could have been cut off
        // there. An empty file is refused too.
        if(fat_read(file, text, kPointerReadSize, &got) == FatResultOk && got > 0 && got < kPointerReadSize) {
            text[got] = '\0';
            // Only whole first components: "/extra/..." names no volume of ours.
            const char* drive = nullptr;
            if(strncmp(text, "/ext/", 5) == 0) drive = "1:";
            if(strncmp(text, "/bkp/", 5) == 0) drive = "0:";
            // Room for either form: "/ext/u/m" has 8 characters, so 12 bytes are allocated, and
            // "1:/u/m" needs 7 with its terminator. Copying from text + 4 keeps the slash after
            // the prefix.
            const size_t length = strlen(text) + 4;
            result = static_cast<char*>(malloc(length));
            if(drive) {
                strcpy(result, drive);
                strcat(result, text + 4);
            } else {
                strcpy(result, text);
            }
        }
    }
    fat_file_free(file);
    return result;
}

UpdateManifest* platform_boot_load_update_config(const char* path) {
    FatFile* file = fat_file_alloc();
    UpdateManifest* manifest = nullptr;
    if(open_read(file, path)) {
        const uint64_t size = fat_size(file);
        // Checked on the 64-bit size, before it is narrowed for the allocation and the read. The
        // extra byte allocated below holds the terminator.
        if(size >= 1 && size <= kManifestMax) {
            auto* text = static_cast<char*>(malloc(static_cast<size_t>(size) + 1));
            uint32_t got = 0;
            if(fat_read(file, text, static_cast<uint32_t>(size), &got) == FatResultOk && got == size) {
                text[got] = '\0';
                manifest = updater_manifest_alloc();
                // A manifest that does not parse is freed here and reported as null, so the caller
                // frees only what it gets.
                if(!updater_manifest_init_from_memory(manifest, text, got)) {
                    updater_manifest_free(manifest);
                    manifest = nullptr;
                }
            }
            free(text);
        }
    }
    fat_file_free(file);
    return manifest;
}

// The signed manifest's word on the stage: its signature with the build's key, and the stage's
// digest over the very bytes that will run. Unsigned only in developer mode.
bool stage_is_trusted(const UpdateManifest* manifest, const uint8_t* stage, size_t size) {
    size_t signature_length = 0;
    const uint8_t* signature = updater_manifest_get_signature(manifest, &signature_length);
    const uint8_t* expected = updater_manifest_get_digest(manifest, UpdateManifestPathStage);
    if(!signature) {
        // Without a signature the debug flag is required. A manifest that still names a digest is
        // held to it below; one without a digest is accepted on the CRC that the caller has
        // already compared.
        if(!vuxo_hal_nvm_is_flag_set(VuxoHalNvmFlagDebug)) return false;
        if(!expected) return true;
    } else {
        uint8_t digest[32];
        updater_manifest_get_signed_digest(manifest, digest);
        // A signed manifest must also carry a stage digest: the signature covers the manifest, and
        // only the digest ties the stage's bytes to it.
        if(!updater_manifest_texts_are_plain(manifest) || !expected ||
           !update_signature_verify(update_config_get_build_public_key(), digest, signature, signature_length)) {
            return false;
        }
    }
    uint8_t actual[32];
    sha256_buffer(stage, size, actual);
    // Expected cannot be null here, since both branches above have returned in that case.
    return memcmp(actual, expected, sizeof(actual)) == 0;
}

bool platform_boot_load_and_verify_stage(const UpdateManifest* manifest, uint8_t** buffer, size_t* size) {
    *buffer = nullptr;
    *size = 0;
    const char* path = updater_manifest_get_path(manifest, UpdateManifestPathStage);
    if(!path || !*path) return false;
    FatFile* file = fat_file_alloc();
    bool ok = false;
    uint8_t* block = nullptr;
    uint64_t length = 0;
    if(open_read(file, path)) {
        length = fat_size(file);
        if(length >= 1 && length <= kStageMax) {
            block = static_cast<uint8_t*>(malloc(static_cast<size_t>(length)));
            uint32_t got = 0;
            // The order matters: the length must match before the checks run over the block, and
            // the cheap CRC comes before the digest and signature. The checks read the same RAM
            // copy that is later started, so the card is not read again.
            ok = fat_read(file, block, static_cast<uint32_t>(length), &got) == FatResultOk && got == length &&
                crc32_calc_buffer(0, block, got) == updater_manifest_get_updater_stage_crc32(manifest) &&
                stage_is_trusted(manifest, block, got);
        }
    }
    fat_file_free(file);
    if(!ok) {
        free(block);
        return false;
    }
    *buffer = block;
    *size = static_cast<size_t>(length);
    return true;
}

[[noreturn]] void platform_boot_jump_to_stage(const uint8_t* buffer, size_t size) {
    // The copy overwrites SRAM from its base, so an interrupt taken during or after it could use
    // data that is already gone. For the same reason there is no way back from here.
    krn_irq_disable();
    // The heap block may lie inside the destination: an overlap-safe copy.
    memmove(reinterpret_cast<void*>(chip_sram_base()), buffer, size);
    vuxo_hal_cortex_jump(VuxoHalCortexJumpSRAM);
}

// The result says whether the volumes were mounted, not whether an update was found; the caller
// passes it on to the teardown.
bool platform_boot_exec_update() {
    if(!platform_boot_update_mount_fs()) return false;
    char* manifest_path = platform_boot_read_manifest_path();
    UpdateManifest* manifest = manifest_path ? platform_boot_load_update_config(manifest_path) : nullptr;
    if(manifest) {
        char* folder = strdup(manifest_path);
        // Cuts the copy down to the manifest's folder, "1:/u/m" to "1:/u", and leaves
        // manifest_path whole. The prefix must be applied before the stage is loaded, because its
        // path is read from this manifest.
        if(char* slash = strrchr(folder, '/')) *slash = '\0';
        updater_manifest_prefix_paths(manifest, folder);
        free(folder);
        uint8_t* stage = nullptr;
        size_t size = 0;
        // On success this does not return, so the stage block is not freed here; on failure the
        // loader has already freed it.
        if(platform_boot_load_and_verify_stage(manifest, &stage, &size)) {
            platform_boot_jump_to_stage(stage, size);
        }
        updater_manifest_free(manifest);
    }
    free(manifest_path);
    return true;
}

} // namespace

void platform_boot_to_update(void) {
    platform_boot_update_sys_init();
    const bool mounted = platform_boot_exec_update();
    platform_boot_update_sys_deinit(mounted);
}
