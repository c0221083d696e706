// The storage service through its public API on a provisioned RAM card: open rules and locks,
// aliases, errors from the FAT layer, read-only volume, timestamps and shutdown.
#include "storage_test_card.h"

#include <services/storage/storage.h>
#include "storage_i.h"
#include <test_support/boot.h>
#include <test_support/worker.h>

#include <vuxo/core/event_flag.h>
#include <vuxo/core/memmgr.h>
#include <vuxo/core/thread.h>

#include <gtest/gtest.h>

#include <string.h>

#include <string>

namespace {

// The sizes matter to the expectations below: "/bkp" may report at most 256 MiB, and "/ext" at 64
// MiB comes out of a format as FAT32.
constexpr uint64_t kCardBytes = 320ull << 20; // 256 MiB "/bkp" + 64 MiB "/ext"

// Each test gets its own card and its own running service. The two are separate members so that a
// test can end the service and start another on the same card contents, which is how the restart
// tests work.
class StorageTest : public testing::Test {
protected:
    // The card is provisioned and installed here, before SetUp starts the service, so the service
    // finds it in place at its first mount.
    StorageTest() : card_(kCardBytes) {
        card_.provision();
        card_.install();
    }

    void SetUp() override { service_ = std::make_unique<TestService>(); }
    // The service ends while the card still exists. This also runs when a fatal assertion has left
    // the test body early.
    void TearDown() override { service_.reset(); }

    // Ask again after service_ has been replaced: a pointer kept from before the restart belongs
    // to the old service.
    Storage* storage() { return service_->storage(); }

    // A fatal assertion in a helper returns from the helper, not from the test, so the test goes
    // on after a failed put. The path in the message tells which call it was.
    void put(const char* path, const std::string& text) {
        ASSERT_TRUE(storage_simply_write_entire_file(storage(), path, text.data(), text.size())) << path;
    }
    // For short files: at most 256 bytes are read. The string is built from the returned count, so
    // the content needs no terminator, and a count of 0 gives an empty string.
    std::string get(const char* path) {
        char buffer[256];
        size_t n = storage_simply_read_entire_file(storage(), path, buffer, sizeof(buffer));
        return std::string(buffer, n);
    }

    // Declared before service_, so it is destroyed after it.
    TestCard card_;
    std::unique_ptr<TestService> service_;
};

// A handle that frees itself.
struct Handle {
    // Owns the File, so keep it a local that is not copied: two copies would free the same File.
    // It must also go before the service it was allocated from.
    explicit Handle(Storage* s) : file(storage_file_alloc(s)) {}
    // Tests rely on this free to end an open as well: the rows of the lock table open the same
    // file again with no close between them.
    ~Handle() { storage_file_free(file); }
    File* file;
};

TEST_F(StorageTest, FirstStartMountsTheProvisionedCard) {
    EXPECT_EQ(storage_sd_status(storage(), "/ext"), FSE_OK);
    EXPECT_EQ(storage_sd_status(storage(), "/bkp"), FSE_OK);
    // Starts as the opposite of what "/bkp" must report, so the check shows that the call filled
    // it in. It is then true when "/ext" has to turn it back to false.
    bool read_only = false;
    uint64_t total = 0;
    ASSERT_EQ(storage_common_fs_info(storage(), "/bkp", &total, nullptr, &read_only), FSE_OK);
    EXPECT_TRUE(read_only);
    // An upper bound, not an equality, because file system structures take part of the partition.
    EXPECT_LE(total, 256ull << 20);
    ASSERT_EQ(storage_common_fs_info(storage(), "/ext", nullptr, nullptr, &read_only), FSE_OK);
    EXPECT_FALSE(read_only);
    SDInfo info;
    ASSERT_EQ(storage_sd_info(storage(), "/ext", &info), FSE_OK);
    EXPECT_STREQ(info.label, "Zembrik SD");
    // exFAT and the mixed-case label belong to the card as provisioned. After storage_sd_format
    // the same volume is FAT32 with an upper-case label, as the format test shows.
    EXPECT_EQ(info.fs_type, FST_EXFAT);
    EXPECT_EQ(info.kb_total % 512, 0u);
    EXPECT_EQ(info.sector_size, 512);
    EXPECT_EQ(info.manufacturer_id, 0x1B);
    // Compares five characters without asking for a terminator after them.
    EXPECT_EQ(memcmp(info.product_name, "EB1QT", 5), 0);
    ASSERT_EQ(storage_sd_info(storage(), "/bkp", &info), FSE_OK);
    EXPECT_STREQ(info.label, "Zembrik SD");
}

TEST_F(StorageTest, SecondStartMountsWithoutFormatting) {
    put("/ext/keep.txt", "kept");
    // Ends the old service before the new one is built. Assigning the new one directly would
    // construct it while the old one still had the card.
    service_.reset();
    // Taken after the old service has gone, so whatever it wrote while stopping is not counted
    // against the second start.
    const uint64_t written = card_.sectors_written();
    service_ = std::make_unique<TestService>();
    EXPECT_EQ(get("/ext/keep.txt"), "kept");
    bool read_only = false;
    ASSERT_EQ(storage_common_fs_info(storage(), "/bkp", nullptr, nullptr, &read_only), FSE_OK);
    EXPECT_TRUE(read_only);
    // Mounting reads; it writes nothing like a format.
    EXPECT_LT(card_.sectors_written() - written, 64u);
}

// One row of the lock table: held is opened first and stays open while asked is tried.
struct LockCase {
    const char* held;
    FS_AccessMode held_access;
    const char* asked;
    FS_AccessMode asked_access;
    bool opens;
    // Compared just for rows where opens is false.
    FS_Error error;
};

TEST_F(StorageTest, OpenRulesCompareNormalisedCaseFoldedPaths) {
    put("/ext/a.txt", "0123456789");
    // Two readers share a file, while a writer on either side conflicts. Case and doubled slashes
    // do not make another file, so "/ext//a.txt" meets the lock of "/ext/a.txt". A "." component
    // or a trailing dot is a bad name, and that error is reported even though a writer holds the
    // file.
    const LockCase cases[] = {
        {"/ext/a.txt", FSAM_READ, "/ext/a.txt", FSAM_READ, true, FSE_OK},
        {"/ext/a.txt", FSAM_READ, "/ext/a.txt", FSAM_READ_WRITE, false, FSE_ALREADY_OPEN},
        {"/ext/a.txt", FSAM_WRITE, "/ext/a.txt", FSAM_READ, false, FSE_ALREADY_OPEN},
        {"/ext/a.txt", FSAM_WRITE, "/ext/A.TXT", FSAM_WRITE, false, FSE_ALREADY_OPEN},
        {"/ext/a.txt", FSAM_WRITE, "/ext//a.txt", FSAM_WRITE, false, FSE_ALREADY_OPEN},
        {"/ext/a.txt", FSAM_WRITE, "/ext/./a.txt", FSAM_READ, false, FSE_INVALID_NAME},
        {"/ext/a.txt", FSAM_WRITE, "/ext/a.txt.", FSAM_WRITE, false, FSE_INVALID_NAME},
        {"/ext/a.txt", FSAM_READ, "/ext/A.txt", FSAM_READ, true, FSE_OK},
    };
    for(const LockCase& c : cases) {
        SCOPED_TRACE(std::string(c.held) + " / " + c.asked);
        // Both handles are this thread's: a conflict with its own handle fails at once.
        Handle held(storage());
        // FSOM_OPEN_EXISTING keeps the content in write mode too, which the final read of the ten
        // digits depends on.
        ASSERT_TRUE(storage_file_open(held.file, c.held, c.held_access, FSOM_OPEN_EXISTING));
        if(c.opens) {
            Handle asked(storage());
            EXPECT_TRUE(storage_file_open(asked.file, c.asked, c.asked_access, FSOM_OPEN_EXISTING));
        } else {
            Handle asked(storage());
            EXPECT_FALSE(storage_file_open(asked.file, c.asked, c.asked_access, FSOM_OPEN_EXISTING));
            EXPECT_EQ(storage_file_get_error(asked.file), c.error);
        }
        // Removal conflicts with any open handle of the file, in any spelling.
        EXPECT_EQ(storage_common_remove(storage(), "/ext//A.TXT"), FSE_ALREADY_OPEN);
    }
    // The handles of the last row are gone by now, so this read meets no lock. It shows that no
    // open cut the file and no refused removal took effect.
    EXPECT_EQ(get("/ext/a.txt"), "0123456789");
}

TEST_F(StorageTest, DirectoriesOpenOnceAndDoNotLockTheirContents) {
    ASSERT_EQ(storage_common_mkdir(storage(), "/ext/d"), FSE_OK);
    put("/ext/d/f", "x");
    Handle dir(storage());
    ASSERT_TRUE(storage_dir_open(dir.file, "/ext/d"));
    Handle again(storage());
    // Other case and a trailing slash still name the same directory, and a second open is refused
    // although both would just read.
    EXPECT_FALSE(storage_dir_open(again.file, "/ext/D/"));
    EXPECT_EQ(storage_file_get_error(again.file), FSE_ALREADY_OPEN);
    Handle inside(storage());
    EXPECT_TRUE(storage_file_open(inside.file, "/ext/d/f", FSAM_READ_WRITE, FSOM_OPEN_EXISTING));
    FileInfo info;
    char name[8];
    ASSERT_TRUE(storage_dir_read(dir.file, &info, name, sizeof(name)));
    EXPECT_STREQ(name, "f");
    EXPECT_FALSE(file_info_is_dir(&info));
    // The end of the listing is a false return with FSE_NOT_EXIST, so a caller must look at the
    // error to tell the end from a failure.
    EXPECT_FALSE(storage_dir_read(dir.file, &info, name, sizeof(name)));
    EXPECT_EQ(storage_file_get_error(dir.file), FSE_NOT_EXIST);
    EXPECT_TRUE(storage_dir_rewind(dir.file));
    // The rewind makes the single entry readable again. Null outputs with size 0 step over an
    // entry without fetching it.
    EXPECT_TRUE(storage_dir_read(dir.file, nullptr, nullptr, 0));
}

TEST_F(StorageTest, SecondWriterThreadWaitsForTheCloseThenOpens) {
    put("/ext/w.txt", "first");
    Handle first(storage());
    ASSERT_TRUE(storage_file_open(first.file, "/ext/w.txt", FSAM_WRITE, FSOM_OPEN_EXISTING));
    // Bit 1 reports a successful open and bit 2 a failed one. The wait below uses mask 3 to notice
    // either, and does not clear, so the bit is still there for the final check.
    VuxoEventFlag* done = vuxo_event_flag_alloc();
    Storage* s = storage();
    // The conflict has to come from another thread: a thread that meets its own handle gets
    // FSE_ALREADY_OPEN at once instead of waiting.
    tazu_test::Worker second([s, done] {
        File* file = storage_file_alloc(s);
        bool ok = storage_file_open(file, "/ext/w.txt", FSAM_WRITE, FSOM_CREATE_ALWAYS);
        storage_file_write(file, "second", 6);
        storage_file_free(file);
        // Set after the free, so a set bit also means that this thread is done with the file.
        vuxo_event_flag_set(done, ok ? 1 : 2);
    });
    // Still waiting while the first writer holds the file.
    EXPECT_EQ(vuxo_event_flag_wait(done, 3, VuxoFlagWaitAny | VuxoFlagNoClear, 100), VuxoFlagErrorTimeout);
    EXPECT_TRUE(storage_file_close(first.file));
    // Join first: the worker uses the flag, so it must have ended before the flag is read and
    // freed.
    second.join();
    EXPECT_EQ(vuxo_event_flag_get(done), 1u);
    vuxo_event_flag_free(done);
    EXPECT_EQ(get("/ext/w.txt"), "second");
}

TEST_F(StorageTest, FailedOpenKeepsItsEntryUntilClosedAndCloseIsPublished) {
    Handle failed(storage());
    EXPECT_FALSE(storage_file_open(failed.file, "/ext/missing", FSAM_WRITE, FSOM_OPEN_EXISTING));
    EXPECT_EQ(storage_file_get_error(failed.file), FSE_NOT_EXIST);
    // A failed open still occupies the handle and the path. The handle has to be closed before
    // either can be used again.
    EXPECT_TRUE(storage_file_is_open(failed.file));
    Handle writer(storage());
    // Own handle: no wait for ever, an answer at once.
    EXPECT_FALSE(storage_file_open(writer.file, "/ext/missing", FSAM_WRITE, FSOM_CREATE_NEW));
    EXPECT_EQ(storage_file_get_error(writer.file), FSE_ALREADY_OPEN);
    // The callback writes to this local through its context, so the subscription must be removed
    // before the test returns.
    int closes = 0;
    VuxoPubSubSubscription* sub = vuxo_pubsub_subscribe(
        storage_get_pubsub(storage()),
        [](const void* message, void* context) {
            if(static_cast<const StorageEvent*>(message)->type == StorageEventTypeFileClose)
                ++*static_cast<int*>(context);
        },
        &closes);
    storage_file_close(failed.file);
    // Checked directly after the close, so the event has to be published before the close returns.
    // Closing a failed open counts like closing a good one.
    EXPECT_EQ(closes, 1);
    vuxo_pubsub_unsubscribe(storage_get_pubsub(storage()), sub);
    // This handle's own refused open left an entry too, so it is closed before its second try.
    storage_file_close(writer.file);
    // FSOM_CREATE_NEW succeeds, which shows that neither refused open left a file behind.
    EXPECT_TRUE(storage_file_open(writer.file, "/ext/missing", FSAM_WRITE, FSOM_CREATE_NEW));
}

TEST_F(StorageTest, BackupVolumeRefusesEveryModeThatCreatesCutsOrWrites) {
    // The volume starts read-only, so the protection is lifted just long enough to put a file
    // there, then restored before the checks.
    storage_backup_set_readonly(storage(), false);
    ASSERT_EQ(storage_common_mkdir(storage(), "/bkp/recovery"), FSE_OK);
    put("/bkp/recovery/update.json", "{\"v\":1}");
    storage_backup_set_readonly(storage(), true);
    const struct {
        FS_AccessMode access;
        FS_OpenMode mode;
    } refused[] = {
        {FSAM_READ, FSOM_CREATE_ALWAYS}, {FSAM_READ, FSOM_OPEN_ALWAYS},    {FSAM_READ, FSOM_OPEN_APPEND},
        {FSAM_READ, FSOM_CREATE_NEW},    {FSAM_WRITE, FSOM_OPEN_EXISTING}, {FSAM_READ_WRITE, FSOM_OPEN_EXISTING},
    };
    // The first four rows ask for read access and are refused for their open mode alone, even
    // though the file exists and nothing would have to be created. The last two are refused for
    // their access.
    for(const auto& r : refused) {
        Handle h(storage());
        EXPECT_FALSE(storage_file_open(h.file, "/bkp/recovery/update.json", r.access, r.mode));
        EXPECT_EQ(storage_file_get_error(h.file), FSE_DENIED) << int(r.access) << "/" << int(r.mode);
    }
    EXPECT_EQ(get("/bkp/recovery/update.json"), "{\"v\":1}");
    EXPECT_EQ(storage_common_remove(storage(), "/bkp/recovery/update.json"), FSE_DENIED);
    EXPECT_EQ(storage_common_mkdir(storage(), "/bkp/x"), FSE_DENIED);
    EXPECT_EQ(storage_sd_format(storage(), "/bkp"), FSE_DENIED);
    EXPECT_EQ(storage_sd_unmount(storage(), "/bkp"), FSE_DENIED);
    // Repartitioning "/" would take the backup volume with it, so the read-only flag blocks that
    // as well. The format test clears the flag first and then succeeds.
    EXPECT_EQ(storage_sd_make_filesystem(storage(), "/"), FSE_DENIED);
    {
        Handle reader(storage());
        ASSERT_TRUE(storage_file_open(reader.file, "/bkp/recovery/update.json", FSAM_READ, FSOM_OPEN_EXISTING));
        // An open file cannot be removed, even where nothing can be removed.
        EXPECT_EQ(storage_common_remove(storage(), "/bkp/recovery/update.json"), FSE_ALREADY_OPEN);
        // This open was allowed, so here the refusal comes from the operations on the handle and
        // not from the open.
        EXPECT_EQ(storage_file_write(reader.file, "x", 1), 0u);
        EXPECT_EQ(storage_file_get_error(reader.file), FSE_DENIED);
        EXPECT_FALSE(storage_file_truncate(reader.file));
        EXPECT_FALSE(storage_file_sync(reader.file));
    }
    EXPECT_FALSE(storage_simply_remove_recursive(storage(), "/bkp/recovery"));
    EXPECT_EQ(get("/bkp/recovery/update.json"), "{\"v\":1}");
}

struct PathCase {
    const char* path;
    FS_Error stat;
};

TEST_F(StorageTest, VolumeOfAPathAndErrorsMappedFromTheFatLayer) {
    put("/ext/file", "abc");
    // "/extra/a" starts with the letters of "/ext" but names no volume: the whole first component
    // has to match. A missing file and a missing parent directory both give FSE_NOT_EXIST.
    const PathCase cases[] = {
        {"/ext", FSE_OK},
        {"/ext/", FSE_OK},
        {"/extra/a", FSE_INVALID_NAME},
        {"/", FSE_INVALID_NAME},
        {"ext/file", FSE_INVALID_NAME},
        {"/ext/none", FSE_NOT_EXIST},
        {"/ext/no/file", FSE_NOT_EXIST},
        {"/ext/bad:name", FSE_INVALID_NAME},
        {"/ext/FILE", FSE_OK},
    };
    for(const PathCase& c : cases) EXPECT_EQ(storage_common_stat(storage(), c.path, nullptr), c.stat) << c.path;
    EXPECT_EQ(storage_common_mkdir(storage(), "/ext/file"), FSE_EXIST);
    EXPECT_EQ(storage_common_mkdir(storage(), "/ext/a/b"), FSE_NOT_EXIST);
    // Takes the whole card, named "/", so a single volume is a bad name here even though it is
    // mounted.
    EXPECT_EQ(storage_sd_make_filesystem(storage(), "/ext"), FSE_INVALID_NAME);
    Handle h(storage());
    EXPECT_FALSE(storage_file_open(h.file, "/ext/file", FSAM_WRITE, FSOM_CREATE_NEW));
    EXPECT_EQ(storage_file_get_error(h.file), FSE_EXIST);
    // Needed although the open failed: the entry stays until the close, and the same handle is
    // opened again next.
    storage_file_close(h.file);
    EXPECT_FALSE(storage_file_open(h.file, "/ext/none", FSAM_READ, FSOM_OPEN_EXISTING));
    EXPECT_EQ(storage_file_get_error(h.file), FSE_NOT_EXIST);
    storage_file_close(h.file);
    EXPECT_FALSE(storage_file_open(h.file, "/ext", FSAM_READ, FSOM_OPEN_EXISTING));
    EXPECT_EQ(storage_file_get_error(h.file), FSE_DENIED);
    storage_file_close(h.file);
    // Append on a missing file creates it; on an existing one writes after its content.
    ASSERT_TRUE(storage_file_open(h.file, "/ext/log", FSAM_WRITE, FSOM_OPEN_APPEND));
    EXPECT_EQ(storage_file_write(h.file, "ab", 2), 2u);
    storage_file_close(h.file);
    ASSERT_TRUE(storage_file_open(h.file, "/ext/log", FSAM_WRITE, FSOM_OPEN_APPEND));
    // The position is already at the end right after the open, before anything is written: 2 after
    // "ab".
    EXPECT_EQ(storage_file_tell(h.file), 2u);
    EXPECT_EQ(storage_file_write(h.file, "cd", 2), 2u);
    storage_file_close(h.file);
    EXPECT_EQ(get("/ext/log"), "abcd");
    // A handle in no list.
    EXPECT_FALSE(storage_file_close(h.file));
    EXPECT_EQ(storage_file_get_error(h.file), FSE_INVALID_PARAMETER);
    EXPECT_EQ(storage_file_read(h.file, nullptr, 0), 0u);
    char c;
    EXPECT_EQ(storage_file_read(h.file, &c, 1), 0u);
    EXPECT_EQ(storage_file_get_error(h.file), FSE_INVALID_PARAMETER);
    EXPECT_STREQ(storage_error_get_desc(FSE_ALREADY_OPEN), "file is already open");
    EXPECT_STREQ(storage_error_get_desc(42), "unknown error");
}

// Carries the inputs to the application's callback and brings its results back, because the
// callback receives a single void pointer.
struct AliasRun {
    Storage* storage;
    VuxoString* resolved;
    FS_Error assets_stat;
    bool wrote;
};

TEST_F(StorageTest, AliasesFollowTheCallingThreadsApplication) {
    // resolved goes in as the alias and is rewritten in place. assets_stat starts as FSE_OK, so
    // the FSE_NOT_EXIST expected later can come just from the callback.
    AliasRun run{storage(), vuxo_string_alloc_set_str("/data/x.json"), FSE_OK, false};
    run_as_app(
        "clock",
        [](void* context) {
            auto* r = static_cast<AliasRun*>(context);
            // Written before the call that ensures the application directory, so the write cannot
            // lean on that call.
            r->wrote = storage_simply_write_entire_file(r->storage, "/data/x.json", "{}", 2);
            storage_common_resolve_path_and_ensure_app_directory(r->storage, r->resolved);
            r->assets_stat = storage_common_stat(r->storage, "/assets/a.bin", nullptr);
        },
        &run);
    EXPECT_TRUE(run.wrote);
    EXPECT_STREQ(vuxo_string_get_cstr(run.resolved), "/ext/apps_data/clock/x.json");
    EXPECT_EQ(get("/ext/apps_data/clock/x.json"), "{}");
    EXPECT_EQ(run.assets_stat, FSE_NOT_EXIST);
    // Asking for a file under "/assets" must not create the directory behind the alias.
    EXPECT_FALSE(storage_dir_exists(storage(), "/ext/apps_assets"));
    vuxo_string_free(run.resolved);
}

TEST_F(StorageTest, EquivalenceOnCanonicalKeys) {
    EXPECT_TRUE(storage_common_equivalent_path(storage(), "/ext/A/", "/ext/a"));
    EXPECT_TRUE(storage_common_equivalent_path(storage(), "/ext//a.txt", "/ext/a.txt"));
    EXPECT_FALSE(storage_common_equivalent_path(storage(), "/ext/a", "/bkp/a"));
    // A shared beginning is not enough: neither a longer name nor a child path equals "/ext/a".
    EXPECT_FALSE(storage_common_equivalent_path(storage(), "/ext/ab", "/ext/a"));
    EXPECT_FALSE(storage_common_equivalent_path(storage(), "/ext/a", "/ext/a/b"));
}

TEST_F(StorageTest, FormatAndRepartitionMakeOpenHandlesStale) {
    put("/ext/f", "data");
    Handle writer(storage());
    ASSERT_TRUE(storage_file_open(writer.file, "/ext/f", FSAM_WRITE, FSOM_OPEN_EXISTING));
    // Leaves the writer open with fresh data when the format comes, so the format has to cope with
    // a file in use.
    ASSERT_EQ(storage_file_write(writer.file, "more", 4), 4u);
    ASSERT_EQ(storage_sd_format(storage(), "/ext"), FSE_OK);
    EXPECT_EQ(storage_file_write(writer.file, "x", 1), 0u);
    EXPECT_EQ(storage_file_get_error(writer.file), FSE_INVALID_PARAMETER);
    EXPECT_FALSE(storage_file_sync(writer.file));
    EXPECT_EQ(storage_file_get_error(writer.file), FSE_INVALID_PARAMETER);
    // Formatting succeeds despite the open writer and takes the file away. The old handle is
    // refused from then on and cannot write into the new file system.
    EXPECT_FALSE(storage_file_exists(storage(), "/ext/f"));
    SDInfo info;
    ASSERT_EQ(storage_sd_info(storage(), "/ext", &info), FSE_OK);
    EXPECT_STREQ(info.label, "ZEMBRIK SD"); // 64 MiB: FAT32 by the size rule, labels stored upper-case
    EXPECT_EQ(storage_sd_status(storage(), "/ext"), FSE_OK);
    put("/ext/g", "new");

    // Repartitioning is denied while the backup volume is read-only.
    storage_backup_set_readonly(storage(), false);
    Handle reader(storage());
    ASSERT_TRUE(storage_file_open(reader.file, "/ext/g", FSAM_READ, FSOM_OPEN_EXISTING));
    ASSERT_EQ(storage_sd_make_filesystem(storage(), "/"), FSE_OK);
    char c;
    EXPECT_EQ(storage_file_read(reader.file, &c, 1), 0u);
    EXPECT_EQ(storage_file_get_error(reader.file), FSE_INVALID_PARAMETER);
    EXPECT_FALSE(storage_file_exists(storage(), "/ext/g"));
    // The new file systems are used at once: both volumes stayed mounted.
    put("/ext/h", "after");
    EXPECT_EQ(get("/ext/h"), "after");
    // The format already dropped this handle's entry, so there is nothing left to close and the
    // close reports failure.
    EXPECT_FALSE(storage_file_close(writer.file));
    EXPECT_FALSE(storage_file_is_open(writer.file));
}

TEST_F(StorageTest, UnmountAndMountOnlyOnMountedVolumes) {
    ASSERT_EQ(storage_sd_unmount(storage(), "/ext"), FSE_OK);
    EXPECT_EQ(storage_sd_status(storage(), "/ext"), FSE_NOT_READY);
    EXPECT_EQ(storage_common_stat(storage(), "/ext", nullptr), FSE_NOT_READY);
    // Mounting restarts a volume that is mounted and does not bring back one that was unmounted.
    // Here the format below does that, after which the same mount call succeeds.
    EXPECT_EQ(storage_sd_mount(storage(), "/ext"), FSE_NOT_READY);
    // Formatting needs no mounted volume, and mounts it.
    EXPECT_EQ(storage_sd_format(storage(), "/ext"), FSE_OK);
    EXPECT_EQ(storage_sd_status(storage(), "/ext"), FSE_OK);
    EXPECT_EQ(storage_sd_mount(storage(), "/ext"), FSE_OK);
}

TEST_F(StorageTest, CardFailureMidOperationGivesErrorsAndRemountStartsTheCardAgain) {
    put("/ext/safe", "safe");
    Handle h(storage());
    ASSERT_TRUE(storage_file_open(h.file, "/ext/big", FSAM_WRITE, FSOM_CREATE_NEW));
    std::string block(64 * 1024, 'b');
    // Set after the open, so creating the file works and the fault falls inside the 65536-byte
    // write.
    card_.fail_after(40);
    // A failing write returns the count it managed, so the caller has to compare it with the size
    // asked for and then read the error.
    const uint32_t written = storage_file_write(h.file, block.data(), uint32_t(block.size()));
    EXPECT_LT(written, block.size());
    EXPECT_NE(storage_file_get_error(h.file), FSE_OK);
    EXPECT_FALSE(card_.alive());
    // The close reports failure too, because the card is still dead at this point.
    EXPECT_FALSE(storage_file_close(h.file));
    // Lifts the fault, so that the mount below can succeed.
    card_.fail_after(-1);
    // The card is started again by the mount, and the volume is read anew.
    const int inits = card_.inits();
    ASSERT_EQ(storage_sd_mount(storage(), "/ext"), FSE_OK);
    EXPECT_EQ(card_.inits(), inits + 1);
    EXPECT_EQ(get("/ext/safe"), "safe");
}

TEST_F(StorageTest, ShutdownSyncsWritersAndAnswersItsOwnRequest) {
    // A plain File and not a Handle: the destructor of Handle would call storage_file_free after
    // the shutdown, when the service no longer takes requests.
    File* w = storage_file_alloc(storage());
    ASSERT_TRUE(storage_file_open(w, "/ext/s", FSAM_WRITE, FSOM_CREATE_NEW));
    ASSERT_EQ(storage_file_write(w, "synced", 6), 6u);
    storage_common_shutdown(storage());
    // What the writer wrote is on the card before any close: read it past the service.
    FatVolume* volume = fat_volume_alloc(card_.device(), 2);
    FatEntryInfo info{};
    ASSERT_EQ(fat_mount(volume), FatResultOk);
    // The path has no "/ext" because this volume is read directly, without the service that maps
    // that prefix.
    ASSERT_EQ(fat_stat(volume, "/s", &info), FatResultOk);
    EXPECT_EQ(info.size, 6u);
    // The private view of the card is released before a new service mounts it.
    fat_volume_free(volume);
    // The service takes no further request: the handle goes without a close.
    __wrap_free(w);
    // As in the restart test, the old service ends before the next one is built, and the new one
    // must find the file that was not closed.
    service_.reset();
    service_ = std::make_unique<TestService>();
    EXPECT_EQ(get("/ext/s"), "synced");
}

} // namespace
