// Netkit's file table over the storage service on a RAM card.
#include <nk_fs_storage.h>

#include "storage_test_card.h"

#include <services/storage/storage.h>

#include <vuxo/core/record.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Drives netkit's file table through its function pointers against a real storage service on a
// simulated card. The constructor provisions and installs the card, SetUp then starts the service
// and publishes it as the storage record, which the table's functions open on each access.
// TearDown withdraws the record before it destroys the service, so the record never points at a
// dead object.
class NkFsTest : public testing::Test {
protected:
    NkFsTest() : card_(320ull << 20) {
        card_.provision();
        card_.install();
    }
    void SetUp() override {
        service_ = std::make_unique<TestService>();
        vuxo_record_create(RECORD_STORAGE, service_->storage());
    }
    void TearDown() override {
        vuxo_record_destroy(RECORD_STORAGE);
        service_.reset();
    }
    const NkFs* fs = nk_fs_storage();
    TestCard card_;
    std::unique_ptr<TestService> service_;
};

TEST_F(NkFsTest, WriteCreatesAndAppendsThenReadSeekStat) {
    void* h = fs->op("/ext/nk/a.txt", NK_FS_WRITE);
    EXPECT_EQ(h, nullptr); // the folder does not exist yet
    ASSERT_TRUE(fs->mkd("/ext/nk"));
    EXPECT_FALSE(fs->mkd("/ext/nk"));
    h = fs->op("/ext/nk/a.txt", NK_FS_WRITE);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(fs->wr(h, "hello", 5), 5u);
    fs->cl(h);
    h = fs->op("/ext/nk/a.txt", NK_FS_WRITE); // append, not truncate
    ASSERT_NE(h, nullptr);
    // The two writes add up to 5 + 4 = 9 bytes, the size that the stat below expects.
    EXPECT_EQ(fs->wr(h, " you", 4), 4u);
    fs->cl(h);

    size_t size = 0;
    uint32_t mtime = 0;
    EXPECT_EQ(fs->st("/ext/nk/a.txt", &size, &mtime), NK_FS_READ | NK_FS_WRITE);
    EXPECT_EQ(size, 9u);
    // A folder answers with the read, write and folder bits together, which make 7.
    EXPECT_EQ(fs->st("/ext/nk", &size, &mtime), 7);
    EXPECT_EQ(fs->st("/ext/nk/missing", &size, &mtime), 0);

    h = fs->op("/ext/nk/a.txt", NK_FS_READ);
    ASSERT_NE(h, nullptr);
    // Offset 6 skips "hello ", so 3 of the 9 bytes remain and the 16-byte read comes back short.
    EXPECT_EQ(fs->sk(h, 6), 1u);
    char buf[16] = {};
    EXPECT_EQ(fs->rd(h, buf, sizeof(buf)), 3u);
    EXPECT_STREQ(buf, "you");
    fs->cl(h);
    EXPECT_EQ(fs->op("/ext/nk/none.txt", NK_FS_READ), nullptr);
    EXPECT_EQ(fs->op("/ext/nk", NK_FS_DIR), nullptr);

    std::vector<std::string> names;
    fs->ls(
        "/ext/nk", [](const char* n, void* u) { static_cast<std::vector<std::string>*>(u)->push_back(n); }, &names);
    EXPECT_EQ(names, std::vector<std::string>{"a.txt"});
    EXPECT_TRUE(fs->mv("/ext/nk/a.txt", "/ext/nk/b.txt"));
    // The first move took a.txt away, so the same source now fails.
    EXPECT_FALSE(fs->mv("/ext/nk/a.txt", "/ext/nk/c.txt"));
    EXPECT_TRUE(fs->rm("/ext/nk/b.txt"));
    EXPECT_FALSE(fs->rm("/ext/nk/b.txt"));
}

} // namespace
