// Soft-off run by the real loader on the GUI service with the display stand-ins: the back panel
// sleeps and the front plays the turn-off animation while it runs; both come back when it exits.
#include "gui_test.h"
#include "soft_off.h"

#include <services/loader/loader.h>
#include <storage_double.h>

#include <gtest/gtest.h>
#include <vuxo/core/kernel.h>
#include <vuxo/core/record.h>
#include <vuxo/core/thread.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <string>

namespace {

std::atomic<int> stopped{0};

void on_loader_event(const void* message, void*) {
    if(static_cast<const LoaderEvent*>(message)->type == LoaderEventTypeApplicationStopped) stopped++;
}

template <typename F> bool wait_for(F condition) {
    for(int i = 0; i < 10000 && !condition(); i++) vuxo_delay_ms(1);
    return condition();
}

Loader* loader() {
    static Loader* instance = nullptr;
    if(!instance) {
        gui_test::service();
        std::ifstream in(std::string(TAZU_SOURCE_DIR) + "/assets" + SOFT_OFF_ANIM_PATH, std::ios::binary);
        const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_FALSE(data.empty());
        storage_double_put(SOFT_OFF_ANIM_PATH, data.data(), data.size());
        VuxoThread* thread = vuxo_thread_alloc_ex("LoaderSrv", 2048, loader_srv, nullptr);
        vuxo_thread_start(thread);
        instance = static_cast<Loader*>(vuxo_record_open(RECORD_LOADER));
        vuxo_pubsub_subscribe(loader_get_pubsub(instance), on_loader_event, nullptr);
    }
    return instance;
}

BackDisplaySrv* back() {
    return static_cast<BackDisplaySrv*>(gui_test::service()->displays[GuiDisplayIdBack].driver);
}

uint32_t front_main_children() {
    uint32_t n = 0;
    gui_test::locked([&](Gui* gui) {
        n = gfx_obj_get_child_count(
            &gui_layer_get_root_widget(gui_get_layer(gui, GuiLayerIdMain), GuiDisplayIdFront)->base);
    });
    return n;
}

bool front_lit() {
    bool lit = false;
    gui_test::locked([&](Gui* gui) {
        const uint8_t* frame = gui_display_get_frame_buffer(gui, GuiDisplayIdFront);
        for(size_t i = 0; i < GUI_FRONT_FRAME_SIZE && !lit; i++) lit = frame[i] != 0;
    });
    return lit;
}

TEST(SoftOff, SleepsTheBackPlaysOnTheFrontAndComesBackOnExit) {
    Loader* l = loader();
    const size_t holders = back_display_double_sleep_holders(back());
    ASSERT_EQ(loader_start(l, "soft_off", nullptr, nullptr), LoaderStatusOk);
    ASSERT_TRUE(wait_for([&] { return back_display_double_sleep_holders(back()) == holders + 1; }));
    ASSERT_TRUE(wait_for([] { return front_main_children() == 1; }));
    // The animation opens on a lit line; nothing else draws on the front.
    EXPECT_TRUE(wait_for([] {
        gui_test::wait_frames(gui_test::service());
        return front_lit();
    }));
    // Nothing outranks an application the owner switched off.
    EXPECT_EQ(loader_get_priority(l), 0u);

    const int before = stopped;
    ASSERT_EQ(loader_stop(l), LoaderStatusOk);
    ASSERT_TRUE(wait_for([&] { return stopped > before; }));
    EXPECT_EQ(back_display_double_sleep_holders(back()), holders);
    EXPECT_EQ(front_main_children(), 0u);
    // It can be switched off again: the back sleeps once more.
    ASSERT_EQ(loader_start(l, "soft_off", nullptr, nullptr), LoaderStatusOk);
    ASSERT_TRUE(wait_for([&] { return back_display_double_sleep_holders(back()) == holders + 1; }));
    ASSERT_EQ(loader_stop(l), LoaderStatusOk);
    ASSERT_TRUE(wait_for([&] { return stopped > before + 1; }));
    EXPECT_EQ(back_display_double_sleep_holders(back()), holders);
}

} // namespace
