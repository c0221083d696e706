// The toolbox's file modules on the real service and FAT volume (their own tests use an in-memory
// double): archives from GNU tar, digests beside the coreutils, settings saves, unpacking, packing
// and the update pointer cut off by a card that dies after every possible number of sectors.
#include "storage_test_card.h"

#include <services/storage/storage.h>
#include <setting_provider/setting_provider.h>
#include <toolbox/crc32_calc.h>
#include <toolbox/md5_calc.h>
#include <toolbox/sha256_calc.h>
#include <toolbox/tar_archive.h>
#include <toolbox/update_config.h>

#include <vuxo/core/record.h>
#include <vuxo/core/string.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

// Runs the storage service on a TestCard and checks the toolbox's archive, digest, settings and
// update-pointer code by comparing its results with what host tools give for the same bytes. The
// fixture keeps one card for the whole test while the service on it can be replaced, so stop()
// followed by start() stands for a power cycle. The cut-off tests share one loop: set the old
// state up on a healthy card, arm fail_after(n), run one operation, disarm, restart, then read
// back. n grows by one each round until the operation reports success.
constexpr uint64_t kCardBytes = 320ull << 20;

// Returns what the command writes to standard output. The exit status is not looked at, so a
// failed command shows only through its output or the files it leaves; a popen that fails gives an
// empty string.
std::string sh(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    char buf[4096];
    size_t n;
    while(p && (n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    if(p) pclose(p);
    return out;
}

// Binary mode keeps the bytes as they are. A file that cannot be opened reads as empty here,
// whereas get() tells a missing file from an empty one.
std::string read_host(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

class ToolboxOnStorage : public testing::Test {
protected:
    // Runs before SetUp(), so the card is provisioned and installed by the time the first service
    // is made.
    ToolboxOnStorage() : card_(kCardBytes) {
        card_.provision();
        card_.install();
    }
    void SetUp() override {
        // mkdtemp writes the final name into its argument, so this must be a writable array and
        // not a string literal.
        char tmpl[] = "/tmp/tazu_tbs_XXXXXX";
        dir_ = mkdtemp(tmpl);
        start();
    }
    void TearDown() override {
        stop();
        sh("rm -rf " + dir_);
    }
    // The record is created after the service because it hands out the service's own storage
    // pointer.
    void start() {
        service_ = std::make_unique<TestService>();
        vuxo_record_create(RECORD_STORAGE, service_->storage());
    }
    // Reverse order of start(): the record goes first, so it never points into a service that is
    // already gone.
    void stop() {
        vuxo_record_destroy(RECORD_STORAGE);
        service_.reset();
    }
    Storage* storage() { return service_->storage(); }
    // ASSERT_TRUE leaves only this helper: a failed write marks the test as failed, but the caller
    // carries on.
    void put(const char* path, const std::string& data) {
        ASSERT_TRUE(storage_simply_write_entire_file(storage(), path, data.data(), data.size())) << path;
    }
    // Returns "<missing>" when the file cannot be opened, so an absent file differs from an empty
    // one, which gives "".
    std::string get(const std::string& path) {
        File* f = storage_file_alloc(storage());
        std::string out = "<missing>";
        if(storage_file_open(f, path.c_str(), FSAM_READ, FSOM_OPEN_EXISTING)) {
            out.clear();
            char buf[4096];
            size_t n;
            while((n = storage_file_read(f, buf, sizeof buf)) > 0) out.append(buf, n);
        }
        storage_file_free(f);
        return out;
    }
    // True only if both opening and unpacking succeed. The mkdir result is not checked, and
    // TarOpenModeReadAuto lets the same helper take plain and gzipped archives.
    bool unpack(const char* archive, const char* dest) {
        storage_simply_mkdir(storage(), dest);
        TarArchive* a = tar_archive_alloc(storage());
        bool ok = tar_archive_open(a, archive, TarOpenModeReadAuto);
        if(ok) ok = tar_archive_unpack_to(a, dest, nullptr);
        tar_archive_free(a);
        return ok;
    }
    // Declared before service_, so it is destroyed after it.
    TestCard card_;
    std::unique_ptr<TestService> service_;
    std::string dir_;
};

TEST_F(ToolboxOnStorage, GnuTarUnpacksByteExactAndDigestsMatchTheCoreutils) {
    const std::string src = dir_ + "/src";
    // The path below src is 70 + 1 + 94 = 165 characters, more than the 100-byte name field of a
    // tar header, so the archive has to carry the name in another way.
    const std::string long_dir = std::string(70, 'd'), long_name = std::string(90, 'n') + ".txt";
    sh("mkdir -p " + src + "/sub/deeper " + src + "/" + long_dir);
    // The sizes probe tar's 512-byte blocks: 0 bytes needs no data block, 513 is one byte over a
    // block, and 200000 is 390 full blocks plus 320 bytes.
    sh("head -c 200000 /dev/urandom > " + src + "/sub/big.bin; printf 'hello\\n' > " + src + "/a.txt; : > " + src +
       "/empty; head -c 513 /dev/urandom > " + src + "/sub/deeper/c; printf long > " + src + "/" + long_dir + "/" +
       long_name);
    const std::vector<std::string> files = {"a.txt", "empty", "sub/big.bin", "sub/deeper/c",
                                            long_dir + "/" + long_name};
    for(const char* flags : {"-cf", "-czf"}) {
        SCOPED_TRACE(flags);
        sh("tar -C " + src + " " + flags + " " + dir_ + "/t.tar .");
        put("/ext/t.tar", read_host(dir_ + "/t.tar"));
        // Without this the gzip round could pass on files left by the plain round.
        storage_simply_remove_recursive(storage(), "/ext/out");
        ASSERT_TRUE(unpack("/ext/t.tar", "/ext/out"));
        for(const auto& rel : files) EXPECT_EQ(get("/ext/out/" + rel), read_host(src + "/" + rel)) << rel;
    }

    File* f = storage_file_alloc(storage());
    VuxoString* text = vuxo_string_alloc();
    FS_Error error = FSE_OK;
    ASSERT_TRUE(sha256_string_calc_file(f, "/ext/out/sub/big.bin", text, &error));
    // sha256sum prints the digest and then the file name; 32 bytes in hex are the first 64
    // characters. For MD5 below, 16 bytes make 32.
    EXPECT_EQ(std::string(vuxo_string_get_cstr(text)), sh("sha256sum " + src + "/sub/big.bin").substr(0, 64));
    ASSERT_TRUE(md5_string_calc_file(f, "/ext/out/sub/big.bin", text, &error));
    EXPECT_EQ(std::string(vuxo_string_get_cstr(text)), sh("md5sum " + src + "/sub/big.bin").substr(0, 32));
    // Unlike the two calls above, which take a path, crc32_calc_file reads from a file that is
    // already open, so the test opens and closes it.
    ASSERT_TRUE(storage_file_open(f, "/ext/out/sub/big.bin", FSAM_READ, FSOM_OPEN_EXISTING));
    char crc[16];
    snprintf(crc, sizeof crc, "%08x", crc32_calc_file(f, nullptr, nullptr));
    storage_file_close(f);
    const std::string want =
        sh(TAZU_PYTHON " -c 'import sys,zlib; print(\"%08x\" % zlib.crc32(open(sys.argv[1],\"rb\").read()))' " + src +
           "/sub/big.bin");
    // Python's print ends the line, hence the added newline. Both sides format with %08x, so
    // leading zeros are kept.
    EXPECT_EQ(std::string(crc) + "\n", want);
    EXPECT_FALSE(sha256_string_calc_file(f, "/ext/out/none", text, &error));
    EXPECT_EQ(error, FSE_NOT_EXIST);
    vuxo_string_free(text);
    storage_file_free(f);
}

TEST_F(ToolboxOnStorage, ArchiveEntryOutsideTheDestinationIsRefused) {
    // Built with Python because GNU tar strips a leading "../" from member names by default. The
    // order matters: a good entry, the escaping one, then another good one.
    const std::string py = "import io,sys,tarfile\n"
                           "with tarfile.open(sys.argv[1], 'w', format=tarfile.GNU_FORMAT) as t:\n"
                           "  for n, d in (('ok.txt', b'fine'), ('../escape.txt', b'evil'), ('after.txt', b'no')):\n"
                           "    i = tarfile.TarInfo(n); i.size = len(d); t.addfile(i, io.BytesIO(d))\n";
    // The temporary stream closes at the end of this statement, so the script is complete before
    // Python runs it.
    std::ofstream(dir_ + "/mk.py") << py;
    sh(TAZU_PYTHON " " + dir_ + "/mk.py " + dir_ + "/dotdot.tar");
    put("/ext/dotdot.tar", read_host(dir_ + "/dotdot.tar"));
    storage_simply_mkdir(storage(), "/ext/in");
    EXPECT_FALSE(unpack("/ext/dotdot.tar", "/ext/in/out"));
    // Entries before the refused one stay on the card, while after.txt below must be absent:
    // unpacking stops at the refusal.
    EXPECT_EQ(get("/ext/in/out/ok.txt"), "fine");
    // From /ext/in/out, "../escape.txt" would land exactly here; the next check looks one level
    // higher.
    EXPECT_EQ(get("/ext/in/escape.txt"), "<missing>");
    EXPECT_EQ(get("/ext/escape.txt"), "<missing>");
    EXPECT_EQ(get("/ext/in/out/after.txt"), "<missing>");
}

struct Record {
    int level;
    char name[24];
};
// Neither this 5 nor the "none" below occurs in the records of the cut-off test, so a load that
// yielded them would match neither old nor new.
const SettingProviderIntInterface kLevel{nullptr, 5};
const SettingProviderStringInterface kName{nullptr, "none", sizeof(Record::name), false};
// Offsets and types must follow Record; a member moved or retyped there needs the same change
// here.
const SettingProviderSetting kMembers[] = {
    {"level", &kLevel, nullptr, offsetof(Record, level), SettingProviderSettingTypeInt},
    {"name", &kName, nullptr, offsetof(Record, name), SettingProviderSettingTypeString},
};
// The 2 is the length of kMembers and must change with it.
const SettingProviderStructInterface kRoot{nullptr, kMembers, 2};
const SettingProviderSetting kRootSetting{nullptr, &kRoot, nullptr, 0, SettingProviderSettingTypeStruct};

bool save(const Record& r) {
    SettingProvider* p = setting_provider_alloc("/ext/settings.json", 1, nullptr, 0);
    const bool ok = setting_provider_save(p, &kRootSetting, &r);
    setting_provider_free(p);
    return ok;
}

// A fresh provider is made per call, so nothing is carried over in memory from save(). EXPECT is
// used because ASSERT cannot return from a function with a result.
Record load() {
    Record r{};
    SettingProvider* p = setting_provider_alloc("/ext/settings.json", 1, nullptr, 0);
    EXPECT_TRUE(setting_provider_load(p, &kRootSetting, &r));
    setting_provider_free(p);
    return r;
}

// The card dies after n sectors of the save, for every n until the save gets through; each time
// the device starts again and finds the old settings or the new ones.
TEST_F(ToolboxOnStorage, SettingsSaveCutOffAtEverySectorLeavesOldOrNew) {
    const Record old_r{1, "old settings"}, new_r{9, "new settings"};
    int cuts = 0;
    for(int64_t n = 0; n < 200; n++) {
        // Written anew each round, since a cut save may already have put the new settings in
        // place.
        ASSERT_TRUE(save(old_r)) << n;
        card_.fail_after(n);
        const bool saved = save(new_r);
        card_.fail_after(-1);
        stop(); // power back: the service starts the card and mounts anew
        start();
        const Record r = load();
        // Both fields must match, so a mix such as level 9 with "old settings" counts as neither.
        const bool is_old = r.level == old_r.level && std::string(r.name) == old_r.name;
        const bool is_new = r.level == new_r.level && std::string(r.name) == new_r.name;
        EXPECT_TRUE(is_old || is_new) << "after " << n << " sectors: " << r.level << " " << r.name;
        // A save that failed may leave either version, but one that reported success must leave
        // the new one.
        if(saved) {
            EXPECT_TRUE(is_new) << n;
            break;
        }
        cuts++;
    }
    EXPECT_GT(cuts, 2) << "the save never needed more than a couple of sectors";
}

// The card dies after n sectors of the operation, for every n until it gets through; an operation
// that reports success must find its result on the card once the device starts again.
TEST_F(ToolboxOnStorage, WhatACardThatDiesLetsThroughIsOnTheCard) {
    const std::string src = dir_ + "/src";
    sh("mkdir -p " + src + "/sub && printf 'hello\\n' > " + src + "/a.txt && seq 1000 | head -c 700 > " + src +
       "/sub/c && tar -C " + src + " -cf " + dir_ + "/t.tar a.txt sub");
    const std::vector<std::string> files = {"a.txt", "sub/c"};
    const std::string manifest = "/ext/update/staging/update.json";
    // act returns what the operation itself reported; check runs after the restart and only when
    // that was true.
    struct Case {
        const char* what;
        std::function<void()> prepare;
        std::function<bool()> act;
        std::function<void()> check;
    };
    const Case cases[] = {
        {"unpacking",
         [&] {
             put("/ext/t.tar", read_host(dir_ + "/t.tar"));
             storage_simply_remove_recursive(storage(), "/ext/out");
         },
         [&] { return unpack("/ext/t.tar", "/ext/out"); },
         [&] {
             for(const auto& rel : files) EXPECT_EQ(get("/ext/out/" + rel), read_host(src + "/" + rel)) << rel;
         }},
        {"packing",
         [&] {
             storage_simply_mkdir(storage(), "/ext/tree");
             storage_simply_mkdir(storage(), "/ext/tree/sub");
             for(const auto& rel : files) put(("/ext/tree/" + rel).c_str(), read_host(src + "/" + rel));
             // Removes the archive of the round before, so check can only see what this round
             // wrote.
             storage_simply_remove(storage(), "/ext/p.tar");
         },
         [&] {
             // Any step that fails makes the round a cut; finalize counts too, so an unfinished
             // archive is not reported as done.
             TarArchive* a = tar_archive_alloc(storage());
             const bool ok = tar_archive_open(a, "/ext/p.tar", TarOpenModeWrite) &&
                 tar_archive_add_dir(a, "/ext/tree", "root") && tar_archive_finalize(a);
             tar_archive_free(a);
             return ok;
         },
         [&] {
             // GNU tar on the host judges the archive, so a packing mistake cannot be hidden by
             // the toolbox's own reader.
             std::ofstream(dir_ + "/p.tar", std::ios::binary) << get("/ext/p.tar");
             sh("rm -rf " + dir_ + "/x && mkdir " + dir_ + "/x && tar -C " + dir_ + "/x -xf " + dir_ + "/p.tar");
             for(const auto& rel : files)
                 EXPECT_EQ(read_host(dir_ + "/x/root/" + rel), read_host(src + "/" + rel)) << rel;
         }},
        {"update pointer",
         [&] {
             storage_simply_mkdir(storage(), "/ext/update");
             storage_simply_mkdir(storage(), "/ext/update/staging");
             put(manifest.c_str(), "{}");
             // An older path is in place first, so a pointer that was never replaced fails the
             // check.
             put(UPDATE_POINTER_FILE_PATH, "/ext/update/old/update.json");
         },
         [&] { return update_config_write_pointer_file(storage(), manifest.c_str()); },
         [&] { EXPECT_EQ(get(UPDATE_POINTER_FILE_PATH), manifest); }},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int cuts = 0;
        bool done = false;
        for(int64_t n = 0; n < 600 && !done; n++) {
            c.prepare();
            card_.fail_after(n);
            done = c.act();
            card_.fail_after(-1);
            // Restarts after failed rounds too, so the next prepare works on a freshly started
            // service.
            stop();
            start();
            if(done) {
                SCOPED_TRACE("reported done after a card that dies after " + std::to_string(n) + " sectors");
                c.check();
            } else {
                cuts++;
            }
        }
        // Some n below 600 must have let the operation through, and at least three rounds must
        // have been cut, or the failing card was hardly tested.
        EXPECT_TRUE(done);
        EXPECT_GT(cuts, 2);
    }
}

} // namespace
