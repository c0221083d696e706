// The storage card driver against the card models: bring-up of eMMC and SD cards, identity,
// block transfers, faults, the disk driver and the FAT layer on top of it.
#include "hal_test.h"

#include <board/test.h>
#include <chip/chip.h>
#include <fat/fat.h>
#include <vuxo/core/log.h>
#include <vuxo_hal/vuxo_hal_sdmmc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace hal_test;

namespace {

// The last block starts at byte 2097151 x 512 = 1073741312, so each block's byte address still
// fits the 32-bit command argument.
constexpr uint32_t kEmmcBlocks = 2097152; // 1 GiB (low capacity, byte addresses): room for both partitions

// The tests judge the driver by its return values, by its log text and by the commands the card
// model saw. from_ is a position in the shared log_lines: mark() moves it to the end, and logged()
// and log_since() look only past it. Call mark() right before the step under test, or a message
// from an earlier card can satisfy the check.
class Sdmmc : public testing::Test {
protected:
    void SetUp() override {
        // The level is global state, so TearDown puts the default back for the tests that follow.
        vuxo_log_set_level(VuxoLogLevelDebug);
        board_test::card_clear_faults();
    }
    void TearDown() override {
        // TearDown also runs when an ASSERT ends a test body early, so a fault that was armed but
        // not used up does not reach the next test.
        board_test::card_clear_faults();
        vuxo_log_set_level(VuxoLogLevelDefault);
    }
    // A fresh card, initialised; the log and the card's journal start empty.
    bool bring_up(const board_test::CardSetup& setup) {
        board_test::card_setup(setup);
        mark();
        const bool ok = vuxo_hal_sdmmc_init_card();
        // Reading the journal with true also empties it. Doing this after the init drops the
        // bring-up commands, so that the first entry a test sees belongs to its own transfer.
        board_test::card_journal(true);
        return ok;
    }
    void mark() { from_ = log_lines.size(); }
    bool logged(const std::string& text) const {
        for(size_t i = from_; i < log_lines.size(); i++) {
            if(log_lines[i].find(text) != std::string::npos) return true;
        }
        return false;
    }
    std::string log_since() const {
        std::string out;
        for(size_t i = from_; i < log_lines.size(); i++) out += log_lines[i] + "\n";
        return out;
    }
    // Application commands reuse the index numbers of plain ones, so entries with the app flag are
    // left out. Each comparison adds 0 or 1 to the count.
    static uint32_t count_commands(const std::vector<board_test::CardCommand>& j, uint32_t index) {
        uint32_t n = 0;
        for(const auto& c : j) n += c.index == index && !c.app;
        return n;
    }
    size_t from_ = 0;
};

board_test::CardSetup emmc(uint32_t blocks = kEmmcBlocks) {
    board_test::CardSetup s;
    s.emmc = true;
    s.blocks = blocks;
    return s;
}

board_test::CardSetup sd(uint32_t blocks, int version = 2, bool standard = false) {
    board_test::CardSetup s;
    s.emmc = false;
    s.blocks = blocks;
    s.sd_version = version;
    s.standard_capacity = standard;
    return s;
}

// The term i * 7 repeats every 256 bytes, so without i >> 9 all blocks would be equal and a
// swapped block would go unseen. With seed 1, block 0 starts with 131 and block 1 with 3584 + 131
// + 1, which is 132 in the low byte. The seed shifts the whole sequence, so data left by another
// test does not match.
std::vector<uint8_t> pattern(uint32_t blocks, uint32_t seed) {
    std::vector<uint8_t> v(blocks * 512);
    for(size_t i = 0; i < v.size(); i++) v[i] = static_cast<uint8_t>((i * 7 + seed * 131 + (i >> 9)) & 0xFF);
    return v;
}

} // namespace

TEST_F(Sdmmc, EmmcComesUpWideFastAndNamed) {
    // The counter is not reset by a new card, so the test compares it with its value from before
    // the setup.
    const uint32_t warnings = board_test::card_frequency_warnings();
    board_test::card_setup(emmc(8388608)); // 4 GiB: sector addressing
    mark();
    ASSERT_TRUE(vuxo_hal_sdmmc_init_card()) << log_since();
    EXPECT_TRUE(logged("Found high capacity MMC"));
    EXPECT_FALSE(logged("trying SD card"));
    EXPECT_TRUE(vuxo_hal_sd_alive());
    VuxoHalSdInfo info;
    ASSERT_TRUE(vuxo_hal_sdmmc_get_card_info(&info));
    EXPECT_EQ(info.logical_block_count, 8388608u); // from SEC_COUNT
    EXPECT_EQ(info.logical_block_size, 512u);
    EXPECT_EQ(info.type, VuxoHalSdTypeMMCHighCapacity);
    EXPECT_EQ(info.speed, VuxoHalSdSpeedHigh);
    // The MMC layout: one-byte OEM id ('T'), six product characters of which five fit, 2013-based year.
    EXPECT_EQ(info.manufacturer_id, 0x15);
    // The single OEM byte is given as two hex digits: 'T' is 0x54. The SD cards below give two
    // characters instead, "TZ".
    EXPECT_STREQ(info.oem_id, "54");
    EXPECT_STREQ(info.product_name, "TAZU0");
    EXPECT_EQ(info.product_revision_major, 1);
    EXPECT_EQ(info.product_revision_minor, 2);
    EXPECT_EQ(info.product_serial_number, 0x1234ABCDu);
    EXPECT_EQ(info.manufacturing_month, 6);
    EXPECT_EQ(info.manufacturing_year, 2025);
    // 4-bit DDR at 40 MHz, within what the card allows at every step.
    EXPECT_EQ(board_test::card_clock_hz(), 40000000u);
    // The mask takes in the DDR bit and the two-bit width field only, so other bits of the clock
    // register may change without failing this check.
    EXPECT_EQ(CHIP_SDMMC1.clock & (ChipSdmmc::ClockDdr | chip_mask(ChipSdmmc::ClockWidthShift, 2)),
              ChipSdmmc::ClockDdr | chip_field(ChipSdmmc::ClockWidth4, ChipSdmmc::ClockWidthShift, 2));
    EXPECT_EQ(board_test::card_frequency_warnings(), warnings);
    EXPECT_EQ(board_test::card_state(), 4u); // transfer
}

TEST_F(Sdmmc, LowCapacityEmmcUsesByteAddresses) {
    ASSERT_TRUE(bring_up(emmc(1048576))); // 512 MiB
    VuxoHalSdInfo info;
    vuxo_hal_sdmmc_get_card_info(&info);
    EXPECT_EQ(info.type, VuxoHalSdTypeMMCLowCapacity);
    EXPECT_EQ(info.logical_block_count, 1048576u); // from C_SIZE and C_SIZE_MULT
    auto data = pattern(2, 1);
    ASSERT_TRUE(vuxo_hal_sdmmc_write_blocks(data.data(), 1000, 2, 1000));
    const auto j = board_test::card_journal(true);
    ASSERT_FALSE(j.empty());
    // CMD25 writes several blocks with one command, so the journal's first entry covers both
    // blocks.
    EXPECT_EQ(j[0].index, 25u);
    // Block 1000 goes out as byte 512000. A card with sector addressing would get 1000 here, and
    // mixing up the two puts the data in the wrong place without any error.
    EXPECT_EQ(j[0].argument, 1000u * 512u);
    uint8_t block[512];
    // Block 1001 is compared with the second half of the data, which shows that the blocks after
    // the first one land in sequence too.
    board_test::card_read(1001, block);
    EXPECT_EQ(memcmp(block, data.data() + 512, 512), 0);
}

TEST_F(Sdmmc, SdCardsAfterTheEmmcFallback) {
    struct Case {
        const char* what;
        board_test::CardSetup setup;
        const char* version_line;
        VuxoHalSdType type;
        uint32_t blocks;
        VuxoHalSdSpeed speed;
    };
    // The rows differ in how the card answers CMD8 and in how it is addressed. An SDHC card counts
    // in sectors, while both standard capacity cards take byte addresses, whatever their version.
    const Case cases[] = {
        {"SDHC", sd(15523840), "Response to CMD8, assume SD card v2.x", VuxoHalSdTypeHCXC, 15523840,
         VuxoHalSdSpeedUltraHigh},
        {"SD 1.x", sd(1048576, 1), "No response to CMD8, assume SD card v1.x", VuxoHalSdTypeSC, 1048576,
         VuxoHalSdSpeedNormal},
        // (4095 + 1) x 2^9 x 2^11 = 2^32 bytes: the product needs more than 32 bits.
        {"4 GiB standard capacity", sd(8388608, 2, true), "Response to CMD8", VuxoHalSdTypeSC, 8388608,
         VuxoHalSdSpeedNormal},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.what);
        board_test::card_setup(c.setup);
        mark();
        // Unlike bring_up(), this empties the journal before the init, because the CMD3 count
        // below needs the bring-up commands.
        board_test::card_journal(true);
        ASSERT_TRUE(vuxo_hal_sdmmc_init_card()) << log_since();
        EXPECT_TRUE(logged("MMC init failed, trying SD card"));
        EXPECT_TRUE(logged(c.version_line));
        VuxoHalSdInfo info;
        vuxo_hal_sdmmc_get_card_info(&info);
        EXPECT_EQ(info.type, c.type);
        EXPECT_EQ(info.logical_block_count, c.blocks);
        EXPECT_EQ(info.speed, c.speed);
        EXPECT_STREQ(info.oem_id, "TZ");
        EXPECT_STREQ(info.product_name, "TAZU0");
        EXPECT_EQ(info.product_serial_number, 0x1234ABCDu);
        EXPECT_EQ(info.manufacturing_month, 6);
        EXPECT_EQ(info.manufacturing_year, 2025);
        // The card published address 0 first: asked again.
        EXPECT_EQ(count_commands(board_test::card_journal(true), 3), 2u);
        // Never faster than the 25 MHz an SD card takes without a speed switch.
        EXPECT_LE(board_test::card_clock_hz(), 25000000u);
        // Only the two-bit width field is compared, so this says nothing about the DDR bit.
        EXPECT_EQ(CHIP_SDMMC1.clock & chip_mask(ChipSdmmc::ClockWidthShift, 2),
                  chip_field(ChipSdmmc::ClockWidth4, ChipSdmmc::ClockWidthShift, 2));

        // Last block works, one further is refused before any command.
        auto data = pattern(1, 3);
        std::vector<uint8_t> back(512);
        // The last block has the highest address the card can be sent, which is where a wrong
        // capacity or an overflowing address would show first.
        ASSERT_TRUE(vuxo_hal_sdmmc_write_blocks(data.data(), c.blocks - 1, 1, 1000));
        ASSERT_TRUE(vuxo_hal_sdmmc_read_blocks(back.data(), c.blocks - 1, 1, 1000));
        EXPECT_EQ(back, data);
        // Counting CMD3 emptied the journal, so its first entry now is the write to the last
        // block.
        const auto j = board_test::card_journal(true);
        ASSERT_FALSE(j.empty());
        // For the 4 GiB standard capacity card this is 8388607 x 512 = 4294966784, the highest
        // block address that still fits 32 bits. The SDHC card gets the bare block number.
        EXPECT_EQ(j[0].argument, c.type == VuxoHalSdTypeHCXC ? c.blocks - 1 : (c.blocks - 1) * 512u);
    }
}

TEST_F(Sdmmc, LastBlockAndBeyond) {
    ASSERT_TRUE(bring_up(emmc()));
    auto data = pattern(1, 9);
    std::vector<uint8_t> back(512);
    ASSERT_TRUE(vuxo_hal_sdmmc_write_blocks(data.data(), kEmmcBlocks - 1, 1, 1000));
    ASSERT_TRUE(vuxo_hal_sdmmc_read_blocks(back.data(), kEmmcBlocks - 1, 1, 1000));
    EXPECT_EQ(back, data);
    // Without this, the commands of the write and read above would make the first check for an
    // empty journal fail.
    board_test::card_journal(true);
    struct Range {
        uint32_t address, count;
    };
    // The three ranges start past the end, start inside but end outside, and wrap. In the last one
    // 1 + 0xFFFFFFFF is 0 in 32 bits, so a bounds check that simply adds address and count would
    // let it through.
    for(const Range r : {Range{kEmmcBlocks, 1}, Range{kEmmcBlocks - 1, 2}, Range{1, 0xFFFFFFFFu}}) {
        // Marked anew in each round, so that the message has to come from this very call.
        mark();
        EXPECT_FALSE(vuxo_hal_sdmmc_read_blocks(back.data(), r.address, r.count, 1000));
        EXPECT_TRUE(logged("Address out of range"));
        EXPECT_TRUE(board_test::card_journal(true).empty()); // no command went out
    }
    EXPECT_TRUE(vuxo_hal_sdmmc_read_blocks(back.data(), 0, 0, 1000)); // nothing to do
}

TEST_F(Sdmmc, OddBuffersGoBlockByBlockAlignedOnesInOneCommand) {
    ASSERT_TRUE(bring_up(emmc()));
    const uint32_t blocks = 6;
    auto data = pattern(blocks, 5);
    // The alignment is fixed so that storage + 1 and storage + 3 are certain to be misaligned. The
    // 8 spare bytes leave room for the larger offset and for a guard byte behind the data: 3 +
    // 3072 = 3075, below the size of 3080.
    alignas(4) static uint8_t storage[6 * 512 + 8];
    // Write from an odd address, read back into an odd address.
    memcpy(storage + 1, data.data(), data.size());
    ASSERT_TRUE(vuxo_hal_sdmmc_write_blocks(storage + 1, 100, blocks, 1000));
    auto j = board_test::card_journal(true);
    // CMD24 writes a single block, so six blocks need six of them, and CMD25 must not appear at
    // all.
    EXPECT_EQ(count_commands(j, 24), blocks);
    EXPECT_EQ(count_commands(j, 25), 0u);
    // Clearing the storage removes the data that was just written. Otherwise the comparison could
    // be met by old bytes, and the guard bytes would not be 0.
    memset(storage, 0, sizeof storage);
    ASSERT_TRUE(vuxo_hal_sdmmc_read_blocks(storage + 3, 100, blocks, 1000));
    j = board_test::card_journal(true);
    EXPECT_EQ(count_commands(j, 17), blocks);
    EXPECT_EQ(memcmp(storage + 3, data.data(), data.size()), 0);
    EXPECT_EQ(storage[2], 0); // nothing around it touched
    EXPECT_EQ(storage[3 + data.size()], 0);

    // Aligned: one multi-block command each way, ended by CMD12.
    std::vector<uint8_t> back(data.size());
    // The vector's heap memory is aligned for any basic type, so this read of the same six blocks
    // can go out as one CMD18.
    ASSERT_TRUE(vuxo_hal_sdmmc_read_blocks(back.data(), 100, blocks, 1000));
    j = board_test::card_journal(true);
    EXPECT_EQ(count_commands(j, 18), 1u);
    EXPECT_EQ(count_commands(j, 17), 0u);
    EXPECT_EQ(count_commands(j, 12), 1u);
    EXPECT_EQ(back, data);
}

TEST_F(Sdmmc, FaultsFailTheTransferAndTheCardUntilInitialisedAgain) {
    struct Case {
        const char* what;
        board_test::CardFaultKind kind;
        int command;
        uint64_t value;
        bool write;
        const char* line;
    };
    // Each line is the driver's own message with its error bits. 0x0000000c joins 0x00000008, seen
    // in the time-out row, with 0x00000004, which BringUpFailures gets when no card answers. The
    // command is -1 where the fault hits the data and not one particular command.
    const Case cases[] = {
        {"CRC on the read command", board_test::CardFaultKind::CommandCrc, 18, 0, false,
         "SDMMC_CmdReadMultiBlock failed with error 0x00000001"},
        {"CRC on the write command", board_test::CardFaultKind::CommandCrc, 25, 0, true,
         "sdmmc_write_blocks_dma failed with error 0x00000001"},
        {"CRC on read data", board_test::CardFaultKind::DataCrc, -1, 0, false, "DMA operation error 0x00000002"},
        {"CRC on written data", board_test::CardFaultKind::DataCrc, -1, 0, true, "DMA operation error 0x00000002"},
        {"read data time-out", board_test::CardFaultKind::DataTimeout, -1, 0, false, "DMA operation error 0x00000008"},
        // A dead card does not answer the stop command either.
        {"card dies mid-write", board_test::CardFaultKind::DiesAfter, -1, 3, true, "DMA operation error 0x0000000c"},
        {"card dies mid-read", board_test::CardFaultKind::DiesAfter, -1, 2, false, "DMA operation error 0x0000000c"},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The card is set up afresh for each row, so a row does not depend on how the one before
        // it ended.
        ASSERT_TRUE(bring_up(emmc()));
        ASSERT_EQ(sd_disk_status(0), 0);
        auto data = pattern(8, 7);
        // Armed only after the bring-up, so that the fault meets the transfer and not the
        // initialisation.
        board_test::card_fault(c.kind, c.command, 1, c.value);
        mark();
        // The transfer goes through drive 1, yet both drives are checked afterwards: they share
        // one card, so a failure on either makes both not ready.
        const uint8_t r = c.write ? sd_disk_write(1, data.data(), 4000, 8) : sd_disk_read(1, data.data(), 4000, 8);
        EXPECT_EQ(r, SdDiskResultError);
        EXPECT_TRUE(logged(c.line)) << log_since();
        EXPECT_TRUE(logged(" for 8 blocks at 0x00000fa0")) << log_since();
        EXPECT_FALSE(vuxo_hal_sd_alive());
        EXPECT_EQ(sd_disk_status(0), SdDiskStatusNotInitialised);
        EXPECT_EQ(sd_disk_status(1), SdDiskStatusNotInitialised);
        uint32_t count = 0;
        EXPECT_EQ(sd_disk_ioctl(0, SdDiskIoctlSectorCount, &count), SdDiskResultNotReady);
        EXPECT_EQ(sd_disk_ioctl(1, SdDiskIoctlSync, nullptr), SdDiskResultNotReady);
        if(c.kind == board_test::CardFaultKind::DiesAfter && c.write) {
            // The blocks before the card died are on it.
            uint8_t block[512];
            // The card dies after 3 blocks, so 4000, 4001 and 4002 were written. Block 4002 is the
            // last of these and holds the data from offset 1024 on.
            board_test::card_read(4002, block);
            EXPECT_EQ(memcmp(block, data.data() + 2 * 512, 512), 0);
        }
        // Initialised again, it works.
        board_test::card_clear_faults();
        // The same card is started again without card_setup(). A new init is enough to bring both
        // the disk status and the ioctls back.
        ASSERT_TRUE(vuxo_hal_sdmmc_init_card());
        EXPECT_EQ(sd_disk_status(0), 0);
        EXPECT_EQ(sd_disk_ioctl(0, SdDiskIoctlSectorCount, &count), SdDiskResultOk);
        EXPECT_EQ(count, kEmmcBlocks);
        EXPECT_EQ(sd_disk_write(0, data.data(), 4000, 8), SdDiskResultOk);
    }
}

// The card on an image file whose writes the host refuses from an offset on (a file size limit:
// EFBIG, as a full disk gives ENOSPC): each refused block is a failed transfer, never a success,
// and a file written through the FAT layer fails; the card works again once the host takes writes.
TEST_F(Sdmmc, HostWriteFailuresAreCardErrors) {
    // mkdtemp() replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/tazu_sdmmc_host_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string d = dir;
    if(FILE* f = fopen((d + "/card.json").c_str(), "w")) {
        fprintf(f, "{\"type\": \"emmc\", \"blocks\": 131072}\n"); // 64 MiB
        fclose(f);
    }
    board_test::card_load_state_dir(d);
    mark();
    ASSERT_TRUE(vuxo_hal_sdmmc_init_card());
    char path[4];
    const FatBlockDevice* device = fatfs_init(path, 0);
    // The size asked for is the whole card. As the partition starts at 1 MiB, it cannot get all of
    // it.
    const uint32_t sizes[4] = {131072, 0, 0, 0}; // one partition, from 1 MiB on
    ASSERT_EQ(fat_fdisk(device, sizes), FatResultOk);
    FatVolume* volume = fat_volume_alloc(device, 1);
    ASSERT_EQ(fat_mkfs(volume, nullptr), FatResultOk);
    ASSERT_EQ(fat_mount(volume), FatResultOk);
    // Made before the limit is set, so that the end of the test can tell what was already on the
    // card from what failed.
    ASSERT_EQ(fat_mkdir(volume, "before"), FatResultOk);

    // Keeps the limits as they were, whatever they are, so that they can be put back after the
    // refused writes.
    struct rlimit unlimited {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &unlimited), 0);
    // By default SIGXFSZ ends the process when a write passes the limit. Ignored, it lets the
    // write return EFBIG, which is the failure wanted here.
    signal(SIGXFSZ, SIG_IGN);
    // Only the soft limit is lowered. The hard limit stays as it was, because a process without
    // privileges could not raise it again. The limit of 1 MiB equals 2048 blocks.
    const struct rlimit limited = {1u << 20, unlimited.rlim_max}; // the whole volume lies above
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    EXPECT_EQ(fat_mkdir(volume, "after"), FatResultDiskError);
    // The refused block (data CRC fail) and the card's ERROR status bit.
    EXPECT_TRUE(logged("DMA operation error 0x00010002")) << log_since();
    auto data = pattern(8, 3);
    ASSERT_TRUE(vuxo_hal_sdmmc_init_card());
    // Block 4000 starts at byte 2048000, above the limit of 1048576, so the host refuses it.
    EXPECT_EQ(sd_disk_write(0, data.data(), 4000, 8), SdDiskResultError);
    // Block 100 ends at byte 51712, well below the limit. It goes through right after the failed
    // write, without another init in between.
    EXPECT_EQ(sd_disk_write(0, data.data(), 100, 1), SdDiskResultOk) << "below the limit";
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &unlimited), 0);
    signal(SIGXFSZ, SIG_DFL);

    // The host takes writes again: the card, started again, does too; nothing half-made is there.
    ASSERT_TRUE(vuxo_hal_sdmmc_init_card());
    ASSERT_EQ(fat_mount(volume), FatResultOk);
    FatEntryInfo info;
    EXPECT_EQ(fat_stat(volume, "before", &info), FatResultOk);
    // The name must be absent and not half-made, so that the same fat_mkdir() that failed can
    // succeed now.
    EXPECT_EQ(fat_stat(volume, "after", &info), FatResultNoFile);
    EXPECT_EQ(fat_mkdir(volume, "after"), FatResultOk);
    EXPECT_EQ(sd_disk_write(0, data.data(), 4000, 8), SdDiskResultOk);
    EXPECT_EQ(fat_unmount(volume), FatResultOk);
    fat_volume_free(volume);
    board_test::card_setup(emmc()); // the image file is let go
    // rmdir() takes only an empty directory, so the image and the description have to go first.
    unlink((d + "/card.img").c_str());
    unlink((d + "/card.json").c_str());
    rmdir(dir);
}

TEST_F(Sdmmc, BringUpFailures) {
    struct Case {
        const char* what;
        board_test::CardSetup setup;
        bool present;
        const char* line;
    };
    board_test::CardSetup locked = sd(15523840);
    locked.locked = true;
    // Both rows fail in both attempts, first as MMC and then as SD. The line in the table is the
    // one that tells the two causes apart.
    const Case cases[] = {
        {"no card", emmc(), false, "sdmmc_power_on failed with error 0x00000004"},
        {"locked SD card", locked, true, "SD Card unlock failed"},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.what);
        board_test::card_setup(c.setup);
        board_test::card_present(c.present);
        mark();
        EXPECT_FALSE(vuxo_hal_sdmmc_init_card());
        EXPECT_TRUE(logged("MMC init failed, trying SD card"));
        EXPECT_TRUE(logged(c.line)) << log_since();
        EXPECT_TRUE(logged("SD card init failed"));
        EXPECT_FALSE(vuxo_hal_sd_alive());
        // The EXPECT checks above do not leave the loop, so the card is put back for the next row
        // even when one of them fails.
        board_test::card_present(true);
    }
    // A CRC error on the eMMC's identification answer makes it fall back and fail on SD too.
    board_test::card_setup(emmc());
    // CMD2 asks for the card's identification and belongs to the start of both eMMC and SD cards.
    board_test::card_fault(board_test::CardFaultKind::CommandCrc, 2, 0);
    mark();
    EXPECT_FALSE(vuxo_hal_sdmmc_init_card());
    EXPECT_TRUE(logged("sdmmc_mmc_init_card failed with error 0x00000001")) << log_since();
    EXPECT_TRUE(logged("sdmmc_init_mmc failed"));
    // An SD card without the 4-bit bus stays on one line.
    board_test::CardSetup narrow = sd(15523840);
    narrow.wide_bus = false;
    // The fault on CMD2 must be gone before the next card starts, since the SD start uses that
    // command too.
    board_test::card_clear_faults();
    ASSERT_TRUE(bring_up(narrow));
    // A width field of 0 means a single data line. The transfers below show that the driver does
    // not assume four lines once the card has refused them.
    EXPECT_EQ(CHIP_SDMMC1.clock & chip_mask(ChipSdmmc::ClockWidthShift, 2), 0u);
    auto data = pattern(3, 2);
    std::vector<uint8_t> back(data.size());
    ASSERT_TRUE(vuxo_hal_sdmmc_write_blocks(data.data(), 77, 3, 1000));
    ASSERT_TRUE(vuxo_hal_sdmmc_read_blocks(back.data(), 77, 3, 1000));
    EXPECT_EQ(back, data);
}

TEST_F(Sdmmc, TimedOutTransferLeavesTheBufferAlone) {
    ASSERT_TRUE(bring_up(emmc()));
    auto data = pattern(4, 11);
    ASSERT_TRUE(vuxo_hal_sdmmc_write_blocks(data.data(), 300, 4, 1000));
    // A fill value that the card's data does not consist of, so any block that arrives late would
    // change the buffer.
    std::vector<uint8_t> buffer(4 * 512, 0xEE);
    // The delay of 60000 is in microseconds. The read below waits only 20 ms, so it gives up about
    // 40 ms before the data is due.
    board_test::card_fault(board_test::CardFaultKind::Slow, -1, 1, 60000); // data 60 ms late
    mark();
    EXPECT_FALSE(vuxo_hal_sdmmc_read_blocks(buffer.data(), 300, 4, 20));
    EXPECT_TRUE(logged("DMA operation timeout for 4 blocks at 0x0000012c")) << log_since();
    // Long enough for the late data to have come. The driver must have stopped the transfer before
    // it returned, as a caller may free or reuse the buffer straight after a time-out.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    for(uint8_t b : buffer) ASSERT_EQ(b, 0xEE); // the late data never landed
    EXPECT_FALSE(vuxo_hal_sd_alive());
}

TEST_F(Sdmmc, DiskDriverOperations) {
    ASSERT_TRUE(bring_up(emmc()));
    // Exactly enough for a path such as "0:/" and its terminating zero.
    char path[4];
    const FatBlockDevice* d0 = fatfs_init(path, 0);
    EXPECT_STREQ(path, "0:/");
    const FatBlockDevice* d1 = fatfs_init(path, 1);
    EXPECT_STREQ(path, "1:/");
    ASSERT_NE(d0, d1);
    EXPECT_EQ(sd_disk_initialize(0), 0);
    uint32_t count = 0, erase = 0;
    uint16_t size = 0;
    EXPECT_EQ(sd_disk_ioctl(0, SdDiskIoctlSync, nullptr), SdDiskResultOk);
    EXPECT_EQ(sd_disk_ioctl(0, SdDiskIoctlSectorCount, &count), SdDiskResultOk);
    // The sector size is stored through a 16-bit variable, the other two values through 32-bit
    // ones. The ioctl gets a bare pointer, so a caller has to match the width by itself.
    EXPECT_EQ(sd_disk_ioctl(0, SdDiskIoctlSectorSize, &size), SdDiskResultOk);
    EXPECT_EQ(sd_disk_ioctl(0, SdDiskIoctlEraseBlockSize, &erase), SdDiskResultOk);
    // 9 is not a request the driver knows, and it must be refused as a bad parameter even though
    // the card is ready.
    EXPECT_EQ(sd_disk_ioctl(0, 9, &erase), SdDiskResultParameterError);
    EXPECT_EQ(count, kEmmcBlocks);
    EXPECT_EQ(size, 512);
    EXPECT_EQ(erase, 512u);
    uint32_t sectors = 0;
    // The same count through the function table that the FAT layer uses, here on the second drive.
    EXPECT_EQ(d1->sector_count(d1->context, &sectors), FatDiskOk);
    EXPECT_EQ(sectors, kEmmcBlocks);
}

// Both partitions formatted through the disk driver, files written and read back, then the
// image checked by fsck.exfat.
TEST_F(Sdmmc, FatLayerOnTheCardPassesFsck) {
    ASSERT_TRUE(bring_up(emmc()));
    char path[4];
    const FatBlockDevice* devices[2] = {fatfs_init(path, 0), fatfs_init(path, 1)};
    // The two sizes add up to the whole card, but the first partition starts at sector 2048. The
    // second one therefore asks for 1572864 sectors and gets 1570816.
    const uint32_t sizes[4] = {0x80000, kEmmcBlocks - 0x80000, 0, 0};
    ASSERT_EQ(fat_fdisk(devices[0], sizes), FatResultOk);
    FatVolume* volumes[2];
    for(int v = 0; v < 2; v++) {
        volumes[v] = fat_volume_alloc(devices[v], static_cast<uint8_t>(v + 1));
        FatMkfsOptions options = {FatFormatExfat, 0, "Zembrik SD"};
        ASSERT_EQ(fat_mkfs(volumes[v], &options), FatResultOk) << v;
        ASSERT_EQ(fat_mount(volumes[v]), FatResultOk);
        ASSERT_EQ(fat_mkdir(volumes[v], "dir"), FatResultOk);
        FatFile* f = fat_file_alloc();
        auto data = pattern(300, static_cast<uint32_t>(v));                    // 150 KiB
        ASSERT_EQ(fat_open(f, volumes[v], "dir/file.bin", 0x0A), FatResultOk); // write, create always
        uint32_t done = 0;
        // Starting at offset 1 makes the buffer misaligned, and 153599 bytes is one short of 300
        // sectors, so the end of the file is a partial sector.
        ASSERT_EQ(fat_write(f, data.data() + 1, static_cast<uint32_t>(data.size() - 1), &done), FatResultOk);
        EXPECT_EQ(done, data.size() - 1);
        ASSERT_EQ(fat_close(f), FatResultOk);
        ASSERT_EQ(fat_open(f, volumes[v], "dir/file.bin", 0x01), FatResultOk);
        // Three extra bytes make room for reading into another odd address, with a different
        // offset from the write.
        std::vector<uint8_t> back(data.size() + 3);
        ASSERT_EQ(fat_read(f, back.data() + 3, static_cast<uint32_t>(data.size() - 1), &done), FatResultOk);
        EXPECT_EQ(done, data.size() - 1);
        EXPECT_EQ(memcmp(back.data() + 3, data.data() + 1, data.size() - 1), 0);
        fat_file_free(f);
        FatVolumeInfo info;
        ASSERT_EQ(fat_getfree(volumes[v], &info), FatResultOk);
        EXPECT_EQ(info.type, FatTypeExfat);
    }
    for(FatVolume* v : volumes) {
        // Both volumes are unmounted before the image is copied, so that the checker sees them as
        // closed file systems.
        EXPECT_EQ(fat_unmount(v), FatResultOk);
        fat_volume_free(v);
    }

    // The card image out to files, one per partition, for the real checker.
    char dir[] = "/tmp/tazu_sdmmc_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const uint32_t starts[2] = {2048, 2048 + 0x80000};
    const uint32_t counts[2] = {0x80000, kEmmcBlocks - 2048 - 0x80000};
    uint8_t mbr[512];
    board_test::card_read(0, mbr);
    for(int v = 0; v < 2; v++) {
        uint32_t lba, n;
        // The partition table starts at byte 446 with 16 bytes per entry: the type is at 4, the
        // first sector at 8 and the sector count at 12. For the second entry the first sector is
        // at 446 + 16 + 8 = 470, which is not aligned, hence the memcpy().
        memcpy(&lba, mbr + 446 + 16 * v + 8, 4);
        memcpy(&n, mbr + 446 + 16 * v + 12, 4);
        EXPECT_EQ(mbr[446 + 16 * v + 4], 0x07);
        EXPECT_EQ(lba, starts[v]);
        EXPECT_EQ(n, counts[v]);
        const std::string image = std::string(dir) + "/part" + std::to_string(v + 1) + ".img";
        const int fd = open(image.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        // Gives the file its full size at once. Blocks never written read back as zeros, so the
        // loop can skip zero blocks and the image takes little room on the host.
        ASSERT_EQ(ftruncate(fd, static_cast<off_t>(n) * 512), 0);
        static const uint8_t zero[512] = {};
        uint8_t block[512];
        for(uint32_t b = 0; b < n; b++) {
            board_test::card_read(lba + b, block);
            if(memcmp(block, zero, 512) != 0) {
                ASSERT_EQ(pwrite(fd, block, 512, static_cast<off_t>(b) * 512), 512);
            }
        }
        close(fd);
        // With -n the checker only reports and repairs nothing. Its output goes to a file so that
        // a failure can show it.
        const std::string cmd = "fsck.exfat -n " + image + " > " + image + ".log 2>&1";
        const int rc = system(cmd.c_str());
        std::string output;
        if(FILE* f = fopen((image + ".log").c_str(), "r")) {
            char text[4096];
            output.assign(text, fread(text, 1, sizeof text, f));
            fclose(f);
        }
        EXPECT_EQ(rc, 0) << output;
        unlink((image + ".log").c_str());
        unlink(image.c_str());
    }
    rmdir(dir);
}
