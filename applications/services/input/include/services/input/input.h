/* The input service: the seven buttons and directions and the five positions of the mode switch
 * as key events. Key messages from the co-processor (intercom Input channel) and key requests
 * from other threads become Press, then Short or Long and Repeat, then Release, published on the
 * hub of the record "input_events"; the switch position is kept as a state value. */
#pragma once

#include <stdint.h>
#include <vuxo/core/pubsub.h>
#include <vuxo/core/state.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_INPUT "input"
#define RECORD_INPUT_EVENTS "input_events"

/* Held keys: Long after two periods, then one Repeat per period. */
#define INPUT_PRESS_TICKS_MS 150U

typedef enum {
    InputKeyUp = 0,
    InputKeyDown = 1,
    InputKeyRight = 2,
    InputKeyLeft = 3,
    InputKeyOk = 4,
    InputKeyBack = 5,
    InputKeyStart = 6,
    /* The mode switch: one key per position (key = InputKeyTazu + position). */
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

typedef enum {
    InputSwitchPositionTazu = 0,
    InputSwitchPositionStatus = 1,
    InputSwitchPositionOff = 2,
    InputSwitchPositionApps = 3,
    InputSwitchPositionSettings = 4,
    InputSwitchPositionMAX = 5, /* no position known yet */
} InputSwitchPositionValue;
typedef uint8_t InputSwitchPosition;

/* One key event. Every event of one press carries the press's number; presses of all keys are
 * numbered in one sequence, from 1. Events made here have source 0. */
typedef struct {
    InputKey key;
    InputType type;
    uint8_t sequence_source;
    uint32_t sequence_number;
} InputEvent;

/* The key message of the intercom Input channel: 4 bytes. */
typedef enum {
    InputDeviceButton = 0,
    InputDeviceSwitch = 1,
    InputDeviceEncoder = 2,
} InputDevice;

typedef enum {
    InputButtonOk = 0,
    InputButtonBack = 1,
    InputButtonStart = 2,
} InputButton;

typedef enum {
    InputActionPress = 0,
    InputActionRelease = 1,
} InputAction;

typedef struct Input Input;

/* The service's entry (services table row "InputSrv"). */
int32_t input_srv(void* p);

/* From any thread: raise the key's press, its release, or both at once (a whole press). Events
 * are made in the service's thread; raised twice before it runs, a bit counts once. A key of
 * InputKeyMAX or more, or a NULL input, halts. */
void input_key_press(Input* input, InputKey key);
void input_key_release(Input* input, InputKey key);
void input_key_toggle(Input* input, InputKey key);

/* The state value of one InputSwitchPosition byte; InputSwitchPositionMAX until the
 * co-processor reports a position. Subscribers are told of each change. */
VuxoState* input_get_switch_pos(Input* input);

/* The hub of InputEvent (also the record "input_events"); subscribers run in the service's
 * thread and must only copy the event. */
VuxoPubSub* input_get_pubsub(Input* input);

/* The enumerator names, "InputKeyUp" ... "InputTypeRepeat"; other values halt. */
const char* input_get_key_name(InputKey key);
const char* input_get_type_name(InputType type);
/* The key or type of a name (exact); false when none has it. */
bool input_key_from_name(const char* name, InputKey* key);
bool input_type_from_name(const char* name, InputType* type);

#ifdef __cplusplus
}
#endif
