// The status bar on the GUI service with the display stand-ins, its sources doubled: the state
// mappings, what each indicator shows, and a burst of power events costing one read.
#include "gui_test.h"
#include "sources_double.h"
#include "status_bar_i.h"

#include <storage_double.h>

#include <gfx/gfx.h>
#include <gtest/gtest.h>
#include <vuxo/core/kernel.h>
#include <vuxo/core/record.h>
#include <vuxo/core/thread.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

namespace {

// Names without directory or extension: bar() adds the assets path to read each file and the
// STATUS_BAR_IMAGES path to store it. A new picture in the bar needs a row here to be in the
// storage double.
const char* const kImages[] = {"ble_disconnected_8x8",  "ble_connecting_8x8",   "ble_8x8",
                               "wifi_disconnected_8x8", "wifi_connecting_8x8",  "wifi_8x8",
                               "sound_on_8x8",          "sound_off_8x8",        "usb_8x12",
                               "battery_8x18",          "battery_charging_4x7", "battery_error_2x9"};

int32_t bar_thread(void*) {
    return status_bar_srv(nullptr);
}

// Built on the first call and shared by every test in the process, so what one test leaves on the
// bar is where the next one starts. The tests lean on this: the connection test expects nothing
// published on BLE yet, and the battery test expects the charge of 40 given below. Reordering or
// shuffling them breaks those expectations.
StatusBar* bar() {
    static StatusBar* instance;
    if(instance) return instance;
    Gui* gui = gui_test::service();
    (void)gui;
    // The pictures go into the storage double before the service thread starts, so they are there
    // whenever an indicator asks for one.
    for(const char* name : kImages) {
        std::ifstream f(std::string(STATUS_BAR_ASSETS) + "/apps_assets/status_bar/images/" + name + ".bin",
                        std::ios::binary);
        std::vector<char> data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        storage_double_put((std::string(STATUS_BAR_IMAGES) + name + ".bin").c_str(), data.data(), data.size());
    }
    // Set before the thread starts because the bar reads its sources while it is being built; no
    // event is published for these first values.
    PowerInfo info{};
    info.charge = 40;
    sources_double_start();
    sources_double_set_power(&info, true);
    VuxoThread* thread = vuxo_thread_alloc_ex("StatusBarSrv", 2048, bar_thread, nullptr);
    vuxo_thread_set_appid(thread, "status_bar");
    vuxo_thread_start(thread);
    instance = static_cast<StatusBar*>(vuxo_record_open(RECORD_STATUS_BAR));
    return instance;
}

gfx_obj_t* obj(void* indicator) {
    return static_cast<gfx_obj_t*>(indicator);
}

bool hidden(gfx_obj_t* o) {
    return gfx_obj_has_flag(o, GFX_OBJ_FLAG_HIDDEN);
}

// Image sources are taken to be path strings here, not image data. A missing source becomes an
// empty string, since building a std::string from null is undefined.
std::string src(gfx_obj_t* image) {
    const void* s = gfx_image_get_src(image);
    return s ? static_cast<const char*>(s) : "";
}

// Waits (bounded) until `check` holds under the GUI lock.
bool eventually(const std::function<bool()>& check) {
    Gui* gui = gui_test::service();
    // Up to 5000 tries with a 1 ms pause after each, so roughly five seconds before giving up. The
    // lock is released before the pause to let the bar draw; a test that held it around this call
    // would keep the bar from ever making the check true.
    for(int i = 0; i < 5000; i++) {
        gui_lock(gui);
        const bool ok = check();
        gui_unlock(gui);
        if(ok) return true;
        vuxo_delay_ms(1);
    }
    return false;
}

std::string image_path(const char* name) {
    return std::string(STATUS_BAR_IMAGES) + name + ".bin";
}

TEST(StatusBar, ServiceStatesMapToIndicatorStates) {
    // The bare 200 and 7 stand for values outside the named ones, and the two mappings treat them
    // differently: an unnamed Wi-Fi state shows as connecting, an unnamed BLE status as unknown.
    const struct {
        WifiState state;
        WifiStatusIndicatorState shown;
    } wifi[] = {{WifiStateUnknown, WifiStatusIndicatorStateUnknown},
                {WifiStateDisconnected, WifiStatusIndicatorStateDisconnected},
                {WifiStateConnected, WifiStatusIndicatorStateConnected},
                {WifiStateConnecting, WifiStatusIndicatorStateConnecting},
                {WifiStateDisconnecting, WifiStatusIndicatorStateConnecting},
                {WifiStateReconnecting, WifiStatusIndicatorStateConnecting},
                {200, WifiStatusIndicatorStateConnecting}};
    // The cast makes a failure print the state as a number, even where its type is a
    // character-sized integer.
    for(const auto& row : wifi) EXPECT_EQ(status_bar_wifi_indicator_state(row.state), row.shown) << int(row.state);
    const struct {
        BleServiceStatus status;
        BleStatusIndicatorState shown;
    } ble[] = {{BleServiceStatusReset, BleStatusIndicatorStateUnknown},
               {BleServiceStatusInitialization, BleStatusIndicatorStateUnknown},
               {BleServiceStatusReady, BleStatusIndicatorStateUnknown},
               {BleServiceStatusAdvertising, BleStatusIndicatorStateConnectable},
               {BleServiceStatusConnectable, BleStatusIndicatorStateConnectable},
               {BleServiceStatusConnected, BleStatusIndicatorStateConnected},
               {BleServiceStatusError, BleStatusIndicatorStateDisconnected},
               {7, BleStatusIndicatorStateUnknown}};
    for(const auto& row : ble) EXPECT_EQ(status_bar_ble_indicator_state(row.status), row.shown) << int(row.status);
}

TEST(StatusBar, ConnectionIndicatorsShowTheirPictureAndHideAtUnknown) {
    StatusBar* b = bar();
    gfx_obj_t* ble = obj(b->ble_status_indicator);
    gfx_obj_t* wifi = obj(b->wifi_status_indicator);
    // Nothing published yet: BLE hidden; Wi-Fi follows its state value (Unknown) from the start.
    ASSERT_TRUE(eventually([&] { return hidden(ble) && hidden(wifi); }));
    sources_double_publish_ble(BleServiceStatusConnected);
    ASSERT_TRUE(eventually([&] { return !hidden(ble); }));
    // Read without another wait, so the bar has to have the picture in place by the time the
    // indicator is seen as shown.
    EXPECT_EQ(src(gfx_obj_get_child(ble, 0)), image_path("ble_8x8"));
    sources_double_publish_ble(BleServiceStatusError);
    // The indicator stays visible from Connected to Error, so the hidden flag cannot tell when the
    // change arrived; the picture is polled instead.
    ASSERT_TRUE(eventually([&] { return src(gfx_obj_get_child(ble, 0)) == image_path("ble_disconnected_8x8"); }));
    // Ready hides it and keeps the last picture.
    sources_double_publish_ble(BleServiceStatusReady);
    ASSERT_TRUE(eventually([&] { return hidden(ble); }));
    EXPECT_EQ(src(gfx_obj_get_child(ble, 0)), image_path("ble_disconnected_8x8"));
    sources_double_set_wifi(WifiStateReconnecting);
    ASSERT_TRUE(eventually([&] { return !hidden(wifi); }));
    EXPECT_EQ(src(gfx_obj_get_child(wifi, 0)), image_path("wifi_connecting_8x8"));
    sources_double_set_wifi(WifiStateConnected);
    ASSERT_TRUE(eventually([&] { return src(gfx_obj_get_child(wifi, 0)) == image_path("wifi_8x8"); }));
}

// Calls the setters directly under the GUI lock instead of publishing, so each result can be
// checked at once with no wait for the service thread.
TEST(StatusBar, SettingTheSameStateAgainChangesNothing) {
    StatusBar* b = bar();
    Gui* gui = gui_test::service();
    gui_lock(gui);
    ble_status_indicator_set_state(b->ble_status_indicator, BleStatusIndicatorStateConnectable);
    gfx_obj_t* image = gfx_obj_get_child(obj(b->ble_status_indicator), 0);
    // A changed source would show: set one the setter does not know, then the same state again.
    gfx_image_set_src(image, image_path("usb_8x12").c_str());
    // A setter that repeated its work would put the state's own picture back. Finding usb_8x12
    // still there shows that it compares with the state it remembers, not with the image.
    ble_status_indicator_set_state(b->ble_status_indicator, BleStatusIndicatorStateConnectable);
    EXPECT_EQ(src(image), image_path("usb_8x12"));
    // A real change must still get through, and it also removes the foreign picture before later
    // tests look at this indicator.
    ble_status_indicator_set_state(b->ble_status_indicator, BleStatusIndicatorStateConnected);
    EXPECT_EQ(src(image), image_path("ble_8x8"));
    gui_unlock(gui);
}

TEST(StatusBar, SoundUsbAndBattery) {
    StatusBar* b = bar();
    // Child 0 is the picture for sound on and child 1 the one for sound off: the starting volume
    // of 0.5 shows the first, and 0.0 below swaps them.
    gfx_obj_t* sound = obj(b->audio_status_indicator);
    gfx_obj_t* battery = obj(b->battery_status_indicator);
    // Built with the volume and USB state read at start.
    ASSERT_TRUE(
        eventually([&] { return !hidden(gfx_obj_get_child(sound, 0)) && hidden(gfx_obj_get_child(sound, 1)); }));
    EXPECT_FALSE(hidden(obj(b->usb_status_indicator)));
    EXPECT_STREQ(gfx_label_get_text(gfx_obj_get_child(battery, 1)), "40");
    sources_double_set_volume(0.0f);
    sources_double_publish_volume();
    ASSERT_TRUE(
        eventually([&] { return hidden(gfx_obj_get_child(sound, 0)) && !hidden(gfx_obj_get_child(sound, 1)); }));
    // A partial charge marked fully charged shows 100.
    PowerInfo info{};
    info.charge = 97;
    info.is_full_charged = true;
    info.is_charging = true;
    sources_double_set_power(&info, false);
    // The new values were set before these events, so however the bar groups the three, its last
    // read finds charge 97 marked full and USB disconnected.
    sources_double_publish_power(PowerEventChargeAmountUpdate);
    sources_double_publish_power(PowerEventChargingStateUpdate);
    sources_double_publish_power(PowerEventUsbConnectionStateUpdate);
    // Label and USB indicator are checked together under one lock, so the wait ends only when both
    // have followed.
    ASSERT_TRUE(eventually([&] {
        return strcmp(gfx_label_get_text(gfx_obj_get_child(battery, 1)), "100") == 0 &&
            hidden(obj(b->usb_status_indicator));
    }));
}

// With N reads at the start, the first event brings the count to N + 1 and leaves the bar stopped
// at the GUI lock. The thirty events of the loop, ten of them of a type the bar ignores, may then
// add just one more, so the end is N + 2.
TEST(StatusBar, ABurstOfPowerEventsCostsOneRead) {
    StatusBar* b = bar();
    Gui* gui = gui_test::service();
    PowerInfo info{};
    info.charge = 10;
    sources_double_set_power(&info, true);
    // The bar reads its sources before it takes the GUI lock: held here, it stops after one read,
    // and every event meanwhile merges into the next turn.
    gui_lock(gui);
    const uint32_t before = sources_double_power_reads();
    sources_double_publish_power(PowerEventChargeAmountUpdate);
    // Waiting for this read proves that the bar has taken the first event. Without it that event
    // could merge with the burst, and the count would end one lower.
    for(int i = 0; i < 5000 && sources_double_power_reads() == before; i++) vuxo_delay_ms(1);
    ASSERT_EQ(sources_double_power_reads(), before + 1);
    // The first read already took 10, so a label of 55 can only come from a read made after this
    // change.
    info.charge = 55;
    sources_double_set_power(&info, true);
    for(int i = 0; i < 10; i++) {
        sources_double_publish_power(PowerEventChargeAmountUpdate);
        sources_double_publish_power(PowerEventChargingStateUpdate);
        sources_double_publish_power(PowerEventBatteryLowStart); // not the bar's
    }
    // The bar can now finish the turn that holds 10, and then take the merged events in a second
    // turn that reads 55.
    gui_unlock(gui);
    gfx_obj_t* label = gfx_obj_get_child(obj(b->battery_status_indicator), 1);
    ASSERT_TRUE(eventually([&] { return strcmp(gfx_label_get_text(label), "55") == 0; }));
    // A later message through the queue runs after any turn the burst could still cause.
    sources_double_publish_ble(BleServiceStatusConnected);
    ASSERT_TRUE(eventually([&] { return !hidden(obj(b->ble_status_indicator)); }));
    EXPECT_EQ(sources_double_power_reads(), before + 2);
}

TEST(StatusBar, TheColumnStacksFromTheTopAndTheBatterySitsAtTheBottom) {
    StatusBar* b = bar();
    Gui* gui = gui_test::service();
    // The positions below are measured from the BLE indicator, so it has to be shown. Wi-Fi is not
    // set here and keeps the state that the connection test left.
    sources_double_publish_ble(BleServiceStatusConnected);
    ASSERT_TRUE(eventually([&] { return !hidden(obj(b->ble_status_indicator)); }));
    gui_lock(gui);
    gfx_obj_t* battery = obj(b->battery_status_indicator);
    gfx_obj_t* column = gfx_obj_get_parent(battery);
    // Layout is computed lazily, so it is forced here; otherwise the coordinates could be those
    // from before the last change.
    gfx_obj_update_layout(column);
    EXPECT_EQ(gfx_area_get_width(&column->coords), GUI_BACK_STATUS_BAR_WIDTH);
    EXPECT_EQ(column->coords.x2, 159);
    // Coordinates include their last pixel, which is why the next check adds 1 before the gap: an
    // indicator covering rows 2 to 9 puts the following one at 9 + 1 + 3 = 13.
    EXPECT_EQ(obj(b->ble_status_indicator)->coords.y1, column->coords.y1 + 2);
    // Spacing 3 below each shown indicator.
    EXPECT_EQ(obj(b->wifi_status_indicator)->coords.y1, obj(b->ble_status_indicator)->coords.y2 + 1 + 3);
    // One free row stays between the battery and the column's lower edge.
    EXPECT_EQ(battery->coords.y2, column->coords.y2 - 1);
    gui_unlock(gui);
}

// GoogleTest runs suites whose name ends in DeathTest first, so in a full run this is the test
// that builds the bar. Each halt happens in a child process, which leaves the shared bar as it was
// for the others.
TEST(StatusBarDeathTest, OutOfRangeValuesHalt) {
    StatusBar* b = bar();
    // 101 is the first charge past the limit, and the Max state below is likewise no state to
    // show; a call that returned normally would fail the test.
    EXPECT_DEATH(battery_status_indicator_set_charge_amount(b->battery_status_indicator, 101), "");
    EXPECT_DEATH(ble_status_indicator_set_state(b->ble_status_indicator, BleStatusIndicatorStateMax), "");
    EXPECT_DEATH(wifi_status_indicator_alloc(nullptr), "");
}

} // namespace
