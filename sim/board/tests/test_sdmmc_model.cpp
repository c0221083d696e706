// The SDMMC controller and the card models, driven through the registers alone.
#include <board/test.h>
#include <chip/chip.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

namespace {

ChipSdmmc& sd = CHIP_SDMMC1;

void pin_af12(uint32_t port, uint32_t pin) {
    ChipGpio& g = CHIP_GPIO(port);
    g.mode.modify(chip_mask(2 * pin, 2), chip_field(ChipGpio::ModeAlternate, 2 * pin, 2));
    g.alternate[pin / 8].modify(chip_mask(4 * (pin % 8), 4), chip_field(12, 4 * (pin % 8), 4));
}

// The controller at 400 kHz of the 48 MHz kernel clock, one data line, pins connected.
void controller_on() {
    CHIP_RCC.enable[ChipRccGroupAhb2a] |= (1u << 2) | (1u << 3) | (1u << 27);
    for(uint32_t pin = 8; pin <= 12; pin++) pin_af12(2, pin);
    pin_af12(3, 2);
    sd.clock = chip_field(60, ChipSdmmc::ClockDividerShift, ChipSdmmc::ClockDividerWidth) | ChipSdmmc::ClockFlowControl;
    sd.power = ChipSdmmc::PowerOn;
}

// One command; the status flags it ended with.
uint32_t send(uint32_t index, uint32_t argument, uint32_t response, uint32_t extra = 0) {
    sd.clear = ChipSdmmc::StatusStaticFlags;
    sd.argument = argument;
    sd.command = chip_field(index, 0, 6) | chip_field(response, ChipSdmmc::CommandResponseShift, 2) |
        ChipSdmmc::CommandEnable | extra;
    return sd.status & ChipSdmmc::StatusCommandFlags;
}

// An eMMC to the transfer state with relative address 2.
void emmc_to_transfer() {
    EXPECT_EQ(send(0, 0, ChipSdmmc::ResponseNone), ChipSdmmc::StatusCommandSent);
    uint32_t ocr = 0;
    for(int i = 0; i < 10 && !(ocr & 0x80000000u); i++) {
        ASSERT_EQ(send(1, 0xC0FF8000u, ChipSdmmc::ResponseShortNoCrc), ChipSdmmc::StatusCommandResponseEnd);
        ocr = sd.response[0];
    }
    EXPECT_EQ(ocr >> 24, 0xC0u); // ready, sector addressing
    ASSERT_EQ(send(2, 0, ChipSdmmc::ResponseLong), ChipSdmmc::StatusCommandResponseEnd);
    EXPECT_EQ(sd.response[0] >> 24, 0x15u); // MID
    ASSERT_EQ(send(3, 2u << 16, ChipSdmmc::ResponseShort), ChipSdmmc::StatusCommandResponseEnd);
    ASSERT_EQ(send(7, 2u << 16, ChipSdmmc::ResponseShort), ChipSdmmc::StatusCommandResponseEnd);
    ASSERT_EQ(send(13, 2u << 16, ChipSdmmc::ResponseShort), ChipSdmmc::StatusCommandResponseEnd);
    EXPECT_EQ((sd.response[0] >> 9) & 0xF, 4u); // transfer
    EXPECT_TRUE(sd.response[0] & (1u << 8));    // ready for data
}

uint32_t wait_data() {
    const uint32_t ends = ChipSdmmc::StatusDataEnd | ChipSdmmc::StatusDataCrcFail | ChipSdmmc::StatusDataTimeout |
        ChipSdmmc::StatusIdmaError | ChipSdmmc::StatusRxOverrun;
    for(int i = 0; i < 2000 && !(sd.status & ends); i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return sd.status & ends;
}

} // namespace

TEST(SdmmcModel, EmmcStatesRegistersAndBlocks) {
    board_test::CardSetup setup;
    setup.blocks = 8388608;
    board_test::card_setup(setup);
    controller_on();
    EXPECT_EQ(board_test::card_clock_hz(), 400000u);
    // Commands out of order get no answer.
    EXPECT_EQ(send(2, 0, ChipSdmmc::ResponseLong), ChipSdmmc::StatusCommandTimeout);
    emmc_to_transfer();

    // The extended CSD through the FIFO: SEC_COUNT and CARD_TYPE.
    sd.idma_control = 0;
    sd.data_timer = 0xFFFFFF;
    sd.data_length = 512;
    sd.data_control = chip_field(9, ChipSdmmc::DataBlockSizeShift, 4) | ChipSdmmc::DataToController;
    ASSERT_EQ(send(8, 0, ChipSdmmc::ResponseShort, ChipSdmmc::CommandTransfer), ChipSdmmc::StatusCommandResponseEnd);
    uint8_t ext[512] = {};
    uint32_t got = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2); // 10 ms at 400 kHz
    while(got < 512 && std::chrono::steady_clock::now() < until) {
        if(sd.status & ChipSdmmc::StatusRxData) {
            const uint32_t w = sd.fifo;
            memcpy(ext + got, &w, 4);
            got += 4;
        }
    }
    ASSERT_EQ(got, 512u);
    EXPECT_TRUE(wait_data() & ChipSdmmc::StatusDataEnd);
    uint32_t sectors;
    memcpy(&sectors, ext + 212, 4);
    EXPECT_EQ(sectors, 8388608u);
    EXPECT_EQ(ext[196], 0x07);

    // A CMD6 with busy; a bad value is a SWITCH_ERROR in the next status.
    EXPECT_EQ(send(6, (3u << 24) | (183u << 16) | (9u << 8), ChipSdmmc::ResponseShort),
              ChipSdmmc::StatusCommandResponseEnd);
    for(int i = 0; i < 1000 && (sd.status & ChipSdmmc::StatusBusy); i++)
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    EXPECT_TRUE(sd.status & ChipSdmmc::StatusBusyEnd);
    send(13, 2u << 16, ChipSdmmc::ResponseShort);
    EXPECT_TRUE(sd.response[0] & (1u << 7));

    // Two blocks by internal DMA, and the data-end interrupt on line 78 when unmasked.
    alignas(4) static uint8_t buffer[1024];
    for(int i = 0; i < 1024; i++) buffer[i] = static_cast<uint8_t>(i * 3);
    board_test::card_write(7, buffer);
    board_test::card_write(8, buffer + 512);
    memset(buffer, 0, sizeof buffer);
    sd.data_length = 1024;
    sd.data_control = chip_field(9, ChipSdmmc::DataBlockSizeShift, 4) | ChipSdmmc::DataToController;
    sd.idma_base = chip_bus_address(buffer);
    sd.idma_control = ChipSdmmc::IdmaEnable;
    ASSERT_EQ(send(18, 7, ChipSdmmc::ResponseShort, ChipSdmmc::CommandTransfer), ChipSdmmc::StatusCommandResponseEnd);
    EXPECT_TRUE(wait_data() & ChipSdmmc::StatusDataEnd);
    EXPECT_EQ(buffer[513], static_cast<uint8_t>(513 * 3));
    EXPECT_EQ(send(12, 0, ChipSdmmc::ResponseShort, ChipSdmmc::CommandStop), ChipSdmmc::StatusCommandResponseEnd);

    // Out of range: an error in the response and no data, so the data timer runs out.
    sd.data_timer = 4000; // 10 ms at 400 kHz
    ASSERT_EQ(send(17, 8388608, ChipSdmmc::ResponseShort, ChipSdmmc::CommandTransfer),
              ChipSdmmc::StatusCommandResponseEnd);
    EXPECT_TRUE(sd.response[0] & (1u << 31));
    EXPECT_EQ(wait_data(), ChipSdmmc::StatusDataTimeout);

    // The internal DMA refuses unaligned or unmapped buffers.
    sd.data_length = 512;
    sd.idma_base = 0x1000;
    ASSERT_EQ(send(17, 7, ChipSdmmc::ResponseShort, ChipSdmmc::CommandTransfer), ChipSdmmc::StatusCommandResponseEnd);
    EXPECT_EQ(wait_data(), ChipSdmmc::StatusIdmaError);
}

TEST(SdmmcModel, FaultsAndAbsentCard) {
    board_test::card_setup({});
    controller_on();
    board_test::card_present(false);
    EXPECT_EQ(send(1, 0xC0FF8000u, ChipSdmmc::ResponseShortNoCrc), ChipSdmmc::StatusCommandTimeout);
    board_test::card_present(true);
    emmc_to_transfer();
    // A CRC error on one response only; a response without CRC never shows one.
    board_test::card_fault(board_test::CardFaultKind::CommandCrc, 13, 1);
    EXPECT_EQ(send(13, 2u << 16, ChipSdmmc::ResponseShort), ChipSdmmc::StatusCommandCrcFail);
    EXPECT_EQ(send(13, 2u << 16, ChipSdmmc::ResponseShort), ChipSdmmc::StatusCommandResponseEnd);
    // A data CRC error on the block.
    alignas(4) static uint8_t buffer[512];
    board_test::card_fault(board_test::CardFaultKind::DataCrc);
    sd.data_timer = 0xFFFFFF;
    sd.data_length = 512;
    sd.data_control = chip_field(9, ChipSdmmc::DataBlockSizeShift, 4) | ChipSdmmc::DataToController;
    sd.idma_base = chip_bus_address(buffer);
    sd.idma_control = ChipSdmmc::IdmaEnable;
    ASSERT_EQ(send(17, 1, ChipSdmmc::ResponseShort, ChipSdmmc::CommandTransfer), ChipSdmmc::StatusCommandResponseEnd);
    EXPECT_EQ(wait_data(), ChipSdmmc::StatusDataCrcFail);
    // The clock gate hides the block.
    CHIP_RCC.enable[ChipRccGroupAhb2a] &= ~(1u << 27);
    EXPECT_EQ(sd.power.read(), 0u);
    CHIP_RCC.enable[ChipRccGroupAhb2a] |= 1u << 27;
}
