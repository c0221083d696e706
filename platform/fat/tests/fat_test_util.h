// Helpers shared by the FAT layer's tests.
#pragma once

#include "ramdisk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

// The same length and seed give the same bytes, so a test can rebuild the expected data instead of
// keeping it.
inline std::string pattern(size_t n, uint32_t seed) {
    std::string s(n, 0);
    uint32_t x = seed * 2654435761u + 1;
    for(size_t i = 0; i < n; i++) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        s[i] = char(x);
    }
    return s;
}

inline FatResult write_file(FatVolume* v, const char* path, const std::string& data,
                            uint8_t mode = FatModeWrite | FatModeCreateAlways) {
    FatFile* f = fat_file_alloc();
    FatResult r = fat_open(f, v, path, mode);
    uint32_t done = 0;
    if(r == FatResultOk) r = fat_write(f, data.data(), uint32_t(data.size()), &done);
    // A write that reports success but stores fewer bytes, as on a full volume, is turned into an
    // error here.
    if(r == FatResultOk && done != data.size()) r = FatResultDenied;
    FatResult c = fat_close(f);
    fat_file_free(f);
    // The first error wins; otherwise the result of closing is returned, so a failure at that
    // point is not lost.
    return r != FatResultOk ? r : c;
}

inline FatResult read_file(FatVolume* v, const char* path, std::string* out) {
    FatFile* f = fat_file_alloc();
    FatResult r = fat_open(f, v, path, FatModeRead);
    out->clear();
    if(r == FatResultOk) {
        out->resize(size_t(fat_size(f)));
        uint32_t done = 0;
        r = fat_read(f, out->data(), uint32_t(out->size()), &done);
        if(r == FatResultOk && done != out->size()) r = FatResultInternal;
    }
    fat_file_free(f);
    return r;
}

// Puts an error into the returned string as <text>, so a failed comparison shows the reason.
inline std::string read_or_error(FatVolume* v, const char* path) {
    std::string s;
    FatResult r = read_file(v, path, &s);
    return r == FatResultOk ? s : std::string("<") + fat_result_text(r) + ">";
}

// An empty name ends the listing. A directory that cannot be opened gives an empty list, just like
// an empty one.
inline std::vector<std::string> list_dir(FatVolume* v, const char* path) {
    std::vector<std::string> names;
    FatDir* d = fat_dir_alloc();
    if(fat_opendir(d, v, path) == FatResultOk) {
        char name[FAT_NAME_UTF8_MAX + 1];
        while(fat_readdir(d, nullptr, name, sizeof(name)) == FatResultOk && name[0]) names.push_back(name);
    }
    fat_dir_free(d);
    return names;
}

inline const char* format_name(FatFormat f) {
    return f == FatFormatExfat ? "exFAT" : "FAT32";
}

// A fresh volume of the given format on a RAM disk without a partition table.
class VolumeTest : public ::testing::TestWithParam<FatFormat> {
protected:
    void SetUp() override {
        disk_ = std::make_unique<RamDisk>(uint64_t(disk_mib()) << 20);
        vol_ = fat_volume_alloc(disk_->device(), 0);
        FatMkfsOptions o{GetParam(), 0, "Zembrik SD"};
        ASSERT_EQ(fat_mkfs(vol_, &o), FatResultOk);
        ASSERT_EQ(fat_mount(vol_), FatResultOk);
    }
    // Runs before disk_ is destroyed, so the device outlives the volume using it.
    void TearDown() override { fat_volume_free(vol_); }
    // SetUp calls this, so a derived fixture can override it for another disk size.
    virtual uint32_t disk_mib() const { return 64; }
    // Unmounting writes and empties the cache, so later reads come from the disk image.
    void remount() {
        ASSERT_EQ(fat_unmount(vol_), FatResultOk);
        ASSERT_EQ(fat_mount(vol_), FatResultOk);
    }
    bool exfat() const { return GetParam() == FatFormatExfat; }

    std::unique_ptr<RamDisk> disk_;
    FatVolume* vol_ = nullptr;
};

inline std::string param_name(const ::testing::TestParamInfo<FatFormat>& i) {
    return format_name(i.param);
}

// Assembles the value byte by byte, so p needs no alignment and host byte order does not matter.
inline uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
