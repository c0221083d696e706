// Stand-in of the back display service: a copy of each frame, a count, the settings.
#include "back_display_double.h"

#include <vuxo/core/check.h>
#include <vuxo/core/record.h>

#include <stdlib.h>
#include <string.h>

namespace {
constexpr uint32_t kWidth = 160, kHeight = 80;
}

struct BackDisplaySrv {
    uint8_t frame[kWidth * kHeight];
    uint32_t frame_count;
    uint8_t contrast;
    size_t sleep_holders;
};

extern "C" {

size_t back_display_get_width(void) {
    return kWidth;
}

size_t back_display_get_height(void) {
    return kHeight;
}

void back_display_double_start(void) {
    auto* srv = static_cast<BackDisplaySrv*>(calloc(1, sizeof(BackDisplaySrv)));
    // The zeroed record would report contrast 0; 25 is the same value as
    // BACK_DISPLAY_CONTRAST_START, so a reader sees the service's starting contrast before
    // anything has been set.
    srv->contrast = 25;
    vuxo_record_create(RECORD_BACK_DISPLAY, srv);
}

void back_display_draw(BackDisplaySrv* srv, const uint8_t* data) {
    vuxo_check(srv && data);
    // The length is fixed at 160 * 80 = 12800 bytes, so the caller's buffer must hold a whole L8
    // frame.
    memcpy(srv->frame, data, sizeof srv->frame);
    // Counted after the copy, with release order: a thread that loads the new count with acquire
    // also sees that frame's bytes.
    __atomic_add_fetch(&srv->frame_count, 1, __ATOMIC_RELEASE);
}

void back_display_set_contrast(BackDisplaySrv* srv, BackDisplayContrast contrast) {
    vuxo_check(srv);
    __atomic_store_n(&srv->contrast, contrast.val, __ATOMIC_RELEASE);
}

void back_display_sleep_mode(BackDisplaySrv* srv, bool sleep) {
    vuxo_check(srv);
    // A release needs a holder: taking 1 from a size_t of 0 would wrap to a huge count.
    vuxo_check(sleep || __atomic_load_n(&srv->sleep_holders, __ATOMIC_ACQUIRE) > 0);
    if(sleep)
        __atomic_add_fetch(&srv->sleep_holders, 1, __ATOMIC_ACQ_REL);
    else
        __atomic_sub_fetch(&srv->sleep_holders, 1, __ATOMIC_ACQ_REL);
}

uint32_t back_display_double_frame_count(BackDisplaySrv* srv) {
    return __atomic_load_n(&srv->frame_count, __ATOMIC_ACQUIRE);
}

const uint8_t* back_display_double_frame(BackDisplaySrv* srv) {
    // This points into the live record, and the next draw overwrites it.
    return srv->frame;
}

uint8_t back_display_double_contrast(BackDisplaySrv* srv) {
    return __atomic_load_n(&srv->contrast, __ATOMIC_ACQUIRE);
}

size_t back_display_double_sleep_holders(BackDisplaySrv* srv) {
    return __atomic_load_n(&srv->sleep_holders, __ATOMIC_ACQUIRE);
}

} // extern "C"
