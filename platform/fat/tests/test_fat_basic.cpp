// Volume, file and folder operations of the FAT layer on RAM disks.
#include "fat_test_util.h"

namespace {

// Checks what the FAT layer gives its callers: result codes, file contents, sizes, locks and free
// space. The tests on this fixture run once for each format in the instantiation below, and
// exfat() picks the expected value where the two differ. They work through the layer, often
// remount so that only what reached the disk counts, and then read back or look at the RAM disk's
// counters. The tests after them build their own disk and volume, to choose size, cluster size and
// partitions themselves, and free the volume while the disk still exists.
class Basic : public VolumeTest {};

TEST_P(Basic, FreshVolumeHasTypeLabelAndSpace) {
    FatVolumeInfo info;
    ASSERT_EQ(fat_getfree(vol_, &info), FatResultOk);
    EXPECT_EQ(info.type, exfat() ? FatTypeExfat : FatTypeFat32);
    EXPECT_EQ(info.sector_size, 512u);
    // A fresh volume isn't entirely free: the root folder takes clusters, and on exFAT so do the
    // allocation bitmap and the up-case table.
    EXPECT_GT(info.free_clusters, info.cluster_count * 9 / 10);
    EXPECT_LE(info.free_clusters, info.cluster_count);
    char label[FAT_LABEL_SIZE];
    ASSERT_EQ(fat_getlabel(vol_, label, sizeof(label)), FatResultOk);
    // FAT labels are kept upper-case; exFAT keeps the case.
    EXPECT_STREQ(label, exfat() ? "Zembrik SD" : "ZEMBRIK SD");
    EXPECT_TRUE(list_dir(vol_, "/").empty());
    FatEntryInfo st;
    ASSERT_EQ(fat_stat(vol_, "/", &st), FatResultOk);
    EXPECT_TRUE(st.attributes & FatAttrDirectory);

    ASSERT_EQ(fat_setlabel(vol_, "New"), FatResultOk);
    remount();
    ASSERT_EQ(fat_getlabel(vol_, label, sizeof(label)), FatResultOk);
    EXPECT_STREQ(label, exfat() ? "New" : "NEW");
    ASSERT_EQ(fat_setlabel(vol_, ""), FatResultOk);
    ASSERT_EQ(fat_getlabel(vol_, label, sizeof(label)), FatResultOk);
    EXPECT_STREQ(label, "");
    // This has 12 characters, one more than the 11 both formats allow.
    EXPECT_EQ(fat_setlabel(vol_, "twelve chars"), FatResultInvalidName);
}

TEST_P(Basic, OpenModes) {
    ASSERT_EQ(write_file(vol_, "/a.txt", "hello"), FatResultOk);
    struct Case {
        const char* path;
        uint8_t mode;
        FatResult result;
        const char* after; // content of the file afterwards
    } cases[] = {
        {"/missing", FatModeRead, FatResultNoFile, "<no file>"},
        {"/a.txt", FatModeWrite | FatModeCreateNew, FatResultExist, "hello"},
        {"/a.txt", FatModeRead | FatModeCreateAlways, FatResultDenied, "hello"}, // creating needs write
        {"/new1", FatModeRead | FatModeOpenAlways, FatResultDenied, "<no file>"},
        {"/nodir/x", FatModeWrite | FatModeCreateAlways, FatResultNoPath, "<no path>"},
        {"/a.txt", 0, FatResultInvalidParameter, "hello"},
        {"/a.txt", FatModeWrite | FatModeCreateNew | FatModeCreateAlways, FatResultInvalidParameter, "hello"},
    };
    // Each case in the table must fail and leave the volume as it was, so f is not open when it is
    // freed and the order of the cases doesn't matter. The third case shows that the access check
    // comes before the file is emptied: the content is still there afterwards.
    for(const Case& c : cases) {
        FatFile* f = fat_file_alloc();
        EXPECT_EQ(fat_open(f, vol_, c.path, c.mode), c.result) << c.path;
        fat_file_free(f);
        EXPECT_EQ(read_or_error(vol_, c.path), c.after) << c.path;
    }
    // Append writes after the content, and creates a missing file.
    ASSERT_EQ(write_file(vol_, "/a.txt", " world", FatModeWrite | FatModeAppend), FatResultOk);
    EXPECT_EQ(read_or_error(vol_, "/a.txt"), "hello world");
    ASSERT_EQ(write_file(vol_, "/b.txt", "new", FatModeWrite | FatModeAppend), FatResultOk);
    EXPECT_EQ(read_or_error(vol_, "/b.txt"), "new");
    ASSERT_EQ(write_file(vol_, "/a.txt", "x", FatModeWrite | FatModeCreateAlways), FatResultOk);
    EXPECT_EQ(read_or_error(vol_, "/a.txt"), "x");
    // A folder is no file.
    ASSERT_EQ(fat_mkdir(vol_, "/d"), FatResultOk);
    FatFile* f = fat_file_alloc();
    EXPECT_EQ(fat_open(f, vol_, "/d", FatModeRead), FatResultDenied);
    EXPECT_EQ(fat_open(f, vol_, "/d", FatModeWrite | FatModeCreateNew), FatResultExist);
    EXPECT_EQ(fat_open(f, vol_, "/", FatModeRead), FatResultDenied);
    fat_file_free(f);
}

TEST_P(Basic, ReadWriteSeekTruncateAcrossClusters) {
    std::string data = pattern(300000, 1);
    ASSERT_EQ(write_file(vol_, "/f.bin", data), FatResultOk);
    EXPECT_EQ(read_or_error(vol_, "/f.bin"), data);

    FatFile* f = fat_file_alloc();
    ASSERT_EQ(fat_open(f, vol_, "/f.bin", FatModeRead | FatModeWrite), FatResultOk);
    EXPECT_EQ(fat_size(f), data.size());
    // Odd-sized writes at odd places, reads across them.
    std::string patch = pattern(7777, 2);
    // 0 starts on a sector boundary, 511 and 4095 one byte before one, so their first byte falls
    // into another sector than the rest. The last write runs from 299990 to 307767 and grows the
    // 300000-byte file by 7767 bytes.
    for(uint64_t at : {0ull, 511ull, 4095ull, 70001ull, 299990ull}) {
        ASSERT_EQ(fat_seek(f, at), FatResultOk);
        uint32_t done;
        ASSERT_EQ(fat_write(f, patch.data(), uint32_t(patch.size()), &done), FatResultOk);
        ASSERT_EQ(done, patch.size());
        if(data.size() < at + patch.size()) data.resize(at + patch.size());
        data.replace(at, patch.size(), patch);
        EXPECT_EQ(fat_tell(f), at + patch.size());
    }
    EXPECT_EQ(fat_size(f), data.size());
    ASSERT_EQ(fat_seek(f, 1000), FatResultOk);
    std::string back(5000, 0);
    uint32_t done;
    ASSERT_EQ(fat_read(f, back.data(), 5000, &done), FatResultOk);
    EXPECT_EQ(back, data.substr(1000, 5000));
    // Cut in the middle of a cluster.
    ASSERT_EQ(fat_seek(f, 12345), FatResultOk);
    ASSERT_EQ(fat_truncate(f), FatResultOk);
    EXPECT_EQ(fat_size(f), 12345u);
    // At the end of the file a read succeeds with 0 bytes, so callers have to look at the count
    // and not only at the result.
    ASSERT_EQ(fat_read(f, back.data(), 10, &done), FatResultOk);
    EXPECT_EQ(done, 0u);
    ASSERT_EQ(fat_close(f), FatResultOk);
    remount();
    EXPECT_EQ(read_or_error(vol_, "/f.bin"), data.substr(0, 12345));

    // Cutting needs write access.
    ASSERT_EQ(fat_open(f, vol_, "/f.bin", FatModeRead), FatResultOk);
    EXPECT_EQ(fat_truncate(f), FatResultDenied);
    EXPECT_EQ(fat_write(f, "x", 1, &done), FatResultDenied);
    ASSERT_EQ(fat_close(f), FatResultOk);
    ASSERT_EQ(fat_open(f, vol_, "/f.bin", FatModeWrite), FatResultOk);
    // A file opened this way stands at position 0, so the cut empties it.
    ASSERT_EQ(fat_truncate(f), FatResultOk);
    ASSERT_EQ(fat_close(f), FatResultOk);
    EXPECT_EQ(read_or_error(vol_, "/f.bin"), "");
    fat_file_free(f);
}

// A read through the end of a file into a larger buffer gives the file's bytes and nothing of what
// lies on the card past its end (here the bytes a cut left in the last sector).
TEST_P(Basic, ReadThroughTheEndLeaksNoBytesPastIt) {
    // 1500 bytes take three sectors. The cut at 700 leaves bytes 700 to 1023 of the old content in
    // the second sector, and these are what the reads below must not return.
    const std::string data = pattern(1500, 7);
    ASSERT_EQ(write_file(vol_, "/cut.bin", data), FatResultOk);
    FatFile* f = fat_file_alloc();
    ASSERT_EQ(fat_open(f, vol_, "/cut.bin", FatModeWrite), FatResultOk);
    ASSERT_EQ(fat_seek(f, 700), FatResultOk);
    ASSERT_EQ(fat_truncate(f), FatResultOk);
    ASSERT_EQ(fat_close(f), FatResultOk);
    remount();
    for(uint64_t from : {0u, 512u, 600u}) {
        SCOPED_TRACE(from);
        std::string buf(4096, '\xAA');
        uint32_t done = 0;
        ASSERT_EQ(fat_open(f, vol_, "/cut.bin", FatModeRead), FatResultOk);
        ASSERT_EQ(fat_seek(f, from), FatResultOk);
        ASSERT_EQ(fat_read(f, buf.data(), uint32_t(buf.size()), &done), FatResultOk);
        EXPECT_EQ(done, 700 - from);
        EXPECT_TRUE(buf.compare(0, done, data, from, done) == 0);
        // Index i is file position from + i, so the loop covers 700 to 1023 whatever the start;
        // for 600 it checks indexes 100 to 423. Zeros are accepted beside the fill byte: the layer
        // may clear the rest of the sector but must not hand out what was there.
        for(size_t i = done; i < 1024 - from; i++)
            ASSERT_TRUE(buf[i] == 0 || buf[i] == '\xAA') << "byte " << from + i << " of the card past the end";
        ASSERT_EQ(fat_close(f), FatResultOk);
    }
    fat_file_free(f);
}

TEST_P(Basic, SeekPastTheEndReadsZeros) {
    // Leave old bytes on the clusters first, so that zeros have to be written.
    ASSERT_EQ(write_file(vol_, "/junk", std::string(400000, 'J')), FatResultOk);
    ASSERT_EQ(fat_unlink(vol_, "/junk"), FatResultOk);

    FatFile* f = fat_file_alloc();
    ASSERT_EQ(fat_open(f, vol_, "/s", FatModeWrite | FatModeRead | FatModeCreateNew), FatResultOk);
    uint32_t done;
    ASSERT_EQ(fat_write(f, "abc", 3, &done), FatResultOk);
    ASSERT_EQ(fat_seek(f, 100000), FatResultOk);
    EXPECT_EQ(fat_size(f), 100000u);
    ASSERT_EQ(fat_write(f, "x", 1, &done), FatResultOk);
    ASSERT_EQ(fat_seek(f, 250000), FatResultOk); // extended, nothing written after it
    ASSERT_EQ(fat_close(f), FatResultOk);
    // The parts are 3 bytes, zeros up to 99999, the x at 100000 and zeros from 100001 to 249999,
    // 250000 bytes in all.
    std::string want = "abc" + std::string(100000 - 3, '\0') + "x" + std::string(150000 - 1, '\0');
    remount();
    EXPECT_EQ(read_or_error(vol_, "/s"), want);

    // Read mode clips the position to the size.
    ASSERT_EQ(fat_open(f, vol_, "/s", FatModeRead), FatResultOk);
    ASSERT_EQ(fat_seek(f, 1ull << 40), FatResultOk);
    EXPECT_EQ(fat_tell(f), 250000u);
    ASSERT_EQ(fat_close(f), FatResultOk);
    fat_file_free(f);
}

TEST_P(Basic, FoldersMakeRemoveAndRename) {
    ASSERT_EQ(fat_mkdir(vol_, "/a"), FatResultOk);
    // Doubled and trailing slashes are ignored, so this makes /a/b.
    ASSERT_EQ(fat_mkdir(vol_, "//a//b/"), FatResultOk);
    EXPECT_EQ(fat_mkdir(vol_, "/a/b"), FatResultExist);
    EXPECT_EQ(fat_mkdir(vol_, "/x/y"), FatResultNoPath);
    ASSERT_EQ(write_file(vol_, "/a/b/file.txt", "content"), FatResultOk);
    EXPECT_EQ(fat_unlink(vol_, "/a/b"), FatResultDenied); // not empty
    EXPECT_EQ(fat_unlink(vol_, "/"), FatResultDenied);
    EXPECT_EQ(fat_unlink(vol_, "/a/nothing"), FatResultNoFile);

    // If this were allowed, the folder would hang below itself and be cut off from the root.
    EXPECT_EQ(fat_rename(vol_, "/a", "/a/b/c"), FatResultInvalidName); // into itself
    ASSERT_EQ(fat_mkdir(vol_, "/z"), FatResultOk);
    ASSERT_EQ(fat_rename(vol_, "/a/b", "/z/moved"), FatResultOk);
    EXPECT_EQ(read_or_error(vol_, "/z/moved/file.txt"), "content");
    EXPECT_EQ(fat_stat(vol_, "/a/b", nullptr), FatResultNoFile);
    ASSERT_EQ(write_file(vol_, "/z/moved/inner.txt", "more"), FatResultOk); // the moved folder works
    ASSERT_EQ(write_file(vol_, "/top.txt", "t"), FatResultOk);
    EXPECT_EQ(fat_rename(vol_, "/top.txt", "/z/moved/file.txt"), FatResultExist);
    ASSERT_EQ(fat_rename(vol_, "/top.txt", "/TOP.TXT"), FatResultOk); // case only
    // Order counts in this comparison: TOP.TXT keeps its place after a and z, though it would sort
    // first by byte value, and the old spelling is gone.
    EXPECT_EQ(list_dir(vol_, "/"), (std::vector<std::string>{"a", "z", "TOP.TXT"}));
    ASSERT_EQ(fat_rename(vol_, "/z/moved/file.txt", "/file.txt"), FatResultOk);
    EXPECT_EQ(read_or_error(vol_, "/file.txt"), "content");

    ASSERT_EQ(fat_unlink(vol_, "/z/moved/inner.txt"), FatResultOk);
    ASSERT_EQ(fat_unlink(vol_, "/z/moved"), FatResultOk);
    FatEntryInfo st;
    ASSERT_EQ(fat_stat(vol_, "/z", &st), FatResultOk);
    EXPECT_TRUE(st.attributes & FatAttrDirectory);
    ASSERT_EQ(fat_stat(vol_, "/file.txt", &st), FatResultOk);
    EXPECT_EQ(st.size, 7u);
    EXPECT_FALSE(st.attributes & FatAttrDirectory);
}

TEST_P(Basic, ManyFilesGrowFolders) {
    ASSERT_EQ(fat_mkdir(vol_, "/many"), FatResultOk);
    // The names have 43 to 45 characters. Such a file takes five 32-byte entries on either format:
    // four long-name entries and a short one on FAT32, a file, a stream and three name entries on
    // exFAT. 600 files thus need 96000 bytes of folder.
    const int n = 600;
    for(int i = 0; i < n; i++) {
        std::string p = "/many/a file with a rather long name number " + std::to_string(i) + ".dat";
        ASSERT_EQ(write_file(vol_, p.c_str(), std::to_string(i)), FatResultOk) << i;
    }
    remount();
    auto names = list_dir(vol_, "/many");
    ASSERT_EQ(names.size(), size_t(n));
    for(int i = 0; i < n; i += 37) {
        std::string p = "/MANY/A FILE WITH A RATHER LONG NAME NUMBER " + std::to_string(i) + ".DAT";
        EXPECT_EQ(read_or_error(vol_, p.c_str()), std::to_string(i));
    }
}

// Creating a file reads as few sectors in a folder of 2,000 files as in one of 100: nothing walks
// the folder or its chain again when it fills its last cluster and grows.
TEST_P(Basic, CreatingInALargeFolderReadsNoMoreThanInASmallOne) {
    ASSERT_EQ(fat_mkdir(vol_, "/big"), FatResultOk);
    // Returns the sectors read while creating the files from "from" up to, but not including,
    // "to". It uses EXPECT because an ASSERT returns without a value, which a lambda with a result
    // can't do.
    auto reads_for = [&](int from, int to) {
        uint64_t before = disk_->reads();
        for(int i = from; i < to; i++) {
            char p[32];
            snprintf(p, sizeof(p), "/big/%05d-note.txt", i);
            EXPECT_EQ(write_file(vol_, p, "x"), FatResultOk) << i;
        }
        return disk_->reads() - before;
    };
    // The first hundred only fill the folder. Measured are files 100 to 199 and 2000 to 2099,
    // whose names have equal length, so each adds the same number of entries and the folder's size
    // is what differs.
    reads_for(0, 100);
    uint64_t small = reads_for(100, 200);
    reads_for(200, 2000);
    uint64_t large = reads_for(2000, 2100);
    // A quarter is left as slack, since the two runs needn't cross the same number of cluster and
    // sector boundaries: 400 reads in the small folder would allow 500 in the large one.
    EXPECT_LE(large, small + small / 4) << "small folder " << small << ", large folder " << large;
    EXPECT_EQ(list_dir(vol_, "/big").size(), 2100u);
}

TEST_P(Basic, ReaddirWhileRemovingSeesEachEntryOnce) {
    ASSERT_EQ(fat_mkdir(vol_, "/d"), FatResultOk);
    for(int i = 0; i < 80; i++) ASSERT_EQ(write_file(vol_, ("/d/f" + std::to_string(i)).c_str(), "x"), FatResultOk);
    ASSERT_EQ(fat_mkdir(vol_, "/d/sub"), FatResultOk);
    FatDir* d = fat_dir_alloc();
    ASSERT_EQ(fat_opendir(d, vol_, "/d"), FatResultOk);
    std::vector<std::string> seen;
    char name[256];
    FatEntryInfo info;
    // The end of the folder is an Ok result with an empty name, so both have to be tested.
    // Removing the entry just returned must neither make the next one disappear from the listing
    // nor bring one back.
    while(fat_readdir(d, &info, name, sizeof(name)) == FatResultOk && name[0]) {
        seen.push_back(name);
        if(!(info.attributes & FatAttrDirectory)) {
            ASSERT_EQ(fat_unlink(vol_, ("/d/" + seen.back()).c_str()), FatResultOk);
        }
    }
    EXPECT_EQ(seen.size(), 81u);
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(std::unique(seen.begin(), seen.end()), seen.end());
    ASSERT_EQ(fat_rewinddir(d), FatResultOk);
    ASSERT_EQ(fat_readdir(d, &info, name, sizeof(name)), FatResultOk);
    EXPECT_STREQ(name, "sub");
    // A name that does not fit comes back as a placeholder, never as the end.
    ASSERT_EQ(write_file(vol_, "/d/a-long-name.txt", ""), FatResultOk);
    // A buffer of four bytes holds sub with its terminator exactly, while the longer name comes
    // back as a question mark.
    ASSERT_EQ(fat_rewinddir(d), FatResultOk);
    std::vector<std::string> small;
    while(fat_readdir(d, nullptr, name, 4) == FatResultOk && name[0]) small.push_back(name);
    std::sort(small.begin(), small.end());
    EXPECT_EQ(small, (std::vector<std::string>{"?", "sub"}));
    ASSERT_EQ(fat_closedir(d), FatResultOk);
    fat_dir_free(d);
}

TEST_P(Basic, ObjectLocks) {
    ASSERT_EQ(write_file(vol_, "/f", "data"), FatResultOk);
    ASSERT_EQ(fat_mkdir(vol_, "/dir"), FatResultOk);
    FatFile* a = fat_file_alloc();
    FatFile* b = fat_file_alloc();
    ASSERT_EQ(fat_open(a, vol_, "/f", FatModeRead), FatResultOk);
    // Locks go by the entry and not by the spelling of the path: /F here and //f below both mean
    // /f.
    EXPECT_EQ(fat_open(b, vol_, "/F", FatModeRead), FatResultOk); // readers share
    ASSERT_EQ(fat_close(b), FatResultOk);
    EXPECT_EQ(fat_open(b, vol_, "/F", FatModeWrite), FatResultLocked);
    EXPECT_EQ(fat_unlink(vol_, "/f"), FatResultLocked);
    EXPECT_EQ(fat_rename(vol_, "/f", "/g"), FatResultLocked);
    ASSERT_EQ(fat_close(a), FatResultOk);
    ASSERT_EQ(fat_open(a, vol_, "/f", FatModeWrite), FatResultOk);
    EXPECT_EQ(fat_open(b, vol_, "//f", FatModeRead), FatResultLocked);
    ASSERT_EQ(fat_close(a), FatResultOk);
    EXPECT_EQ(fat_close(a), FatResultInvalidObject);
    FatDir* d = fat_dir_alloc();
    ASSERT_EQ(fat_opendir(d, vol_, "/dir"), FatResultOk);
    EXPECT_EQ(fat_unlink(vol_, "/dir"), FatResultLocked);
    fat_dir_free(d); // closes it
    EXPECT_EQ(fat_unlink(vol_, "/dir"), FatResultOk);
    EXPECT_EQ(fat_unlink(vol_, "/f"), FatResultOk);
    fat_file_free(a);
    fat_file_free(b);
}

TEST_P(Basic, StaleObjectsNeverWriteIntoANewVolume) {
    ASSERT_EQ(write_file(vol_, "/keep", "old"), FatResultOk);
    FatFile* f = fat_file_alloc();
    FatDir* d = fat_dir_alloc();
    uint32_t done;
    // Three ways to lose a mount with a file and a folder still open: format, unmount and mount
    // again. The mount at the top gives each round a working volume, and f and d can be opened
    // anew although their last close was refused.
    for(int step = 0; step < 3; step++) {
        ASSERT_EQ(fat_mount(vol_), FatResultOk);
        ASSERT_EQ(fat_open(f, vol_, "/w", FatModeWrite | FatModeOpenAlways), FatResultOk);
        ASSERT_EQ(fat_write(f, "pending", 7, &done), FatResultOk);
        ASSERT_EQ(fat_opendir(d, vol_, "/"), FatResultOk);
        uint64_t before = disk_->writes();
        if(step == 0) {
            FatMkfsOptions o{GetParam(), 0, nullptr};
            ASSERT_EQ(fat_mkfs(vol_, &o), FatResultOk);
        } else if(step == 1) {
            ASSERT_EQ(fat_unmount(vol_), FatResultOk);
        } else {
            ASSERT_EQ(fat_mount(vol_), FatResultOk); // a remount
        }
        // The count is taken after the change of volume, since formatting itself writes. From here
        // on no stale call may add a sector.
        before = disk_->writes();
        EXPECT_EQ(fat_write(f, "more", 4, &done), FatResultInvalidObject);
        EXPECT_EQ(fat_sync(f), FatResultInvalidObject);
        EXPECT_EQ(fat_seek(f, 0), FatResultInvalidObject);
        char name[64];
        EXPECT_EQ(fat_readdir(d, nullptr, name, sizeof(name)), FatResultInvalidObject);
        EXPECT_EQ(fat_close(f), FatResultInvalidObject);
        EXPECT_EQ(fat_closedir(d), FatResultInvalidObject);
        EXPECT_EQ(disk_->writes(), before);
    }
    ASSERT_EQ(fat_mount(vol_), FatResultOk);
    // The format dropped "/keep"; "/w" was made again after it, and no stale write reached it.
    EXPECT_EQ(list_dir(vol_, "/"), (std::vector<std::string>{"w"}));
    // The 7 bytes written in each round were never synced or closed with success, so the entry
    // still has size 0.
    EXPECT_EQ(read_or_error(vol_, "/w"), "");
    fat_file_free(f);
    fat_dir_free(d);
}

TEST_P(Basic, TimeStampsComeFromTheClock) {
    // The seconds are even because FAT32 stores the modification time in steps of two seconds; an
    // odd value would not come back. The clock is set for the whole layer and not per volume, so
    // it is put back right after the write.
    fat_set_clock([](void*, FatDateTime* t) { *t = FatDateTime{2031, 7, 14, 13, 45, 58}; }, nullptr);
    ASSERT_EQ(write_file(vol_, "/t", "x"), FatResultOk);
    fat_set_clock(nullptr, nullptr);
    FatEntryInfo st;
    ASSERT_EQ(fat_stat(vol_, "/t", &st), FatResultOk);
    EXPECT_EQ(st.modified.year, 2031);
    EXPECT_EQ(st.modified.month, 7);
    EXPECT_EQ(st.modified.day, 14);
    EXPECT_EQ(st.modified.hour, 13);
    EXPECT_EQ(st.modified.minute, 45);
    EXPECT_EQ(st.modified.second, 58);
}

TEST_P(Basic, FullVolumeGivesShortWrites) {
    FatVolumeInfo info;
    ASSERT_EQ(fat_getfree(vol_, &info), FatResultOk);
    uint64_t free_bytes = uint64_t(info.free_clusters) * info.sectors_per_cluster * 512;
    FatFile* f = fat_file_alloc();
    ASSERT_EQ(fat_open(f, vol_, "/big", FatModeWrite | FatModeCreateNew), FatResultOk);
    std::string chunk(1 << 20, 'b');
    uint64_t total = 0;
    uint32_t done = 1;
    // A full volume isn't an error for fat_write: it returns Ok with fewer bytes than asked. done
    // starts at 1 only to enter the loop, which ends with the first write that stores nothing.
    while(done) {
        ASSERT_EQ(fat_write(f, chunk.data(), uint32_t(chunk.size()), &done), FatResultOk);
        total += done;
    }
    EXPECT_EQ(total, free_bytes);
    ASSERT_EQ(fat_close(f), FatResultOk);
    ASSERT_EQ(fat_getfree(vol_, &info), FatResultOk);
    EXPECT_EQ(info.free_clusters, 0u);
    // A new folder needs a cluster of its own and none is left. The test leaves open which error
    // comes back.
    EXPECT_NE(fat_mkdir(vol_, "/nope"), FatResultOk);
    ASSERT_EQ(fat_unlink(vol_, "/big"), FatResultOk);
    remount();
    FatVolumeInfo after;
    ASSERT_EQ(fat_getfree(vol_, &after), FatResultOk);
    // Comparing after a remount would show clusters that the removal left marked as used on the
    // disk.
    EXPECT_EQ(uint64_t(after.free_clusters) * after.sectors_per_cluster * 512, free_bytes);
    fat_file_free(f);
}

INSTANTIATE_TEST_SUITE_P(Fat, Basic, ::testing::Values(FatFormatFat32, FatFormatExfat), param_name);

// ---- exFAT specifics -------------------------------------------------------------------------

TEST(Exfat, ContiguousFileSwitchesToAChainWhenItCannotGrowInPlace) {
    RamDisk disk(64 << 20);
    FatVolume* v = fat_volume_alloc(disk.device(), 0);
    FatMkfsOptions o{FatFormatExfat, 4096, nullptr};
    ASSERT_EQ(fat_mkfs(v, &o), FatResultOk);
    ASSERT_EQ(fat_mount(v), FatResultOk);
    // With 4096-byte clusters a1 fills exactly one and b needs two, beginning right behind it. The
    // 9000 bytes of a2 need three more, which can't directly follow the first, so the file has to
    // be recorded as a chain in the FAT from then on.
    std::string a1 = pattern(4096, 1), b = pattern(5000, 2), a2 = pattern(9000, 3);
    ASSERT_EQ(write_file(v, "/a", a1), FatResultOk);
    ASSERT_EQ(write_file(v, "/b", b), FatResultOk); // takes the cluster after a's
    ASSERT_EQ(write_file(v, "/a", a2, FatModeWrite | FatModeAppend), FatResultOk);
    ASSERT_EQ(fat_unmount(v), FatResultOk);
    ASSERT_EQ(fat_mount(v), FatResultOk);
    EXPECT_EQ(read_or_error(v, "/a"), a1 + a2);
    EXPECT_EQ(read_or_error(v, "/b"), b);
    // Cut back into the first cluster and grow again.
    FatFile* f = fat_file_alloc();
    ASSERT_EQ(fat_open(f, v, "/a", FatModeWrite | FatModeRead), FatResultOk);
    // Bytes 100 to 4095 of the first cluster held a1 before the cut. Growing to 20000 must make
    // them read as zeros: 100 old bytes, 19900 zeros and the 3 of the final write.
    ASSERT_EQ(fat_seek(f, 100), FatResultOk);
    ASSERT_EQ(fat_truncate(f), FatResultOk);
    ASSERT_EQ(fat_seek(f, 20000), FatResultOk);
    uint32_t done;
    ASSERT_EQ(fat_write(f, "end", 3, &done), FatResultOk);
    ASSERT_EQ(fat_close(f), FatResultOk);
    EXPECT_EQ(read_or_error(v, "/a"), a1.substr(0, 100) + std::string(19900, '\0') + "end");
    fat_file_free(f);
    fat_volume_free(v);
}

TEST(Exfat, LargeVolumesAndFilesBeyond4GiB) {
    // The disk can claim 40 GiB because all-zero sectors take no memory in it.
    RamDisk disk(40ull << 30);
    FatVolume* v = fat_volume_alloc(disk.device(), 0);
    ASSERT_EQ(fat_mkfs(v, nullptr), FatResultOk); // by size: exFAT from 32 GiB
    ASSERT_EQ(fat_mount(v), FatResultOk);
    FatVolumeInfo info;
    ASSERT_EQ(fat_getfree(v, &info), FatResultOk);
    EXPECT_EQ(info.type, FatTypeExfat);
    EXPECT_EQ(info.sectors_per_cluster, 256u);
    FatFile* f = fat_file_alloc();
    ASSERT_EQ(fat_open(f, v, "/huge", FatModeWrite | FatModeRead | FatModeCreateNew), FatResultOk);
    // The 3 puts the position off the sector boundary, and 5 GiB needs more than 32 bits: a value
    // cut to 32 would land at 1 GiB + 3.
    uint64_t at = (5ull << 30) + 3;
    ASSERT_EQ(fat_seek(f, at), FatResultOk); // valid length stays: no zeros are written
    uint32_t done;
    ASSERT_EQ(fat_write(f, "tail", 4, &done), FatResultOk);
    EXPECT_EQ(fat_size(f), at + 4);
    ASSERT_EQ(fat_close(f), FatResultOk);
    ASSERT_EQ(fat_open(f, v, "/huge", FatModeRead), FatResultOk);
    // From two bytes before the text, 6 bytes are left: the read asks for 8, gets 6 and must show
    // the gap as zeros.
    ASSERT_EQ(fat_seek(f, at - 2), FatResultOk);
    char buf[8] = {};
    ASSERT_EQ(fat_read(f, buf, 8, &done), FatResultOk);
    EXPECT_EQ(done, 6u);
    EXPECT_EQ(std::string(buf, 6), std::string("\0\0tail", 6));
    fat_file_free(f);
    fat_volume_free(v);
}

// ---- FAT32 specifics -------------------------------------------------------------------------

TEST(Fat32, FilesStopShortOf4GiB) {
    RamDisk disk(6ull << 30);
    FatVolume* v = fat_volume_alloc(disk.device(), 0);
    FatMkfsOptions o{FatFormatFat32, 65536, nullptr};
    ASSERT_EQ(fat_mkfs(v, &o), FatResultOk);
    ASSERT_EQ(fat_mount(v), FatResultOk);
    FatFile* f = fat_file_alloc();
    ASSERT_EQ(fat_open(f, v, "/max", FatModeWrite | FatModeCreateNew), FatResultOk);
    // A FAT32 entry holds the size in 32 bits, so a file ends at 0xFFFFFFFF bytes at most. From
    // 0xFFFFFFF0 there is room for 15 more, and 15 of the 19 are written, with an Ok result.
    ASSERT_EQ(fat_seek(f, 0xFFFFFFF0ull), FatResultOk);
    uint32_t done;
    ASSERT_EQ(fat_write(f, "0123456789abcdefXYZ", 19, &done), FatResultOk);
    EXPECT_EQ(done, 15u);
    EXPECT_EQ(fat_size(f), 0xFFFFFFFFull);
    ASSERT_EQ(fat_seek(f, 1ull << 33), FatResultOk);
    EXPECT_EQ(fat_tell(f), 0xFFFFFFFFull);
    ASSERT_EQ(fat_close(f), FatResultOk);
    FatEntryInfo st;
    ASSERT_EQ(fat_stat(v, "/max", &st), FatResultOk);
    EXPECT_EQ(st.size, 0xFFFFFFFFull);
    fat_file_free(f);
    fat_volume_free(v);
}

TEST(Fat32, SizeRule) {
    struct Case {
        uint64_t bytes;
        FatType type;
    } cases[] = {
        {16ull << 20, FatTypeExfat}, // too small for FAT32
        {34ull << 20, FatTypeFat32}, {8ull << 30, FatTypeFat32},  {(32ull << 30) - 512, FatTypeFat32},
        {32ull << 30, FatTypeExfat}, {64ull << 30, FatTypeExfat},
    };
    // The 32 GiB boundary is checked from both sides: one sector below is still FAT32, 32 GiB
    // itself is exFAT. The function takes sectors, so 32 GiB goes in as 67108864.
    for(const Case& c : cases) EXPECT_EQ(fat_format_for_size(uint32_t(c.bytes / 512)), c.type) << c.bytes;
    RamDisk small(16 << 20);
    FatVolume* v = fat_volume_alloc(small.device(), 0);
    FatMkfsOptions o{FatFormatFat32, 0, nullptr};
    // FAT32 needs at least 65525 clusters. 16 MiB has 32768 sectors, too few even with one sector
    // per cluster, so the explicit request fails while the automatic choice below takes exFAT.
    EXPECT_EQ(fat_mkfs(v, &o), FatResultMkfsAborted);
    ASSERT_EQ(fat_mkfs(v, nullptr), FatResultOk);
    ASSERT_EQ(fat_mount(v), FatResultOk);
    FatVolumeInfo info;
    ASSERT_EQ(fat_getfree(v, &info), FatResultOk);
    EXPECT_EQ(info.type, FatTypeExfat);
    fat_volume_free(v);
}

// ---- Partitions and devices ------------------------------------------------------------------

TEST(Partitions, TwoVolumesOnOneDisk) {
    RamDisk disk(200 << 20);
    const uint32_t bkp = 0x20000; // 64 MiB
    // Sizes are in sectors. The second entry asks for the whole disk and gets what is left behind
    // the first, as the check against disk.sectors() below shows.
    uint32_t sizes[4] = {bkp, disk.sectors(), 0, 0};
    ASSERT_EQ(fat_fdisk(disk.device(), sizes), FatResultOk);
    FatVolume* v1 = fat_volume_alloc(disk.device(), 1);
    FatVolume* v2 = fat_volume_alloc(disk.device(), 2);
    FatVolume* v3 = fat_volume_alloc(disk.device(), 3);
    EXPECT_EQ(fat_mount(v1), FatResultNoFilesystem); // partitioned, not formatted
    FatMkfsOptions ex{FatFormatExfat, 0, nullptr}, f32{FatFormatFat32, 0, nullptr};
    ASSERT_EQ(fat_mkfs(v1, &ex), FatResultOk);
    ASSERT_EQ(fat_mkfs(v2, &f32), FatResultOk);
    ASSERT_EQ(fat_mount(v1), FatResultOk);
    ASSERT_EQ(fat_mount(v2), FatResultOk);
    // The table has no third partition, which gives the same result as an unformatted one.
    EXPECT_EQ(fat_mount(v3), FatResultNoFilesystem);
    ASSERT_EQ(write_file(v1, "/one", "bkp"), FatResultOk);
    ASSERT_EQ(write_file(v2, "/one", "ext"), FatResultOk);
    EXPECT_EQ(read_or_error(v1, "/one"), "bkp");
    EXPECT_EQ(read_or_error(v2, "/one"), "ext");
    FatVolumeInfo i1, i2;
    ASSERT_EQ(fat_getfree(v1, &i1), FatResultOk);
    ASSERT_EQ(fat_getfree(v2, &i2), FatResultOk);
    EXPECT_EQ(i1.type, FatTypeExfat);
    EXPECT_EQ(i1.volume_sectors, bkp);
    EXPECT_EQ(i2.type, FatTypeFat32);
    uint8_t mbr[512];
    disk.read_raw(0, mbr);
    // The partition table starts at byte 446 with 16 bytes per entry, so the second entry is at
    // 462. Offset 4 holds the type, 0x07 for exFAT and 0x0C for FAT32 with LBA, offset 8 the first
    // sector and offset 12 the length in sectors.
    EXPECT_EQ(mbr[446 + 4], 0x07);
    EXPECT_EQ(mbr[462 + 4], 0x0C);
    uint32_t start1 = le32(mbr + 446 + 8), start2 = le32(mbr + 462 + 8);
    EXPECT_EQ(start1 % 512, 0u);
    EXPECT_EQ(start2, start1 + bkp);
    EXPECT_EQ(start2 + le32(mbr + 462 + 12), disk.sectors());
    // The whole-disk binding finds the first partition.
    FatVolume* v0 = fat_volume_alloc(disk.device(), 0);
    ASSERT_EQ(fat_mount(v0), FatResultOk);
    EXPECT_EQ(read_or_error(v0, "/one"), "bkp");
    // Repartitioning invalidates every volume of the disk.
    FatFile* f = fat_file_alloc();
    ASSERT_EQ(fat_open(f, v2, "/one", FatModeRead), FatResultOk);
    // The sizes are the same as before, and still the open file and the mounted volumes become
    // invalid.
    ASSERT_EQ(fat_fdisk(disk.device(), sizes), FatResultOk);
    uint32_t done;
    char c;
    EXPECT_EQ(fat_read(f, &c, 1, &done), FatResultInvalidObject);
    EXPECT_EQ(fat_stat(v2, "/one", nullptr), FatResultNoFilesystem); // read again: nothing there
    fat_file_free(f);
    for(FatVolume* v : {v0, v1, v2, v3}) fat_volume_free(v);
}

TEST(Partitions, DeviceNotReadyAndNotMounted) {
    RamDisk disk(64 << 20);
    FatVolume* v = fat_volume_alloc(disk.device(), 0);
    EXPECT_EQ(fat_stat(v, "/", nullptr), FatResultNotMounted);
    ASSERT_EQ(fat_mkfs(v, nullptr), FatResultOk);
    disk.set_ready(false);
    // The mount fails but leaves the volume registered, so later calls try again by themselves.
    // That is why fat_getfree reports the device as not ready, where fat_stat above said not
    // mounted.
    EXPECT_EQ(fat_mount(v), FatResultNotReady);
    FatVolumeInfo info;
    EXPECT_EQ(fat_getfree(v, &info), FatResultNotReady);
    disk.set_ready(true);
    EXPECT_EQ(fat_getfree(v, &info), FatResultOk); // a registered volume mounts when used
    EXPECT_EQ(fat_unmount(v), FatResultOk);
    // Unmounting ends the registration, so the volume no longer mounts itself although the device
    // is ready.
    EXPECT_EQ(fat_getfree(v, &info), FatResultNotMounted);
    fat_volume_free(v);
}

TEST(Partitions, ResultTextsAreDistinct) {
    // b starts after a, so each pair is compared once and no text with itself.
    for(int a = 0; a < FatResultCount; a++)
        for(int b = a + 1; b < FatResultCount; b++)
            EXPECT_STRNE(fat_result_text(FatResult(a)), fat_result_text(FatResult(b)));
}

} // namespace
