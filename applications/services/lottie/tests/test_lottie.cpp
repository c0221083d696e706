// The Lottie service with a fake tick: real-time positions, slot overrides read back in pixels,
// one-frame files, failures and misuse.
#include "lottie_test.h"

#include <storage_double.h>

#include <vuxo/core/memmgr.h>
#include <vuxo/core/kernel.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

namespace {

using lottie_test::fake_tick;
using lottie_test::Sink;

constexpr const char* kProgress = "/ext/apps_assets/tazu/lottie/progress_tazu_41x16.json";
constexpr uint32_t kW = 41, kH = 16;

// One frame, no frame rate worth the name: 1 frame at 30 fps.
constexpr const char* kOneFrame =
    R"({"v":"5.7.4","fr":30,"ip":0,"op":1,"w":8,"h":4,"layers":[{"ty":4,"ind":1,"ip":0,"op":1,"st":0,)"
    R"("ks":{"o":{"a":0,"k":100},"p":{"a":0,"k":[0,0]},"a":{"a":0,"k":[0,0]},"s":{"a":0,"k":[100,100]},)"
    R"("r":{"a":0,"k":0}},"shapes":[{"ty":"rc","p":{"a":0,"k":[4,2]},"s":{"a":0,"k":[8,4]},"r":{"a":0,"k":0}},)"
    R"({"ty":"fl","c":{"a":0,"k":[0,0,1,1]},"o":{"a":0,"k":100}}]}]})";

void put(const char* path, const std::string& data) {
    storage_double_put(path, data.data(), data.size());
}

class Lottie : public testing::Test {
protected:
    void SetUp() override {
        lottie_test::service();
        lottie_test::put_asset(kProgress, "tazu/lottie/progress_tazu_41x16.json");
        fake_tick = 1000;
    }
};

TEST_F(Lottie, PositionFollowsTheTickAndLoops) {
    // The frame step and the period: 60 frames in 2 s are 30 fps, every 33 ms; 2.1 s from 0 is
    // frame 63, past 59: 63 - 59 = 4. A stall longer than a loop still lands inside it.
    EXPECT_EQ(lottie_service_period_ms(30.0f), 33u);
    EXPECT_NEAR(lottie_service_advance(0, 2100, 30, 59), 4.0f, 1e-3);
    const float stalled = lottie_service_advance(0, 10000, 30, 59);
    EXPECT_TRUE(stalled >= 0 && stalled <= 59) << stalled;

    Sink sink;
    LottieServiceTask* task = lottie_test::start(&sink, kProgress);
    LottieServiceTaskInfo info{};
    ASSERT_TRUE(lottie_service_task_get_info(task, &info));
    EXPECT_EQ(info.canvas_width, 41);
    EXPECT_EQ(info.canvas_height, 16);
    EXPECT_EQ(info.canvas_buf_size, size_t{41 * 16 * 4});
    EXPECT_FLOAT_EQ(task->fps, 30.0f);
    EXPECT_FLOAT_EQ(task->max_frame, 59.0f);

    // The first frame at once, at 0, with the timer running.
    ASSERT_TRUE(sink.wait_after(0));
    {
        std::lock_guard<std::mutex> lock(sink.mutex);
        EXPECT_EQ(sink.position, 0.0f);
        EXPECT_TRUE(sink.timer_running);
    }
    const std::string json =
        lottie_test::read_host(std::string(LOTTIE_ASSETS) + "/tazu/lottie/progress_tazu_41x16.json");
    EXPECT_EQ(sink.last(), lottie_test::render_direct(json, 0, kW, kH));

    // 2.1 s pass between two updates: position 4, and frame 4 on show.
    fake_tick = 3100;
    bool moved = false;
    for(int i = 0; i < 200 && !moved; i++) {
        ASSERT_TRUE(sink.wait_after(sink.count.load()));
        std::lock_guard<std::mutex> lock(sink.mutex);
        moved = sink.position != 0.0f;
    }
    ASSERT_TRUE(moved);
    {
        std::lock_guard<std::mutex> lock(sink.mutex);
        EXPECT_NEAR(sink.position, 4.0f, 1e-3);
    }
    const std::vector<uint8_t> four = lottie_test::render_direct(json, 4, kW, kH);
    ASSERT_NE(four, lottie_test::render_direct(json, 3, kW, kH)); // the frames tell positions apart
    ASSERT_NE(four, lottie_test::render_direct(json, 5, kW, kH));
    EXPECT_EQ(sink.last(), four);
    lottie_service_task_free(task);
}

TEST_F(Lottie, SlotOverrideMovesOnlyTheMarker) {
    Sink sink;
    LottieServiceTask* task = lottie_test::start(&sink, kProgress);
    ASSERT_TRUE(sink.wait_after(0));
    const std::vector<uint8_t> before = sink.last();

    // The marker (3 px wide, at x 0) moves to x 20: pixels change in its old and new columns only.
    ASSERT_TRUE(
        lottie_service_task_override_slot(task, R"({ "hor_offset": {  "p": {   "k": [     20.00,     0.00   ]}}})"));
    ASSERT_TRUE(sink.wait_after(sink.count.load()));
    const std::vector<uint8_t> after = sink.last();
    size_t in_old = 0, in_new = 0, outside = 0;
    for(uint32_t y = 0; y < kH; y++) {
        for(uint32_t x = 0; x < kW; x++) {
            const size_t at = (size_t{y} * kW + x) * 4;
            if(std::equal(before.begin() + at, before.begin() + at + 4, after.begin() + at)) continue;
            if(x < 3)
                in_old++;
            else if(x >= 20 && x < 23)
                in_new++;
            else
                outside++;
        }
    }
    EXPECT_EQ(outside, 0u);
    EXPECT_EQ(in_old, size_t{3 * kH}); // the whole marker left
    EXPECT_EQ(in_new, size_t{3 * kH}); // and is whole in its new place

    // A second override starts from the file again, not from the first.
    ASSERT_TRUE(lottie_service_task_override_slot(task, R"({"hor_offset":{"p":{"k":[20,0]}}})"));
    ASSERT_TRUE(sink.wait_after(sink.count.load()));
    EXPECT_EQ(sink.last(), after);

    // Not JSON, a slot nothing names, a slot without values, values nested too deep: false, and
    // the animation is back to the file's own values.
    const std::string deep_slot =
        R"({"hor_offset":{"p":{"k":[0,0],"x":)" + std::string(200, '[') + std::string(200, ']') + "}}}";
    for(const char* bad : {"{\"hor_offset\": {\"p\": ", R"({"wave_offset":{"p":{"k":[3,0]}}})", R"({"hor_offset":7})",
                           deep_slot.c_str()}) {
        SCOPED_TRACE(bad);
        ASSERT_TRUE(lottie_service_task_override_slot(task, R"({"hor_offset":{"p":{"k":[30,0]}}})"));
        EXPECT_FALSE(lottie_service_task_override_slot(task, bad));
        ASSERT_TRUE(sink.wait_after(sink.count.load()));
        EXPECT_EQ(sink.last(), before);
    }
    lottie_service_task_free(task);
}

TEST_F(Lottie, OneFrameFileRendersOnceWithoutNaN) {
    put("/ext/one.json", kOneFrame);
    Sink sink;
    LottieServiceTask* task = lottie_test::start(&sink, "/ext/one.json");
    ASSERT_TRUE(sink.wait_after(0));
    EXPECT_TRUE(std::isfinite(task->fps));
    EXPECT_EQ(task->max_frame, 0.0f);
    {
        std::lock_guard<std::mutex> lock(sink.mutex);
        EXPECT_EQ(sink.position, 0.0f);
        EXPECT_FALSE(sink.timer_running); // so it is never drawn again
    }
    // Blue, premultiplied, as B, G, R, A.
    const std::vector<uint8_t> frame = sink.last();
    EXPECT_EQ(frame[0], 0xFF);
    EXPECT_EQ(frame[1], 0x00);
    EXPECT_EQ(frame[3], 0xFF);
    // A request later, still the one frame.
    fake_tick = 5000;
    LottieServiceTaskInfo info;
    EXPECT_TRUE(lottie_service_task_get_info(task, &info));
    EXPECT_EQ(sink.count.load(), 1u);
    lottie_service_task_free(task);
}

TEST_F(Lottie, FailedLoadsLeaveTheTaskAsItWas) {
    put("/ext/text.json", "this is not json");
    put("/ext/empty.json", "");
    put("/ext/big.json", std::string(kOneFrame) + std::string(LOTTIE_SERVICE_FILE_MAX, ' '));
    std::string wide = kOneFrame;
    wide.replace(wide.find("\"w\":8"), 5, "\"w\":4000");
    put("/ext/wide.json", wide);
    std::string no_rate = kOneFrame;
    no_rate.replace(no_rate.find("\"fr\":30"), 7, "\"fr\":0");
    put("/ext/no_rate.json", no_rate);
    // Shape groups nested 200 deep, well inside the size cap (some thousand levels overrun the
    // renderer's recursive parser).
    std::string deep = kOneFrame;
    std::string groups;
    for(int i = 0; i < 200; i++) groups += R"([{"ty":"gr","it":)";
    groups += "[]";
    for(int i = 0; i < 200; i++) groups += "}]";
    deep.replace(deep.find(R"("shapes":[)") + 10, 0, groups.substr(1, groups.size() - 2) + ",");
    put("/ext/deep.json", deep);
    vg_lottie_t* direct = vg_lottie_load(deep.data(), deep.size()); // the renderer alone takes it
    ASSERT_NE(direct, nullptr);
    vg_lottie_free(direct);

    Sink sink;
    LottieServiceTask* task = lottie_service_task_alloc(lottie_test::service(), Sink::callback, &sink);
    sink.task = task;
    LottieServiceTaskInfo info = {7, 7, 7};
    EXPECT_FALSE(lottie_service_task_get_info(task, &info));
    EXPECT_EQ(info.canvas_width, 7);
    EXPECT_FALSE(lottie_service_task_start(task));
    EXPECT_FALSE(lottie_service_task_override_slot(task, R"({"hor_offset":{"p":{"k":[1,0]}}})"));
    for(const char* path : {"/ext/none.json", "/ext/text.json", "/ext/empty.json", "/ext/big.json", "/ext/wide.json",
                            "/ext/no_rate.json", "/ext/deep.json"}) {
        EXPECT_FALSE(lottie_service_task_set_source(task, path)) << path;
    }
    EXPECT_FALSE(lottie_service_task_get_info(task, &info));
    // Loaded, then a failed load: the first animation stays.
    ASSERT_TRUE(lottie_service_task_set_source(task, kProgress));
    EXPECT_FALSE(lottie_service_task_set_source(task, "/ext/text.json"));
    ASSERT_TRUE(lottie_service_task_get_info(task, &info));
    EXPECT_EQ(info.canvas_width, 41);
    // And a new source on a loaded task resizes its buffer.
    put("/ext/one.json", kOneFrame);
    ASSERT_TRUE(lottie_service_task_set_source(task, "/ext/one.json"));
    ASSERT_TRUE(lottie_service_task_get_info(task, &info));
    EXPECT_EQ(info.canvas_buf_size, size_t{8 * 4 * 4});
    lottie_service_task_free(task);
    EXPECT_EQ(sink.count.load(), 0u);
}

TEST_F(Lottie, TasksOfOneFileAreApartAndLeaveNothingBehind) {
    // The loop frees a timer just after it answers the free: a request on another task later
    // it is gone.
    Sink probe_sink;
    LottieServiceTask* probe = lottie_service_task_alloc(lottie_test::service(), Sink::callback, &probe_sink);
    LottieServiceTaskInfo info;
    size_t free_before = 0;
    for(int round = 0; round < 4; round++) {
        lottie_service_task_get_info(probe, &info);
        // After a first round's one-time set-up; the most free seen over a while, as the service
        // thread holds a block for a moment after it answers.
        for(int i = 0; round == 1 && i < 20; i++) {
            free_before = std::max(free_before, memmgr_get_free_heap());
            vuxo_delay_ms(1);
        }
        Sink a, b;
        LottieServiceTask* ta = lottie_test::start(&a, kProgress);
        LottieServiceTask* tb = lottie_test::start(&b, kProgress);
        ASSERT_TRUE(a.wait_after(0));
        ASSERT_TRUE(b.wait_after(0));
        EXPECT_NE(ta->canvas_buf, tb->canvas_buf);
        EXPECT_NE(ta->timer, tb->timer);
        // Moving one task's marker leaves the other's frames alone.
        ASSERT_TRUE(lottie_service_task_override_slot(ta, R"({"hor_offset":{"p":{"k":[10,0]}}})"));
        ASSERT_TRUE(a.wait_after(a.count.load()));
        ASSERT_TRUE(b.wait_after(b.count.load()));
        EXPECT_NE(a.last(), b.last());
        lottie_service_task_free(ta);
        lottie_service_task_free(tb);
    }
    lottie_service_task_get_info(probe, &info);
    size_t free_after = memmgr_get_free_heap();
    for(int i = 0; i < 2000 && free_after != free_before; i++) {
        vuxo_delay_ms(1);
        free_after = memmgr_get_free_heap();
    }
    EXPECT_EQ(free_after, free_before);
    lottie_service_task_free(probe);
}

TEST_F(Lottie, FreedRightAfterItsStartDrawsNothingMore) {
    // The first frame of a start waits on the service's loop; a free handled before it must
    // neither draw into its owner nor touch the task (AddressSanitizer watches the heap).
    for(int i = 0; i < 50; i++) {
        Sink sink;
        LottieServiceTask* task = lottie_test::start(&sink, kProgress);
        ASSERT_TRUE(lottie_service_task_start(task)); // two first frames due at once
        lottie_service_task_free(task);
        const uint32_t drawn = sink.count.load();
        // A later request: calls pended before it have run by the time it is answered or soon
        // after; none of them may draw.
        LottieServiceTaskInfo info;
        LottieServiceTask* later = lottie_service_task_alloc(lottie_test::service(), Sink::callback, nullptr);
        EXPECT_FALSE(lottie_service_task_get_info(later, &info));
        lottie_service_task_free(later);
        vuxo_delay_ms(1);
        EXPECT_EQ(sink.count.load(), drawn);
    }
}

TEST(LottieDeathTest, MisuseHalts) {
    EXPECT_DEATH(lottie_service_task_start(nullptr), "vuxo_check failed");
    EXPECT_DEATH(
        {
            LottieServiceTask orphan = {};
            lottie_service_task_free(&orphan);
        },
        "vuxo_check failed");
    EXPECT_DEATH(
        {
            LottieServiceTask* task = lottie_service_task_alloc(lottie_test::service(), Sink::callback, nullptr);
            lottie_service_task_set_source(task, nullptr);
        },
        "vuxo_check failed");
}

} // namespace
