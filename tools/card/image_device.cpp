/*
 * Backs a FAT block device with a host file, one sector range per pread or pwrite. image_open
 * sizes the file and fills the callback table, whose context leads back to the same ImageDevice.
 * Callbacks then work until image_close, which makes writes durable.
 */
#include "image_device.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

FatDiskStatus image_read(void* context, void* buffer, uint32_t sector, uint32_t count) {
    auto* image = static_cast<ImageDevice*>(context);
    // The sum is 64-bit because in 32 bits sector 0xFFFFFFFF plus count 1 would wrap to 0 and
    // pass.
    if(uint64_t(sector) + count > image->sectors) return FatDiskError;
    size_t want = size_t(count) * FAT_SECTOR_SIZE;
    ssize_t n = pread(image->fd, buffer, want, off_t(sector) * FAT_SECTOR_SIZE);
    return n == ssize_t(want) ? FatDiskOk : FatDiskError;
}

FatDiskStatus image_write(void* context, const void* buffer, uint32_t sector, uint32_t count) {
    auto* image = static_cast<ImageDevice*>(context);
    if(uint64_t(sector) + count > image->sectors) return FatDiskError;
    size_t want = size_t(count) * FAT_SECTOR_SIZE;
    // Set before pwrite, so even a failed or partial write gets an fsync at close.
    image->written = true;
    ssize_t n = pwrite(image->fd, buffer, want, off_t(sector) * FAT_SECTOR_SIZE);
    return n == ssize_t(want) ? FatDiskOk : FatDiskError;
}

// Writes are flushed by the fsync in image_close, not here.
FatDiskStatus image_sync(void*) {
    return FatDiskOk;
}

FatDiskStatus image_count(void* context, uint32_t* count) {
    *count = static_cast<ImageDevice*>(context)->sectors;
    return FatDiskOk;
}

FatDiskStatus image_erase_block(void* context, uint32_t* sectors) {
    *sectors = static_cast<ImageDevice*>(context)->erase_block;
    return FatDiskOk;
}

} // namespace

bool image_open(ImageDevice* image, const char* path, uint64_t create_bytes) {
    static_assert(sizeof(off_t) == 8, "large-file offsets are needed");
    image->fd = open(path, O_RDWR | (create_bytes ? O_CREAT : 0), 0644);
    if(image->fd < 0) return false;
    image->written = create_bytes != 0;
    if(create_bytes && ftruncate(image->fd, off_t(create_bytes)) != 0) {
        image_close(image);
        return false;
    }
    struct stat st;
    if(fstat(image->fd, &st) != 0 || st.st_size / FAT_SECTOR_SIZE > 0xFFFFFFFFll) {
        image_close(image);
        return false;
    }
    // A trailing partial sector is not counted.
    image->sectors = uint32_t(st.st_size / FAT_SECTOR_SIZE);
    // The table stores this pointer, so the ImageDevice must not move while open.
    image->device = FatBlockDevice{image, nullptr, image_read, image_write, image_sync, image_count, image_erase_block};
    return true;
}

bool image_close(ImageDevice* image) {
    bool ok = true;
    if(image->fd >= 0) {
        // Reading an image leaves nothing to make durable.
        if(image->written) ok = fsync(image->fd) == 0;
        // close comes first in the condition so the descriptor is released even after a failed
        // fsync.
        ok = close(image->fd) == 0 && ok;
    }
    // Makes a repeated close a no-op that returns true.
    image->fd = -1;
    return ok;
}
