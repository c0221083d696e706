// Test fixtures of the storage service: a card (RAM or image file) behind the card binding, and
// a storage service running on it in a thread of its own.
#pragma once

#include <services/storage/storage_card.h>
#include "storage_i.h"

#include <test_support/worker.h>

#include <ramdisk.h>

#include <stdint.h>

#include <memory>
#include <string>

class TestCard {
public:
    // A sparse RAM card of `bytes`.
    explicit TestCard(uint64_t bytes);
    // A card on an image file (created sparse, or reused when it exists with that size).
    TestCard(const std::string& image, uint64_t bytes);
    ~TestCard();
    TestCard(const TestCard&) = delete;
    TestCard& operator=(const TestCard&) = delete;

    // Puts the card behind the storage service's binding (until the card is destroyed).
    void install();
    const FatBlockDevice* device() const { return &device_; }

    // Transfers after `n` more sectors fail, and the card stops answering until started again
    // (-1: no failure planned).
    void fail_after(int64_t n) { budget_ = n; }
    bool alive() const { return alive_; }
    int inits() const { return inits_; }
    void set_present(bool present) { present_ = present; }
    // Started without the service (to prepare a card in a test).
    void power_on() { alive_ = present_; }
    // Partitions and formats the card as the provisioning does for a new device ("/bkp" of
    // `bkp_sectors`, "/ext" the rest, both exFAT labelled "Zembrik SD"): the service's start
    // never formats. Leaves the card as powered as it was.
    void provision(uint32_t bkp_sectors = 0x80000);
    uint64_t sectors_written() const { return written_; }

private:
    static FatDiskStatus status_cb(void* c);
    static FatDiskStatus read_cb(void* c, void* buf, uint32_t sector, uint32_t count);
    static FatDiskStatus write_cb(void* c, const void* buf, uint32_t sector, uint32_t count);
    static FatDiskStatus sync_cb(void* c);
    static FatDiskStatus count_cb(void* c, uint32_t* n);
    static FatDiskStatus erase_cb(void* c, uint32_t* n);
    static bool init_cb(void* c);
    static bool alive_cb(void* c);
    static bool info_cb(void* c, StorageCardId* id);
    static const FatBlockDevice* unit_cb(void* c, uint8_t unit, char path[4]);
    bool spend(uint32_t count);

    std::unique_ptr<RamDisk> ram_;
    int fd_ = -1;
    uint32_t sectors_ = 0;
    int64_t budget_ = -1;
    bool alive_ = false;
    bool present_ = true;
    int inits_ = 0;
    uint64_t written_ = 0;
    FatBlockDevice device_{};
    StorageCard card_{};
};

// A storage service on the installed card, serving from a thread of its own.
class TestService {
public:
    TestService();
    ~TestService();
    Storage* storage() const { return app_; }
    StorageData* volume(StorageType type) const { return &app_->storage[type]; }

private:
    Storage* app_;
    std::unique_ptr<tazu_test::Worker> worker_;
};

// Runs `body` in a firmware thread with the given application id and waits for it.
void run_as_app(const char* appid, void (*body)(void*), void* context);
