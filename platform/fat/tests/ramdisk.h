// A sparse RAM disk for the FAT layer's tests: unwritten sectors read as zero, writes can be cut
// off after a budget (a power cut), the device can go away (no card).
#pragma once

#include <fat/fat.h>

#include <stdint.h>
#include <string.h>

#include <array>
#include <map>
#include <memory>

// Keeps only the sectors that hold a non-zero byte, in a map, and serves them to the FAT layer
// through static callbacks whose context pointer is the object itself. read_cb and write_cb check
// readiness and range first, then go sector by sector through read_raw and write_raw. Tests can
// call those two directly to see or change the medium without readiness, range check, budget or
// counters. The device table points at this object, so the object has to outlive the volumes that
// use it.
class RamDisk {
public:
    explicit RamDisk(uint64_t bytes, uint32_t erase_block = 512)
        : sectors_(uint32_t(bytes / FAT_SECTOR_SIZE)), erase_block_(erase_block) {
        device_ = FatBlockDevice{this, status_cb, read_cb, write_cb, sync_cb, count_cb, erase_cb};
    }

    const FatBlockDevice* device() const { return &device_; }
    uint32_t sectors() const { return sectors_; }
    // Writes after `n` more succeed are dropped and fail (-1: no limit).
    void set_write_budget(int64_t n) { budget_ = n; }
    void set_ready(bool ready) { ready_ = ready; }
    uint64_t writes() const { return writes_; }
    uint64_t reads() const { return reads_; }

    void read_raw(uint32_t sector, uint8_t* out) const {
        auto it = data_.find(sector);
        if(it == data_.end())
            memset(out, 0, FAT_SECTOR_SIZE);
        else
            memcpy(out, it->second.data(), FAT_SECTOR_SIZE);
    }
    void write_raw(uint32_t sector, const uint8_t* in) {
        static const Sector zero{};
        if(memcmp(in, zero.data(), FAT_SECTOR_SIZE) == 0) { // keeps huge sparse disks small
            data_.erase(sector);
            return;
        }
        auto& s = data_[sector];
        memcpy(s.data(), in, FAT_SECTOR_SIZE);
    }
    // Copies contents and geometry only. The constructor gives the clone a device table pointing
    // at the clone itself, and write budget, readiness and counters start afresh, so a disk cut
    // off by its budget can be cloned and written again.
    std::unique_ptr<RamDisk> clone() const {
        auto d = std::make_unique<RamDisk>(uint64_t(sectors_) * FAT_SECTOR_SIZE, erase_block_);
        d->data_ = data_;
        return d;
    }

private:
    using Sector = std::array<uint8_t, FAT_SECTOR_SIZE>;
    static FatDiskStatus status_cb(void* c) { return static_cast<RamDisk*>(c)->ready_ ? FatDiskOk : FatDiskNotReady; }
    static FatDiskStatus read_cb(void* c, void* buf, uint32_t sector, uint32_t count) {
        auto* d = static_cast<RamDisk*>(c);
        if(!d->ready_) return FatDiskNotReady;
        // The sum is taken in 64 bits because it could wrap in 32: 0xFFFFFFFF + 2 would give 1 and
        // pass.
        if(uint64_t(sector) + count > d->sectors_) return FatDiskError;
        for(uint32_t i = 0; i < count; i++) d->read_raw(sector + i, static_cast<uint8_t*>(buf) + i * FAT_SECTOR_SIZE);
        d->reads_ += count;
        return FatDiskOk;
    }
    static FatDiskStatus write_cb(void* c, const void* buf, uint32_t sector, uint32_t count) {
        auto* d = static_cast<RamDisk*>(c);
        if(!d->ready_) return FatDiskNotReady;
        if(uint64_t(sector) + count > d->sectors_) return FatDiskError;
        for(uint32_t i = 0; i < count; i++) {
            // The budget counts sectors, not calls: with 3 left, a write of 8 stores the first 3
            // and fails. Zero stays zero, so later writes fail too, and a negative budget never
            // runs down.
            if(d->budget_ == 0) return FatDiskError;
            if(d->budget_ > 0) d->budget_--;
            d->write_raw(sector + i, static_cast<const uint8_t*>(buf) + i * FAT_SECTOR_SIZE);
        }
        d->writes_ += count;
        return FatDiskOk;
    }
    static FatDiskStatus sync_cb(void*) { return FatDiskOk; }
    static FatDiskStatus count_cb(void* c, uint32_t* n) {
        *n = static_cast<RamDisk*>(c)->sectors_;
        return FatDiskOk;
    }
    static FatDiskStatus erase_cb(void* c, uint32_t* n) {
        *n = static_cast<RamDisk*>(c)->erase_block_;
        return FatDiskOk;
    }

    uint32_t sectors_;
    uint32_t erase_block_;
    int64_t budget_ = -1;
    bool ready_ = true;
    uint64_t writes_ = 0, reads_ = 0;
    std::map<uint32_t, Sector> data_;
    FatBlockDevice device_;
};
