// Battery arithmetic and the PD formats: tables of cases.
#include "power_i.h"
#include "usb_pd_wire.h"

#include <gtest/gtest.h>

namespace {

TEST(PowerBattery, StateMachine) {
    struct Step {
        uint32_t mv;
        bool charging;
        PowerBatteryState expected;
    };
    // One walk through the thresholds, each step from the state the previous one left.
    const Step walk[] = {
        {3300, false, PowerBatteryStateNormal},   {3299, false, PowerBatteryStateLow},
        {3400, false, PowerBatteryStateLow},      {3500, false, PowerBatteryStateLow},
        {3501, false, PowerBatteryStateNormal},   {3099, false, PowerBatteryStateCritical},
        {3300, false, PowerBatteryStateCritical}, {3301, false, PowerBatteryStateLow},
        {3099, false, PowerBatteryStateCritical}, {3501, false, PowerBatteryStateNormal},
        {3250, false, PowerBatteryStateLow},      {2000, true, PowerBatteryStateNormal},
        {3000, false, PowerBatteryStateCritical}, {3000, true, PowerBatteryStateNormal},
    };
    PowerBatteryState s = PowerBatteryStateNormal;
    for(const Step& step : walk) {
        s = power_battery_next_state(s, step.mv, step.charging);
        EXPECT_EQ(s, step.expected) << step.mv << " mV, charging " << step.charging;
    }
    EXPECT_STREQ(power_battery_state_text(PowerBatteryStateCritical), "Critical");
    EXPECT_STREQ(power_battery_state_text(static_cast<PowerBatteryState>(7)), "Unknown");
}

TEST(PowerBattery, Charge) {
    struct Case {
        float mv;
        int32_t ma;
        bool charging;
        uint8_t expected;
    } cases[] = {
        {3800, -300, false, 60},  // the low load table alone: 60 + 5 x 1/36
        {3800, 300, false, 60},   // the sign does not choose the table, the charging state does
        {2600, -300, false, 0},   // the first entry
        {4200, -300, false, 100}, // the last
        {3800, -2500, false, 75}, // the high load table alone: 75 + 5 x 2/55
        {3800, 300, true, 52},    // charging: the low charge table, 50 + 5 x 23/43
        {3800, 0, true, 58},      // charging without current: the load tables, 60.1 - 15.0 x 300/2200
        {3000, -5000, false, 14}, // beyond 2500 mA the high table's side is extrapolated: 5.9 + 4.0 x 4700/2200
        {4300, 2500, true, 100},
    };
    for(const Case& c : cases)
        EXPECT_EQ(power_get_battery_charge(c.mv, c.ma, c.charging), c.expected) << c.mv << " mV " << c.ma << " mA";
}

TEST(PowerBattery, Thermistor) {
    EXPECT_NEAR(power_get_temperature_battery_celsius(59.22f), 25.0, 0.1);
    EXPECT_GT(power_get_temperature_battery_celsius(40), 40.0); // lower voltage: hotter
    EXPECT_LT(power_get_temperature_battery_celsius(75), 5.0);
}

PowerUsbPdCapability decode(std::initializer_list<uint32_t> pdos) {
    PowerUsbPdCapability caps{};
    const std::vector<uint32_t> v(pdos);
    pd_decode_source_caps(v.data(), v.size(), &caps);
    return caps;
}

TEST(PdWire, SourceCapabilities) {
    // 5 V 3 A fixed, a battery supply, 9 V 2 A fixed, PPS 3.3-11 V 3 A, 20 V 5 A (capped to 3 A).
    const auto caps = decode({0x0401912C, 0x4F019032, 0x0002D0C8, 0xC0DC213C, 0x000641F4});
    ASSERT_EQ(caps.cap_number, 4u);
    EXPECT_EQ(caps.cap[0].pdo_id, 1);
    EXPECT_EQ(caps.cap[1].pdo_id, 3); // the battery supply at 2 keeps its place
    EXPECT_EQ(caps.cap[1].voltage_max, 9000u);
    EXPECT_EQ(caps.cap[1].current_max, 2000u);
    EXPECT_FALSE(caps.cap[2].is_fixed);
    EXPECT_EQ(caps.cap[2].voltage_min, 3300u);
    EXPECT_EQ(caps.cap[2].voltage_max, 11000u);
    EXPECT_EQ(caps.cap[2].current_max, 3000u);
    EXPECT_EQ(caps.cap[3].current_max, 3000u);
    EXPECT_EQ(caps.cap[3].pdo_id, 5);
    // At most seven objects are read.
    EXPECT_EQ(decode({0x0401912C, 0x0401912C, 0x0401912C, 0x0401912C, 0x0401912C, 0x0401912C, 0x0401912C, 0x0401912C})
                  .cap_number,
              7u);
}

TEST(PdWire, ChooseAndRequest) {
    const auto caps = decode({0x0401912C, 0x4F019032, 0x0002D0C8, 0xC0DC213C});
    struct Case {
        uint32_t mv, ma;
        int index;
    } cases[] = {
        {5000, 0, 0},    {9000, 0, 1},   {9000, 2000, 1}, {9000, 2500, 2}, // 9 V at 2.5 A: only the PPS
        {7400, 1000, 2}, {12000, 0, -1}, {3000, 0, -1},   {5000, 3001, -1},
    };
    for(const Case& c : cases) EXPECT_EQ(pd_choose_capability(&caps, c.mv, c.ma), c.index) << c.mv << "/" << c.ma;
    const auto only5 = decode({0x0401912C});
    EXPECT_EQ(pd_choose_capability(&only5, 9000, 0), -1);

    EXPECT_EQ(pd_fixed_request(3, 2000), (3u << 28) | (3u << 24) | (200u << 10) | 200u);
    EXPECT_EQ(pd_pps_request(4, 7400, 1000), (4u << 28) | (3u << 24) | (370u << 9) | 20u);
    EXPECT_EQ(pd_header_make(PdMsgRequest, 1, PdRevision30, 5), 0x1A82);
    const PdHeader h = pd_header_parse(0x11A1); // Source_Capabilities from a DFP source, id 0, 1 object
    EXPECT_TRUE(h.from_dfp && h.from_source);
    EXPECT_EQ(h.objects, 1);
    EXPECT_TRUE(pd_needs_good_crc(h));
    EXPECT_FALSE(pd_needs_good_crc(pd_header_parse(0x01A1))); // GoodCRC itself
    EXPECT_FALSE(pd_needs_good_crc(pd_header_parse(0x1181))); // not from a DFP
}

} // namespace
