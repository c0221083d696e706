// Stand-in of the front display service: keeps a copy of each frame and hands it to the probe.
#include <services/front_display/front_display.h>

#include <vuxo/core/check.h>
#include <vuxo/core/record.h>
#include <vuxo_hal/vuxo_hal_debug.h>

#include <stdlib.h>
#include <string.h>

namespace {
constexpr uint32_t kFrameSize = 72 * 16 * 3;
}

struct FrontDisplaySrv {
    uint8_t frame[kFrameSize];
    uint32_t frame_count;
};

extern "C" {

void front_display_stand_in_start(void) {
    auto* srv = static_cast<FrontDisplaySrv*>(calloc(1, sizeof(FrontDisplaySrv)));
    vuxo_record_create(RECORD_FRONT_DISPLAY, srv);
}

void front_display_draw(FrontDisplaySrv* srv, const uint8_t* frame) {
    vuxo_check(srv && frame);
    memcpy(srv->frame, frame, kFrameSize);
    __atomic_add_fetch(&srv->frame_count, 1, __ATOMIC_RELEASE);
    vuxo_hal_debug_display_frame(0, srv->frame, kFrameSize);
}

// The stand-in drives no panel: nothing to dim.
void front_display_set_brightness(FrontDisplaySrv* srv, FrontDisplayBrightness brightness) {
    vuxo_check(srv);
    (void)brightness;
}

uint32_t front_display_stand_in_frame_count(FrontDisplaySrv* srv) {
    return __atomic_load_n(&srv->frame_count, __ATOMIC_ACQUIRE);
}

} // extern "C"
