/* The input service object (service thread only, and tests). */
#pragma once

#include <services/input/input.h>

#include <stddef.h>
#include <vuxo/core/event_loop.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Custom event bits of the loop: press of key k is bit k, its release bit INPUT_RELEASE_BIT(k). */
#define INPUT_PRESS_BIT(k) (1UL << (k))
#define INPUT_RELEASE_BIT(k) (1UL << (InputKeyMAX + (k)))

typedef struct {
    VuxoEventLoopTimer* press_timer;
    uint32_t sequence;
    InputKey key;
    uint8_t press_counter; /* periods of the current press, at most 2 */
    Input* input;
} InputPinState;

struct Input {
    VuxoPubSub* event_pubsub;
    VuxoState* switch_pos;
    VuxoEventLoop* event_loop;
    InputPinState pin_states[InputKeyMAX];
    uint32_t sequence;
};

/* The service object with its loop for the calling thread, which must then run the loop; the
 * records and the intercom channel are the entry's business. The service lives for ever: nothing frees it. */
Input* input_alloc(void);

/* One key message as the intercom receive thread hands it over. */
void input_intercom_rx_callback(const void* data, size_t data_size, void* context);

#ifdef __cplusplus
}
#endif
