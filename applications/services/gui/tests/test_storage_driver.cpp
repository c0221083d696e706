// The graphics library's drive 'C' onto the storage service (the storage double here).
#include "gui_test.h"

#include <lvgl_addons/lv_storage.h>
#include <storage_double.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using namespace gui_test;

namespace {

class Drive : public ::testing::Test {
protected:
    void SetUp() override {
        service(); // registers the driver
        storage_double_put("/ext/assets/a.bin", "0123456789", 10);
    }
    // Gives (failed) only when the open fails. The string is built from the count read, so it has
    // the exact length; the buffer limits it to 32 bytes.
    std::string read_all(const char* path) {
        gfx_fs_file_t f;
        if(gfx_fs_open(&f, path, GFX_FS_MODE_RD) != GFX_FS_RES_OK) return "(failed)";
        char buf[32] = {};
        uint32_t n = 0;
        gfx_fs_read(&f, buf, sizeof buf, &n);
        gfx_fs_close(&f);
        return std::string(buf, n);
    }
};

TEST_F(Drive, APathOpensTheSameFileWithAndWithoutTheDrivePrefix) {
    EXPECT_EQ(read_all("/ext/assets/a.bin"), "0123456789");
    EXPECT_EQ(read_all("C:/ext/assets/a.bin"), "0123456789");
    EXPECT_EQ(read_all("/ext/assets/missing.bin"), "(failed)");
    // Neither the two reads nor the failed open may leave a file open in the storage.
    EXPECT_EQ(storage_double_open_count(), 0u);
}

// Checks the storage itself as well as the result, since a failed open could still have left an
// empty file behind.
TEST_F(Drive, OpeningAMissingFileForWritingFailsInsteadOfCreatingIt) {
    gfx_fs_file_t f;
    EXPECT_NE(gfx_fs_open(&f, "/ext/assets/new.bin", GFX_FS_MODE_WR), GFX_FS_RES_OK);
    EXPECT_EQ(storage_double_peek("/ext/assets/new.bin", nullptr), nullptr);
    EXPECT_EQ(storage_double_open_count(), 0u);
}

// The cases share one open file, so each starts where the last ended: 2 from the current position
// gives 4 + 2 = 6. Offsets from the end count backwards, 10 - 3 = 7, and 11 on a file of 10 bytes
// stops at 0. The seek to 5 in between makes sure the final 0 is a real move.
TEST_F(Drive, SeeksFromEachOrigin) {
    gfx_fs_file_t f;
    ASSERT_EQ(gfx_fs_open(&f, "/ext/assets/a.bin", GFX_FS_MODE_RD), GFX_FS_RES_OK);
    uint32_t pos = 99;
    const struct {
        uint32_t pos;
        gfx_fs_whence_t whence;
        uint32_t expected;
    } cases[] = {{4, GFX_FS_SEEK_SET, 4},  {2, GFX_FS_SEEK_CUR, 6}, {3, GFX_FS_SEEK_END, 7},
                 {10, GFX_FS_SEEK_END, 0}, {5, GFX_FS_SEEK_SET, 5}, {11, GFX_FS_SEEK_END, 0}};
    for(const auto& c : cases) {
        EXPECT_EQ(gfx_fs_seek(&f, c.pos, c.whence), GFX_FS_RES_OK);
        gfx_fs_tell(&f, &pos);
        EXPECT_EQ(pos, c.expected) << c.pos << " from " << c.whence;
    }
    // Reading a byte shows that the data position moved too, not just the number reported by tell.
    char b = 0;
    uint32_t n = 0;
    gfx_fs_read(&f, &b, 1, &n);
    EXPECT_EQ(b, '0');
    EXPECT_EQ(gfx_fs_close(&f), GFX_FS_RES_OK);
}

// Covers steps upwards, a doubled drive prefix, a path without a leading slash and backslashes,
// for files and directories alike. Two dots count only as a whole path component, so the name
// ..a.bin opens once the file exists.
TEST_F(Drive, PathsThatCouldLeaveTheTreeAreRefused) {
    storage_double_put("/int/secret", "s", 1);
    for(const char* path : {"/ext/assets/../../int/secret", "/ext/..", "C:C:/ext/assets/a.bin", "ext/assets/a.bin",
                            "/ext\\assets\\a.bin", "C:../int/secret"}) {
        EXPECT_EQ(read_all(path), "(failed)") << path;
        gfx_fs_dir_t d;
        EXPECT_NE(gfx_fs_dir_open(&d, path), GFX_FS_RES_OK) << path;
    }
    EXPECT_EQ(read_all("/ext/assets/..a.bin"), "(failed)"); // a name, not a climb: just missing
    storage_double_put("/ext/assets/..a.bin", "x", 1);
    EXPECT_EQ(read_all("/ext/assets/..a.bin"), "x");
}

// The entry comes back as the bare name, without its directory.
TEST_F(Drive, DirectoriesGiveTheirEntryNames) {
    storage_double_put("/ext/list/one", "1", 1);
    gfx_fs_dir_t d;
    ASSERT_EQ(gfx_fs_dir_open(&d, "C:/ext/list"), GFX_FS_RES_OK);
    char name[32] = {};
    EXPECT_EQ(gfx_fs_dir_read(&d, name, sizeof name), GFX_FS_RES_OK);
    EXPECT_STREQ(name, "one");
    EXPECT_EQ(gfx_fs_dir_close(&d), GFX_FS_RES_OK);
    EXPECT_EQ(storage_double_open_count(), 0u);
}

} // namespace
