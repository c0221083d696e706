// Power-on on the GUI service with the display stand-ins and the storage double, its power
// service a stand-in: the exit request, the welcome of the first start with its marker, a Long
// Back with and without USB power, and the bounded wait when no exit request ever comes.
#include "gui_test.h"
#include "power_on.h"
#include "power_on_test_support.h"

#include <services/storage/storage.h>
#include <storage_double.h>

#include <gtest/gtest.h>
#include <vuxo/core/kernel.h>
#include <vuxo/core/record.h>
#include <vuxo/core/thread.h>

#include <fstream>
#include <iterator>
#include <string>

namespace {

constexpr const char* kMarker = "/ext/apps_data/power_on/done.txt";

// Asks the condition until it holds, and never again after: some conditions act (a signal sent).
template <typename F> bool wait_for(F condition, int ms = 10000) {
    for(int i = 0; i < ms; i++) {
        if(condition()) return true;
        vuxo_delay_ms(1);
    }
    return condition();
}

void put_asset(const char* path) {
    std::ifstream in(std::string(TAZU_SOURCE_DIR) + "/assets" + path, std::ios::binary);
    const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(data.empty()) << path;
    storage_double_put(path, data.data(), data.size());
}

// The storage double makes no application folder by itself, as the storage service does.
void set_up() {
    gui_test::service();
    auto* storage = static_cast<Storage*>(vuxo_record_open(RECORD_STORAGE));
    storage_common_mkdir(storage, "/ext/apps_data");
    storage_common_mkdir(storage, "/ext/apps_data/power_on");
    vuxo_record_close(RECORD_STORAGE);
    power_on_test_start_power();
    put_asset(POWER_ON_FRONT_ANIM_PATH);
    put_asset(POWER_ON_BACK_ANIM_PATH);
}

bool has_marker() {
    size_t size = 0;
    return storage_double_peek(kMarker, &size) != nullptr;
}

// What the application shows on the Main layer of a display.
uint32_t shown(GuiDisplayId display) {
    uint32_t n = 0;
    gui_test::locked([&](Gui* gui) {
        n = gfx_obj_get_child_count(&gui_layer_get_root_widget(gui_get_layer(gui, GuiLayerIdMain), display)->base);
    });
    return n;
}

bool welcome_shown() {
    return shown(GuiDisplayIdFront) == 1 && shown(GuiDisplayIdBack) == 1;
}

void key(InputKey k, InputType type) {
    gui_test::publish(k, type);
    gui_test::settle();
}

// Starts it on a first start and asks it to exit at once: the welcome stays.
void* first_start() {
    storage_double_init();
    set_up();
    void* thread = power_on_test_run();
    EXPECT_TRUE(wait_for([&] { return power_on_test_exit(thread); }));
    EXPECT_TRUE(wait_for(welcome_shown));
    return thread;
}

TEST(PowerOn, FirstStartWelcomesUntilStartAndWritesTheMarker) {
    first_start();
    // The exit request does not end the welcome; other keys do not either, and are consumed.
    key(InputKeyOk, InputTypeShort);
    key(InputKeyBack, InputTypeShort);
    EXPECT_EQ(power_on_test_seen.finished, 0);
    key(InputKeyStart, InputTypeShort);
    ASSERT_TRUE(wait_for([] { return power_on_test_seen.finished != 0; }));
    EXPECT_TRUE(has_marker());
    EXPECT_EQ(power_on_test_seen.power_off_calls, 0);
    EXPECT_EQ(shown(GuiDisplayIdFront), 0u);
    EXPECT_EQ(shown(GuiDisplayIdBack), 0u);

    // The next start goes straight on once asked to exit.
    void* thread = power_on_test_run();
    EXPECT_TRUE(wait_for([&] { return power_on_test_exit(thread); }));
    ASSERT_TRUE(wait_for([] { return power_on_test_seen.finished != 0; }));
    EXPECT_EQ(power_on_test_seen.power_off_calls, 0);
}

TEST(PowerOn, LongBackPowersOffAndOnUsbPowerEndsWithoutTheMarker) {
    struct Case {
        int32_t power_off_result;
        const char* what;
    };
    for(const Case& c : {Case{0, "refused on USB power"}, Case{1, "powered off"}}) {
        SCOPED_TRACE(c.what);
        power_on_test_seen.power_off_result = c.power_off_result;
        const int32_t calls = power_on_test_seen.power_off_calls;
        first_start();
        key(InputKeyBack, InputTypeLong);
        ASSERT_TRUE(wait_for([] { return power_on_test_seen.finished != 0; }));
        EXPECT_EQ(power_on_test_seen.power_off_calls, calls + 1);
        EXPECT_FALSE(has_marker());
    }
}

// Without a switch position the desktop never asks it to go: it goes on by itself.
TEST(PowerOn, WithoutAnExitRequestItGoesOnAfterItsLongestWait) {
    storage_double_init();
    set_up();
    storage_double_put(kMarker, "", 0);
    power_on_test_run();
    EXPECT_TRUE(wait_for([] { return shown(GuiDisplayIdFront) == 1 && shown(GuiDisplayIdBack) == 1; }));
    ASSERT_TRUE(wait_for([] { return power_on_test_seen.finished != 0; }, 3 * POWER_ON_EXIT_WAIT_MS));
    EXPECT_EQ(shown(GuiDisplayIdFront), 0u);
}

} // namespace
