// The front display service's object and messages, for the service and its tests.
#pragma once

#include <services/front_display/front_display.h>

#include <services/power/power.h>
#include <vuxo/core/api_lock.h>
#include <vuxo/core/event_loop.h>
#include <vuxo/core/message_queue.h>
#include <vuxo/core/semaphore.h>

#define FRONT_DISPLAY_QUEUE_SIZE 8
// Slots the interrupt posts can always find: one load done (one transfer at a time) and one
// power-line change (further edges wait for it, see front_display_power_irq_callback).
#define FRONT_DISPLAY_QUEUE_RESERVED 2
#define FRONT_DISPLAY_FADE_PERIOD_MS 16

typedef enum {
    FrontDisplayMessageTypeDraw = 0,
    FrontDisplayMessageTypeDrawEnd = 1,
    FrontDisplayMessageTypeBrightness = 2,
    FrontDisplayMessageTypeBlanking = 3,
    FrontDisplayMessageTypeOn = 4,
    FrontDisplayMessageTypeOff = 5,
} FrontDisplayMessageType;

typedef struct {
    VuxoApiLock api_lock; // NULL when nobody waits
    FrontDisplayMessageType type;
    union {
        const uint8_t* frame_buffer; // Draw
        uint8_t brightness;          // Brightness
        bool is_blanked;             // Blanking
    };
} FrontDisplayMessage;

struct FrontDisplaySrv {
    Power* power;
    VuxoEventLoop* event_loop;
    VuxoEventLoopTimer* transition_timer;
    VuxoEventLoopTimer* send_watchdog; /* a transfer whose load-done never came */
    VuxoMessageQueue* message_queue;
    VuxoSemaphore* caller_slots; // the queue's slots callers may fill
    bool enabled;
    bool send_in_progress;
    bool need_update;
    bool is_blanked;
    bool fading;        // the transition timer runs
    uint8_t power_seen; // levels the power line showed since its message was posted (interrupt and service)
    uint8_t last_frame[FRONT_DISPLAY_FRAME_BYTES];
    uint8_t brightness_override;
    uint8_t brightness_current;
};

FrontDisplaySrv* front_display_alloc(void);
uint8_t front_display_get_brightness(const FrontDisplaySrv* srv);
