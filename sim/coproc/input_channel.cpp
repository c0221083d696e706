// Input: the buttons, the encoder and the mode switch, sent as 4-byte key messages
// [device][0][value][value] (button: Ok 0, Back 1, Start 2 with action press 0 / release 1;
// switch: the position reached; encoder: a signed 16-bit step count, little-endian).
#include "channels.h"

#include <array>
#include <cstring>
#include <string_view>

namespace coproc {

namespace {

constexpr uint8_t kDeviceButton = 0, kDeviceSwitch = 1, kDeviceEncoder = 2;
constexpr uint8_t kActionPress = 0, kActionRelease = 1;
// A click is a press and, this much later, a release: a short press for the device.
constexpr uint32_t kClickMs = 80;
// Longest hold, and longest pause at each position a moving switch passes.
constexpr double kMaxHoldMs = 600000, kMaxStepMs = 10000;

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
            *reply = key(link, request);
            return true;
        }
        if(cmd == "switch") {
            *reply = switch_to(link, request);
            return true;
        }
        return false;
    }

    // The device has just opened its side: tell it where the switch stands, as the real
    // co-processor does, or it waits for a position that only a move would give.
    void on_device_ready(ChannelContext& link) override { message(link, kDeviceSwitch, position_, 0); }

    void status(sim_json::Object* out) const override {
        out->set("input_messages", messages_).set("switch_position", static_cast<double>(position_));
    }

private:
    bool message(ChannelContext& link, uint8_t device, uint8_t b2, uint8_t b3) {
        const uint8_t payload[4] = {device, 0, b2, b3};
        if(!link.send(ChannelInput, payload)) return false;
        messages_++;
        return true;
    }

    sim_json::Object key(ChannelContext& link, const sim_json::Object& request) {
        const std::string name = request.str("key"), action = request.str("action", "click");
        const KeyName* key = nullptr;
        for(const KeyName& k : kKeys) {
            if(k.name == name) key = &k;
        }
        if(!key) return error("unknown key \"" + name + "\" (ok, back, start, up, down)");
        if(action != "press" && action != "release" && action != "click" && action != "hold") {
            return error("unknown action \"" + action + "\" (press, release, click, hold)");
        }
        const double hold_ms = request.num("ms", 0);
        if(action == "hold" && !(hold_ms >= 1 && hold_ms <= kMaxHoldMs && hold_ms == static_cast<uint32_t>(hold_ms))) {
            return error("hold needs ms, a whole number from 1 to 600000");
        }
        if(!link.link_up()) return error("the link is not up");
        if(key->device == kDeviceEncoder) {
            // A step of the encoder has no release: the device makes a whole click of it.
            if(action == "release" || action == "hold") return error("the encoder has no release: use press or click");
            const uint16_t step = static_cast<uint16_t>(key->value);
            message(link, kDeviceEncoder, static_cast<uint8_t>(step), static_cast<uint8_t>(step >> 8));
            return sim_json::Object().set("ok", true);
        }
        const uint8_t button = static_cast<uint8_t>(key->value);
        if(action == "release") {
            message(link, kDeviceButton, button, kActionRelease);
            presses_[button]++;
            return sim_json::Object().set("ok", true);
        }
        message(link, kDeviceButton, button, kActionPress);
        const unsigned press = ++presses_[button];
        if(action != "press") {
            // The release of this press only: one pressed again or released meanwhile keeps its own.
            const uint32_t ms = action == "hold" ? static_cast<uint32_t>(hold_ms) : kClickMs;
            link.after(ms, [this, &link, button, press] {
                if(presses_[button] != press) return;
                message(link, kDeviceButton, button, kActionRelease);
            });
        }
        return sim_json::Object().set("ok", true);
    }

    // The switch moves whether or not the device listens: a position reached while the link is
    // down is reported at the next link-up. With step_ms it slides through every position between,
    // as a thumb does, pausing that long at each.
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
        const double step_ms = request.num("step_ms", 0);
        if(!(step_ms >= 0 && step_ms <= kMaxStepMs && step_ms == static_cast<uint32_t>(step_ms))) {
            return error("step_ms must be a whole number from 0 to 10000");
        }
        const unsigned move = ++moves_;
        const int from = position_, dir = position > from ? 1 : -1;
        uint32_t delay = 0;
        for(int p = from + dir; step_ms > 0 && p != position; p += dir) {
            delay += static_cast<uint32_t>(step_ms);
            link.after(delay, [this, &link, p, move] { reach(link, p, move); });
        }
        if(delay == 0) {
            reach(link, position, move);
        } else {
            link.after(delay + static_cast<uint32_t>(step_ms),
                       [this, &link, position, move] { reach(link, position, move); });
        }
        return sim_json::Object().set("ok", true);
    }

    // One position of a move, unless a newer move took over.
    void reach(ChannelContext& link, int position, unsigned move) {
        if(move != moves_) return;
        position_ = static_cast<uint8_t>(position);
        if(link.link_up()) message(link, kDeviceSwitch, position_, 0);
    }

    uint8_t position_ = 0; // a new device ships at Tazu
    unsigned moves_ = 0;
    std::array<unsigned, 3> presses_{};
    unsigned messages_ = 0;
};

} // namespace

std::unique_ptr<ChannelHandler> make_input_channel() {
    return std::make_unique<InputChannel>();
}

} // namespace coproc
