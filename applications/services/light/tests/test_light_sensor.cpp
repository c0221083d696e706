// The light sensor's driver against the sensor model on I2C1, and the service on top of it.
#include "light_sensor_i.h"

#include "hal_boot.h"
#include "hal_test_run.h"

#include <board/host.h>
#include <board/test.h>
#include <gtest/gtest.h>
#include <test_support/log_capture.h>
#include <vuxo/core/kernel.h>
#include <vuxo/core/log.h>
#include <vuxo/core/record.h>
#include <vuxo/core/thread.h>
#include <vuxo_hal/drivers/bh1730.h>
#include <vuxo_hal/vuxo_hal_light_sensor.h>

#include <cmath>
#include <mutex>
#include <string>
#include <vector>

namespace {

const VuxoHalI2cBusHandle* const bus = &vuxo_hal_i2c_handle_1;

// An integration finished after now: the data registers hold the world as it is now.
void wait_integration() {
    const uint32_t seen = board_test::light_sensor_integrations();
    ASSERT_TRUE(wait_until([&] { return board_test::light_sensor_integrations() > seen; }));
}

class Driver : public testing::Test {
protected:
    void SetUp() override {
        board_test::light_sensor_present(true);
        board_test::light_sensor_nack(0);
        board_test::gpio_drive(1, 9, -1);
        ASSERT_TRUE(bh1730_init(bus));
    }
};

TEST(LightConversion, TableRows) {
    const float k = 102.6f / 102.5696f;
    struct Case {
        uint16_t d0, d1;
        float lux;
    } cases[] = {
        {0, 500, 0},                         // no visible light: 0 whatever the infrared
        {1000, 2130, 0},                     // r = 2.13
        {1000, 100, (1290.0f - 273.3f) * k}, // r < 0.26
        {1000, 400, (795.0f - 343.6f) * k},  // r < 0.55
        {1000, 800, (510.0f - 276.0f) * k},  // r < 1.09
        {1000, 1500, (276.0f - 195.0f) * k}, // r < 2.13
    };
    for(const Case& c : cases) EXPECT_NEAR(bh1730_lux_from_data(c.d0, c.d1), c.lux, 0.01f) << c.d0 << "/" << c.d1;
}

// The transactions of each call against what the sensor holds afterwards.
TEST_F(Driver, TransactionsReachTheSensor) {
    EXPECT_EQ(board_test::light_sensor_register(0x00) & 0x0F, 0x03); // power on, converter on, continuous
    EXPECT_EQ(board_test::light_sensor_register(0x01), 0xDA);        // 38 cycles
    EXPECT_EQ(board_test::light_sensor_register(0x07), 0x00);        // gain x1

    board_test::light_sensor_set(1000, 0.4);
    wait_integration();
    board_test::i2c_control_journal(true);
    float lux = 0;
    ASSERT_TRUE(vuxo_hal_light_sensor_read_lux(bus, &lux));
    EXPECT_NEAR(lux, 1000, 1.5);
    // One write of the command byte, then one 4-byte read from DATA0 on: the pointer increments.
    auto journal = board_test::i2c_control_journal(true);
    ASSERT_GE(journal.size(), 2u);
    const uint32_t write = journal[journal.size() - 2], read = journal.back();
    EXPECT_EQ(write & (1u << 10), 0u);
    EXPECT_EQ((write >> 16) & 0xFF, 1u);
    EXPECT_NE(read & (1u << 10), 0u);
    EXPECT_EQ((read >> 16) & 0xFF, 4u);

    uint16_t d0 = 0, d1 = 0;
    ASSERT_TRUE(vuxo_hal_light_sensor_read_raw(bus, VuxoHalLightSensorLightWavelength600nm, &d0));
    ASSERT_TRUE(vuxo_hal_light_sensor_read_raw(bus, VuxoHalLightSensorLightWavelength840nm, &d1));
    EXPECT_NEAR(static_cast<double>(d1) / d0, 0.4, 0.01);
    EXPECT_FALSE(vuxo_hal_light_sensor_read_raw(bus, static_cast<VuxoHalLightSensorLightWavelength>(2), &d0));
}

// Every failure is a false, never a hang, and the next access works once the fault is gone.
TEST_F(Driver, FaultsAreReported) {
    float lux = -1;
    board_test::light_sensor_present(false);
    EXPECT_FALSE(bh1730_init(bus));
    EXPECT_FALSE(vuxo_hal_light_sensor_read_lux(bus, &lux));
    EXPECT_EQ(lux, -1);
    board_test::light_sensor_present(true);

    board_test::light_sensor_nack(1); // the command byte refused
    EXPECT_FALSE(vuxo_hal_light_sensor_read_lux(bus, &lux));
    EXPECT_TRUE(vuxo_hal_light_sensor_read_lux(bus, &lux));

    board_test::light_sensor_nack(2); // the value of the second write refused
    EXPECT_FALSE(bh1730_init(bus));

    board_test::gpio_drive(1, 9, 0); // SDA held low: the bus stays busy until the time-out
    EXPECT_FALSE(vuxo_hal_light_sensor_read_lux(bus, &lux));
    board_test::gpio_drive(1, 9, -1);
    EXPECT_TRUE(vuxo_hal_light_sensor_read_lux(bus, &lux));
}

TEST(LightData, MeanAndLevel) {
    struct Case {
        std::vector<float> readings;
        float mean;
        uint8_t level;
    } cases[] = {
        {{1000, 1000, 1000, 1000, 1000}, 1000, 7}, // 6.67
        {{10, 10, 10, 10, 10000}, 2008, 8},        // 7.67
        {{2, 2, 2, 2, 2}, 2, 0},                   // below 10 lux counts as 10
        {{50000, 50000, 50000, 50000, 50000}, 50000, 10},
        {{14.0f}, 10.8f, 0},
        {{10, 10, 10, 10, 70.5f}, 22.1f, 1}, // just below the boundary of level 2 (28.2)
        {{28.3f, 28.3f, 28.3f, 28.3f, 28.3f}, 28.3f, 2},
    };
    for(const Case& c : cases) {
        LightSensorData* d = light_sensor_data_alloc(&light_sensor_data_config_default);
        uint8_t level = 0;
        for(float r : c.readings) level = light_sensor_data_add(d, r);
        EXPECT_NEAR(d->lux_mean, c.mean, 0.05f);
        EXPECT_EQ(level, c.level) << c.mean;
        EXPECT_EQ(d->lux_instant, c.readings.back());
        light_sensor_data_free(d);
    }
    LightSensorDataConfig linear = light_sensor_data_config_default;
    linear.use_logarithmic_mapping = false;
    EXPECT_EQ(light_sensor_data_level(&linear, 5005), 5);
}

std::mutex events_lock;
std::vector<uint8_t> events;

void on_event(const void* message, void*) {
    std::lock_guard<std::mutex> guard(events_lock);
    events.push_back(static_cast<const LightSensorEvent*>(message)->light_level);
}

std::vector<uint8_t> event_levels() {
    std::lock_guard<std::mutex> guard(events_lock);
    return events;
}

void start_service() {
    VuxoThread* thread = vuxo_thread_alloc_ex("LightSensorSrv", 16384, light_sensor_srv, nullptr);
    vuxo_thread_set_appid(thread, "light_sensor");
    vuxo_thread_start(thread);
    vuxo_record_create("power", &thread); // the power service's record, which the service waits for
    auto* hub = static_cast<VuxoPubSub*>(vuxo_record_open(RECORD_LIGHT_SENSOR_EVENTS));
    vuxo_pubsub_subscribe(hub, on_event, nullptr);
}

// Lux set in the world reaches the mean and the level over the window; a failed read publishes
// nothing and is said once.
TEST(LightService, FollowsTheWorld) {
    board_test::light_sensor_present(true);
    board_test::light_sensor_set(1000);
    start_service();
    // The window fills with 1000 lux readings: the level climbs to 7 and stays. The mean is stored
    // before the level and the event follows both, so all three are awaited.
    ASSERT_TRUE(wait_until(
        [] {
            const auto seen = event_levels();
            return light_sensor_get_lux() > 999.0f && light_sensor_get_light_level() == 7 && !seen.empty() &&
                seen.back() == 7;
        },
        20000));
    EXPECT_NEAR(light_sensor_get_lux_instant(), 1000, 1.5);
    const auto seen = event_levels();
    for(size_t i = 1; i < seen.size(); i++) EXPECT_NE(seen[i], seen[i - 1]) << "a level published twice";
    uint16_t raw = 0;
    EXPECT_TRUE(light_sensor_get_raw_data(LightSensorLightWavelength600nm, &raw));
    EXPECT_GT(raw, 0);

    board_test::light_sensor_present(false);
    ASSERT_TRUE(wait_until([] { return log_count("Failed to read light sensor") >= 1; }));
    board_test::light_sensor_set(20000);
    vuxo_delay_ms(2500); // a few failed ticks
    EXPECT_EQ(log_count("Failed to read light sensor"), 1u);
    EXPECT_EQ(event_levels().size(), seen.size());
    EXPECT_NEAR(light_sensor_get_lux(), 1000, 1.5);

    board_test::light_sensor_present(true);
    ASSERT_TRUE(wait_until([] { return light_sensor_get_light_level() == 10; }, 20000));
}

// An absent sensor: said once at start, the service runs on with its initial values.
TEST(LightServiceDeathTest, AbsentSensor) {
    EXPECT_EXIT(
        {
            board_test::light_sensor_present(false);
            start_service();
            if(!wait_until([] { return log_count("Failed to initialize light sensor") == 1; })) _exit(1);
            vuxo_delay_ms(2500);
            const bool initial = light_sensor_get_lux() == 10.0f && light_sensor_get_light_level() == 0;
            _exit(initial && log_count("Failed to read") == 0 && event_levels().empty() ? 0 : 2);
        },
        testing::ExitedWithCode(0), "");
}

TEST(LightServiceDeathTest, GettersBeforeStartHalt) {
    EXPECT_DEATH(light_sensor_get_light_level(), "Light sensor service not started");
}

void before_early() {
    vuxo_log_add_handler({log_capture, nullptr});
}

} // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    board_power_on();
    static const TazuHalTestBoot boot = {before_early, nullptr, tazu_hal_test_run_all, nullptr};
    tazu_hal_test_boot(&boot);
}
