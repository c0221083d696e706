// A card image file as a block device for the FAT layer (host programs only).
#pragma once

#include <fat/fat.h>

#include <stdint.h>

struct ImageDevice {
    int fd = -1;
    uint32_t sectors = 0;
    uint32_t erase_block = 512; // as the card reports it: 256 KiB
    bool written = false;       // anything changed since opening: close syncs the file
    FatBlockDevice device{};
};

// Opens an image; with create_bytes > 0 it is made (sparse) or resized to that size first.
bool image_open(ImageDevice* image, const char* path, uint64_t create_bytes);
// Syncs the file when it was written to. False when what was written may not be on the image
// (fsync or close failed).
bool image_close(ImageDevice* image);
