// LottieAnimation on the Lottie service: a one-frame animation on both displays (it is rendered
// once, so the frame is known), loading failures, slots, and frames dropped rather than holding
// the renderer while the GUI lock is taken.
#include "pics_test.h"

#include <services/gui/modules/lottie_animation.h>

#include <gtest/gtest.h>
#include <vuxo/core/kernel.h>

#include <atomic>
#include <thread>

using namespace gui_test;
using namespace pics_test;

namespace {

// 20 x 10: a red square on the left half, the right half transparent.
constexpr const char* kOneFrame =
    R"({"v":"5.7.4","fr":30,"ip":0,"op":1,"w":20,"h":10,"layers":[{"ty":4,"ind":1,"ip":0,"op":1,"st":0,)"
    R"("ks":{"o":{"a":0,"k":100},"p":{"a":0,"k":[0,0]},"a":{"a":0,"k":[0,0]},"s":{"a":0,"k":[100,100]},)"
    R"("r":{"a":0,"k":0}},"shapes":[{"ty":"rc","p":{"a":0,"k":[5,5]},"s":{"a":0,"k":[10,10]},"r":{"a":0,"k":0}},)"
    R"({"ty":"fl","c":{"a":0,"k":[1,0,0,1]},"o":{"a":0,"k":100}}]}]})";
constexpr const char* kProgress = "/ext/apps_assets/tazu/lottie/progress_tazu_41x16.json";

void put(const char* path, const std::string& data) {
    storage_double_put(path, data.data(), data.size());
}

class LottieAnimationTest : public ::testing::Test {
protected:
    void SetUp() override {
        lottie_service();
        put("/ext/pics/one.json", kOneFrame);
        put("/ext/pics/text.json", "this is not json");
        put_asset(kProgress);
    }
};

TEST_F(LottieAnimationTest, AOneFrameAnimationShowsOnBothDisplays) {
    for(GuiDisplayId id : {GuiDisplayIdFront, GuiDisplayIdBack}) {
        gfx_obj_t* scene = nullptr;
        LottieAnimation* animation = nullptr;
        locked([&](Gui* g) {
            scene = backdrop(g, id, 0x204060);
            animation = lottie_animation_alloc(reinterpret_cast<Widget*>(scene));
            widget_set_align(lottie_animation_get_base(animation), AlignCenter);
            EXPECT_TRUE(lottie_animation_set_source(animation, "/ext/pics/one.json"));
            EXPECT_EQ(widget_get_width(lottie_animation_get_base(animation)), 20);
            EXPECT_EQ(widget_get_height(lottie_animation_get_base(animation)), 10);
        });
        // The frame is rendered once, at start: wait (bounded) for its copy.
        gfx_area_t a{};
        for(int i = 0; i < 20000; i++) {
            bool red = false;
            locked([&](Gui* g) {
                gfx_obj_get_coords(&lottie_animation_get_base(animation)->base, &a);
                gfx_obj_t* canvas = gfx_obj_get_child(&lottie_animation_get_base(animation)->base, 0);
                const auto* px = static_cast<const uint8_t*>(gfx_canvas_get_buffer(canvas));
                red = px && px[2] == 0xFF && px[3] == 0xFF;
                (void)g;
            });
            if(red) break;
            vuxo_delay_ms(1);
        }
        EXPECT_TRUE(matches_golden(id == GuiDisplayIdFront ? "lottie_animation_front" : "lottie_animation_back", id));
        locked([&](Gui* g) {
            // Left half the square, right half the backdrop through the transparent pixels.
            const uint32_t red = id == GuiDisplayIdFront ? 0xFF0000u : gfx_color_luminance(gfx_color_hex(0xFF0000));
            const uint32_t back = id == GuiDisplayIdFront ? 0x204060u : gfx_color_luminance(gfx_color_hex(0x204060));
            EXPECT_EQ(pixel(g, id, a.x1 + 2, a.y1 + 5), red);
            EXPECT_EQ(pixel(g, id, a.x1 + 15, a.y1 + 5), back);
            gfx_obj_delete(scene);
        });
    }
}

TEST_F(LottieAnimationTest, FilesThatAreNoAnimationAreRefusedAndSlotsReachTheService) {
    locked([&](Gui* g) {
        LottieAnimation* animation = lottie_animation_alloc(root(g, GuiDisplayIdFront));
        EXPECT_FALSE(lottie_animation_set_source(animation, "/ext/pics/none.json"));
        EXPECT_FALSE(lottie_animation_set_source(animation, "/ext/pics/text.json"));
        EXPECT_EQ(widget_get_width(lottie_animation_get_base(animation)), 0);
        EXPECT_TRUE(lottie_animation_set_source(animation, kProgress));
        EXPECT_EQ(widget_get_width(lottie_animation_get_base(animation)), 41);
        EXPECT_TRUE(lottie_animation_override_slot(animation, R"({"hor_offset": {"p": {"k": [12.5, 0]}}})"));
        EXPECT_FALSE(lottie_animation_override_slot(animation, "not json"));
        // A second source on the same widget: the canvas follows its size.
        EXPECT_TRUE(lottie_animation_set_source(animation, "/ext/pics/one.json"));
        EXPECT_EQ(widget_get_width(lottie_animation_get_base(animation)), 20);
        lottie_animation_free(animation);
    });
}

// While a thread holds the GUI lock, a playing animation's frames cannot be copied: they are
// dropped after 16 ms and the service goes on serving (here: a task made and freed by a thread
// of its own). A callback that waited for the lock would hold the service until the lock is free.
TEST_F(LottieAnimationTest, FramesAreDroppedRatherThanHoldingTheRendererWhileTheGuiIsLocked) {
    LottieAnimation* animation = nullptr;
    locked([&](Gui* g) {
        animation = lottie_animation_alloc(root(g, GuiDisplayIdFront));
        ASSERT_TRUE(lottie_animation_set_source(animation, kProgress));
    });
    std::atomic<bool> served{false};
    Gui* gui = service();
    gui_lock(gui);
    VuxoThread* client = vuxo_thread_alloc_ex(
        "LottieClient", 4096,
        [](void* ctx) -> int32_t {
            LottieServiceTask* task = lottie_service_task_alloc(
                lottie_service(), [](const void*, void*) {}, nullptr);
            lottie_service_task_free(task);
            static_cast<std::atomic<bool>*>(ctx)->store(true);
            return 0;
        },
        &served);
    vuxo_thread_start(client);
    for(int i = 0; i < 5000 && !served.load(); i++) vuxo_delay_ms(1);
    const bool served_while_locked = served.load();
    gui_unlock(gui);
    vuxo_thread_join(client);
    vuxo_thread_free(client);
    EXPECT_TRUE(served_while_locked);
    locked([&](Gui*) { lottie_animation_free(animation); });
}

} // namespace
