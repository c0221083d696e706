// Stand-in of the back display service: packs each frame to 4 bits a pixel as the panel takes it
// (high nibble first) and hands the GUI's frame to the probe.
#include <services/back_display/back_display.h>

#include <vuxo/core/check.h>
#include <vuxo/core/record.h>
#include <vuxo_hal/vuxo_hal_debug.h>

#include <stdlib.h>

namespace {
constexpr uint32_t kWidth = 160;
constexpr uint32_t kHeight = 80;
} // namespace

struct BackDisplaySrv {
    uint8_t packed[kWidth * kHeight / 2];
    uint32_t frame_count;
};

extern "C" {

uint32_t back_display_get_width(void) {
    return kWidth;
}

uint32_t back_display_get_height(void) {
    return kHeight;
}

void back_display_stand_in_start(void) {
    auto* srv = static_cast<BackDisplaySrv*>(calloc(1, sizeof(BackDisplaySrv)));
    vuxo_record_create(RECORD_BACK_DISPLAY, srv);
}

void back_display_draw(BackDisplaySrv* srv, const uint8_t* frame) {
    vuxo_check(srv && frame);
    for(uint32_t i = 0; i < kWidth * kHeight / 2; i++)
        srv->packed[i] = static_cast<uint8_t>((frame[2 * i] & 0xF0) | frame[2 * i + 1] >> 4);
    __atomic_add_fetch(&srv->frame_count, 1, __ATOMIC_RELEASE);
    vuxo_hal_debug_display_frame(1, frame, kWidth * kHeight);
}

// The stand-in drives no panel: nothing to set.
void back_display_set_contrast(BackDisplaySrv* srv, BackDisplayContrast contrast) {
    vuxo_check(srv);
    (void)contrast;
}

uint32_t back_display_stand_in_frame_count(BackDisplaySrv* srv) {
    return __atomic_load_n(&srv->frame_count, __ATOMIC_ACQUIRE);
}

const uint8_t* back_display_stand_in_packed(BackDisplaySrv* srv) {
    return srv->packed;
}

} // extern "C"
