/*
 * Simulates a memory card on a RAM disk or an image file and runs the storage service against it
 * on a worker thread. The service reaches the card through C callbacks that recover the TestCard
 * from their context pointer. Reads and writes first pass spend(), which refuses them while the
 * card is off or once a planned failure falls due; init_cb brings a dead card back. The tests
 * install a card before they build a TestService, because its constructor starts the volumes at
 * once.
 */
#include "storage_test_card.h"

#include <vuxo/core/thread.h>
#include <vuxo_hal/vuxo_hal_rtc.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

// ram_ is declared before sectors_, so the disk already exists when its sector count is read here.
TestCard::TestCard(uint64_t bytes) : ram_(std::make_unique<RamDisk>(bytes)), sectors_(ram_->sectors()) {
    device_ = FatBlockDevice{this, status_cb, read_cb, write_cb, sync_cb, count_cb, erase_cb};
}

TestCard::TestCard(const std::string& image, uint64_t bytes) : sectors_(uint32_t(bytes / FAT_SECTOR_SIZE)) {
    fd_ = ::open(image.c_str(), O_RDWR | O_CREAT, 0644);
    struct stat st {};
    fstat(fd_, &st);
    // An image that already has the wanted size is left alone and keeps its content. If the size
    // can't be set, fd_ becomes -1 and later reads and writes report FatDiskError.
    if(uint64_t(st.st_size) != bytes && ftruncate(fd_, off_t(bytes)) != 0) {
        ::close(fd_);
        fd_ = -1;
    }
    device_ = FatBlockDevice{this, status_cb, read_cb, write_cb, sync_cb, count_cb, erase_cb};
}

TestCard::~TestCard() {
    // The binding points into this object, so it is cleared before the memory goes. Another card
    // installed in the meantime stays bound.
    if(storage_card_get() == &card_) storage_card_set(nullptr);
    if(fd_ >= 0) ::close(fd_);
}

void TestCard::install() {
    card_ = StorageCard{this, init_cb, alive_cb, info_cb, unit_cb};
    storage_card_set(&card_);
}

void TestCard::provision(uint32_t bkp_sectors) {
    // Partitioning needs a card that answers, so it is switched on for the work and put back to
    // its former state at the end.
    const bool was_alive = alive_;
    power_on();
    const uint32_t sizes[4] = {bkp_sectors, sectors_, 0, 0}; // the last is clipped to the card
    ASSERT_EQ(fat_fdisk(&device_, sizes), FatResultOk);
    for(uint8_t part = 1; part <= 2; part++) {
        FatVolume* volume = fat_volume_alloc(&device_, part);
        const FatMkfsOptions options{FatFormatExfat, 0, "Zembrik SD"};
        EXPECT_EQ(fat_mkfs(volume, &options), FatResultOk) << "partition " << int(part);
        fat_volume_free(volume);
    }
    alive_ = was_alive;
}

// Refuses a transfer whole, before data moves. With a budget of 5, a transfer of 3 sectors leaves
// 2; one of 4 then fails, sets the budget to 0 and switches the card off. The 0 outlasts a
// restart, so transfers go on failing until fail_after() sets a new budget.
bool TestCard::spend(uint32_t count) {
    if(!alive_) return false;
    if(budget_ < 0) return true;
    if(budget_ < int64_t(count)) {
        budget_ = 0;
        alive_ = false;
        return false;
    }
    budget_ -= count;
    return true;
}

FatDiskStatus TestCard::status_cb(void* c) {
    auto* t = static_cast<TestCard*>(c);
    return t->alive_ ? FatDiskOk : FatDiskNotReady;
}

FatDiskStatus TestCard::read_cb(void* c, void* buf, uint32_t sector, uint32_t count) {
    auto* t = static_cast<TestCard*>(c);
    if(!t->spend(count)) return FatDiskError;
    if(t->ram_) return t->ram_->device()->read(t->ram_.get(), buf, sector, count);
    const ssize_t n = pread(t->fd_, buf, size_t(count) * FAT_SECTOR_SIZE, off_t(sector) * FAT_SECTOR_SIZE);
    if(n < 0) return FatDiskError;
    // A short read means the end of the image was reached; the rest of the buffer is filled with
    // zeros.
    if(size_t(n) < size_t(count) * FAT_SECTOR_SIZE)
        memset(static_cast<uint8_t*>(buf) + n, 0, size_t(count) * FAT_SECTOR_SIZE - size_t(n));
    return FatDiskOk;
}

FatDiskStatus TestCard::write_cb(void* c, const void* buf, uint32_t sector, uint32_t count) {
    auto* t = static_cast<TestCard*>(c);
    if(!t->spend(count)) return FatDiskError;
    // Counted once spend() has let the write through, so refused writes don't show in
    // sectors_written().
    t->written_ += count;
    if(t->ram_) return t->ram_->device()->write(t->ram_.get(), buf, sector, count);
    const ssize_t n = pwrite(t->fd_, buf, size_t(count) * FAT_SECTOR_SIZE, off_t(sector) * FAT_SECTOR_SIZE);
    return n == ssize_t(size_t(count) * FAT_SECTOR_SIZE) ? FatDiskOk : FatDiskError;
}

FatDiskStatus TestCard::sync_cb(void* c) {
    auto* t = static_cast<TestCard*>(c);
    return t->alive_ ? FatDiskOk : FatDiskError;
}

FatDiskStatus TestCard::count_cb(void* c, uint32_t* n) {
    *n = static_cast<TestCard*>(c)->sectors_;
    return FatDiskOk;
}

FatDiskStatus TestCard::erase_cb(void*, uint32_t* n) {
    *n = 512;
    return FatDiskOk;
}

bool TestCard::init_cb(void* c) {
    auto* t = static_cast<TestCard*>(c);
    t->inits_++;
    t->alive_ = t->present_;
    return t->alive_;
}

bool TestCard::alive_cb(void* c) {
    return static_cast<TestCard*>(c)->alive_;
}

bool TestCard::info_cb(void* c, StorageCardId* id) {
    auto* t = static_cast<TestCard*>(c);
    if(!t->alive_) return false;
    *id = StorageCardId{0x1B, {'S', 'M', '\0'}, {'E', 'B', '1', 'Q', 'T', '\0'}, 3, 0, 0x12345678, 6, 2023};
    return true;
}

const FatBlockDevice* TestCard::unit_cb(void* c, uint8_t unit, char path[4]) {
    // Gives "0:/" for unit 0. One digit is all the four bytes have room for, so the unit must be 0
    // to 9.
    path[0] = char('0' + unit);
    path[1] = ':';
    path[2] = '/';
    path[3] = '\0';
    return &static_cast<TestCard*>(c)->device_;
}

TestService::TestService() : app_(storage_app_alloc()) {
    // Runs on the constructing thread before the worker exists, so a test can check the outcome of
    // the mounts as soon as the constructor returns.
    storage_app_start_volumes(app_);
    Storage* app = app_;
    worker_ = std::make_unique<tazu_test::Worker>([app] { storage_app_serve(app); }, "StorageSrv");
}

TestService::~TestService() {
    // The order matters: the serving loop is told to end, the join waits until it has, and then
    // the data it worked on can be freed.
    storage_app_quit(app_);
    worker_->join();
    storage_app_free(app_);
}

namespace {

// Carries both pointers through the thread's single context argument. It lives on the stack of
// run_as_app(), which joins the thread before returning.
struct AppRun {
    void (*body)(void*);
    void* context;
};

int32_t app_thread(void* context) {
    auto* run = static_cast<AppRun*>(context);
    run->body(run->context);
    return 0;
}

} // namespace

void run_as_app(const char* appid, void (*body)(void*), void* context) {
    AppRun run{body, context};
    VuxoThread* thread = vuxo_thread_alloc_ex("App", 8192, app_thread, &run);
    // Set before the start, so the body runs under this id from its first call.
    vuxo_thread_set_appid(thread, appid);
    vuxo_thread_start(thread);
    vuxo_thread_join(thread);
    vuxo_thread_free(thread);
}

namespace {

// The service stamps volumes and entries from the real-time clock, which the device's early
// hardware init starts; these programs boot only the core, so the clock is started here.
class RtcEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        vuxo_hal_rtc_init_early();
        vuxo_hal_rtc_init();
    }
};

// Registered while globals are initialised, before the tests run. GoogleTest takes ownership of
// the object, so it isn't deleted here.
const ::testing::Environment* const rtc_environment = ::testing::AddGlobalTestEnvironment(new RtcEnvironment);

} // namespace
