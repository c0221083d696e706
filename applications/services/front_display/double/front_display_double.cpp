// A front display without the matrix: keeps each frame drawn.
#include "front_display_double.h"

#include <vuxo/core/check.h>
#include <vuxo/core/record.h>

#include <stdlib.h>
#include <string.h>

// Stands in for the display service by copying each drawn frame into one shared record and
// counting it. Brightness and blanking are only stored, so a frame drawn while blanked is still
// kept and counted.
struct FrontDisplaySrv {
    uint8_t frame[FRONT_DISPLAY_FRAME_BYTES];
    uint32_t frame_count;
    uint8_t brightness;
    bool is_blanked;
};

extern "C" {

void front_display_double_start(void) {
    auto* srv = static_cast<FrontDisplaySrv*>(calloc(1, sizeof(FrontDisplaySrv)));
    vuxo_check(srv);
    srv->brightness = 100;
    vuxo_record_create(RECORD_FRONT_DISPLAY, srv);
}

void front_display_draw(FrontDisplaySrv* srv, const uint8_t* frame_buffer) {
    vuxo_check(srv && frame_buffer);
    memcpy(srv->frame, frame_buffer, sizeof srv->frame);
    // Counted after the copy, with release order: a reader that sees the new count through the
    // acquiring load also sees the frame's bytes.
    __atomic_add_fetch(&srv->frame_count, 1, __ATOMIC_RELEASE);
}

void front_display_set_brightness(FrontDisplaySrv* srv, FrontDisplayBrightness brightness) {
    vuxo_check(srv);
    srv->brightness = brightness.val;
}

void front_display_set_blanked(FrontDisplaySrv* srv, bool is_blanked) {
    vuxo_check(srv);
    srv->is_blanked = is_blanked;
}

uint32_t front_display_double_frame_count(FrontDisplaySrv* srv) {
    return __atomic_load_n(&srv->frame_count, __ATOMIC_ACQUIRE);
}

// Points into the live record, so the next draw overwrites what it shows.
const uint8_t* front_display_double_frame(FrontDisplaySrv* srv) {
    return srv->frame;
}

} // extern "C"
