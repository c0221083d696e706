// The desktop over the real loader and GUI service (on the display stand-ins), its test tables
// (desktop_test_apps.cpp) and a switch state of the test's own: power-on first, the switch
// positions with their transitions, the start requests, pinning and applications without a
// signal handler.
#include "desktop_i.h"
#include "desktop_test_apps.h"
#include "gui_test.h"
#include "modules/anim_player_i.h"

#include <storage_double.h>

#include <gtest/gtest.h>
#include <vuxo/core/kernel.h>
#include <vuxo/core/log.h>
#include <vuxo/core/record.h>
#include <vuxo/core/thread.h>

#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

namespace {

std::mutex log_mutex;
std::vector<std::string> lines;
std::string partial;

void capture(const uint8_t* data, size_t size, void*) {
    std::lock_guard guard(log_mutex);
    partial.append(reinterpret_cast<const char*>(data), size);
    size_t end;
    while((end = partial.find("\r\n")) != std::string::npos) {
        lines.push_back(partial.substr(0, end));
        partial.erase(0, end + 2);
    }
}

size_t log_mark() {
    std::lock_guard guard(log_mutex);
    return lines.size();
}

// Lines since `mark` that contain any of the texts, in order.
std::vector<std::string> log_since(size_t mark, const std::vector<std::string>& texts) {
    std::lock_guard guard(log_mutex);
    std::vector<std::string> out;
    for(size_t i = mark; i < lines.size(); i++) {
        for(const auto& t : texts) {
            const size_t at = lines[i].find(t);
            if(at != std::string::npos) {
                out.push_back(lines[i].substr(at));
                break;
            }
        }
    }
    return out;
}

template <typename F> bool wait_for(F condition) {
    for(int i = 0; i < 10000 && !condition(); i++) vuxo_delay_ms(1);
    return condition();
}

VuxoState* switch_state;
Desktop* desktop;

int32_t desktop_thread(void*) {
    auto* loader = static_cast<Loader*>(vuxo_record_open(RECORD_LOADER));
    Desktop* d = desktop_alloc_ex(loader, gui_test::service(), switch_state);
    vuxo_record_create(RECORD_DESKTOP, d);
    vuxo_event_loop_run(d->event_loop);
    return 0;
}

void put_asset(const char* path) {
    std::ifstream in(std::string(TAZU_SOURCE_DIR) + "/assets" + path, std::ios::binary);
    const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(data.empty()) << path;
    storage_double_put(path, data.data(), data.size());
}

void set_switch(InputSwitchPosition pos) {
    vuxo_state_set(switch_state, &pos);
}

// Boots the loader and the desktop with the switch at `pos`.
void boot(InputSwitchPosition pos) {
    vuxo_log_set_level(VuxoLogLevelDebug);
    vuxo_log_add_handler({capture, nullptr});
    gui_test::service();
    put_asset(DESKTOP_OVERLAY_ANIM_PATH);
    VuxoThread* loader = vuxo_thread_alloc_ex("LoaderSrv", 2048, loader_srv, nullptr);
    vuxo_thread_start(loader);
    switch_state = vuxo_state_alloc(sizeof(InputSwitchPosition));
    set_switch(pos);
    VuxoThread* thread = vuxo_thread_alloc_ex("DesktopSrv", 8192, desktop_thread, nullptr);
    vuxo_thread_set_appid(thread, "desktop");
    vuxo_thread_start(thread);
    desktop = static_cast<Desktop*>(vuxo_record_open(RECORD_DESKTOP));
}

int32_t starts() {
    return __atomic_load_n(&desktop_test_seen.start_count, __ATOMIC_SEQ_CST);
}

std::string start_at(int32_t i) {
    vuxo::CriticalSection critical;
    const DesktopTestStart& s = desktop_test_seen.starts[i];
    return std::string(s.appid) + (s.args[0] ? std::string(" ") + s.args : "");
}

// The starts from index `from` on, once `count` of them happened and the change is over.
std::vector<std::string> wait_starts(int32_t from, int32_t count, size_t mark) {
    EXPECT_TRUE(wait_for([&] { return starts() >= from + count; }));
    EXPECT_TRUE(wait_for([&] { return !log_since(mark, {"Overlay hidden"}).empty(); }));
    std::vector<std::string> out;
    for(int32_t i = from; i < starts(); i++) out.push_back(start_at(i));
    return out;
}

// The wipe is over: hidden, and its timer no longer runs (a finished section only holds its
// last frame, and a running timer would keep the GUI waking).
bool wipe_at_rest() {
    bool rest = false;
    gui_test::locked([&](Gui*) {
        AnimPlayer* mask = desktop->overlay->mask_anim;
        rest = !widget_is_visible(anim_player_get_base(mask)) && gfx_timer_is_paused(mask->timer);
    });
    return rest;
}

bool fade_visible() {
    bool visible = false;
    gui_test::locked([&](Gui*) { visible = widget_is_visible(desktop->overlay->fade_out_widget); });
    return visible;
}

// Before the co-processor reports a position nothing asks power-on to go; when it ends by
// itself, the first position's application follows.
TEST(Desktop, PowerOnFirstAndAfterItsOwnEndTheFirstPositionsApplication) {
    const size_t mark = log_mark();
    boot(InputSwitchPositionMAX);
    ASSERT_EQ(wait_starts(0, 1, mark), std::vector<std::string>{"power_on"});
    desktop_test_seen.release_power_on = 1;
    EXPECT_TRUE(wait_for([] { return starts() == 2; }));
    EXPECT_EQ(start_at(1), "tazu");
    // The position, once known, starts its application as a move does.
    const size_t known = log_mark();
    set_switch(InputSwitchPositionTazu);
    EXPECT_EQ(wait_starts(2, 1, known), std::vector<std::string>{"tazu"});
}

TEST(Desktop, EachPositionStartsItsApplicationWithItsTransition) {
    struct Case {
        InputSwitchPosition to;
        const char* started;
        const char* wipe;
    };
    const Case cases[] = {
        {InputSwitchPositionStatus, "tazu custom", "left_to_right"},
        {InputSwitchPositionOff, "soft_off", "none"},
        {InputSwitchPositionApps, "apps_menu", "left_to_right"},
        {InputSwitchPositionSettings, "settings_menu", "left_to_right"},
        {InputSwitchPositionTazu, "tazu", "right_to_left"},
        {InputSwitchPositionSettings, "settings_menu", "left_to_right"},
        {InputSwitchPositionStatus, "tazu custom", "right_to_left"},
        {InputSwitchPositionOff, "soft_off", "none"},
        {InputSwitchPositionTazu, "tazu", "right_to_left"},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.started);
        const size_t mark = log_mark();
        const int32_t from = starts();
        const int32_t warned = desktop_test_seen.about_to_exit;
        set_switch(c.to);
        EXPECT_EQ(wait_starts(from, 1, mark), std::vector<std::string>{c.started});
        EXPECT_EQ(log_since(mark, {"Switch interaction started", "Switch interaction finished", "Overlay hidden"}),
                  (std::vector<std::string>{"Switch interaction started", "Switch interaction finished",
                                            std::string("Overlay hidden, wipe ") + c.wipe}));
        EXPECT_EQ(desktop_test_seen.about_to_exit, warned + 1);
        EXPECT_FALSE(fade_visible());
        EXPECT_TRUE(wait_for(wipe_at_rest));
    }
}

TEST(Desktop, WhilePowerOnRunsMovesNeitherFadeNorWarnAndTheRequestAfterThemEndsIt) {
    size_t mark = log_mark();
    int32_t from = starts();
    ASSERT_TRUE(desktop_replace_current_app(desktop, "power_on", nullptr));
    ASSERT_EQ(wait_starts(from, 1, mark), std::vector<std::string>{"power_on"});
    mark = log_mark();
    from = starts();
    set_switch(InputSwitchPositionStatus);
    EXPECT_EQ(wait_starts(from, 1, mark), std::vector<std::string>{"tazu custom"});
    EXPECT_EQ(desktop_test_seen.power_on_about_to_exit, 0);
    // One fade, after power-on ended: none while it ran.
    EXPECT_EQ(log_since(mark, {"Switch interaction started", "Overlay hidden"}),
              (std::vector<std::string>{"Switch interaction started", "Overlay hidden, wipe left_to_right"}));
    mark = log_mark();
    from = starts();
    set_switch(InputSwitchPositionTazu);
    EXPECT_EQ(wait_starts(from, 1, mark), std::vector<std::string>{"tazu"});
}

TEST(Desktop, MovesWithinOnePassStartOnlyTheLastPosition) {
    const size_t mark = log_mark();
    const int32_t from = starts();
    // The desktop waits for the GUI at the first move's fade: the others queue behind it.
    Gui* gui = gui_test::service();
    gui_lock(gui);
    set_switch(InputSwitchPositionStatus);
    set_switch(InputSwitchPositionOff);
    set_switch(InputSwitchPositionApps);
    gui_unlock(gui);
    EXPECT_EQ(wait_starts(from, 1, mark), std::vector<std::string>{"apps_menu"});
    EXPECT_EQ(log_since(mark, {"Overlay hidden"}), std::vector<std::string>{"Overlay hidden, wipe left_to_right"});
}

TEST(Desktop, OnlyTheNewestOfQueuedRequestsStartsAndAFourthIsRefused) {
    const size_t mark = log_mark();
    const int32_t from = starts();
    desktop_test_seen.hold_about_to_exit = 1;
    ASSERT_TRUE(desktop_replace_current_app(desktop, "soft_off", nullptr));
    ASSERT_TRUE(wait_for([] { return desktop_test_seen.holding != 0; }));
    // The change is covered while the application hears it is about to go.
    EXPECT_TRUE(fade_visible());
    EXPECT_TRUE(desktop_overlay_is_show_requested(desktop->overlay));
    EXPECT_TRUE(desktop_replace_current_app(desktop, "settings_menu", nullptr));
    EXPECT_TRUE(desktop_replace_current_app(desktop, "stubborn", nullptr));
    EXPECT_TRUE(desktop_replace_current_app(desktop, "tazu", "custom"));
    EXPECT_FALSE(desktop_replace_current_app(desktop, "soft_off", nullptr));
    desktop_test_seen.hold_about_to_exit = 0;
    EXPECT_EQ(wait_starts(from, 1, mark), std::vector<std::string>{"tazu custom"});
    EXPECT_FALSE(fade_visible());
}

TEST(Desktop, AnUnknownApplicationShowsTheLoadersErrorInTheMessageApplication) {
    const size_t mark = log_mark();
    const int32_t from = starts();
    ASSERT_TRUE(desktop_replace_current_app(desktop, "nope", nullptr));
    ASSERT_TRUE(wait_for([&] { return starts() > from; }));
    EXPECT_EQ(start_at(from), "message Application \"nope\" not found");
    EXPECT_FALSE(log_since(mark, {"Error starting app: Application \"nope\" not found"}).empty());
}

TEST(Desktop, AnApplicationWithoutSignalHandlerStaysUntilItEnds) {
    int32_t from = starts();
    size_t mark = log_mark();
    ASSERT_TRUE(desktop_replace_current_app(desktop, "stubborn", nullptr));
    ASSERT_EQ(wait_starts(from, 1, mark), std::vector<std::string>{"stubborn"});
    mark = log_mark();
    ASSERT_TRUE(desktop_replace_current_app(desktop, "tazu", nullptr));
    ASSERT_TRUE(wait_for([&] { return log_since(mark, {"no signal handler installed"}).size() == 2; }));
    // It stays, and is not left under the fade.
    ASSERT_TRUE(wait_for([&] { return !log_since(mark, {"Overlay hidden, wipe none"}).empty(); }));
    EXPECT_FALSE(fade_visible());
    EXPECT_EQ(starts(), from + 1);
    from = starts();
    desktop_test_seen.release = 1;
    // The pending request starts once it ended.
    EXPECT_EQ(wait_starts(from, 1, mark), std::vector<std::string>{"tazu"});
}

TEST(Desktop, WhilePinnedSwitchMovesAreDropped) {
    // At Apps (the switch did not move since), with "tazu" running.
    desktop_pin_current_app(desktop, true);
    set_switch(InputSwitchPositionSettings);
    int32_t from = starts();
    size_t mark = log_mark();
    ASSERT_TRUE(desktop_replace_current_app(desktop, "stubborn", nullptr));
    ASSERT_EQ(wait_starts(from, 1, mark), std::vector<std::string>{"stubborn"});
    desktop_pin_current_app(desktop, false);
    from = starts();
    mark = log_mark();
    desktop_test_seen.release = 1;
    // What follows is the position from before the pin.
    EXPECT_EQ(wait_starts(from, 1, mark), std::vector<std::string>{"apps_menu"});
    EXPECT_EQ(desktop->switch_pos, InputSwitchPositionApps);
}

} // namespace
