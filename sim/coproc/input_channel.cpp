// Input: the buttons, the encoder and the mode switch, sent as 4-byte key messages
// [device][0][value][value] (button: Ok 0, Back 1, Start 2 with action press 0 / release 1;
// switch: the position reached; encoder: a signed 16-bit step count, little-endian).
#include "channels.h"

#include <cstring>
#include <string_view>

namespace coproc {

namespace {

constexpr uint8_t kDeviceButton = 0, kDeviceSwitch = 1, kDeviceEncoder = 2;
constexpr uint8_t kActionPress = 0, kActionRelease = 1;
// A click is a press and, this much later, a release: a short press for the device.
constexpr uint32_t kClickMs = 80;

struct KeyName {
    std::string_view name;
    uint8_t device;
    int16_t value; // button number or encoder step
};
constexpr KeyName kKeys[] = {
    {"ok", kDeviceButton, 0},  {"back", kDeviceButton, 1},   {"start", kDeviceButton, 2},
    {"up", kDeviceEncoder, 1}, {"down", kDeviceEncoder, -1},
};
constexpr std::string_view kPositions[] = {"tazu", "custom", "off", "apps", "settings"};

sim_json::Object error(const std::string& text) {
    return sim_json::Object().set("ok", false).set("error", text);
}

class InputChannel : public ChannelHandler {
public:
    bool command(ChannelContext& link, const std::string& cmd, const sim_json::Object& request,
                 sim_json::Object* reply) override {
        if(cmd == "key") {
            *reply = key(link, request.str("key"), request.str("action", "click"));
            return true;
        }
        if(cmd == "switch") {
            *reply = switch_to(link, request);
            return true;
        }
        return false;
    }

    void status(sim_json::Object* out) const override { out->set("input_messages", messages_); }

private:
    bool message(ChannelContext& link, uint8_t device, uint8_t b2, uint8_t b3) {
        const uint8_t payload[4] = {device, 0, b2, b3};
        if(!link.send(ChannelInput, payload)) return false;
        messages_++;
        return true;
    }

    sim_json::Object key(ChannelContext& link, const std::string& name, const std::string& action) {
        const KeyName* key = nullptr;
        for(const KeyName& k : kKeys) {
            if(k.name == name) key = &k;
        }
        if(!key) return error("unknown key \"" + name + "\" (ok, back, start, up, down)");
        if(action != "press" && action != "release" && action != "click") {
            return error("unknown action \"" + action + "\" (press, release, click)");
        }
        if(!link.link_up()) return error("the link is not up");
        if(key->device == kDeviceEncoder) {
            // A step of the encoder has no release: the device makes a whole click of it.
            if(action == "release") return error("the encoder has no release: use press or click");
            const uint16_t step = static_cast<uint16_t>(key->value);
            message(link, kDeviceEncoder, static_cast<uint8_t>(step), static_cast<uint8_t>(step >> 8));
            return sim_json::Object().set("ok", true);
        }
        const uint8_t button = static_cast<uint8_t>(key->value);
        if(action != "release") message(link, kDeviceButton, button, kActionPress);
        if(action == "release") message(link, kDeviceButton, button, kActionRelease);
        if(action == "click") {
            link.after(kClickMs, [this, &link, button] { message(link, kDeviceButton, button, kActionRelease); });
        }
        return sim_json::Object().set("ok", true);
    }

    sim_json::Object switch_to(ChannelContext& link, const sim_json::Object& request) {
        int position = -1;
        if(const sim_json::Value* v = request.find("position")) {
            if(v->kind == sim_json::Value::Number && v->n >= 0 && v->n <= 4 && v->n == static_cast<int>(v->n)) {
                position = static_cast<int>(v->n);
            }
            for(int p = 0; p < 5 && v->kind == sim_json::Value::String; p++) {
                if(v->s == kPositions[p]) position = p;
            }
        }
        if(position < 0) return error("position must be 0 to 4 or tazu, custom, off, apps, settings");
        if(!link.link_up()) return error("the link is not up");
        message(link, kDeviceSwitch, static_cast<uint8_t>(position), 0);
        return sim_json::Object().set("ok", true);
    }

    unsigned messages_ = 0;
};

} // namespace

std::unique_ptr<ChannelHandler> make_input_channel() {
    return std::make_unique<InputChannel>();
}

} // namespace coproc
