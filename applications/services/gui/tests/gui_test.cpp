#include "gui_test.h"

#include <storage_double.h>

#include <spng.h>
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
    front_display_stand_in_start();
    back_display_stand_in_start();
    hub = vuxo_pubsub_alloc();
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
    return id == GuiDisplayIdFront ? front_display_stand_in_frame_count(static_cast<FrontDisplaySrv*>(driver))
                                   : back_display_stand_in_frame_count(static_cast<BackDisplaySrv*>(driver));
}

void wait_frames(Gui* gui) {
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

bool write_png(const std::string& path, const uint8_t* frame, GuiDisplayId id) {
    const bool front = id == GuiDisplayIdFront;
    const uint32_t w = front ? 72 : 160, h = front ? 16 : 80, bpp = front ? 3 : 1;
    std::vector<uint8_t> px(frame, frame + w * h * bpp);
    if(front) {
        for(size_t i = 0; i < px.size(); i += 3) std::swap(px[i], px[i + 2]);
    }
    FILE* f = fopen(path.c_str(), "wb");
    if(!f) return false;
    spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
    spng_set_png_file(ctx, f);
    spng_ihdr ihdr{};
    ihdr.width = w;
    ihdr.height = h;
    ihdr.bit_depth = 8;
    ihdr.color_type = front ? SPNG_COLOR_TYPE_TRUECOLOR : SPNG_COLOR_TYPE_GRAYSCALE;
    spng_set_ihdr(ctx, &ihdr);
    const int rc = spng_encode_image(ctx, px.data(), px.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
    spng_ctx_free(ctx);
    fclose(f);
    return rc == 0;
}

} // namespace gui_test
