// The back display service: packs the GUI's grey frames to 4 bits a pixel and sends the newest
// to the SSD1320 at the panel's frame-sync edge, so a transfer never tears a displayed frame.
#include "back_display_i.h"

#include <vuxo/core/check.h>
#include <vuxo/core/record.h>
#include <vuxo/core/thread.h>
#include <vuxo_hal/drivers/ssd1320.h>
#include <vuxo_hal/vuxo_hal_gpio.h>
#include <vuxo_hal/vuxo_hal_resources.h>

#include <stdlib.h>
#include <utility>

static_assert(BACK_DISPLAY_FRAME_BYTES == SSD1320_FRAME_BYTES, "the controller takes whole packed frames");

namespace {

void take(VuxoMutex* mutex) {
    vuxo_check(vuxo_mutex_acquire(mutex, VuxoWaitForever) == VuxoStatusOk);
}

void give(VuxoMutex* mutex) {
    vuxo_check(vuxo_mutex_release(mutex) == VuxoStatusOk);
}

// Interrupt context: only the loop's custom bit.
void tearing_callback(void* context) {
    vuxo_event_loop_set_custom_event(static_cast<BackDisplaySrv*>(context)->event_loop, BackDisplayEventTearing);
}

void event_callback(uint32_t events, void* context) {
    auto* srv = static_cast<BackDisplaySrv*>(context);
    if(events & BackDisplayEventDraw) {
        // A Draw bit raised again while the previous one was handled finds its frame already
        // swapped in: swapping without a new one would put the older frame back in front.
        take(srv->buffers_mutex);
        const bool packed = srv->packed;
        if(packed) {
            std::swap(srv->send_buffer, srv->draw_buffer);
            srv->packed = false;
            srv->dirty = true;
        }
        give(srv->buffers_mutex);
        // The frame-sync interrupt is armed only while a frame waits: an idle panel does not
        // wake the device a hundred times a second. An edge latched while it was off is
        // dropped first (disabling clears it): the send waits for a fresh one.
        if(packed && !srv->fr_armed) {
            vuxo_hal_gpio_disable_int_callback(&gpio_back_display_fr);
            vuxo_hal_gpio_enable_int_callback(&gpio_back_display_fr);
            srv->fr_armed = true;
        }
    }
    if(events & BackDisplayEventTearing) {
        // Outside the buffers' mutex: the GUI meanwhile packs only into the other buffer, and
        // only this thread swaps them.
        if(srv->dirty) {
            ssd1320_draw(srv->send_buffer);
            srv->dirty = false;
            vuxo_hal_gpio_disable_int_callback(&gpio_back_display_fr);
            srv->fr_armed = false;
        }
        __atomic_add_fetch(&srv->edges_handled, 1, __ATOMIC_RELEASE);
    }
    take(srv->property_mutex);
    if(events & BackDisplayEventUpdateContrast) ssd1320_set_contrast(srv->sensor_contrast);
    if(events & BackDisplayEventUpdateSleep) ssd1320_sleep_mode(srv->sleep_holders != 0);
    give(srv->property_mutex);
}

} // namespace

extern "C" {

void buffer_l8_to_l4(const uint8_t* in, uint8_t* out, size_t pixels) {
    for(size_t i = 0; i < pixels / 2; i++) out[i] = static_cast<uint8_t>((in[2 * i + 1] & 0xF0) | (in[2 * i] >> 4));
}

size_t back_display_get_width(void) {
    return BACK_DISPLAY_WIDTH;
}

size_t back_display_get_height(void) {
    return BACK_DISPLAY_HEIGHT;
}

BackDisplaySrv* back_display_alloc(void) {
    auto* srv = static_cast<BackDisplaySrv*>(calloc(1, sizeof(BackDisplaySrv)));
    srv->event_loop = vuxo_event_loop_alloc();
    srv->buffers_mutex = vuxo_mutex_alloc(VuxoMutexTypeNormal);
    srv->property_mutex = vuxo_mutex_alloc(VuxoMutexTypeNormal);
    srv->send_buffer = srv->data[0];
    srv->draw_buffer = srv->data[1];
    srv->sensor_contrast = BACK_DISPLAY_CONTRAST_START;
    vuxo_event_loop_set_custom_event_callback(srv->event_loop, event_callback, srv);
    ssd1320_init();
    ssd1320_set_contrast(srv->sensor_contrast);
    vuxo_hal_gpio_init(&gpio_back_display_fr, GpioModeInterruptRise, GpioPullNo, GpioSpeedLow);
    vuxo_hal_gpio_add_int_callback(&gpio_back_display_fr, tearing_callback, srv);
    vuxo_hal_gpio_disable_int_callback(&gpio_back_display_fr); // until the first frame
    return srv;
}

int32_t back_display_srv(void* arg) {
    (void)arg;
    BackDisplaySrv* srv = back_display_alloc();
    vuxo_thread_set_current_priority(VuxoThreadPriorityHigh);
    vuxo_record_create(RECORD_BACK_DISPLAY, srv);
    vuxo_event_loop_run(srv->event_loop);
    return 0;
}

void back_display_draw(BackDisplaySrv* srv, const uint8_t* data) {
    vuxo_check(srv && data);
    take(srv->buffers_mutex);
    buffer_l8_to_l4(data, srv->draw_buffer, BACK_DISPLAY_WIDTH * BACK_DISPLAY_HEIGHT);
    srv->packed = true;
    give(srv->buffers_mutex);
    vuxo_event_loop_set_custom_event(srv->event_loop, BackDisplayEventDraw);
}

void back_display_set_contrast(BackDisplaySrv* srv, BackDisplayContrast contrast) {
    vuxo_check(srv);
    take(srv->property_mutex);
    srv->sensor_contrast = contrast.val;
    give(srv->property_mutex);
    vuxo_event_loop_set_custom_event(srv->event_loop, BackDisplayEventUpdateContrast);
}

void back_display_sleep_mode(BackDisplaySrv* srv, bool sleep) {
    vuxo_check(srv);
    take(srv->property_mutex);
    if(sleep) {
        srv->sleep_holders++;
    } else {
        // A release without a request would wrap the count and leave the panel dark for ever.
        vuxo_check(srv->sleep_holders > 0);
        srv->sleep_holders--;
    }
    give(srv->property_mutex);
    vuxo_event_loop_set_custom_event(srv->event_loop, BackDisplayEventUpdateSleep);
}

} // extern "C"
