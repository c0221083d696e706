/* The back display service object (service thread, back_display_* callers under its mutexes, and
 * tests). */
#pragma once

#include <services/back_display/back_display.h>

#include <vuxo/core/event_loop.h>
#include <vuxo/core/mutex.h>

#ifdef __cplusplus
extern "C" {
#endif

#define BACK_DISPLAY_WIDTH 160
#define BACK_DISPLAY_HEIGHT 80
#define BACK_DISPLAY_FRAME_BYTES (BACK_DISPLAY_WIDTH * BACK_DISPLAY_HEIGHT / 2)
#define BACK_DISPLAY_CONTRAST_START 25

/* Custom event bits of the service's loop. */
typedef enum {
    BackDisplayEventDraw = 1,
    BackDisplayEventTearing = 2,
    BackDisplayEventUpdateContrast = 4,
    BackDisplayEventUpdateSleep = 16,
} BackDisplayEvent;

struct BackDisplaySrv {
    VuxoEventLoop* event_loop;
    uint8_t data[2][BACK_DISPLAY_FRAME_BYTES];
    VuxoMutex* buffers_mutex; /* the two buffer pointers and the packing */
    uint8_t* send_buffer;     /* the frame to send at the next edge */
    uint8_t* draw_buffer;     /* the frame the GUI packs into */
    bool packed;              /* draw_buffer holds a frame not swapped in yet */
    bool dirty;               /* send_buffer holds a frame not sent yet */
    bool fr_armed;            /* the frame-sync interrupt is on: only while a frame waits */
    VuxoMutex* property_mutex;
    uint8_t sensor_contrast;
    size_t sleep_holders;
    uint32_t edges_handled; /* frame-sync edges the loop has handled (tests wait on it) */
};

/* The service on the calling thread (whose loop it is): the panel brought up, the frame-sync
 * interrupt attached; the record and the loop's run are the entry's. */
BackDisplaySrv* back_display_alloc(void);

#ifdef __cplusplus
}
#endif
