// Displays (refresh, invalidation, flush, refresh-ready), the OS port and the lock.
#include "support.h"

#include <vuxo/core/kernel.h>
#include <vuxo/core/thread.h>

#include <atomic>
#include <string>

using namespace gfxtest;

namespace {

class Display : public Displays {};

void count_ready(gfx_event_t* e) {
    (*static_cast<int*>(gfx_event_get_user_data(e)))++;
}

TEST_F(Display, RefreshReadyEveryRunFlushOncePerDirtyRun) {
    int ready = 0;
    gfx_display_add_event_cb(front, count_ready, GFX_EVENT_REFR_READY, &ready);
    refresh(front); // the first frame is dirty
    EXPECT_EQ(flushes, 1u);
    refresh(front); // nothing changed: no render, no flush, still an event
    refresh(front);
    EXPECT_EQ(flushes, 1u);
    EXPECT_EQ(ready, 3);
    EXPECT_EQ(gfx_display_get_refresh_count(front), 3u);
    EXPECT_EQ(gfx_display_get_render_count(front), 1u);
    // The refresh timer runs every 16 ms from the timer handler while there is work.
    for(int i = 0; i < 4; i++) {
        gfx_display_invalidate(front);
        advance(16);
    }
    EXPECT_EQ(ready, 3 + 4);
    EXPECT_EQ(gfx_display_get_render_count(front), 1u + 4);
    EXPECT_TRUE(gfx_display_remove_event_cb_with_user_data(front, count_ready, &ready));
}

void count_wake(void* user_data) {
    (*static_cast<int*>(user_data))++;
}

// With nothing to draw the refresh timer rests after a few runs, so the handler has no timer due
// and its thread may sleep; new work wakes it, telling the handler's thread, and is drawn.
TEST_F(Display, AnIdleRefreshTimerRestsUntilTheDisplayGetsWork) {
    gfx_timer_pause(gfx_display_get_refr_timer(back)); // only the front's timer in this test
    int ready = 0, wakes = 0;
    gfx_display_add_event_cb(front, count_ready, GFX_EVENT_REFR_READY, &ready);
    gfx_timer_set_wake_cb(count_wake, &wakes);
    advance(16 * 10);
    const int runs = ready;
    EXPECT_GE(runs, 1); // the first frame's
    EXPECT_LT(runs, 10);
    EXPECT_EQ(gfx_timer_handler(), GFX_NO_TIMER_READY);
    advance(16 * 10);
    EXPECT_EQ(ready, runs);

    gfx_obj_t* box = gfx_obj_create(front_screen());
    gfx_obj_set_size(box, 4, 4);
    EXPECT_GE(wakes, 1);
    const uint32_t rendered = gfx_display_get_render_count(front);
    advance(16);
    EXPECT_EQ(gfx_display_get_render_count(front), rendered + 1);
    EXPECT_GT(ready, runs);
    // A paused timer stays paused: the rest is the library's own, apart from the user's pause.
    gfx_timer_pause(gfx_display_get_refr_timer(front));
    gfx_obj_invalidate(box);
    advance(16 * 2);
    EXPECT_EQ(gfx_display_get_render_count(front), rendered + 1);
    gfx_timer_resume(gfx_display_get_refr_timer(front));
    advance(16);
    EXPECT_EQ(gfx_display_get_render_count(front), rendered + 2);

    gfx_timer_set_wake_cb(nullptr, nullptr);
    gfx_timer_resume(gfx_display_get_refr_timer(back));
    EXPECT_TRUE(gfx_display_remove_event_cb_with_user_data(front, count_ready, &ready));
}

// Asks for one more run after every run that drew, as a mirror does when it skipped that frame.
void ask_after_drawing(gfx_event_t* e) {
    auto* seen = static_cast<uint32_t*>(gfx_event_get_user_data(e));
    const uint32_t rendered = gfx_display_get_render_count(e->display);
    if(rendered != *seen) *static_cast<bool*>(gfx_event_get_param(e)) = true;
    *seen = rendered;
}

// A change made by a timer is drawn in that pass; the refresh timer then rests at once, or after
// one clean run when a refresh-ready listener asks for it.
TEST_F(Display, AfterAChangeTheRefreshTimerRestsAtOnceOrAfterTheRunAListenerAskedFor) {
    gfx_timer_pause(gfx_display_get_refr_timer(back));
    gfx_obj_t* box = gfx_obj_create(front_screen());
    gfx_obj_set_size(box, 4, 4);
    advance(16 * 10);
    gfx_timer_t* mover = gfx_timer_create(
        [](gfx_timer_t* t) { gfx_obj_invalidate(static_cast<gfx_obj_t*>(gfx_timer_get_user_data(t))); }, 48, box);
    for(const bool asking : {false, true}) {
        SCOPED_TRACE(asking ? "a listener asks" : "nobody asks");
        uint32_t seen = gfx_display_get_render_count(front);
        if(asking) gfx_display_add_event_cb(front, ask_after_drawing, GFX_EVENT_REFR_READY, &seen);
        const uint32_t rendered = gfx_display_get_render_count(front);
        const uint32_t runs = gfx_display_get_refresh_count(front);
        advance(48 * 4 + 16); // four changes, and the period after the last
        EXPECT_EQ(gfx_display_get_render_count(front), rendered + 4);
        EXPECT_EQ(gfx_display_get_refresh_count(front), runs + 4 * (asking ? 2 : 1));
        if(asking) {
            EXPECT_TRUE(gfx_display_remove_event_cb_with_user_data(front, ask_after_drawing, &seen));
        }
    }
    gfx_timer_delete(mover);
    gfx_obj_delete(box);
    advance(16 * 2);
    gfx_timer_resume(gfx_display_get_refr_timer(back));
}

TEST_F(Display, OnlyInvalidAreasAreRedrawn) {
    refresh(back);
    gfx_obj_t* a = gfx_obj_create(back_screen());
    gfx_obj_set_size(a, 10, 10);
    gfx_obj_set_style_bg_opa(a, 255, GFX_PART_MAIN);
    refresh(back);
    EXPECT_EQ(back_px(5, 5), 255);
    // Scribble outside the object: a change of the object must not repaint it.
    back_buf[70 * 160 + 100] = 77;
    gfx_obj_set_style_bg_color(a, gfx_color_hex(0x808080), GFX_PART_MAIN);
    refresh(back);
    EXPECT_EQ(back_px(5, 5), gfx_color_luminance(gfx_color_hex(0x808080)));
    EXPECT_EQ(back_px(100, 70), 77);
    // Moving it repaints where it was and where it is.
    gfx_obj_set_pos(a, 20, 0);
    refresh(back);
    EXPECT_EQ(back_px(5, 5), 0);
    EXPECT_EQ(back_px(25, 5), gfx_color_luminance(gfx_color_hex(0x808080)));
    EXPECT_EQ(back_px(100, 70), 77);
    gfx_display_invalidate(back);
    refresh(back);
    EXPECT_EQ(back_px(100, 70), 0);
    gfx_obj_delete(a);
}

TEST_F(Display, ThemeStylesTheScreenOnlyAndNewObjects) {
    static gfx_style_t screen_style;
    gfx_style_init(&screen_style);
    gfx_style_set_bg_opa(&screen_style, 255);
    gfx_style_set_bg_color(&screen_style, gfx_color_hex(0x102030));
    gfx_theme_t theme{};
    theme.font_normal = &gfx_font_ark_regular_10;
    theme.apply_cb = [](gfx_theme_t*, gfx_obj_t* obj, const gfx_obj_class_t*) {
        if(!obj->parent) gfx_obj_add_style(obj, &screen_style, GFX_PART_MAIN);
    };
    gfx_obj_remove_style_all(front_screen());
    gfx_display_set_theme(front, &theme);
    refresh(front);
    EXPECT_EQ(front_px(0, 0), 0x102030u);
    // Layers stay transparent: the screen shows through the system and top layers.
    EXPECT_EQ(gfx_obj_get_style_bg_opa(gfx_display_get_layer_sys(front), GFX_PART_MAIN), 0);
    EXPECT_EQ(gfx_obj_get_style_bg_opa(gfx_display_get_layer_top(front), GFX_PART_MAIN), 0);
    gfx_obj_t* child = gfx_label_create(gfx_display_get_layer_sys(front));
    EXPECT_EQ(gfx_theme_get_font_normal(child), &gfx_font_ark_regular_10);
    EXPECT_EQ(gfx_theme_get_font_small(child), GFX_FONT_DEFAULT);
    gfx_obj_delete(child);
    gfx_display_set_theme(front, nullptr);
    gfx_style_reset(&screen_style);
}

std::string logged;
void log_sink(gfx_log_level_t level, const char* text) {
    logged += std::to_string(level) + ":" + text;
}

TEST(GfxPort, LogLinesEndWithANewline) {
    init_library();
    gfx_log_register_print_cb(log_sink);
    gfx_log(GFX_LOG_LEVEL_WARN, "value %d", 7);
    gfx_log_register_print_cb(nullptr);
    gfx_log(GFX_LOG_LEVEL_WARN, "dropped");
    EXPECT_EQ(logged, "2:value 7\n");
}

struct LockProbe {
    std::atomic<int> got{-1};
};

int32_t try_lock(void* ctx) {
    auto* p = static_cast<LockProbe*>(ctx);
    bool ok = gfx_lock_timeout(20);
    p->got = ok ? 1 : 0;
    if(ok) gfx_unlock();
    return 0;
}

TEST(GfxPort, TimedLockGivesUpAndLockIsNotReentrant) {
    init_library();
    gfx_lock();
    LockProbe probe;
    VuxoThread* t = vuxo_thread_alloc_ex("probe", 4096, try_lock, &probe);
    vuxo_thread_start(t);
    vuxo_thread_join(t);
    vuxo_thread_free(t);
    EXPECT_EQ(probe.got, 0); // the lock was held: the wait ran out
    gfx_unlock();
    // Taking the lock again on its owner's thread is a halt, not a silent deadlock.
    EXPECT_DEATH(
        {
            gfx_lock();
            gfx_lock();
        },
        "lock taken again");
}

TEST(GfxPort, ThreadDeleteHaltsAndSyncKeepsAnEarlySignal) {
    init_library();
    const gfx_os_port_t* port = gfx_os_port_vuxo();
    EXPECT_DEATH(port->thread_delete(nullptr), "VuxoOsal: Cannot delete threads");
    void* sync = port->sync_create();
    EXPECT_TRUE(port->sync_signal(sync)); // before anyone waits
    EXPECT_TRUE(port->sync_wait(sync));   // returns at once
    port->sync_delete(sync);
    __wrap_free(sync);
}

} // namespace
