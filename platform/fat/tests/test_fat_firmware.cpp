// The firmware build of the layer, on the firmware's own heap: it works there and gives back
// every byte it takes.
#include "fat_test_util.h"

#include <vuxo/core/memmgr.h>

namespace {

void exercise(RamDisk& disk, FatFormat format) {
    FatVolume* v = fat_volume_alloc(disk.device(), 0);
    ASSERT_NE(v, nullptr);
    FatMkfsOptions o{format, 0, "Zembrik SD"};
    ASSERT_EQ(fat_mkfs(v, &o), FatResultOk);
    ASSERT_EQ(fat_mount(v), FatResultOk);
    ASSERT_EQ(fat_mkdir(v, "/apps_data"), FatResultOk);
    std::string data = pattern(70000, 5);
    ASSERT_EQ(write_file(v, "/apps_data/settings of the clock.json", data), FatResultOk);
    EXPECT_EQ(read_or_error(v, "/APPS_DATA/Settings Of The Clock.json"), data);
    EXPECT_EQ(list_dir(v, "/apps_data"), (std::vector<std::string>{"settings of the clock.json"}));
    FatVolumeInfo info;
    ASSERT_EQ(fat_getfree(v, &info), FatResultOk);
    EXPECT_EQ(info.type, format == FatFormatExfat ? FatTypeExfat : FatTypeFat32);
    FatFile* open_left = fat_file_alloc();
    ASSERT_EQ(fat_open(open_left, v, "/apps_data/settings of the clock.json", FatModeRead), FatResultOk);
    ASSERT_EQ(fat_unmount(v), FatResultOk);
    fat_file_free(open_left); // a stale object is freed as well
    fat_volume_free(v);
}

TEST(FatFirmware, WorksOnTheDeviceHeapWithoutLeaks) {
    for(FatFormat f : {FatFormatFat32, FatFormatExfat}) {
        SCOPED_TRACE(format_name(f));
        RamDisk disk(64 << 20);
        exercise(disk, f);
        size_t before = memmgr_get_free_heap();
        for(int i = 0; i < 3; i++) exercise(disk, f);
        EXPECT_EQ(memmgr_get_free_heap(), before);
    }
}

} // namespace
