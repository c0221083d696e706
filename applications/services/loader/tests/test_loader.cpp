// The loader over its test tables (loader_test_apps.cpp): lookups, one application at a time,
// stop and signals, the priority number, the events and the heap after many runs.
#include "loader_i.h"
#include "loader_test_apps.h"

#include <desktop_double.h>

#include <gtest/gtest.h>
#include <vuxo/core/kernel.h>
#include <vuxo/core/memmgr.h>
#include <vuxo/core/record.h>
#include <vuxo_hal/vuxo_hal_power.h>

#include <atomic>
#include <cli/cli.h>
#include <string>
#include <test_support/worker.h>

namespace {

std::atomic<int> before_load{0}, stopped{0};

void on_event(const void* message, void*) {
    const auto* e = static_cast<const LoaderEvent*>(message);
    if(e->type == LoaderEventTypeApplicationBeforeLoad) before_load++;
    if(e->type == LoaderEventTypeApplicationStopped) stopped++;
}

Loader* loader() {
    static Loader* instance = nullptr;
    if(!instance) {
        VuxoThread* thread = vuxo_thread_alloc_ex("LoaderSrv", 2048, loader_srv, nullptr);
        vuxo_thread_start(thread);
        instance = static_cast<Loader*>(vuxo_record_open(RECORD_LOADER));
        vuxo_pubsub_subscribe(loader_get_pubsub(instance), on_event, nullptr);
    }
    return instance;
}

template <typename F> bool wait_for(F condition) {
    for(int i = 0; i < 5000 && !condition(); i++) vuxo_delay_ms(1);
    return condition();
}

// Starts `name` and waits for its entry to run.
LoaderStatus start(const char* name, const char* args = nullptr, std::string* text = nullptr) {
    const int runs = loader_test_seen.runs;
    VuxoString* message = vuxo_string_alloc();
    const LoaderStatus status = loader_start(loader(), name, args, message);
    if(text) *text = vuxo_string_get_cstr(message);
    vuxo_string_free(message);
    if(status == LoaderStatusOk) {
        EXPECT_TRUE(wait_for([&] { return loader_test_seen.runs > runs; }));
    }
    return status;
}

void wait_stopped(int count) {
    EXPECT_TRUE(wait_for([&] { return stopped >= count; }));
    vuxo_delay_ms(10); // a second Stopped would come now
    EXPECT_EQ(stopped, count);
}

TEST(Loader, LookupByNameOrAppidExactSettingsTableFirst) {
    struct Case {
        const char* name;
        const char* appid; // of the row found, or NULL
    };
    const Case cases[] = {
        {"clock", "clock"},
        {"Clock", "clock"},
        {"CLOCK", nullptr},
        {"Shared", "shared_settings"},
        {"shared_apps", "shared_apps"},
        {"", nullptr},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ZembrikInternalApplication* row = loader_find_application_by_name(c.name);
        if(!c.appid) {
            EXPECT_EQ(row, nullptr);
            continue;
        }
        ASSERT_NE(row, nullptr);
        EXPECT_STREQ(row->appid, c.appid);
    }
    std::string text;
    EXPECT_EQ(start("CLOCK", nullptr, &text), LoaderStatusErrorUnknownApp);
    EXPECT_EQ(text, "Application \"CLOCK\" not found");
}

// An application that returns at once: one BeforeLoad and exactly one Stopped, its arguments
// copied (an empty text is none), and the loader idle again.
TEST(Loader, QuickApplicationStopsOnceAndArgumentsAreCopied) {
    loader();
    const int loads = before_load, stops = stopped;
    char args[] = "-v file";
    std::string text;
    ASSERT_EQ(start("Quick", args, &text), LoaderStatusOk);
    args[0] = 'X'; // the application has its own copy
    EXPECT_EQ(text, "App started");
    wait_stopped(stops + 1);
    EXPECT_EQ(before_load, loads + 1);
    EXPECT_STREQ(loader_test_seen.args, "-v file");
    EXPECT_STREQ(loader_test_seen.appid, "quick");
    EXPECT_FALSE(loader_is_locked(loader()));
    EXPECT_EQ(loader_get_priority(loader()), 0u);

    ASSERT_EQ(start("Shared", ""), LoaderStatusOk);
    wait_stopped(stops + 2);
    EXPECT_FALSE(loader_test_seen.had_args);
    EXPECT_STREQ(loader_test_seen.appid, "shared_settings");
}

void set_priority_in_thread(const char* appid, uint32_t priority, bool* result) {
    struct Job {
        uint32_t priority;
        bool* result;
    } job{priority, result};
    VuxoThread* t = vuxo_thread_alloc_ex(
        "Worker", 2048,
        [](void* p) -> int32_t {
            auto* j = static_cast<Job*>(p);
            *j->result = loader_set_priority(loader(), j->priority);
            return 0;
        },
        &job);
    vuxo_thread_set_appid(t, appid);
    vuxo_thread_start(t);
    vuxo_thread_join(t);
    vuxo_thread_free(t);
}

TEST(Loader, RunningApplicationBlocksStartsAndTakesSignals) {
    loader();
    const int stops = stopped;
    ASSERT_EQ(start("clock"), LoaderStatusOk);
    EXPECT_FALSE(vuxo_hal_power_sleep_available()); // held awake while it runs
    EXPECT_TRUE(loader_is_locked(loader()));
    VuxoString* name = vuxo_string_alloc();
    EXPECT_TRUE(loader_get_application_name(loader(), name));
    EXPECT_STREQ(vuxo_string_get_cstr(name), "Clock");
    vuxo_string_free(name);

    std::string text;
    EXPECT_EQ(start("Quick", nullptr, &text), LoaderStatusErrorAppStarted);
    EXPECT_EQ(text, "Loader is locked, please close the \"Clock\" first");

    // The priority number: 10 from the start; only a thread of the application's id sets it.
    EXPECT_EQ(loader_get_priority(loader()), LOADER_DEFAULT_PRIORITY);
    bool result = true;
    set_priority_in_thread("desktop", 50, &result);
    EXPECT_FALSE(result);
    EXPECT_EQ(loader_get_priority(loader()), LOADER_DEFAULT_PRIORITY);
    set_priority_in_thread("clock", 42, &result);
    EXPECT_TRUE(result);
    EXPECT_EQ(loader_get_priority(loader()), 42u);

    EXPECT_TRUE(loader_send_signal(loader(), VuxoSignalCustom + 5, nullptr));
    EXPECT_EQ(loader_test_seen.custom, VuxoSignalCustom + 5);
    EXPECT_FALSE(loader_send_signal(loader(), VuxoSignalAboutToExit, nullptr)); // not handled

    EXPECT_EQ(loader_stop(loader()), LoaderStatusOk); // asks; the application ends on its own
    wait_stopped(stops + 1);
    EXPECT_TRUE(vuxo_hal_power_sleep_available());
    EXPECT_EQ(loader_get_priority(loader()), 0u);
    EXPECT_EQ(loader_stop(loader()), LoaderStatusErrorAppNotRunning);
    EXPECT_FALSE(loader_send_signal(loader(), VuxoSignalCustom, nullptr));
    EXPECT_FALSE(loader_set_priority(loader(), 1));
}

// A name asked just as the application ends reaches the loader after its thread is gone but
// before its close: the loader is held in the application's signal handler while the request
// queues and the application ends behind it. The answer is still the application's own name.
TEST(Loader, TheNameAskedBetweenAnApplicationsEndAndItsCloseIsItsOwn) {
    loader();
    const int stops = stopped;
    ASSERT_EQ(start("clock"), LoaderStatusOk);
    tazu_test::Worker holder([] { EXPECT_TRUE(loader_send_signal(loader(), LOADER_TEST_SIGNAL_HOLD, nullptr)); });
    ASSERT_TRUE(wait_for([] { return loader_test_seen.holding != 0; }));
    std::string asked;
    bool named = false;
    tazu_test::Worker asker([&] {
        VuxoString* name = vuxo_string_alloc();
        named = loader_get_application_name(loader(), name);
        asked = vuxo_string_get_cstr(name);
        vuxo_string_free(name);
    });
    vuxo_delay_ms(20); // the request is queued behind the held signal
    loader_test_seen.exit_asked = 1;
    vuxo_delay_ms(50); // the application returns and its thread is reaped
    loader_test_seen.let_go = 1;
    holder.join();
    asker.join();
    EXPECT_TRUE(named);
    EXPECT_EQ(asked, "Clock");
    wait_stopped(stops + 1);
}

// Without a signal handler Stop cannot end it: it says so, and the application runs on until it
// returns by itself.
TEST(Loader, ApplicationWithoutSignalHandlerIsNotStopped) {
    loader();
    const int stops = stopped;
    ASSERT_EQ(start("Stubborn"), LoaderStatusOk);
    EXPECT_EQ(loader_stop(loader()), LoaderStatusErrorNoSignalHandler);
    EXPECT_TRUE(loader_is_locked(loader()));
    loader_test_seen.release = 1;
    wait_stopped(stops + 1);
    EXPECT_FALSE(loader_is_locked(loader()));
}

// The lock is not an application: starts are refused, nothing runs to stop or name.
TEST(Loader, LockRefusesStartsButRunsNothing) {
    ASSERT_TRUE(loader_lock(loader()));
    EXPECT_FALSE(loader_lock(loader()));
    EXPECT_TRUE(loader_is_locked(loader()));
    EXPECT_EQ(start("Quick"), LoaderStatusErrorAppStarted);
    EXPECT_EQ(loader_stop(loader()), LoaderStatusErrorAppNotRunning);
    VuxoString* name = vuxo_string_alloc();
    EXPECT_FALSE(loader_get_application_name(loader(), name));
    vuxo_string_free(name);
    loader_unlock(loader());
    EXPECT_FALSE(loader_is_locked(loader()));
    EXPECT_DEATH(loader_unlock(loader()), "unlocked while not locked");
}

TEST(Loader, FreeHeapUnchangedAfterManyRuns) {
    loader();
    auto cycle = [](const char* name) {
        const int stops = stopped;
        ASSERT_EQ(start(name, "arg"), LoaderStatusOk);
        if(std::string(name) == "Clock") {
            ASSERT_EQ(loader_stop(loader()), LoaderStatusOk);
        }
        ASSERT_TRUE(wait_for([&] { return stopped > stops; }));
    };
    cycle("Quick"); // first-use allocations (log buffers and the like) happen here
    cycle("Clock");
    // The reaper frees its request's lock after the Stopped event: let it.
    vuxo_delay_ms(20);
    const size_t before = memmgr_get_free_heap();
    for(int i = 0; i < 100; i++) cycle(i % 2 ? "Quick" : "Clock");
    wait_for([&] { return memmgr_get_free_heap() == before; });
    EXPECT_EQ(memmgr_get_free_heap(), before);
}

extern "C" void loader_cli_command(PipeSide* pipe, VuxoString* args, void* context);

// The desktop's stand-in hands the request to the loader, or refuses it as a full queue does.
bool desktop_refuses;
std::string desktop_request;
bool on_desktop_request(const char* name, const char* args, void*) {
    desktop_request = std::string(name) + "|" + (args ? args : "(none)");
    if(desktop_refuses) return false;
    loader_start(loader(), name, args, nullptr);
    return true;
}

void capture(const char* data, size_t size, void* context) {
    static_cast<std::string*>(context)->append(data, size);
}

std::string command(const char* line) {
    std::string out;
    vuxo_thread_set_stdout_callback(capture, &out);
    VuxoString* args = vuxo_string_alloc();
    vuxo_string_set_str(args, line);
    loader_cli_command(nullptr, args, nullptr);
    vuxo_string_free(args);
    vuxo_thread_stdout_flush();
    vuxo_thread_set_stdout_callback(nullptr, nullptr);
    return out;
}

TEST(LoaderCommand, OpenThroughTheDesktopAndKill) {
    loader();
    desktop_double_start();
    desktop_double_set_hook(on_desktop_request, nullptr);
    const int stops = stopped;
    const std::string usage = "Usage:\r\nloader <cmd> <args>\r\nCmd list:\r\n"
                              "\topen <Application Name:string>\t - Open application by name\r\n"
                              "\tkill\t - Kill the current application\r\n";
    EXPECT_EQ(command(""), usage);
    EXPECT_EQ(command("launch clock"), usage);
    EXPECT_EQ(command("open"), "No application provided");
    EXPECT_EQ(command("kill"), "No app running");
    // A quoted name, and the rest of the line trimmed as its argument.
    const int runs = loader_test_seen.runs;
    EXPECT_EQ(command("open \"Clock\"  a b \t\r\n"), "");
    EXPECT_EQ(desktop_request, "Clock|a b");
    ASSERT_TRUE(wait_for([&] { return loader_test_seen.runs > runs; }));
    EXPECT_STREQ(loader_test_seen.args, "a b");
    EXPECT_EQ(command("open Quick"), "");
    EXPECT_EQ(desktop_request, "Quick|(none)");
    desktop_refuses = true;
    EXPECT_EQ(command("open Quick"), "Failed to launch Quick");
    desktop_refuses = false;
    EXPECT_EQ(command("kill"), "App stopped successfully");
    wait_stopped(stops + 1);
    EXPECT_EQ(command("open Stubborn"), "");
    EXPECT_EQ(command("kill"), "Failed to stop: update app to support signals");
    loader_test_seen.release = 1;
    wait_stopped(stops + 2);
    desktop_double_set_hook(nullptr, nullptr);
}

} // namespace
