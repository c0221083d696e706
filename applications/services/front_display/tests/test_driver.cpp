// The LED-matrix driver and row scanning against the panel the virtual board decodes off the
// OCTOSPI, SPI2 and timer wires.
#include "front_display_driver_i.h"
#include "front_display_test.h"

#include <board/front_panel.h>
#include <chip/chip.h>
#include <board/host.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

using namespace front_test;

namespace {

uint32_t load_done_count;

void count_load_done(void*) {
    __atomic_add_fetch(&load_done_count, 1, __ATOMIC_RELEASE);
}

uint32_t load_dones() {
    return __atomic_load_n(&load_done_count, __ATOMIC_ACQUIRE);
}

class DriverTest : public testing::Test {
protected:
    void start(uint8_t brightness) {
        load_done_count = 0;
        front_display_scan_init();
        front_display_driver_init(brightness);
        front_display_driver_set_update_callback(count_load_done, nullptr);
        front_display_scan_start();
        front_display_driver_start();
        vuxo_delay_ms(5); // as the service does: the eleventh transfer ends meanwhile
        started_ = true;
    }
    void TearDown() override {
        if(!started_) return;
        front_display_scan_deinit();
        front_display_driver_deinit();
    }
    // Sends a frame and waits for its load done; the panel then shows it. A load-done missing
    // after 2 s was lost (a heavily loaded host can keep the matrix model from seeing its handler
    // in time): the frame goes again, as the service's watchdog sends it, three times at most.
    board_test::FrontPanel show(const std::vector<uint8_t>& frame) {
        bool done = false;
        for(int attempt = 0; attempt < 3 && !done; attempt++) {
            const uint32_t before = load_dones();
            front_display_driver_send_frame(frame.data());
            done = wait_for([&] { return load_dones() > before; }, 2000);
        }
        EXPECT_TRUE(done);
        return board_test::front_panel();
    }
    bool started_ = false;
};

} // namespace

TEST(DriverTables, GammaAndIndexTables) {
    uint16_t lut[256];
    front_display_gamma_lut_generate(lut, 100);
    const std::pair<uint32_t, uint16_t> full[] = {{0, 0},      {8, 3},       {16, 24},    {64, 1262},
                                                  {128, 9146}, {192, 29131}, {255, 65535}};
    for(const auto& [in, out] : full) EXPECT_EQ(lut[in], out) << in;
    front_display_gamma_lut_generate(lut, 50);
    EXPECT_EQ(lut[255], 32767);
    front_display_gamma_lut_generate(lut, 0);
    EXPECT_TRUE(std::all_of(lut, lut + 256, [](uint16_t v) { return v == 0; }));

    std::vector<uint16_t> index(FRONT_DISPLAY_SLOTS);
    front_display_index_lut_generate(index.data());
    const uint16_t first[] = {1128, 1104, 1080, 1056, 1032, 1008};
    EXPECT_TRUE(std::equal(first, first + 6, index.begin()));
    EXPECT_EQ(index[24], 48);
    EXPECT_EQ(index[48], 1129);
    EXPECT_EQ(index[1151], 527);
    std::sort(index.begin(), index.end());
    for(uint32_t i = 0; i < FRONT_DISPLAY_SLOTS; i++) ASSERT_EQ(index[i], i);
}

TEST(DriverTables, WordEncodingPutsLeOnTheLastCycles) {
    uint8_t out[4];
    led_driver_encode_cmd_16(out, 0xA5C3, 0);
    // Bits MSB first in pairs: the data on the even bits, LE (odd bits) low.
    EXPECT_EQ(out[0], 0x44); // 1010 -> 0x40 | 0x04
    EXPECT_EQ(out[1], 0x11); // 0101
    EXPECT_EQ(out[2], 0x50); // 1100
    EXPECT_EQ(out[3], 0x05); // 0011
    led_driver_encode_cmd_16(out, 0, LedDriverCmdVsync);
    EXPECT_EQ(out[3], 0x2A); // the last three cycles: bits 5, 3, 1
    EXPECT_EQ(out[2], 0x00);
}

TEST_F(DriverTest, StartUpTakesElevenTransfersAndTheTwelfthReportsLoadDone) {
    start(100);
    // The eleventh is in flight on return: it ends without a load done and lights the rows.
    ASSERT_TRUE(wait_for([] { return board_test::front_panel().frames >= 11 && board_test::front_panel().lit; }));
    const board_test::FrontPanel panel = board_test::front_panel();
    EXPECT_EQ(panel.frames, 11u);
    EXPECT_EQ(panel.vsyncs, 10u);
    EXPECT_EQ(load_dones(), 0u);
    const uint16_t expected[3][4] = {{0x1730, 0x7FFF, 0x41F7, 0x4001},  // red chips
                                     {0x1730, 0x73FF, 0x41F7, 0x4001},  // green
                                     {0x1730, 0x5FFF, 0x41F7, 0x4001}}; // blue
    for(uint32_t k = 0; k < 9; k++) {
        EXPECT_TRUE(panel.outputs_on[k]) << k;
        for(uint32_t r = 0; r < 4; r++) EXPECT_EQ(panel.config[k][r], expected[k % 3][r]) << k << " " << r;
    }

    std::vector<uint8_t> frame(FRONT_DISPLAY_FRAME_SIZE, 0);
    const board_test::FrontPanel after = show(frame);
    EXPECT_EQ(after.frames, 12u);
    EXPECT_EQ(load_dones(), 1u);
    EXPECT_EQ(after.vsyncs, 10u); // none after the start-up
}

TEST_F(DriverTest, GuiBytesShowAsTheirGammaValuesAtTheirPixels) {
    start(100);
    std::mt19937 random(7);
    std::vector<uint8_t> frame(FRONT_DISPLAY_FRAME_SIZE);
    for(uint8_t& b : frame) b = static_cast<uint8_t>(random());
    for(uint32_t i = 0; i < 40; i++) frame[random() % frame.size()] = 0; // some black channels
    frame[0] = frame[1] = frame[2] = 0;                                  // and a black pixel
    const board_test::FrontPanel panel = show(frame);
    ASSERT_TRUE(panel.lit);
    for(uint32_t y = 0; y < 16; y++) {
        for(uint32_t x = 0; x < 72; x++) {
            for(uint32_t c = 0; c < 3; c++) {
                ASSERT_EQ(shown(panel, x, y, c), led_driver.gamma_lut[byte_of(frame, x, y, c)])
                    << "x " << x << " y " << y << " colour " << c;
            }
        }
    }
    // The next frame replaces it whole.
    std::vector<uint8_t> next(FRONT_DISPLAY_FRAME_SIZE, 0);
    next[(5 * 72 + 40) * 3 + 1] = 128; // green at (40, 5)
    const board_test::FrontPanel second = show(next);
    EXPECT_EQ(shown(second, 40, 5, 1), 9146);
    EXPECT_EQ(shown(second, 41, 5, 1), 0);
    EXPECT_EQ(shown(second, 1, 1, 0), 0);
}

// The board carries a frame's block to the link in one piece; beat by beat through the DMA and
// OCTOSPI registers it must leave the same chips, counters and channel registers.
TEST_F(DriverTest, AFrameInOnePieceIsTheSameAsItsBeats) {
    start(100);
    std::mt19937 random(11);
    std::vector<uint8_t> frame(FRONT_DISPLAY_FRAME_SIZE);
    for(uint8_t& b : frame) b = static_cast<uint8_t>(random());
    struct Seen {
        board_test::FrontPanel panel;
        uint32_t frames, vsyncs;
        uint64_t transfers, bytes, dropped;
        uint32_t status, block, source_moved;
    };
    auto run = [&](bool bulk) {
        board_test::front_bulk(bulk);
        const board_test::FrontPanel before = board_test::front_panel();
        const uint64_t bytes = board_test::front_link_bytes(), dropped = board_test::front_link_dropped();
        const ChipDmaChannel& ch = CHIP_GPDMA1.channel[led_driver.dma_channel];
        Seen s{show(frame), 0, 0, 0, 0, 0, 0, 0, 0};
        s.frames = s.panel.frames - before.frames;
        s.vsyncs = s.panel.vsyncs - before.vsyncs;
        s.transfers = s.panel.transfers - before.transfers;
        s.bytes = board_test::front_link_bytes() - bytes;
        s.dropped = board_test::front_link_dropped() - dropped;
        s.status = ch.status;
        s.block = ch.block1;
        s.source_moved = ch.source - chip_bus_address(led_driver.spi_buf);
        return s;
    };
    const Seen beats = run(false), bulk = run(true);
    board_test::front_bulk(true);
    EXPECT_EQ(0, memcmp(beats.panel.pwm, bulk.panel.pwm, sizeof beats.panel.pwm));
    EXPECT_EQ(0, memcmp(beats.panel.config, bulk.panel.config, sizeof beats.panel.config));
    EXPECT_EQ(beats.frames, bulk.frames);
    EXPECT_EQ(beats.vsyncs, bulk.vsyncs);
    EXPECT_EQ(beats.transfers, bulk.transfers);
    EXPECT_EQ(beats.bytes, bulk.bytes);
    EXPECT_EQ(uint64_t{FRONT_DISPLAY_SPI_BUF_SIZE}, bulk.bytes);
    EXPECT_EQ(beats.dropped, bulk.dropped);
    EXPECT_EQ(beats.status, bulk.status);
    EXPECT_EQ(beats.block, bulk.block);
    EXPECT_EQ(beats.source_moved, bulk.source_moved);
    EXPECT_EQ(uint32_t{FRONT_DISPLAY_SPI_BUF_SIZE}, bulk.source_moved);
}

TEST_F(DriverTest, BrightnessScalesThePwmValuesAndZeroIsDarkWhileScanning) {
    start(100);
    std::vector<uint8_t> frame(FRONT_DISPLAY_FRAME_SIZE, 0);
    const uint8_t values[] = {8, 16, 64, 128, 192, 255};
    for(uint32_t i = 0; i < 6; i++) {
        uint8_t* pixel = &frame[(i * 72 + 11 * i) * 3];
        pixel[0] = pixel[1] = pixel[2] = values[i];
    }
    // At 100 the curve's own values, at 50 half the scale (255 -> 32767), at 0 nothing.
    const struct {
        uint8_t brightness;
        uint16_t top;
    } cases[] = {{100, 65535}, {50, 32767}, {0, 0}};
    for(const auto& c : cases) {
        front_display_driver_set_brightness(c.brightness);
        const board_test::FrontPanel panel = show(frame);
        uint16_t lut[256];
        front_display_gamma_lut_generate(lut, c.brightness);
        EXPECT_TRUE(panel.lit) << "the scan goes on";
        for(uint32_t i = 0; i < 6; i++) {
            for(uint32_t colour = 0; colour < 3; colour++)
                EXPECT_EQ(shown(panel, 11 * i, i, colour), lut[values[i]])
                    << int(c.brightness) << " " << int(values[i]);
        }
        EXPECT_EQ(shown(panel, 55, 5, 0), c.top);
        if(c.brightness == 100) {
            EXPECT_EQ(shown(panel, 33, 3, 2), 9146);
        }
        if(c.brightness == 0) {
            for(const auto& row : panel.pwm)
                for(const auto& pixel : row) ASSERT_TRUE(pixel[0] == 0 && pixel[1] == 0 && pixel[2] == 0);
        }
    }
}

TEST_F(DriverTest, AFrameArmedMidCycleStartsAtTick170OfTheNextCyclesFirstLine) {
    start(100);
    std::vector<uint8_t> frame(FRONT_DISPLAY_FRAME_SIZE, 0x40);
    const uint64_t line = board_test::front_line_ns(), cycle = 24 * line;
    ASSERT_EQ(line, 18000u);
    ASSERT_EQ(board_test::front_compare1_offset_ns(), 17000u);
    for(uint32_t delay_us : {0u, 70u, 150u, 290u, 410u}) {
        vuxo_delay_us(delay_us);
        const uint64_t armed = board_time_us() * 1000;
        show(frame);
        const uint64_t start = board_test::front_transfer_starts().back();
        EXPECT_GT(start, armed);
        EXPECT_EQ((start - board_test::front_scan_start_ns()) % cycle, 17000u) << "armed after " << delay_us << " us";
    }
}
