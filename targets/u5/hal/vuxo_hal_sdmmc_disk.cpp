// The disk driver through which the file system reaches the card's two logical drives.
#include <vuxo_hal/vuxo_hal_sdmmc.h>

#include <stdint.h>
#include <string.h>
#include <vuxo/core/check.h>

namespace {

// Carries the file system's calls on either logical drive down to one card. Each entry of the
// driver table stores its drive number in the context pointer, which the device functions turn
// back into a unit and never dereference. They pass it to the sd_disk functions, which ignore it,
// so both drives share the same sectors. fatfs_init hands out the table entry for a unit.
FatDiskStatus device_status(void* context) {
    return sd_disk_status(static_cast<uint8_t>(reinterpret_cast<uintptr_t>(context))) ? FatDiskNotReady : FatDiskOk;
}

// Other codes, such as the parameter error of an unknown command, become FatDiskError.
FatDiskStatus device_result(uint8_t r) {
    return r == SdDiskResultOk ? FatDiskOk : r == SdDiskResultNotReady ? FatDiskNotReady : FatDiskError;
}

FatDiskStatus device_read(void* context, void* buffer, uint32_t sector, uint32_t count) {
    return device_result(
        sd_disk_read(static_cast<uint8_t>(reinterpret_cast<uintptr_t>(context)), buffer, sector, count));
}

FatDiskStatus device_write(void* context, const void* buffer, uint32_t sector, uint32_t count) {
    return device_result(
        sd_disk_write(static_cast<uint8_t>(reinterpret_cast<uintptr_t>(context)), buffer, sector, count));
}

FatDiskStatus device_sync(void* context) {
    return device_result(
        sd_disk_ioctl(static_cast<uint8_t>(reinterpret_cast<uintptr_t>(context)), SdDiskIoctlSync, nullptr));
}

FatDiskStatus device_sector_count(void* context, uint32_t* count) {
    return device_result(
        sd_disk_ioctl(static_cast<uint8_t>(reinterpret_cast<uintptr_t>(context)), SdDiskIoctlSectorCount, count));
}

FatDiskStatus device_erase_block(void* context, uint32_t* sectors) {
    return device_result(
        sd_disk_ioctl(static_cast<uint8_t>(reinterpret_cast<uintptr_t>(context)), SdDiskIoctlEraseBlockSize, sectors));
}

const FatBlockDevice sd_fatfs_driver[2] = {
    {reinterpret_cast<void*>(0), device_status, device_read, device_write, device_sync, device_sector_count,
     device_erase_block},
    {reinterpret_cast<void*>(1), device_status, device_read, device_write, device_sync, device_sector_count,
     device_erase_block},
};

} // namespace

// Does no work: the card's real state comes from sd_disk_status, where 0 likewise means ready.
uint8_t sd_disk_initialize(uint8_t unit) {
    (void)unit;
    return 0;
}

uint8_t sd_disk_status(uint8_t unit) {
    (void)unit;
    return vuxo_hal_sd_alive() ? 0 : SdDiskStatusNotInitialised;
}

// A failed transfer gives the plain error result, even with no card present; the not-ready result
// comes from sd_disk_ioctl.
uint8_t sd_disk_read(uint8_t unit, void* buffer, uint32_t sector, uint32_t count) {
    (void)unit;
    return vuxo_hal_sdmmc_read_blocks(buffer, sector, count, 10000) ? SdDiskResultOk : SdDiskResultError;
}

uint8_t sd_disk_write(uint8_t unit, const void* buffer, uint32_t sector, uint32_t count) {
    (void)unit;
    return vuxo_hal_sdmmc_write_blocks(buffer, sector, count, 10000) ? SdDiskResultOk : SdDiskResultError;
}

// The buffer's width depends on the command: four bytes for the sector count and erase block, two
// for the sector size, unused for sync, which is why device_sync may pass null.
uint8_t sd_disk_ioctl(uint8_t unit, uint8_t command, void* buffer) {
    (void)unit;
    if(!vuxo_hal_sd_alive()) return SdDiskResultNotReady;
    VuxoHalSdInfo info;
    vuxo_hal_sdmmc_get_card_info(&info);
    switch(command) {
    case SdDiskIoctlSync: return SdDiskResultOk;
    case SdDiskIoctlSectorCount: {
        const uint32_t v = info.logical_block_count;
        // Copying by bytes puts no alignment demand on the caller's buffer.
        memcpy(buffer, &v, sizeof v);
        return SdDiskResultOk;
    }
    case SdDiskIoctlSectorSize: {
        const uint16_t v = static_cast<uint16_t>(info.logical_block_size);
        memcpy(buffer, &v, sizeof v);
        return SdDiskResultOk;
    }
    case SdDiskIoctlEraseBlockSize: {
        // In sectors: 512 (256 KiB), the alignment the card images are made with.
        const uint32_t v = info.logical_block_size;
        memcpy(buffer, &v, sizeof v);
        return SdDiskResultOk;
    }
    default: return SdDiskResultParameterError;
    }
}

// The path buffer needs room for four characters: unit 1 gives "1:/" and its terminator.
const FatBlockDevice* fatfs_init(char* path, uint8_t unit) {
    vuxo_check(path);
    vuxo_check(unit < 2);
    path[0] = static_cast<char>('0' + unit);
    path[1] = ':';
    path[2] = '/';
    path[3] = '\0';
    return &sd_fatfs_driver[unit];
}
