/*
 * Runs the start-up sequence with a small table of two services and two hooks, then checks the
 * order of the log lines, the surviving threads, the version record and the halt caused by a
 * service that returns. A log handler gathers the output into lines, and the services and hooks
 * report progress through atomics because they run on their own threads.
 */
#include <gtest/gtest.h>

#include <vuxo/core/kernel.h>
#include <vuxo/core/log.h>
#include <vuxo/core/record.h>
#include <vuxo/core/thread.h>
#include <vuxo/core/thread_list.h>
#include <zembrik_init.h>

#include <atomic>
#include <string>
#include <vector>

namespace {

std::vector<std::string> lines;
std::string partial;

// Log text may come in pieces, so bytes wait in partial until "\r\n" arrives: "ab" then "c\r\nd"
// stores "abc" and keeps "d". A message with line breaks inside becomes several entries.
void capture(const uint8_t* data, size_t size, void*) {
    partial.append(reinterpret_cast<const char*>(data), size);
    size_t end;
    while((end = partial.find("\r\n")) != std::string::npos) {
        lines.push_back(partial.substr(0, end));
        partial.erase(0, end + 2);
    }
}

std::atomic<int> front_opened{0};
std::atomic<int> hooks_run{0};

// The first service needs the second one's record: it blocks until it exists.
int32_t early_service(void*) {
    // front_opened is set only after this returns, which proves that start-up went on to the
    // second service while the first was blocked.
    vuxo_record_open("late_service");
    front_opened = 1;
    for(;;) vuxo_delay_ms(1000);
}

int32_t late_service(void*) {
    static int object;
    vuxo_record_create("late_service", &object);
    for(;;) vuxo_delay_ms(1000);
}

void hook() {
    hooks_run++;
}

const ZembrikInternalApplication services[] = {
    {early_service, "EarlySrv", "early", 2048, ZembrikInternalApplicationFlagDefault},
    {late_service, "LateSrv", "late", 2048, ZembrikInternalApplicationFlagDefault},
};
const ZembrikInternalOnStartHook hooks[] = {{hook, 1024}, {hook, 1024}};

// Index of the first line containing the text, or SIZE_MAX, which sorts after every real index.
size_t position(const std::string& text) {
    for(size_t i = 0; i < lines.size(); i++) {
        if(lines[i].find(text) != std::string::npos) return i;
    }
    return SIZE_MAX;
}

TEST(StartupTest, BannerServicesHooksInOrder) {
    ZembrikStartupTables tables = {services, 2, hooks, 2};
    zembrik_set_startup_tables(&tables);
    vuxo_log_add_handler({capture, nullptr});
    zembrik_init();
    // Waits at most 200 * 5 = 1000 ms, and less once both hooks and the early service have
    // reported.
    for(int i = 0; i < 200 && (hooks_run < 2 || !front_opened); i++) vuxo_delay_ms(5);
    vuxo_delay_ms(50); // the reaper frees the hook threads
    vuxo_log_remove_handler({capture, nullptr});

    size_t banner = position("Firmware version:\t");
    size_t boot = position("[Zembrik] \033[0mBoot mode 0");
    size_t starting = position("[SvcStartup] \033[0mStarting 2 services");
    size_t running = position("[SvcStartup] \033[0mRunning 2 startup hooks");
    size_t complete = position("[Zembrik] \033[0mStartup complete");
    // Checking the last line is enough: if an earlier one were missing, its SIZE_MAX would fail
    // one of the comparisons below.
    ASSERT_NE(complete, SIZE_MAX);
    EXPECT_LT(banner, boot);
    EXPECT_LT(boot, starting);
    EXPECT_LT(starting, running);
    EXPECT_LT(running, complete);
    EXPECT_EQ(position("Starting service"), SIZE_MAX); // only at level Debug
    EXPECT_EQ(hooks_run, 2);
    EXPECT_EQ(front_opened, 1);

    VuxoThreadList* list = vuxo_thread_list_alloc();
    vuxo_thread_enumerate(list);
    int hook_threads = 0;
    std::vector<std::string> appids;
    for(size_t i = 0; i < vuxo_thread_list_size(list); i++) {
        VuxoThreadListItem* item = vuxo_thread_list_get_at(list, i);
        if(std::string(item->name) == "Hook thread") hook_threads++;
        if(std::string(item->name) == "EarlySrv" || std::string(item->name) == "LateSrv")
            appids.push_back(item->app_id);
    }
    vuxo_thread_list_free(list);
    EXPECT_EQ(hook_threads, 0);
    // Sorted so that the check does not depend on the enumeration order.
    std::sort(appids.begin(), appids.end());
    EXPECT_EQ(appids, (std::vector<std::string>{"early", "late"}));
}

TEST(StartupTest, VersionRecord) {
    EXPECT_STREQ(version_get_githash(nullptr), version_get_githash(version_get()));
    EXPECT_EQ(strlen(version_get_githash(nullptr)), 8u);
    EXPECT_STREQ(version_get_gitbranchnum(nullptr), "0");
    EXPECT_EQ(version_get()->magic, 0xBE40);
    EXPECT_STREQ(version_get_firmware_origin(nullptr), "Official");
    const char* date = version_get_builddate(nullptr);
    ASSERT_EQ(strlen(date), 10u);
    // Ten characters with dashes at indexes 4 and 7 match a year-month-day layout.
    EXPECT_EQ(date[4], '-');
    EXPECT_EQ(date[7], '-');
}

TEST(StartupDeathTest, AServiceThatReturnsHalts) {
    static const ZembrikInternalApplication returning[] = {
        {[](void*) -> int32_t { return 0; }, "Quitter", "quitter", 2048, ZembrikInternalApplicationFlagDefault}};
    // The statement runs in a child process, so the halt does not end the test run; the delay
    // gives the service thread time to return.
    EXPECT_DEATH(
        {
            run_service(&returning[0]);
            vuxo_delay_ms(1000);
        },
        "\\[Quitter\\] Service threads MUST NOT return");
}

} // namespace
