// The input service: key bits raised from any thread become key events in the service's thread.
#include "input_i.h"

#include <services/intercom/intercom.h>

#include <stdlib.h>
#include <string.h>
#include <vuxo/core/check.h>
#include <vuxo/core/log.h>
#include <vuxo/core/record.h>

namespace {

// Turns key bits raised from other threads into numbered events on the hub. Requests and
// co-processor messages both end in raise, which only sets bits on the event loop; the loop's
// callback then publishes Press, Short and Release, while a periodic timer for each key adds Long
// and Repeat. Press counters and sequence numbers are changed only in callbacks of that loop, so
// they need no lock. The entry function builds the object, publishes the records, opens the
// channel and then stays in the loop.
constexpr const char* kTag = "Input";

// Indexed by key value, so the order must follow the enum. The name lookup walks the same table.
constexpr const char* kKeyNames[InputKeyMAX] = {
    "InputKeyUp",    "InputKeyDown", "InputKeyRight",  "InputKeyLeft", "InputKeyOk",   "InputKeyBack",
    "InputKeyStart", "InputKeyTazu", "InputKeyCustom", "InputKeyOff",  "InputKeyApps", "InputKeySettings",
};
constexpr const char* kTypeNames[InputTypeMAX] = {
    "InputTypePress", "InputTypeRelease", "InputTypeShort", "InputTypeLong", "InputTypeRepeat",
};

// With periods of 150 ms, Long comes at 300 ms and Repeat at 450, 600 and so on.
constexpr uint8_t kLongCount = 2;

static_assert(sizeof(InputEvent) == 8, "subscribers copy events of the device's size");

void publish(InputPinState* pin, InputType type) {
    InputEvent event{};
    event.key = pin->key;
    event.type = type;
    event.sequence_source = 0;
    // Taken from the key, not the service: if Up is press 1 and Ok then becomes press 2, the
    // release of Up still carries 1.
    event.sequence_number = pin->sequence;
    // The log is the record of what the hub carried, with the tick it carried it at.
    VUXO_LOG_I(kTag, "%s %s %lu", kKeyNames[event.key], kTypeNames[event.type],
               static_cast<unsigned long>(event.sequence_number));
    vuxo_pubsub_publish(pin->input->event_pubsub, &event);
}

void press_timer_callback(void* context) {
    auto* pin = static_cast<InputPinState*>(context);
    pin->press_counter++;
    if(pin->press_counter == kLongCount) {
        publish(pin, InputTypeLong);
    } else if(pin->press_counter > kLongCount) {
        // Held at 2, so the next tick makes it 3 again and yields another Repeat. Left to grow,
        // the 8-bit counter would wrap and send Long a second time.
        pin->press_counter = kLongCount;
        publish(pin, InputTypeRepeat);
    }
}

// All bits raised since the last pass, keys in ascending order, a press before its release: a
// release and a new press of one key that arrive before one pass read as that press released.
void custom_event_callback(uint32_t events, void* context) {
    auto* input = static_cast<Input*>(context);
    // Twelve keys use 24 bits: presses are bits 0 to 11, releases 12 to 23. Ok, key 4, has bits 4
    // and 16.
    for(uint8_t key = 0; key < InputKeyMAX; key++) {
        InputPinState* pin = &input->pin_states[key];
        if(events & INPUT_PRESS_BIT(key)) {
            input->sequence++;
            pin->sequence = input->sequence;
            // Cleared before the timer starts, so the periods are counted from this press.
            pin->press_counter = 0;
            vuxo_event_loop_timer_start(pin->press_timer, INPUT_PRESS_TICKS_MS);
            // The switch keys sit in position order, so Apps, key 10, gives 10 - 7 = position 3.
            if(key >= InputKeyTazu) {
                const InputSwitchPosition position = static_cast<InputSwitchPosition>(key - InputKeyTazu);
                // Used only to log real changes; the state is set in either case.
                InputSwitchPosition before = InputSwitchPositionMAX;
                vuxo_state_get(input->switch_pos, &before);
                if(before != position) VUXO_LOG_I(kTag, "Mode switch at position %u", position);
                // Set before Press is published, so a subscriber that reacts to the event already
                // finds the new position.
                vuxo_state_set(input->switch_pos, &position);
            }
            publish(pin, InputTypePress);
        }
        if(events & INPUT_RELEASE_BIT(key)) {
            // Stopped first, so no Long or Repeat of this press can follow its Release.
            vuxo_event_loop_timer_stop(pin->press_timer);
            // A counter below 2 means Long was not sent, so the press was short. Short goes out
            // before Release; after a Long there is only the Release.
            if(pin->press_counter < kLongCount) publish(pin, InputTypeShort);
            pin->press_counter = 0;
            publish(pin, InputTypeRelease);
        }
    }
}

// The checks halt in the caller's thread. Returning means that the bits are set, not that the
// events have been published.
void raise(Input* input, InputKey key, uint32_t bits) {
    vuxo_check(input);
    vuxo_check(key < InputKeyMAX);
    vuxo_event_loop_set_custom_event(input->event_loop, bits);
}

} // namespace

// Call it in the thread that will run the loop. The timers are created here but start only with a
// press of their key.
Input* input_alloc(void) {
    auto* input = static_cast<Input*>(malloc(sizeof(Input)));
    input->event_pubsub = vuxo_pubsub_alloc();
    input->event_loop = vuxo_event_loop_alloc();
    for(uint8_t key = 0; key < InputKeyMAX; key++) {
        InputPinState* pin = &input->pin_states[key];
        pin->key = key;
        // The timer callback receives only the pin, and reaches the hub through this pointer.
        pin->input = input;
        pin->press_timer =
            vuxo_event_loop_timer_alloc(input->event_loop, press_timer_callback, VuxoEventLoopTimerTypePeriodic, pin);
    }
    vuxo_event_loop_set_custom_event_callback(input->event_loop, custom_event_callback, input);
    input->switch_pos = vuxo_state_alloc(sizeof(InputSwitchPosition));
    // Since this matches no real position, the first report always counts as a change and is
    // logged.
    const InputSwitchPosition unknown = InputSwitchPositionMAX;
    vuxo_state_set(input->switch_pos, &unknown);
    return input;
}

// Values outside the message's enumerations and messages of another size are not sent by the
// co-processor: they are dropped with a warning.
void input_intercom_rx_callback(const void* data, size_t data_size, void* context) {
    auto* input = static_cast<Input*>(context);
    const auto* bytes = static_cast<const uint8_t*>(data);
    // Checked before any byte is read, since the code below reads up to index 3.
    if(data_size != 4) {
        VUXO_LOG_W(kTag, "Key message of %u bytes ignored", static_cast<unsigned>(data_size));
        return;
    }
    // A break leads to the warning at the end; a return means the message is dealt with. Byte 1
    // plays no part in the choice.
    switch(bytes[0]) {
    case InputDeviceButton: {
        if(bytes[2] > InputButtonStart) break;
        // Buttons 0 to 2 map onto the consecutive keys Ok, Back and Start: button 2 gives 4 + 2 =
        // 6.
        const InputKey key = static_cast<InputKey>(InputKeyOk + bytes[2]);
        if(bytes[3] == InputActionPress) {
            input_key_press(input, key);
        } else {
            input_key_release(input, key);
        }
        return;
    }
    case InputDeviceSwitch:
        if(bytes[2] >= InputSwitchPositionMAX) break;
        // The message names only the position reached, so one message stands for a whole press:
        // Press, Short, Release.
        input_key_toggle(input, static_cast<InputKey>(InputKeyTazu + bytes[2]));
        return;
    case InputDeviceEncoder: {
        // One step event per message, whatever the count.
        const auto delta = static_cast<int16_t>(static_cast<uint16_t>(bytes[2] | (bytes[3] << 8)));
        // The count is signed, low byte first: 03 00 is 3 and gives a single Up, FF FF is -1 and
        // gives a single Down.
        input_key_toggle(input, delta > 0 ? InputKeyUp : InputKeyDown);
        return;
    }
    default: return; // devices this firmware does not know
    }
    VUXO_LOG_W(kTag, "Key message %02X %02X %02X %02X ignored", bytes[0], bytes[1], bytes[2], bytes[3]);
}

void input_key_press(Input* input, InputKey key) {
    raise(input, key, INPUT_PRESS_BIT(key));
}

void input_key_release(Input* input, InputKey key) {
    raise(input, key, INPUT_RELEASE_BIT(key));
}

// Both bits go in with one call, so one pass of the loop handles press and release together and
// the key is never seen as held.
void input_key_toggle(Input* input, InputKey key) {
    raise(input, key, INPUT_PRESS_BIT(key) | INPUT_RELEASE_BIT(key));
}

VuxoState* input_get_switch_pos(Input* input) {
    vuxo_check(input);
    return input->switch_pos;
}

VuxoPubSub* input_get_pubsub(Input* input) {
    vuxo_check(input);
    return input->event_pubsub;
}

const char* input_get_key_name(InputKey key) {
    if(key >= InputKeyMAX) vuxo_crash("Invalid input key");
    return kKeyNames[key];
}

const char* input_get_type_name(InputType type) {
    if(type >= InputTypeMAX) vuxo_crash("Invalid input type");
    return kTypeNames[type];
}

// On failure the key is left untouched. The name must not be null, since strcmp reads it.
bool input_key_from_name(const char* name, InputKey* key) {
    for(uint8_t k = 0; k < InputKeyMAX; k++) {
        if(strcmp(name, kKeyNames[k]) == 0) {
            *key = k;
            return true;
        }
    }
    return false;
}

// Same contract as the key lookup; the shell's send command chains the two and publishes only if
// both succeed.
bool input_type_from_name(const char* name, InputType* type) {
    for(uint8_t t = 0; t < InputTypeMAX; t++) {
        if(strcmp(name, kTypeNames[t]) == 0) {
            *type = t;
            return true;
        }
    }
    return false;
}

int32_t input_srv(void* p) {
    (void)p;
    // Allocated here because this thread also runs the loop.
    Input* input = input_alloc();
    vuxo_record_create(RECORD_INPUT_EVENTS, input->event_pubsub);
    // Published before the channel opens: it waits for the link, and key requests from other
    // threads need no co-processor.
    vuxo_record_create(RECORD_INPUT, input);
    auto* intercom = static_cast<Intercom*>(vuxo_record_open(INTERCOM_RECORD));
    // From here the callback can run in the intercom's receive thread, so the object must be
    // complete by now. It only raises bits, leaving the publishing to this thread.
    intercom_channel_open(intercom, IntercomChannelIdInput, input_intercom_rx_callback, input);
    vuxo_event_loop_run(input->event_loop);
    return 0;
}
