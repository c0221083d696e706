// Long random operation sequences checked against a model, and power cuts.
#include "random_ops.h"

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

INSTANTIATE_TEST_SUITE_P(Fat, Model, ::testing::Values(FatFormatFat32, FatFormatExfat), param_name);

} // namespace
