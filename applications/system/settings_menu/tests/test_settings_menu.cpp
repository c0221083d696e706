// The settings menu, run by the real loader over its test tables (settings_test_apps.cpp) on the
// GUI service with the display stand-ins, driven by keys; the desktop's stand-in takes what the
// menu starts.
#include "settings_menu_i.h"
#include "settings_test_apps.h"
#include "gui_test.h"

#include <desktop_double.h>
#include <services/loader/loader.h>

#include <gtest/gtest.h>
#include <vuxo/core/kernel.h>
#include <vuxo/core/log.h>
#include <vuxo/core/record.h>
#include <vuxo/core/thread.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace {

std::mutex mutex;
std::vector<std::string> requests;
std::vector<std::string> lines;
std::string partial;
std::atomic<int> stopped{0};

bool on_request(const char* name, const char* args, void*) {
    std::lock_guard guard(mutex);
    requests.push_back(std::string(name) + (args ? std::string(" ") + args : ""));
    return true;
}

void capture(const uint8_t* data, size_t size, void*) {
    std::lock_guard guard(mutex);
    partial.append(reinterpret_cast<const char*>(data), size);
    size_t end;
    while((end = partial.find("\r\n")) != std::string::npos) {
        lines.push_back(partial.substr(0, end));
        partial.erase(0, end + 2);
    }
}

size_t count_lines(const std::string& text) {
    std::lock_guard guard(mutex);
    size_t n = 0;
    for(const auto& l : lines) n += l.find(text) != std::string::npos;
    return n;
}

size_t request_count() {
    std::lock_guard guard(mutex);
    return requests.size();
}

void on_loader_event(const void* message, void*) {
    if(static_cast<const LoaderEvent*>(message)->type == LoaderEventTypeApplicationStopped) stopped++;
}

template <typename F> bool wait_for(F condition, int ms = 10000) {
    for(int i = 0; i < ms && !condition(); i++) vuxo_delay_ms(1);
    return condition();
}

Loader* loader() {
    static Loader* instance = nullptr;
    if(!instance) {
        vuxo_log_set_level(VuxoLogLevelDebug);
        vuxo_log_add_handler({capture, nullptr});
        gui_test::service();
        desktop_double_start();
        desktop_double_set_hook(on_request, nullptr);
        VuxoThread* thread = vuxo_thread_alloc_ex("LoaderSrv", 2048, loader_srv, nullptr);
        vuxo_thread_start(thread);
        instance = static_cast<Loader*>(vuxo_record_open(RECORD_LOADER));
        vuxo_pubsub_subscribe(loader_get_pubsub(instance), on_loader_event, nullptr);
    }
    return instance;
}

void key(InputKey k) {
    gui_test::publish(k, InputTypeShort);
    gui_test::settle();
}

// Runs the menu; `arg` NULL: none.
void start_menu(const char* arg) {
    ASSERT_EQ(loader_start(loader(), "settings_menu", arg, nullptr), LoaderStatusOk);
}

// Presses Ok until the list of `rows` shows: the title card takes keys once it is entered.
void open_list(size_t rows) {
    const std::string text = std::to_string(rows) + " settings applications listed";
    const size_t before = count_lines(text);
    for(int i = 0; i < 50 && count_lines(text) == before; i++) {
        key(InputKeyOk);
        wait_for([&] { return count_lines(text) > before; }, 200);
    }
    ASSERT_GT(count_lines(text), before);
}

// Ok on the list: what the desktop was asked to run.
std::string choose() {
    const size_t before = request_count();
    key(InputKeyOk);
    EXPECT_TRUE(wait_for([&] { return request_count() > before; }));
    std::lock_guard guard(mutex);
    return requests.empty() ? "" : requests.back();
}

void stop_menu() {
    const int before = stopped;
    ASSERT_EQ(loader_stop(loader()), LoaderStatusOk);
    ASSERT_TRUE(wait_for([&] { return stopped > before; }));
}

TEST(SettingsMenu, ListsTheShownApplicationsInTableOrderAndStartsTheChosenOne) {
    settings_test_tables.hidden_rows = 1 << 1; // Beta describes itself as hidden
    start_menu(nullptr);
    open_list(2);
    EXPECT_EQ(choose(), "alpha_settings");
    key(InputKeyUp); // the next row is Gamma: Beta has none
    EXPECT_EQ(choose(), "gamma_settings");
    key(InputKeyUp); // no wrap-around
    EXPECT_EQ(choose(), "gamma_settings");
    EXPECT_EQ(settings_test_tables.dirty_descriptor, 0);
    stop_menu();
    // Listing them ran none of their entries: an entry is only ever given text.
    EXPECT_EQ(settings_test_tables.entries, 0);
}

// A settings application started with text (the shell's "loader open alpha_settings x") just
// runs with that text: nothing is written through it.
TEST(SettingsMenu, ASettingsApplicationStartedWithTextRunsWithIt) {
    const int before = stopped;
    ASSERT_EQ(loader_start(loader(), "alpha_settings", "x", nullptr), LoaderStatusOk);
    ASSERT_TRUE(wait_for([&] { return stopped > before; }));
    EXPECT_EQ(settings_test_tables.entries, 1);
    EXPECT_STREQ(settings_test_tables.last_args, "x");
}

TEST(SettingsMenu, WithNoRowsShownTheListIsEmptyAndBackReturnsToTheTitle) {
    settings_test_tables.hidden_rows = 0x7;
    start_menu(nullptr);
    open_list(0);
    const size_t before = request_count();
    key(InputKeyOk); // nothing to choose
    key(InputKeyBack);
    open_list(0); // Back went to the title card, whose Ok opens the list again
    EXPECT_EQ(request_count(), before);
    stop_menu();
}

TEST(SettingsMenu, AnApplicationIdArgumentOpensTheListWithItSelected) {
    settings_test_tables.hidden_rows = 0;
    const size_t listed = count_lines("3 settings applications listed");
    start_menu("beta_settings");
    ASSERT_TRUE(wait_for([&] { return count_lines("3 settings applications listed") > listed; }));
    EXPECT_EQ(choose(), "beta_settings");
    // Back leaves the list for the title card; the preselection was used once.
    key(InputKeyBack);
    open_list(3);
    EXPECT_EQ(choose(), "alpha_settings");
    stop_menu();
}

} // namespace
