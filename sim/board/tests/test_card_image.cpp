// The card image file of a state directory, beyond the 2 GiB a 32-bit file offset reaches.
#include "board.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

TEST(CardImage, BlocksBeyondTwoGibibytesLandAtTheirOffset) {
    char dir[] = "/tmp/tazu_card_image_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string d = dir;
    std::ofstream(d + "/card.json") << "{\"type\": \"emmc\", \"blocks\": 8388608}\n"; // 4 GiB
    {
        board::Card card;
        card.load_state_dir(d);
        EXPECT_EQ(std::filesystem::file_size(d + "/card.img"), 8388608ull * 512);
        uint8_t block[512];
        for(int i = 0; i < 512; i++) block[i] = static_cast<uint8_t>(i * 7);
        card.image_write(6000000, block); // at 2.86 GiB
        card.image_write(8388607, block); // the last block
    }
    // Read back without the model: the bytes sit where the block number says.
    FILE* f = fopen((d + "/card.img").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    for(uint64_t b : {6000000ull, 8388607ull}) {
        uint8_t got[512] = {};
        ASSERT_EQ(fseeko(f, static_cast<off_t>(b * 512), SEEK_SET), 0);
        ASSERT_EQ(fread(got, 1, 512, f), 512u);
        for(int i = 0; i < 512; i++) ASSERT_EQ(got[i], static_cast<uint8_t>(i * 7)) << "block " << b;
    }
    fclose(f);
    std::filesystem::remove_all(d);
}

} // namespace
