// The outside chips' drivers and the audio output against their models on the virtual board.
#include "hal_test.h"

#include <board/test.h>
#include <vuxo/core/kernel.h>
#include <vuxo_hal/drivers/bq25798.h>
#include <vuxo_hal/drivers/ns4168.h>
#include <vuxo_hal/drivers/ssd1320.h>
#include <vuxo_hal/vuxo_hal_resources.h>
#include <vuxo_hal/vuxo_hal_sai.h>

#include <atomic>
#include <cstring>
#include <vector>

namespace {

const VuxoHalI2cBusHandle* const bus = &vuxo_hal_i2c_handle_1;

template <typename F> bool wait_until(F condition, int ms = 10000) {
    for(int i = 0; i < ms; i += 2) {
        if(condition()) return true;
        vuxo_delay_ms(2);
    }
    return condition();
}

class Charger : public testing::Test {
protected:
    void SetUp() override {
        board_test::charger_present(true);
        board_test::charger_set({});
        vuxo_hal_i2c_acquire(bus);
        ASSERT_TRUE(bq25798_reset(bus));
        board_test::charger_writes(true);
    }
    void TearDown() override { vuxo_hal_i2c_release(bus); }
};

TEST_F(Charger, InitChecksThePart) {
    EXPECT_TRUE(bq25798_init(bus));
    board_test::charger_set({.part = 2});
    EXPECT_FALSE(bq25798_init(bus));
    board_test::charger_present(false);
    EXPECT_FALSE(bq25798_init(bus));
    Bq25798ChargerStatus status;
    EXPECT_FALSE(bq25798_get_charger_status(bus, &status));
    EXPECT_FALSE(bq25798_set_cfg(bus)); // a set-up that reached nothing is not reported done
}

// The set-up's writes, in order, as the charger received them.
TEST_F(Charger, SetUpWritesInOrder) {
    ASSERT_TRUE(bq25798_set_cfg(bus));
    const std::vector<std::pair<uint8_t, uint8_t>> want = {
        {0x10, 0x88}, // WD_RST, watchdog off (VBUS_BACKUP of the reset value kept)
        {0x28, 0xFE}, {0x29, 0xFF}, {0x2A, 0xFF}, {0x2B, 0xFF}, {0x2E, 0x80}, {0x11, 0x00}, {0x12, 0x08}, // PFM_FWD_DIS
        {0x14, 0xB4},                                           // EN_EXTILIM cleared, EN_IBAT and SFET_PRESENT set
        {0x17, 0x72}, {0x18, 0x34}, {0x06, 0x00}, {0x07, 0x32}, // 500 mA
    };
    EXPECT_EQ(board_test::charger_writes(), want);
}

TEST_F(Charger, LimitsSwitchAndAdc) {
    ASSERT_TRUE(bq25798_set_input_current_limit(bus, 3300));
    EXPECT_EQ(board_test::charger_register(0x06) << 8 | board_test::charger_register(0x07), 330);
    ASSERT_TRUE(bq25798_set_charge_voltage_limit(bus, 4200));
    EXPECT_EQ(board_test::charger_register(0x01) << 8 | board_test::charger_register(0x02), 420);

    ASSERT_TRUE(bq25798_write_reg_8(bus, 0x11, 0xF8));
    ASSERT_TRUE(bq25798_power_switch(bus, Bq25798PowerIdle));
    EXPECT_EQ(board_test::charger_register(0x11), 0xF9); // SDRV_DLY set, bits 3-7 kept

    board_test::charger_set({.vbus = true, .battery_mv = 3912, .die_c = -5});
    ASSERT_TRUE(bq25798_adc_enable(bus, true));
    Bq25798AdcValues adc{};
    ASSERT_TRUE(bq25798_get_adc_values(bus, &adc));
    EXPECT_EQ(adc.bat_v, 3912);
    EXPECT_EQ(adc.usb_v, 5000);
    EXPECT_FLOAT_EQ(adc.temp_charger, -5.0f); // TDIE 0xFFF6
    EXPECT_EQ(board_test::charger_register(0x41) << 8 | board_test::charger_register(0x42), 0xFFF6);

    // The VBUS flag pulls INT low until the flags are read, which clears them.
    EXPECT_FALSE(board_test::gpio_level(2, 6));
    uint32_t flags = 0;
    ASSERT_TRUE(bq25798_get_charger_irq_flags(bus, &flags));
    EXPECT_EQ(flags & 1, 1u);
    ASSERT_TRUE(bq25798_get_charger_irq_flags(bus, &flags));
    EXPECT_EQ(flags, 0u);
    Bq25798ChargerStatus status{};
    ASSERT_TRUE(bq25798_get_charger_status(bus, &status));
    EXPECT_EQ(status.reg[0] & 1, 1); // VBUS present
    EXPECT_EQ(status.reg[2] & 1, 1); // battery present
}

TEST_F(Charger, LimitsOutOfRangeHalt) {
    EXPECT_DEATH(bq25798_set_input_current_limit(bus, 3301), "");
    EXPECT_DEATH(bq25798_set_charge_current_limit(bus, 5001), "");
    EXPECT_DEATH(bq25798_power_switch(bus, static_cast<Bq25798PowerSwitch>(4)), "");
}

// Low pulses on PH3 between the line going low and the train's end.
uint32_t low_pulses(const std::vector<board_test::PinChange>& journal) {
    uint32_t n = 0;
    for(const auto& c : journal) n += c.port == 7 && c.pin == 3 && c.high;
    return n;
}

TEST(Amplifier, ModeTrain) {
    NS4168* amp = ns4168_alloc(&gpio_audio_en);
    ns4168_init(amp);
    board_test::gpio_journal(true);
    ns4168_power_on(amp, Ns4168Hpf_65Hz);
    EXPECT_EQ(low_pulses(board_test::gpio_journal(true)), 4u);
    EXPECT_EQ(board_test::amplifier_mode(), 4u);
    ns4168_power_off(amp);
    EXPECT_EQ(board_test::amplifier_mode(), 0u);
    ns4168_free(amp);
}

std::atomic<uint32_t> halves, completes;
std::atomic<bool> alternating{true};
std::atomic<int> last_event{-1};

void on_output(VuxoHalSaiEvent event, void*) {
    if(last_event.load() == static_cast<int>(event)) alternating = false;
    last_event = event;
    (event == VuxoHalSaiEventHalfTransfer ? halves : completes)++;
}

int16_t buffer[4096];

// Half and complete alternate, one each per 2048 samples consumed, while the interrupt is served
// within a half (46 ms): a host too loaded for that merges the two flags, as a device too slow
// would, so a few runs are allowed for one in time. Stop then start plays from the first sample
// again.
TEST(AudioOutput, CircularBufferEvents) {
    for(int i = 0; i < 4096; i++) buffer[i] = static_cast<int16_t>(i + 1);
    vuxo_hal_sai_set_buffer(buffer, 4096);
    vuxo_hal_sai_set_callback(on_output, nullptr);
    bool in_time = false;
    for(int run = 0; run < 3 && !in_time; run++) {
        halves = completes = 0;
        alternating = true;
        last_event = -1;
        const uint64_t frames = board_test::sai_frames();
        vuxo_hal_sai_start();
        ASSERT_TRUE(wait_until([] { return completes.load() >= 3; }));
        vuxo_hal_sai_stop();
        const uint64_t played = board_test::sai_frames() - frames;
        ASSERT_GE(played, 3u * 4096);
        ASSERT_EQ(board_test::amplifier_mode(), 0u);
        const uint32_t pairs = last_event.load() == VuxoHalSaiEventHalfTransfer ? halves.load() - 1 : halves.load();
        in_time = alternating && pairs == completes.load() && played < (halves.load() + completes.load() + 1) * 2048u;
    }
    EXPECT_TRUE(in_time);

    vuxo_hal_sai_start();
    ASSERT_TRUE(wait_until([] { return board_test::audio_samples() >= 10; }));
    vuxo_hal_sai_stop();
    FILE* f = fopen(board_test::audio_wav_path().c_str(), "rb");
    ASSERT_NE(f, nullptr);
    int16_t first[2] = {};
    fseek(f, 44, SEEK_SET);
    ASSERT_EQ(fread(first, 2, 2, f), 2u);
    fclose(f);
    EXPECT_EQ(first[0], 1);
    EXPECT_EQ(first[1], 2);
}

TEST(AudioOutput, SecondStartHalts) {
    vuxo_hal_sai_set_buffer(buffer, 4096);
    EXPECT_DEATH(
        {
            vuxo_hal_sai_start();
            vuxo_hal_sai_start();
        },
        "");
    EXPECT_DEATH(vuxo_hal_sai_set_buffer(nullptr, 4096), "");
}

TEST(BackDisplay, InitTableThenFrame) {
    board_test::back_display_fr_by_hand(true); // PC5 stays quiet for the interrupt tests
    board_test::back_display_attach();
    board_test::back_display_commands(true);
    ssd1320_init();
    const auto commands = board_test::back_display_commands(true);
    std::vector<uint8_t> codes;
    for(const auto& c : commands) codes.push_back(c[0]);
    const std::vector<uint8_t> want = {0xAE, 0xD5, 0xA8, 0xD3, 0xA2, 0xA1, 0xC0, 0xDA, 0x81, 0xBC, 0xD9,
                                       0xDB, 0xAD, 0xD8, 0xBE, 0x20, 0xA4, 0xA6, 0x21, 0x22, 0xAF};
    ASSERT_EQ(codes, want);
    EXPECT_EQ(commands[14].size(), 16u); // the grey-scale table's 15 levels
    EXPECT_EQ(board_test::back_display_unknown_commands(), 0u);
    EXPECT_EQ(board_test::back_display_dark_on(), 0u); // the supply came on before the display

    std::vector<uint8_t> frame(SSD1320_FRAME_BYTES);
    for(size_t i = 0; i < frame.size(); i++) frame[i] = static_cast<uint8_t>(i * 37);
    const uint32_t frames = board_test::back_display_frames();
    ssd1320_draw(frame.data());
    EXPECT_EQ(board_test::back_display_frames(), frames + 1);
    EXPECT_EQ(board_test::back_display_visible(), frame);
    ssd1320_set_contrast(0x55);
    EXPECT_EQ(board_test::back_display_commands(true).back(), (std::vector<uint8_t>{0x81, 0x55}));
}

TEST(BackDisplay, TableErrorsHalt) {
    const uint8_t too_long[] = {16, 0xBE};
    EXPECT_DEATH(ssd1320_run_table(too_long, sizeof too_long), "");
    const uint8_t unterminated[] = {0, 0xAE};
    EXPECT_DEATH(ssd1320_run_table(unterminated, sizeof unterminated), "");
}

} // namespace
