/* The input service: the keys, switch and encoder, as they arrive from the co-processor on the
 * intercom's Input channel. Not built yet: a stand-in logs each key message. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The hub of key events (a VuxoPubSub of InputEvent); subscribers run in the input thread and
 * only copy the event. */
#define RECORD_INPUT_EVENTS "input_events"

typedef enum {
    InputKeyUp = 0,
    InputKeyDown = 1,
    InputKeyRight = 2,
    InputKeyLeft = 3,
    InputKeyOk = 4,
    InputKeyBack = 5,
    InputKeyStart = 6,
    InputKeyTazu = 7,
    InputKeyCustom = 8,
    InputKeyOff = 9,
    InputKeyApps = 10,
    InputKeySettings = 11,
    InputKeyMAX = 12,
} InputKeyValue;
typedef uint8_t InputKey;

typedef enum {
    InputTypePress = 0,
    InputTypeRelease = 1,
    InputTypeShort = 2,
    InputTypeLong = 3,
    InputTypeRepeat = 4,
    InputTypeMAX = 5,
} InputTypeValue;
typedef uint8_t InputType;

typedef struct {
    InputKey key;
    InputType type;
    uint8_t sequence_source;  /* 0 for events made here */
    uint32_t sequence_number; /* all events of one press share it */
} InputEvent;

/* System-start hook: opens the Input channel; each key message is logged under "InputStandIn". */
void input_log_stand_in_start(void);

#ifdef __cplusplus
}
#endif
