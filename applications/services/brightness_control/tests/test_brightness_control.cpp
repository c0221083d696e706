// Brightness control against doubles of its three outputs and of the light sensor, with its
// settings file in the in-memory storage: the table of levels, the overrides, the clamps,
// and what is kept across a start.
#include "brightness_control_i.h"
#include "outputs_double.h"
#include "storage_double.h"

#include <gtest/gtest.h>
#include <vuxo/core/kernel.h>
#include <vuxo/core/record.h>
#include <vuxo/core/thread.h>

#include <algorithm>
#include <functional>
#include <string>

namespace {

// The file that the service's own "/data/config.json" becomes in the storage double for its
// application id.
constexpr const char* kFile = "/ext/apps_data/brightness_control/config.json";
constexpr auto Auto = BrightnessControlBrightnessModeAuto;
constexpr auto Manual = BrightnessControlBrightnessModeManual;

// Tries every 2 ms for about 5 seconds, then asks once more for the result. The condition is
// evaluated again after it has held, so it must not have side effects.
template <typename F> bool wait_until(F condition) {
    for(int i = 0; i < 2500 && !condition(); i++) vuxo_delay_ms(2);
    return condition();
}

// In a thread of the service's application id, as its settings file is its data folder's.
void in_service_thread(const std::function<void()>& body) {
    // The body is passed by address. That works because the join below keeps the caller, and with
    // it the function object, in place until the thread ends.
    VuxoThread* thread = vuxo_thread_alloc_ex(
        "BrightnessTest", 4096,
        [](void* c) -> int32_t {
            (*static_cast<const std::function<void()>*>(c))();
            return 0;
        },
        const_cast<std::function<void()>*>(&body));
    vuxo_thread_set_appid(thread, "brightness_control");
    vuxo_thread_start(thread);
    vuxo_thread_join(thread);
    vuxo_thread_free(thread);
}

// One running service for the program. The first call must come after the storage and the outputs
// are set up, since the service reads both while it starts.
BrightnessControl* service() {
    static BrightnessControl* instance;
    if(instance) return instance;
    VuxoThread* thread = vuxo_thread_alloc_ex(
        "BrightnessControl", 1024, [](void*) -> int32_t { return brightness_control_srv(nullptr); }, nullptr);
    vuxo_thread_set_appid(thread, "brightness_control");
    vuxo_thread_start(thread);
    instance = static_cast<BrightnessControl*>(vuxo_record_open(RECORD_BRIGHTNESS_CONTROL));
    return instance;
}

BrightnessControlState state_of(BrightnessControl* c) {
    BrightnessControlState s;
    vuxo_state_get(brightness_control_get_state(c), &s);
    return s;
}

bool same(const BrightnessControlState& a, const BrightnessControlState& b) {
    return a.mode == b.mode && a.effective_brightness == b.effective_brightness &&
        a.brightness_setting == b.brightness_setting;
}

std::string file_text() {
    size_t size = 0;
    // A missing file yields a text that matches no expected setting and shows up plainly in the
    // failure message.
    const uint8_t* data = storage_double_peek(kFile, &size);
    std::string text = data ? std::string(reinterpret_cast<const char*>(data), size) : "<missing>";
    // All white space is removed, so the searches do not depend on how the file is laid out.
    text.erase(
        std::remove_if(text.begin(), text.end(), [](char ch) { return isspace(static_cast<unsigned char>(ch)); }),
        text.end());
    return text;
}

// The steps build on each other: each one starts from the mode, the setting and the overrides that
// the earlier ones left, so their order cannot be changed freely.
TEST(BrightnessControl, FollowsTheLightOrTheSettingWithOverridesAndClamps) {
    storage_double_init();
    outputs_double_start(0);
    BrightnessControl* c = service();
    struct Step {
        const char* what;
        std::function<void()> act;
        uint8_t front, back, status;
        BrightnessControlState state;
        int applies; // the outputs are set once per apply
    };
    // The expected outputs are table entries. Manual 45 % is level 4, which gives 37, 13 and 40,
    // with 40 as the level in use and 45 as the setting. Light level 7 gives 61, 30 and 70.
    const Step steps[] = {
        {"start: auto at light level 0", [] {}, 25, 4, 5, {Auto, 0, 50}, 1},
        {"light level 7", [] { outputs_double_publish_light_level(7); }, 61, 30, 70, {Auto, 70, 50}, 1},
        {"front overridden at 100 %",
         [c] { brightness_control_set_brightness_override(c, BrightnessControlModuleFrontDisplay, 100); },
         100,
         30,
         70,
         {Auto, 70, 50},
         1},
        {"the others follow the light", [] { outputs_double_publish_light_level(2); }, 100, 7, 20, {Auto, 20, 50}, 1},
        {"front reset",
         [c] { brightness_control_reset_brightness_override(c, BrightnessControlModuleFrontDisplay); },
         28,
         7,
         20,
         {Auto, 20, 50},
         1},
        {"manual 45 %", [c] { brightness_control_set_manual_brightness(c, 45); }, 37, 13, 40, {Manual, 40, 45}, 1},
        // In manual mode a light change is only noted: the next step's apply is the only one.
        {"light level 9 while manual, then manual 100 %",
         [c] {
             // Both messages are queued from this thread, so the light level is handled first,
             // while the mode is still manual.
             outputs_double_publish_light_level(9);
             brightness_control_set_manual_brightness(c, 100);
         },
         100,
         71,
         90,
         {Manual, 100, 100},
         1},
        {"manual 150 % is 100 %",
         [c] { brightness_control_set_manual_brightness(c, 150); },
         100,
         71,
         90,
         {Manual, 100, 100},
         1},
        {"manual -5 % is 0 %", [c] { brightness_control_set_manual_brightness(c, -5); }, 25, 4, 5, {Manual, 0, 0}, 1},
        {"auto takes the last light level",
         [c] { brightness_control_set_auto_brightness(c); },
         85,
         53,
         90,
         {Auto, 90, 0},
         1},
        {"status lights override -5 % is level 0",
         [c] { brightness_control_set_brightness_override(c, BrightnessControlModuleStatusLights, -5); },
         85,
         53,
         5,
         {Auto, 90, 0},
         1},
        {"status lights override 150 % is level 10",
         [c] { brightness_control_set_brightness_override(c, BrightnessControlModuleStatusLights, 150); },
         85,
         53,
         90,
         {Auto, 90, 0},
         1},
        {"back overridden at 45 %",
         [c] { brightness_control_set_brightness_override(c, BrightnessControlModuleBackDisplay, 45); },
         85,
         13,
         90,
         {Auto, 90, 0},
         1},
    };
    uint32_t applies = 0;
    for(const Step& s : steps) {
        s.act();
        applies += s.applies;
        // Waits for the count and the state together. The handlers publish the state after they
        // set the outputs and save, so where a step changes the state, its file is written by the
        // time the wait ends.
        ASSERT_TRUE(wait_until([&] { return outputs_double_values().sets >= applies && same(state_of(c), s.state); }))
            << s.what;
        const OutputsDoubleValues v = outputs_double_values();
        // The wait accepts a higher count, so this line is what catches an apply too many.
        EXPECT_EQ(v.sets, applies) << s.what;
        EXPECT_EQ(v.front, s.front) << s.what;
        EXPECT_EQ(v.back, s.back) << s.what;
        EXPECT_EQ(v.status, s.status) << s.what;
        // The mode and the setting are stored as they change (overrides never).
        const std::string mode = s.state.mode == Auto ? "\"auto\"" : "\"manual\"";
        // The start is left out because loading the settings writes no file. The override steps
        // are included and must find the values of the last stored change.
        if(s.applies && std::string(s.what) != "start: auto at light level 0") {
            EXPECT_NE(file_text().find("\"mode\":" + mode), std::string::npos) << s.what << ": " << file_text();
            EXPECT_NE(file_text().find("\"brightness\":" + std::to_string(s.state.brightness_setting)),
                      std::string::npos)
                << s.what << ": " << file_text();
        }
    }
    // The module is checked in the caller's thread, so the call itself halts and no message is
    // queued.
    EXPECT_DEATH(brightness_control_set_brightness_override(c, BrightnessControlModuleMax, 50), "vuxo_check failed");
}

// What a start finds in the file: the defaults for a missing or invalid one.
TEST(BrightnessControl, StartsFromItsSettingsFile) {
    storage_double_init();
    // If the records exist already, this only sets the light to level 3, which automatic mode
    // turns into 30 and a front value of 31.
    outputs_double_start(3);
    struct Case {
        const char* file;
        BrightnessControlState state;
        uint8_t front;
    };
    // The members are judged one by one. A brightness of 101 keeps the manual mode and falls back
    // to 50, level 5, front 43; the unknown mode "dim" falls back to automatic but keeps the 20. A
    // file that cannot be parsed gives both defaults.
    const Case cases[] = {
        {nullptr, {Auto, 30, 50}, 31},
        {R"({"version":1,"values":{"mode":"manual","brightness":45}})", {Manual, 40, 45}, 37},
        {R"({"version":1,"values":{"mode":"manual","brightness":100}})", {Manual, 100, 100}, 100},
        {R"({"version":1,"values":{"mode":"manual","brightness":101}})", {Manual, 50, 50}, 43},
        {R"({"version":1,"values":{"mode":"dim","brightness":20}})", {Auto, 30, 20}, 31},
        {"not json", {Auto, 30, 50}, 31},
    };
    for(const Case& k : cases) {
        // Emptied for each case, so the one without a file does not find an earlier one.
        storage_double_init();
        if(k.file) storage_double_put(kFile, k.file, strlen(k.file));
        in_service_thread([&] {
            // A separate instance whose loop never runs and which creates no record, so it does
            // not clash with a service started by another case. The state and the outputs are set
            // when the call returns, hence no waiting.
            BrightnessControl* c = brightness_control_alloc();
            EXPECT_TRUE(same(state_of(c), k.state)) << (k.file ? k.file : "no file");
            EXPECT_EQ(outputs_double_values().front, k.front) << (k.file ? k.file : "no file");
            brightness_control_free(c);
        });
    }
}

} // namespace
