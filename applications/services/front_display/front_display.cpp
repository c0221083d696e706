// The front display service: the GUI's frames to the LED matrix, brightness, fades and the
// matrix's power line.
#include "front_display_i.h"

#include <vuxo/core/check.h>
#include <vuxo/core/kernel.h>
#include <vuxo/core/log.h>
#include <vuxo/core/record.h>
#include <vuxo_hal/drivers/front_display_driver.h>
#include <vuxo_hal/vuxo_hal_gpio.h>

#include <stdlib.h>
#include <string.h>

static_assert(FRONT_DISPLAY_FRAME_BYTES == FRONT_DISPLAY_FRAME_SIZE, "the service's frame is the driver's");

namespace {

constexpr const char* kTag = "FrontDisplaySrv";
constexpr uint32_t kPowerSettleMs = 50;
constexpr uint32_t kStartSettleMs = 5;
constexpr uint8_t kFadeSteps = 12;
// A frame's transfer and load take under 20 ms; a load-done missing far beyond that was lost (a
// completion the matrix never reported), and waiting for it would freeze the display for good.
constexpr uint32_t kSendWatchdogMs = 2500;

bool is_caller_message(FrontDisplayMessageType type) {
    return type == FrontDisplayMessageTypeDraw || type == FrontDisplayMessageTypeBrightness ||
        type == FrontDisplayMessageTypeBlanking;
}

void post(FrontDisplaySrv* srv, const FrontDisplayMessage& message) {
    vuxo_check(vuxo_semaphore_acquire(srv->caller_slots, VuxoWaitForever) == VuxoStatusOk);
    vuxo_check(vuxo_message_queue_put(srv->message_queue, &message, VuxoWaitForever) == VuxoStatusOk);
}

// Interrupt context: never waits; false when the queue has no room (see FRONT_DISPLAY_QUEUE_RESERVED).
bool post_from_isr(FrontDisplaySrv* srv, FrontDisplayMessageType type) {
    FrontDisplayMessage message{};
    message.type = type;
    return vuxo_message_queue_put(srv->message_queue, &message, 0) == VuxoStatusOk;
}

void front_display_update_done_callback(void* context) {
    // During a restart the start-up's own completions come while the service drains nothing: one
    // that finds no room is dropped, not halted on (the send watchdog resends a frame whose load
    // was not reported).
    (void)post_from_isr(static_cast<FrontDisplaySrv*>(context), FrontDisplayMessageTypeDrawEnd);
}

constexpr uint8_t kSeenLow = 1u << 0, kSeenHigh = 1u << 1;

// Edges while a power-line message waits are not posted but noted: the service takes every level
// seen with that message, so a flapping line cannot fill the queue and a dip is never lost. A
// falling edge counts as a low even when the line reads high again by now: a dip shorter than
// this interrupt's latency still cost the chips their state, and must restart them.
void front_display_power_irq_callback(void* context) {
    auto* srv = static_cast<FrontDisplaySrv*>(context);
    const bool high = vuxo_hal_display_power_pin_read();
    const uint8_t seen =
        static_cast<uint8_t>((high ? kSeenHigh : 0) | (!high || !vuxo_hal_gpio_int_edge_is_rising() ? kSeenLow : 0));
    if(__atomic_fetch_or(&srv->power_seen, seen, __ATOMIC_ACQ_REL) != 0) return;
    vuxo_check(post_from_isr(srv, high ? FrontDisplayMessageTypeOn : FrontDisplayMessageTypeOff));
}

void front_display_start(FrontDisplaySrv* srv) {
    front_display_scan_init();
    front_display_driver_init(front_display_get_brightness(srv));
    front_display_driver_set_update_callback(front_display_update_done_callback, srv);
    front_display_scan_start();
    front_display_driver_start();
    vuxo_delay_ms(kStartSettleMs);
}

void front_display_stop(FrontDisplaySrv*) {
    front_display_scan_deinit();
    front_display_driver_deinit();
}

void front_display_power_reset(FrontDisplaySrv*) {
    vuxo_hal_display_power_pin_interrupt_disable();
    vuxo_hal_display_power_disable();
    vuxo_delay_ms(kPowerSettleMs);
    vuxo_hal_display_power_enable();
    vuxo_delay_ms(kPowerSettleMs);
    // The cycle's own edges, latched while the interrupt was off, are not the power stage's.
    vuxo_hal_display_power_pin_interrupt_disable();
    vuxo_hal_display_power_pin_interrupt_enable();
}

void send_last_frame(FrontDisplaySrv* srv) {
    srv->need_update = false;
    srv->send_in_progress = true;
    vuxo_event_loop_timer_start(srv->send_watchdog, kSendWatchdogMs);
    front_display_driver_send_frame(srv->last_frame);
}

void send_watchdog_callback(void* context) {
    auto* srv = static_cast<FrontDisplaySrv*>(context);
    if(!srv->send_in_progress || !srv->enabled) return;
    VUXO_LOG_W(kTag, "Frame load not reported, sending again");
    srv->need_update = true;
    send_last_frame(srv);
}

// At most one frame in transfer: what changed meanwhile goes out as one resend of last_frame.
void update_if_free(FrontDisplaySrv* srv) {
    if(srv->enabled && !srv->send_in_progress && srv->need_update) send_last_frame(srv);
}

void front_display_handle_set_blanked(FrontDisplaySrv* srv, bool is_blanked) {
    if(is_blanked == srv->is_blanked) return;
    srv->is_blanked = is_blanked;
    // A fade under way goes on towards the new target from the level it reached.
    if(srv->fading) return;
    srv->brightness_current = is_blanked ? srv->brightness_override : 0;
    srv->fading = true;
    vuxo_event_loop_timer_start(srv->transition_timer, FRONT_DISPLAY_FADE_PERIOD_MS);
}

void front_display_transition_timer_callback(void* context) {
    auto* srv = static_cast<FrontDisplaySrv*>(context);
    const int32_t target = srv->is_blanked ? 0 : srv->brightness_override;
    const int32_t current = srv->brightness_current;
    if(srv->is_blanked ? current == 0 : current >= target) {
        srv->fading = false;
        vuxo_event_loop_timer_stop(srv->transition_timer);
        return;
    }
    int32_t step = srv->brightness_override / kFadeSteps;
    if(step < 1) step = 1;
    int32_t next = srv->is_blanked ? current - step : current + step;
    // A fade-in ends at the set level, not a step beyond it.
    if(next < 0) next = 0;
    if(!srv->is_blanked && next > target) next = target;
    if(next > 100) next = 100;
    srv->brightness_current = static_cast<uint8_t>(next);
    front_display_driver_set_brightness(srv->brightness_current);
    srv->need_update = true;
    // A tick is not a message: without this the step would wait for the next message to show.
    update_if_free(srv);
}

void handle(FrontDisplaySrv* srv, const FrontDisplayMessage& m) {
    switch(m.type) {
    case FrontDisplayMessageTypeDraw:
        vuxo_check(m.frame_buffer);
        if(srv->is_blanked) break;
        memcpy(srv->last_frame, m.frame_buffer, sizeof srv->last_frame);
        if(srv->enabled && !srv->send_in_progress) {
            send_last_frame(srv);
        } else {
            srv->need_update = true;
        }
        break;
    case FrontDisplayMessageTypeDrawEnd:
        srv->send_in_progress = false;
        vuxo_event_loop_timer_stop(srv->send_watchdog);
        break;
    case FrontDisplayMessageTypeBrightness:
        srv->brightness_override = m.brightness > 100 ? 100 : m.brightness;
        front_display_driver_set_brightness(front_display_get_brightness(srv));
        srv->need_update = true;
        break;
    case FrontDisplayMessageTypeBlanking: front_display_handle_set_blanked(srv, m.is_blanked); break;
    case FrontDisplayMessageTypeOn:
    case FrontDisplayMessageTypeOff: {
        // Every level seen since the message was posted: a low stops, the line high now starts.
        const uint8_t seen = __atomic_exchange_n(&srv->power_seen, 0, __ATOMIC_ACQ_REL);
        if((seen & kSeenLow) && srv->enabled) {
            front_display_stop(srv);
            srv->enabled = false;
            srv->send_in_progress = false;
        }
        if(vuxo_hal_display_power_pin_read() && !srv->enabled) {
            front_display_power_reset(srv);
            front_display_start(srv);
            srv->enabled = true;
            srv->need_update = true;
        }
        break;
    }
    default: vuxo_crash("FrontDisplaySrv: unknown message");
    }
}

void front_display_message_queue_callback(void*, void* context) {
    auto* srv = static_cast<FrontDisplaySrv*>(context);
    FrontDisplayMessage m;
    if(vuxo_message_queue_get(srv->message_queue, &m, 0) != VuxoStatusOk)
        vuxo_crash("FrontDisplaySrv: Failed to get message from queue");
    if(is_caller_message(m.type)) vuxo_semaphore_release(srv->caller_slots);
    handle(srv, m);
    if(m.api_lock) api_lock_unlock(m.api_lock);
    update_if_free(srv);
}

} // namespace

uint8_t front_display_get_brightness(const FrontDisplaySrv* srv) {
    return srv->is_blanked ? srv->brightness_current : srv->brightness_override;
}

FrontDisplaySrv* front_display_alloc(void) {
    auto* srv = static_cast<FrontDisplaySrv*>(calloc(1, sizeof(FrontDisplaySrv)));
    vuxo_check(srv);
    srv->brightness_override = 100;
    srv->event_loop = vuxo_event_loop_alloc();
    srv->transition_timer = vuxo_event_loop_timer_alloc(srv->event_loop, front_display_transition_timer_callback,
                                                        VuxoEventLoopTimerTypePeriodic, srv);
    srv->send_watchdog =
        vuxo_event_loop_timer_alloc(srv->event_loop, send_watchdog_callback, VuxoEventLoopTimerTypeOnce, srv);
    srv->message_queue = vuxo_message_queue_alloc(FRONT_DISPLAY_QUEUE_SIZE, sizeof(FrontDisplayMessage));
    srv->caller_slots = vuxo_semaphore_alloc(FRONT_DISPLAY_QUEUE_SIZE - FRONT_DISPLAY_QUEUE_RESERVED,
                                             FRONT_DISPLAY_QUEUE_SIZE - FRONT_DISPLAY_QUEUE_RESERVED);
    vuxo_event_loop_subscribe_message_queue(srv->event_loop, srv->message_queue, VuxoEventLoopEventIn,
                                            front_display_message_queue_callback, srv);
    srv->power = static_cast<Power*>(vuxo_record_open(RECORD_POWER));
    vuxo_hal_display_power_pin_init();
    vuxo_hal_display_power_enable();
    // Edges of the set-up itself (the pin becoming an output) are dropped before the callback.
    vuxo_hal_display_power_pin_interrupt_disable();
    vuxo_hal_display_power_pin_attach_callback(front_display_power_irq_callback, srv);
    vuxo_delay_ms(kPowerSettleMs);
    if(power_is_battery_ready(srv->power)) {
        front_display_start(srv);
        srv->enabled = true;
    }
    vuxo_record_create(RECORD_FRONT_DISPLAY, srv);
    return srv;
}

int32_t front_display_srv(void*) {
    FrontDisplaySrv* srv = front_display_alloc();
    VUXO_LOG_I(kTag, "Front Display Service started");
    vuxo_event_loop_run(srv->event_loop);
    return 0;
}

extern "C" {

void front_display_draw(FrontDisplaySrv* srv, const uint8_t* frame_buffer) {
    vuxo_check(srv && frame_buffer);
    FrontDisplayMessage m{};
    m.api_lock = api_lock_alloc_locked();
    m.type = FrontDisplayMessageTypeDraw;
    m.frame_buffer = frame_buffer;
    post(srv, m);
    api_lock_wait_unlock_and_free(m.api_lock);
}

void front_display_set_brightness(FrontDisplaySrv* srv, FrontDisplayBrightness brightness) {
    vuxo_check(srv);
    FrontDisplayMessage m{};
    m.type = FrontDisplayMessageTypeBrightness;
    m.brightness = brightness.val;
    post(srv, m);
}

void front_display_set_blanked(FrontDisplaySrv* srv, bool is_blanked) {
    vuxo_check(srv);
    FrontDisplayMessage m{};
    m.type = FrontDisplayMessageTypeBlanking;
    m.is_blanked = is_blanked;
    post(srv, m);
}

} // extern "C"
