// Stand-in for the input service until it exists: opens the Input channel and logs each key
// message, so that keys sent to the co-processor show in the log. Remove with the input service.
#include <services/input/input.h>
#include <services/intercom/intercom.h>

#include <stdint.h>
#include <vuxo/core/log.h>
#include <vuxo/core/pubsub.h>
#include <vuxo/core/record.h>

namespace {

constexpr const char* kTag = "InputStandIn";

const char* const key_names[] = {"InputKeyUp",     "InputKeyDown", "InputKeyRight", "InputKeyLeft",
                                 "InputKeyOk",     "InputKeyBack", "InputKeyStart", "InputKeyTazu",
                                 "InputKeyCustom", "InputKeyOff",  "InputKeyApps",  "InputKeySettings"};

// One key message (InputCommonEvent): device, reserved, then button and action, a switch
// position, or an encoder step count.
void on_key_message(const void* data, size_t data_size, void* context) {
    (void)context;
    if(data_size != 4) {
        VUXO_LOG_W(kTag, "key message of %u bytes ignored", static_cast<unsigned>(data_size));
        return;
    }
    const auto* bytes = static_cast<const uint8_t*>(data);
    switch(bytes[0]) {
    case 0: // button
        if(bytes[2] > 2) break;
        VUXO_LOG_I(kTag, "key %s %s", key_names[4 + bytes[2]], bytes[3] == 0 ? "InputTypePress" : "InputTypeRelease");
        return;
    case 1: // switch: the position just reached, a complete press and release
        if(bytes[2] > 4) break;
        VUXO_LOG_I(kTag, "key %s %s", key_names[7 + bytes[2]], "InputTypePress");
        VUXO_LOG_I(kTag, "key %s %s", key_names[7 + bytes[2]], "InputTypeRelease");
        return;
    case 2: { // encoder
        const int16_t delta = static_cast<int16_t>(bytes[2] | (bytes[3] << 8));
        VUXO_LOG_I(kTag, "key %s %s", key_names[delta > 0 ? 0 : 1], "InputTypePress");
        VUXO_LOG_I(kTag, "key %s %s", key_names[delta > 0 ? 0 : 1], "InputTypeRelease");
        return;
    }
    default: break;
    }
    VUXO_LOG_W(kTag, "key message %02X %02X %02X %02X ignored", bytes[0], bytes[1], bytes[2], bytes[3]);
}

} // namespace

void input_log_stand_in_start(void) {
    // The hub the GUI subscribes to; nothing is published on it until the service exists.
    vuxo_record_create(RECORD_INPUT_EVENTS, vuxo_pubsub_alloc());
    auto* intercom = static_cast<Intercom*>(vuxo_record_open(INTERCOM_RECORD));
    intercom_channel_open(intercom, IntercomChannelIdInput, on_key_message, nullptr);
    // The channel stays open: the callback runs in the intercom's receive thread from now on.
}
