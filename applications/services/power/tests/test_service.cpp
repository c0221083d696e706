// The power service and its PD sink on the virtual board: the charger model, the battery and the
// scripted PD source at the far end of the cable, driven through the board's control commands.
#include "power_i.h"

#include "hal_boot.h"
#include "hal_test_run.h"

#include <board/host.h>
#include <board/test.h>
#include <gtest/gtest.h>
#include <sim_wire/exit_codes.h>
#include <sim_wire/json.h>
#include <vuxo/core/kernel.h>
#include <vuxo/core/log.h>
#include <vuxo/core/record.h>
#include <vuxo/core/thread.h>
#include <vuxo_hal/drivers/bq25798.h>
#include <vuxo_hal/vuxo_hal_i2c.h>
#include <vuxo_hal/vuxo_hal_nvm.h>
#include <storage_double.h>
#include <test_support/log_capture.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

sim_json::Object control(const std::string& line) {
    sim_json::Object reply;
    EXPECT_TRUE(sim_json::Object::parse(board_test::control(line), &reply));
    EXPECT_TRUE(reply.boolean("ok")) << line << " -> " << reply.dump();
    return reply;
}

sim_json::Object source(const std::string& fields = "") {
    return control("{\"cmd\":\"pd_source\"" + (fields.empty() ? "" : "," + fields) + "}");
}

std::mutex events_lock;
std::vector<PowerEventType> events;

void on_event(const void* message, void*) {
    std::lock_guard<std::mutex> guard(events_lock);
    events.push_back(static_cast<const PowerEvent*>(message)->type);
}

std::vector<PowerEventType> take_events() {
    std::lock_guard<std::mutex> guard(events_lock);
    std::vector<PowerEventType> out;
    out.swap(events);
    return out;
}

bool seen(const std::vector<PowerEventType>& list, PowerEventType type) {
    return std::find(list.begin(), list.end(), type) != list.end();
}

Power* power = nullptr;

// The service as the services table starts it; once a process (a death test starts its own).
Power* start_service() {
    if(power) return power;
    vuxo_log_set_level(VuxoLogLevelDebug); // the start-up sets its own level
    VuxoThread* thread = vuxo_thread_alloc_ex("PowerSrv", 16384, power_srv_app, nullptr);
    vuxo_thread_set_appid(thread, "power");
    vuxo_thread_start(thread);
    power = static_cast<Power*>(vuxo_record_open(RECORD_POWER));
    vuxo_pubsub_subscribe(power_get_pubsub(power), on_event, nullptr);
    return power;
}

PowerPdInfo pd_info() {
    PowerPdInfo info;
    power_get_pd_info(power, &info);
    return info;
}

// Plugged into a source with that profile, until the contract the sink settles on is reported.
void plug(const std::string& profile, uint32_t contract_mv) {
    source("\"plug\":false");
    ASSERT_TRUE(wait_until([] { return pd_info().cc_line == 0; }));
    source("\"plug\":true,\"pd\":\"" + profile + "\"");
    ASSERT_TRUE(wait_until([&] {
        return source().num("contract_mv") == contract_mv && pd_info().voltage_set == contract_mv;
    })) << profile
        << ": " << source().dump();
}

std::string command(const char* line) {
    std::string out;
    vuxo_thread_set_stdout_callback(
        [](const char* data, size_t size, void* context) { static_cast<std::string*>(context)->append(data, size); },
        &out);
    VuxoString* args = vuxo_string_alloc();
    vuxo_string_set_str(args, line);
    power_cli_command(nullptr, args, nullptr);
    vuxo_string_free(args);
    vuxo_thread_stdout_flush();
    vuxo_thread_set_stdout_callback(nullptr, nullptr);
    return out;
}

// ---- The charger and the battery ----

TEST(PowerService, BatteryAndUsbFollowTheModel) {
    control(R"({"cmd":"battery","charge":60,"temperature_c":25,"discharge_pct_per_s":0})");
    start_service();
    PowerInfo info{};
    ASSERT_TRUE(wait_until([&] {
        power_get_info(power, &info);
        return info.charge == 60;
    })) << "charge "
        << int(info.charge);
    EXPECT_FALSE(info.is_charging);
    EXPECT_LT(info.current_battery, 0);
    EXPECT_NEAR(power_get_temperature_battery_celsius(info.temperature_battery), 25.0, 0.5);
    EXPECT_TRUE(power_is_battery_ready(power));
    EXPECT_FALSE(power_is_usb_connected(power));
    take_events();

    // Plugged: the charger's interrupt tells of VBUS, its status of the charging.
    source(R"("plug":true,"pd":"5v")");
    ASSERT_TRUE(wait_until([] { return power_is_usb_connected(power); }));
    ASSERT_TRUE(wait_until([&] {
        power_get_info(power, &info);
        return info.is_charging;
    }));
    auto e = take_events();
    EXPECT_TRUE(seen(e, PowerEventUsbConnectionStateUpdate));
    EXPECT_TRUE(seen(e, PowerEventChargingStateUpdate));
    // Charging starts the sink once: the 5 V contract follows.
    ASSERT_TRUE(wait_until([] { return pd_info().voltage_set == 5000 && pd_info().cap_number == 1; }));
    EXPECT_EQ(log_count("Initializing USB PD"), 1u);
    EXPECT_EQ(source().num("input_limit_ma"), 3000);

    source(R"("plug":false)");
    ASSERT_TRUE(wait_until([] { return !power_is_usb_connected(power); }));
    ASSERT_TRUE(wait_until([&] {
        power_get_info(power, &info);
        return !info.is_charging;
    }));
    e = take_events();
    EXPECT_TRUE(seen(e, PowerEventUsbConnectionStateUpdate));
    EXPECT_TRUE(seen(e, PowerEventChargingStateUpdate));
    EXPECT_TRUE(wait_until([] { return source().num("input_limit_ma") == 500; }));
}

// The battery runs down to empty and comes back: Low, Critical, Low, Normal, each change a Stop
// of the old state and a Start of the new one.
TEST(PowerService, LowBatteryEvents) {
    start_service();
    source(R"("plug":false)");
    control(R"({"cmd":"battery","charge":60})");
    PowerInfo info{};
    ASSERT_TRUE(wait_until([&] {
        power_get_info(power, &info);
        return info.charge == 60 && !info.is_charging;
    }));
    control(R"({"cmd":"battery","charge":0})");
    take_events();
    ASSERT_TRUE(wait_until([] { return log_count("Battery state transition: Low -> Critical") >= 1; }, 60000))
        << log_tail();
    control(R"({"cmd":"battery","charge":100})");
    // On the way up the filtered voltage passes through Low (3300-3500 mV steps of under 100 mV).
    ASSERT_TRUE(wait_until([] { return log_count("Battery state transition: Low -> Normal") >= 1; }, 60000));
    // The service publishes the new state's Stop and Start just after its log line.
    std::vector<PowerEventType> all;
    EXPECT_TRUE(wait_until([&] {
        for(PowerEventType t : take_events()) all.push_back(t);
        return seen(all, PowerEventBatteryNormalStart);
    }));
    std::vector<PowerEventType> states;
    for(PowerEventType t : all)
        if(t <= PowerEventBatteryCriticalStop) states.push_back(t);
    EXPECT_TRUE(seen(all, PowerEventChargeAmountUpdate));
    const std::vector<PowerEventType> expected = {PowerEventBatteryNormalStop,   PowerEventBatteryLowStart,
                                                  PowerEventBatteryLowStop,      PowerEventBatteryCriticalStart,
                                                  PowerEventBatteryCriticalStop, PowerEventBatteryLowStart,
                                                  PowerEventBatteryLowStop,      PowerEventBatteryNormalStart};
    EXPECT_EQ(states, expected);
    control(R"({"cmd":"battery","charge":60})");
}

// ---- USB Power Delivery ----

// Each source profile against the contract reached, the VBUS the charger sees and the input
// limit the service gives it.
TEST(PowerPd, ProfilesAndContracts) {
    start_service();
    struct Case {
        const char* profile;
        uint32_t mv, ma, pdo;
        uint8_t caps;
        bool fixed;
    } cases[] = {
        {"5v", 5000, 3000, 1, 1, true},          {"9v", 9000, 3000, 2, 2, true},
        {"15v", 9000, 3000, 2, 3, true},         // the sink asks for 9 V, never more
        {"pps", 9000, 3000, 2, 2, false},        // no fixed 9 V: the programmable supply gives it
        {"battery_pdo", 9000, 2000, 3, 2, true}, // 9 V at position 3, its own 2 A
    };
    for(const Case& c : cases) {
        plug(c.profile, c.mv);
        const auto s = source();
        EXPECT_EQ(s.num("contract_ma"), c.ma) << c.profile;
        EXPECT_EQ(s.num("contract_pdo"), c.pdo) << c.profile;
        EXPECT_EQ(s.num("vbus_mv"), c.mv) << c.profile;
        EXPECT_TRUE(wait_until([&] { return source().num("input_limit_ma") == c.ma; })) << c.profile;
        const PowerPdInfo info = pd_info();
        EXPECT_EQ(info.cap_number, c.caps) << c.profile;
        EXPECT_EQ(info.cap_id, c.pdo) << c.profile;
        EXPECT_EQ(info.current_max, c.ma) << c.profile;
        EXPECT_EQ(info.cc_line, 1) << c.profile;
        EXPECT_EQ(info.passive_mode_current, 3000u) << c.profile;
        EXPECT_EQ(info.cap[c.caps - 1].is_fixed, c.fixed) << c.profile;
    }
    // The other CC line (the cable turned over) works the same.
    source(R"("plug":false)");
    ASSERT_TRUE(wait_until([] { return pd_info().cc_line == 0; }));
    source(R"("plug":true,"pd":"9v","cc":2)");
    ASSERT_TRUE(wait_until([] { return source().num("contract_mv") == 9000 && pd_info().cc_line == 2; }));
}

TEST(PowerPd, HardResetMidContractRecovers) {
    start_service();
    plug("9v", 9000);
    const size_t hrst = log_count("HRST");
    source(R"("hard_reset":true)");
    ASSERT_TRUE(wait_until([&] { return log_count("HRST") > hrst; }));
    // The source fell back to 5 V; the sink negotiates 5 V and then 9 V again.
    ASSERT_TRUE(wait_until([] { return source().num("contract_mv") == 9000 && pd_info().voltage_set == 9000; }));
    EXPECT_EQ(pd_info().cap_id, 2);
}

// Three hard resets in a row: the sink gives up PD and reports the CC line's current.
TEST(PowerPd, ThreeHardResetsFallBackToPassive) {
    start_service();
    plug("9v", 9000);
    const size_t fallbacks = log_count("Fallback to passive mode");
    for(int i = 0; i < 3; i++) {
        const size_t hrst = log_count("HRST");
        source(R"("hard_reset":true)");
        ASSERT_TRUE(wait_until([&] { return log_count("HRST") > hrst; }));
    }
    ASSERT_TRUE(wait_until([&] { return log_count("Fallback to passive mode") > fallbacks; }));
    ASSERT_TRUE(wait_until([] { return pd_info().voltage_set == 5000 && pd_info().cap_number == 0; }));
    EXPECT_EQ(pd_info().current_max, 3000u); // the 3 A advertisement
    EXPECT_TRUE(wait_until([] { return source().num("input_limit_ma") == 3000; }));
}

// A source that shows Rp but never speaks PD: the sink retries with Hard Resets, says why, and
// stays on 5 V at the advertised current.
TEST(PowerPd, SilentSourceStaysAt5V) {
    start_service();
    source(R"("plug":false)");
    ASSERT_TRUE(wait_until([] { return pd_info().cc_line == 0; }));
    const size_t fallbacks = log_count("Fallback to passive mode");
    source(R"("plug":true,"pd":"silent")");
    ASSERT_TRUE(wait_until([&] { return log_count("Fallback to passive mode") > fallbacks; }, 60000));
    EXPECT_GE(log_count("No source capabilities within"), 1u);
    EXPECT_EQ(source().num("contract_mv"), 0);
    const PowerPdInfo info = pd_info();
    EXPECT_EQ(info.voltage_set, 5000u);
    EXPECT_EQ(info.cap_number, 0);
    EXPECT_EQ(info.current_max, 3000u);
}

TEST(PowerPd, AccessoryHasNoLine) {
    start_service();
    source(R"("plug":false)");
    ASSERT_TRUE(wait_until([] { return pd_info().cc_line == 0; }));
    source(R"("plug":true,"pd":"typec_1a5")");
    ASSERT_TRUE(wait_until([] { return pd_info().cc_line == 1 && pd_info().passive_mode_current == 1500; }))
        << log_tail();
    source(R"("plug":true,"pd":"accessory")");
    ASSERT_TRUE(wait_until([] { return pd_info().cc_line == 0; }));
    EXPECT_EQ(pd_info().passive_mode_current, 500u);
    EXPECT_TRUE(wait_until([] { return source().num("input_limit_ma") == 500; }));
}

// A programmable contract is asked again every 10 s; the source's PS_RDY for it is not reported
// again, and the source (which resets a programmable contract left alone 15 s) keeps it.
TEST(PowerPd, ProgrammableKeepAlive) {
    start_service();
    plug("pps", 9000);
    const double requests = source().num("requests");
    const size_t reports = log_count("USB PD Mode: 9.000V");
    ASSERT_TRUE(wait_until([&] { return source().num("requests") >= requests + 2; }, 30000));
    EXPECT_EQ(log_count("USB PD Mode: 9.000V"), reports);
    EXPECT_EQ(source().num("contract_mv"), 9000);
    EXPECT_EQ(source().num("hard_resets_from_sink"), 0);
}

TEST(PowerPd, SinkAnswersTheSource) {
    start_service();
    plug("9v", 9000);
    source(R"("send":8)"); // Get_Sink_Cap
    ASSERT_TRUE(wait_until([] { return source().num("last_reply") == 0x104; }));
    EXPECT_EQ(source().find("last_objects")->s, "[67211564,67293484]");       // 0x0401912C, 0x0402D12C
    source(R"("send":7)");                                                    // Get_Source_Cap: not for a sink
    ASSERT_TRUE(wait_until([] { return source().num("last_reply") == 16; })); // Not_Supported
    EXPECT_GE(log_count("Unsupported control msg 7"), 1u);
    // A message spoilt on the wire is logged and dropped; the contract stands.
    const size_t errors = log_count("Rx error");
    ASSERT_TRUE(wait_until([] {
        sim_json::Object r;
        return sim_json::Object::parse(board_test::control(R"({"cmd":"pd_source","rx_error":true})"), &r) &&
            r.boolean("ok");
    }));
    ASSERT_TRUE(wait_until([&] { return log_count("Rx error") > errors; }));
    EXPECT_EQ(source().num("contract_mv"), 9000);
    // A request the source cannot meet sends nothing.
    const double requests = source().num("requests");
    power_set_pd_mode(power, 15000);
    vuxo_delay_ms(300);
    EXPECT_EQ(source().num("requests"), requests);
}

// Blocking callers fill the service's queue while the sink reports contracts from the service's
// own thread: the reports never wait on that queue, so every call returns.
TEST(PowerPd, ReportsDoNotWaitOnTheirOwnQueue) {
    start_service();
    std::atomic<bool> stop{false};
    std::atomic<int> calls{0};
    std::vector<VuxoThread*> clients;
    struct Ctx {
        std::atomic<bool>* stop;
        std::atomic<int>* calls;
    } ctx{&stop, &calls};
    for(int i = 0; i < 6; i++) {
        VuxoThread* t = vuxo_thread_alloc_ex(
            "PowerClient", 16384,
            [](void* c) -> int32_t {
                auto* x = static_cast<Ctx*>(c);
                while(!x->stop->load()) {
                    PowerPdInfo info;
                    power_get_pd_info(power, &info);
                    x->calls->fetch_add(1);
                }
                return 0;
            },
            &ctx);
        vuxo_thread_start(t);
        clients.push_back(t);
    }
    for(int i = 0; i < 3; i++) plug(i % 2 ? "5v" : "9v", i % 2 ? 5000 : 9000);
    stop = true;
    for(VuxoThread* t : clients) {
        vuxo_thread_join(t);
        vuxo_thread_free(t);
    }
    EXPECT_GT(calls.load(), 0);
}

// ---- The shell command ----

TEST(PowerCommand, UsageAndProperties) {
    start_service();
    const std::string usage =
        "Usage:\r\npower <cmd> <args>\r\nCmd list:\r\n\tinfo\t - power information\r\n"
        "\toff\t - shutdown power\r\n\treboot\t - reboot\r\n\tboot\t - reboot to DFU bootloader\r\n"
        "\tch\t - charge on/off\r\n\tch_current\t - charge current limit\r\n"
        "\tpd_info\t - USB PD info\r\n\tpd_set\t - Request USB PD profile\r\n";
    EXPECT_EQ(command(""), usage);
    EXPECT_EQ(command("what"), usage);
    EXPECT_EQ(command("ch 2"), "power ch: illegal option -- 2\r\nusage: power ch <1|0>");
    EXPECT_EQ(command("ch_current 1501"), "power ch_current: illegal option -- 1501\r\nusage: power ch_current <ma>");
    EXPECT_EQ(command("pd_set 0"), "power pd_set: illegal option -- 0\r\nusage: power pd_set <mv>");
    EXPECT_EQ(command("reboot x"), "power reboot: illegal option -- x\r\nusage: power reboot <sw|hw|u5|917>");
    EXPECT_EQ(command("boot"), "power boot: illegal option -- \r\nusage: power boot <u5|917>");
    EXPECT_EQ(command("pd_list"), "");

    source(R"("plug":false)");
    EXPECT_EQ(command("ch_current 700"), "");
    EXPECT_EQ(command("ch 0"), "");
    // The listing shows what the last periodic update copied.
    ASSERT_TRUE(wait_until([] {
        PowerInfo i;
        power_get_info(power, &i);
        return !i.charge_enabled && !i.is_charging && i.charge_ilim_battery == 700;
    }));
    const std::string info = command("info");
    EXPECT_NE(info.find("state                         : discharging\r\n"), std::string::npos) << info;
    EXPECT_NE(info.find("charger.enabled               : 0\r\n"), std::string::npos) << info;
    EXPECT_NE(info.find("charger.current_limit         : 700 mA\r\n"), std::string::npos) << info;
    EXPECT_NE(info.find("BAT.NTC                       : 25."), std::string::npos) << info;
    EXPECT_NE(info.find("charger.fault.THERM_SHUT      : 0\r\n"), std::string::npos) << info;
    EXPECT_EQ(board_test::charger_register(0x0F) & 0x20, 0); // EN_CHG off
    command("ch 1");
    command("ch_current 1500");
    EXPECT_NE(board_test::charger_register(0x0F) & 0x20, 0);

    plug("pps", 9000);
    const std::string pd = command("pd_info");
    EXPECT_NE(pd.find("PD.voltage                    : 9000 mV\r\n"), std::string::npos) << pd;
    EXPECT_NE(pd.find("PD.cap_1                      : FIX 5000 mV 3000 mA\r\n"), std::string::npos) << pd;
    EXPECT_NE(pd.find("PD.cap_2                      : PPS 3300-11000 mV 3000 mA\r\n"), std::string::npos) << pd;
    // pd_set asks the programmable supply for another voltage.
    EXPECT_EQ(command("pd_set 7400"), "");
    EXPECT_TRUE(wait_until([] { return source().num("contract_mv") == 7400; }));
}

// USB comes back after power_off looked but before the service acts: the service looks again
// and stays on, with storage still serving. The charger's VBUS interrupt is masked, so the
// service learns of VBUS only from its next read.
TEST(PowerOff, UsbBackBeforeTheHandlerCancels) {
    start_service();
    source(R"("plug":false)");
    ASSERT_TRUE(wait_until([] { return !power_is_usb_connected(power); }));
    auto mask_vbus = [](uint8_t mask) {
        vuxo_hal_i2c_acquire(&vuxo_hal_i2c_handle_1);
        EXPECT_TRUE(bq25798_write_reg_8(&vuxo_hal_i2c_handle_1, 0x28, mask));
        vuxo_hal_i2c_release(&vuxo_hal_i2c_handle_1);
    };
    mask_vbus(0x01);
    const uint32_t shutdowns = storage_double_shutdown_count();
    const size_t cancelled = log_count("USB is connected: power-off cancelled");
    bool raced = false;
    for(int attempt = 0; attempt < 20 && !raced; attempt++) {
        source(R"("plug":true,"pd":"5v")");
        raced = power_off(power); // true: it still saw no USB
        if(!raced) {
            source(R"("plug":false)");
            ASSERT_TRUE(wait_until([] { return !power_is_usb_connected(power); }));
        }
    }
    ASSERT_TRUE(raced);
    ASSERT_TRUE(wait_until([&] { return log_count("USB is connected: power-off cancelled") > cancelled; }));
    EXPECT_EQ(storage_double_shutdown_count(), shutdowns);
    mask_vbus(0x00);
    EXPECT_TRUE(wait_until([] { return power_is_usb_connected(power); }));
}

// ---- Power-off and reboots: each ends the process as the launcher sees it ----

TEST(PowerOffDeathTest, RefusedWithUsbThenShipMode) {
    EXPECT_EXIT(
        {
            source(R"("plug":true,"pd":"5v")");
            start_service();
            if(!wait_until([] { return power_is_usb_connected(power); })) _exit(1);
            if(power_off(power)) _exit(2); // refused while USB is there
            vuxo_delay_ms(200);
            source(R"("plug":false)");
            if(!wait_until([] { return !power_is_usb_connected(power); })) _exit(3);
            power_off(power);
            vuxo_delay_ms(5000);
            _exit(4);
        },
        testing::ExitedWithCode(BOARD_EXIT_POWER_OFF), "");
}

TEST(PowerOffDeathTest, ShippingFlagWaitsForUnplug) {
    EXPECT_EXIT(
        {
            vuxo_hal_nvm_set_flag(VuxoHalNvmFlagRebootIntoShippingMode);
            source(R"("plug":true,"pd":"5v")");
            start_service();
            if(!wait_until([] { return log_count("Awaiting for USB to be disconnected") == 1; })) _exit(1);
            if(vuxo_hal_nvm_is_flag_set(VuxoHalNvmFlagRebootIntoShippingMode)) _exit(2);
            source(R"("plug":false)");
            vuxo_delay_ms(5000);
            _exit(3);
        },
        testing::ExitedWithCode(BOARD_EXIT_POWER_OFF), "");
}

TEST(PowerRebootDeathTest, ModesReachTheirExitCodes) {
    struct Case {
        PowerRebootMode mode;
        int code;
    } cases[] = {
        {PowerRebootHardware, BOARD_EXIT_RESET},
        {PowerRebootNormal, BOARD_EXIT_RESET},
        {PowerRebootNormalU5, BOARD_EXIT_RESET},
        {PowerRebootDfuU5, BOARD_EXIT_BOOTLOADER},
    };
    for(const Case& c : cases) {
        EXPECT_EXIT(
            {
                start_service();
                power_reboot(power, c.mode);
                _exit(1);
            },
            testing::ExitedWithCode(c.code), "")
            << c.mode;
    }
}

TEST(PowerReboot, CoprocessorModesReturn) {
    start_service();
    board_test::gpio_journal(true);
    power_reboot(power, PowerRebootNormal917);
    power_reboot(power, PowerRebootDfu917);
    // The co-processor's reset line (PA4) was pulled low for each.
    int lows = 0;
    for(const auto& change : board_test::gpio_journal(true))
        if(change.port == 0 && change.pin == 4 && !change.high) lows++;
    EXPECT_GE(lows, 2);
}

// Without a charger the device cannot run: said at start, then the first update halts.
TEST(PowerDeathTest, AbsentChargerHalts) {
    EXPECT_DEATH(
        {
            board_test::charger_present(false);
            start_service();
            vuxo_delay_ms(5000);
        },
        "Charger read failed");
}

TEST(PowerDeathTest, Misuse) {
    start_service();
    EXPECT_DEATH(power_set_charge_current(power, 1501), "Charge current above 1500 mA");
    EXPECT_DEATH(power_get_info(power, nullptr), "");
}

void before_early() {
    vuxo_log_add_handler({log_capture, nullptr});
    vuxo_log_set_level(VuxoLogLevelDebug);
}

} // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    board_power_on();
    static const TazuHalTestBoot boot = {before_early, nullptr, tazu_hal_test_run_all, nullptr};
    tazu_hal_test_boot(&boot);
}
