/*
 * Runs one GUI service for the whole test program, on display and storage doubles, and lets tests
 * feed it keys and look at its frames. The first call of service() builds everything, and the
 * other helpers go through it, so the order of tests does not matter. Keys travel from publish()
 * through the hub to the service's queue, and settle() waits until they are routed. Frames are
 * forced and awaited by wait_frames(), after which the buffers are read under the GUI lock.
 */
#include "gui_test.h"

#include <storage_double.h>

#include <test_support/golden.h>
#include <vuxo/core/kernel.h>
#include <vuxo/core/pubsub.h>
#include <vuxo/core/record.h>
#include <vuxo/core/thread.h>

#include <cstdio>

namespace gui_test {

namespace {

Gui* instance;
VuxoPubSub* hub;

int32_t service_thread(void*) {
    return gui_srv(nullptr);
}

} // namespace

Gui* service() {
    if(instance) return instance;
    storage_double_init();
    front_display_double_start();
    back_display_double_start();
    hub = vuxo_pubsub_alloc();
    // The doubles and the key hub are in place before the service thread starts.
    vuxo_record_create(RECORD_INPUT_EVENTS, hub);
    VuxoThread* thread = vuxo_thread_alloc_ex("Gui", 8192, service_thread, nullptr);
    vuxo_thread_set_appid(thread, "gui");
    vuxo_thread_start(thread);
    instance = static_cast<Gui*>(vuxo_record_open(RECORD_GUI));
    return instance;
}

void publish(InputKey key, InputType type) {
    service();
    InputEvent event = {key, type, 0, 0};
    vuxo_pubsub_publish(hub, &event);
}

void settle() {
    Gui* gui = service();
    // The router drains the queue holding the lock: once it is empty and the lock is free, every
    // event taken has been routed.
    for(int i = 0; i < 20000 && vuxo_message_queue_get_count(gui->input_queue) > 0; i++) vuxo_delay_ms(1);
    gui_lock(gui);
    gui_unlock(gui);
}

uint32_t frame_count(GuiDisplayId id) {
    Gui* gui = service();
    void* driver = gui->displays[id].driver;
    return id == GuiDisplayIdFront ? front_display_double_frame_count(static_cast<FrontDisplaySrv*>(driver))
                                   : back_display_double_frame_count(static_cast<BackDisplaySrv*>(driver));
}

void wait_frames(Gui* gui) {
    // The counts are taken under the same lock as the invalidation, so they date from before the
    // redraw. The lock is released before polling so that the wait does not hold up the service.
    gui_lock(gui);
    const uint32_t front = frame_count(GuiDisplayIdFront), back = frame_count(GuiDisplayIdBack);
    gfx_display_invalidate(gui->displays[GuiDisplayIdFront].lv_display);
    gfx_display_invalidate(gui->displays[GuiDisplayIdBack].lv_display);
    gui_unlock(gui);
    for(int i = 0; i < 20000; i++) {
        if(frame_count(GuiDisplayIdFront) != front && frame_count(GuiDisplayIdBack) != back) return;
        vuxo_delay_ms(1);
    }
}

namespace {

test_support::RgbImage frame_image(const uint8_t* frame, GuiDisplayId id) {
    // The front frame is 72 by 16 with three bytes a pixel, blue first; the back one is 160 by 80
    // with one grey byte a pixel.
    return id == GuiDisplayIdFront ? test_support::rgb_from_bgr888(frame, 72, 16)
                                   : test_support::rgb_from_l8(frame, 160, 80);
}

} // namespace

bool write_png(const std::string& path, const uint8_t* frame, GuiDisplayId id) {
    return test_support::write_png(path, frame_image(frame, id));
}

::testing::AssertionResult matches_golden(const std::string& name, GuiDisplayId id) {
    Gui* gui = service();
    wait_frames(gui);
    gui_lock(gui);
    const test_support::RgbImage image = frame_image(gui_display_get_frame_buffer(gui, id), id);
    gui_unlock(gui);
    return test_support::matches_golden(GUI_GOLDEN_DIR, name, image);
}

} // namespace gui_test
