// Long random operation sequences checked against a model, and power cuts.
#include "random_ops.h"

#include <functional>

namespace {

class Model : public VolumeTest {
protected:
    uint32_t disk_mib() const override { return 96; }
};

TEST_P(Model, RandomSequencesMatchTheModel) {
    for(uint32_t seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(seed);
        FatMkfsOptions o{GetParam(), seed == 3 ? 512u : 0u, nullptr}; // one run on tiny clusters
        ASSERT_EQ(fat_mkfs(vol_, &o), FatResultOk);
        ASSERT_EQ(fat_mount(vol_), FatResultOk);
        FsModel model;
        RandomOps ops(vol_, seed, &model);
        for(int i = 0; i < 400; i++) {
            ASSERT_TRUE(ops.step()) << "step " << i << ": " << ops.error;
            if(i % 100 == 99) {
                remount();
                ASSERT_TRUE(ops.verify_all()) << ops.error;
            }
        }
        FatVolumeInfo info;
        ASSERT_EQ(fat_getfree(vol_, &info), FatResultOk);
        uint32_t counted = info.free_clusters;
        remount();
        ASSERT_TRUE(ops.verify_all()) << ops.error;
        // The free count kept along the way equals a fresh count.
        ASSERT_EQ(fat_getfree(vol_, &info), FatResultOk);
        EXPECT_EQ(info.free_clusters, counted);
    }
}

TEST_P(Model, PowerCutsNeverDamageClosedFiles) {
    int cuts = 0;
    for(uint32_t seed = 10; seed < 22; seed++) {
        SCOPED_TRACE(seed);
        FatMkfsOptions o{GetParam(), 0, nullptr};
        ASSERT_EQ(fat_mkfs(vol_, &o), FatResultOk);
        ASSERT_EQ(fat_mount(vol_), FatResultOk);
        FsModel model;
        RandomOps ops(vol_, seed, &model);
        ops.dir_ops = false;
        ops.max_file = 60000;
        for(int i = 0; i < 60; i++) ASSERT_TRUE(ops.step()) << ops.error;
        std::mt19937 rng(seed);
        disk_->set_write_budget(std::uniform_int_distribution<int>(1, 4000)(rng));
        bool cut = false;
        for(int i = 0; i < 300 && !cut; i++) cut = !ops.step();
        cuts += cut;
        disk_->set_write_budget(-1);
        fat_unmount(vol_);
        ASSERT_EQ(fat_mount(vol_), FatResultOk);
        for(const std::string& p : ops.stable) {
            if(p == ops.in_progress) continue;
            EXPECT_EQ(read_or_error(vol_, p.c_str()), model.files[p]) << p << (cut ? " after the cut" : "");
        }
    }
    EXPECT_GE(cuts, 8); // most runs were cut in the middle
}

// A power cut at any write of a folder change loses no file: the file changed reads back as before
// or as after (renamed: under either name; removed: gone; cut or overwritten: its old or its new
// bytes), and every other file is whole. The folder has a gap at its start or none, so the entries
// changed lie in sectors before or after each other.
TEST_P(Model, PowerCutsInFolderChangesLoseNoFile) {
    constexpr int kFiles = 40, kChanged = 30;
    auto name = [](int i) {
        char p[32];
        snprintf(p, sizeof(p), "/d/%02d-file.bin", i);
        return std::string(p);
    };
    const std::string old_bytes = pattern(5000, kChanged), renamed = "/d/renamed 30-file.bin";
    const std::string missing = "<" + std::string(fat_result_text(FatResultNoFile)) + ">";
    struct Case {
        const char* what;
        std::function<FatResult(FatVolume*)> change;
        std::vector<std::string> outcomes; // what the changed file may read as after a cut
        bool may_move;
    };
    const Case cases[] = {
        {"rename",
         [&](FatVolume* v) { return fat_rename(v, name(kChanged).c_str(), renamed.c_str()); },
         {old_bytes},
         true},
        {"unlink", [&](FatVolume* v) { return fat_unlink(v, name(kChanged).c_str()); }, {old_bytes, missing}, false},
        {"truncate",
         [&](FatVolume* v) {
             FatFile* f = fat_file_alloc();
             FatResult r = fat_open(f, v, name(kChanged).c_str(), FatModeWrite);
             if(r == FatResultOk) r = fat_seek(f, 700);
             if(r == FatResultOk) r = fat_truncate(f);
             FatResult c = fat_close(f);
             fat_file_free(f);
             return r != FatResultOk ? r : c;
         },
         {old_bytes, old_bytes.substr(0, 700)},
         false},
        {"overwrite",
         [&](FatVolume* v) { return write_file(v, name(kChanged).c_str(), "new"); },
         {old_bytes, "", "new"},
         false},
    };
    for(bool gap : {false, true}) {
        for(const Case& c : cases) {
            SCOPED_TRACE(std::string(gap ? "gap, " : "no gap, ") + c.what);
            FatMkfsOptions o{GetParam(), 0, nullptr};
            ASSERT_EQ(fat_mkfs(vol_, &o), FatResultOk);
            ASSERT_EQ(fat_mount(vol_), FatResultOk);
            ASSERT_EQ(fat_mkdir(vol_, "/d"), FatResultOk);
            for(int i = 0; i < kFiles; i++) ASSERT_EQ(write_file(vol_, name(i).c_str(), pattern(5000, i)), FatResultOk);
            for(int i = 0; gap && i < 2; i++) ASSERT_EQ(fat_unlink(vol_, name(i).c_str()), FatResultOk);
            ASSERT_EQ(fat_unmount(vol_), FatResultOk);
            std::unique_ptr<RamDisk> base = disk_->clone();
            FatResult done = FatResultDiskError;
            for(int budget = 0; done != FatResultOk && budget < 64; budget++) {
                SCOPED_TRACE(budget);
                std::unique_ptr<RamDisk> disk = base->clone();
                FatVolume* v = fat_volume_alloc(disk->device(), 0);
                ASSERT_EQ(fat_mount(v), FatResultOk);
                disk->set_write_budget(budget);
                done = c.change(v);
                fat_volume_free(v); // the power goes: nothing more is written
                disk->set_write_budget(-1);
                v = fat_volume_alloc(disk->device(), 0);
                ASSERT_EQ(fat_mount(v), FatResultOk);
                for(int i = gap ? 2 : 0; i < kFiles; i++) {
                    std::string got = read_or_error(v, name(i).c_str());
                    if(i != kChanged) {
                        EXPECT_TRUE(got == pattern(5000, i)) << name(i) << " damaged";
                    } else if(c.may_move && got == missing) {
                        EXPECT_TRUE(read_or_error(v, renamed.c_str()) == old_bytes) << "moved file lost";
                    } else {
                        EXPECT_NE(std::find(c.outcomes.begin(), c.outcomes.end(), got), c.outcomes.end())
                            << name(i) << " damaged: " << got.size() << " bytes";
                    }
                }
                fat_volume_free(v);
            }
            EXPECT_EQ(done, FatResultOk);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Fat, Model, ::testing::Values(FatFormatFat32, FatFormatExfat), param_name);

} // namespace
