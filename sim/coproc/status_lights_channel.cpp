// StatusLights: the device sends 12-byte commands and the co-processor keeps what it was told.
// RunPreset: [0] preset 0-4, [1..4] colour b, g, r, a, [8] id 0; SetBrightness: [0..3] a float
// 0.0-1.0 (little-endian), [8] id 1; every other byte 0. A command of another size, id, preset or
// range, or with a reserved byte set, is counted as bad and changes nothing. A reset of the
// co-processor puts the lights out: the state is forgotten, the counts stay.
#include "channels.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace coproc {

namespace {

constexpr size_t kCommandSize = 12;
constexpr uint8_t kIdRunPreset = 0, kIdSetBrightness = 1;
constexpr const char* kPresetNames[] = {"off", "static_color", "fade", "rainbow_gradient", "blink"};
constexpr int kPresetCount = 5;

bool zero(std::span<const uint8_t> p, size_t from, size_t to) {
    for(size_t i = from; i < to; i++) {
        if(p[i]) return false;
    }
    return true;
}

class StatusLightsChannel : public ChannelHandler {
public:
    void on_receive(ChannelContext&, std::span<const uint8_t> p) override {
        commands_++;
        if(!take(p)) bad_++;
    }

    bool command(ChannelContext&, const std::string& cmd, const sim_json::Object&, sim_json::Object* reply) override {
        if(cmd != "coproc_lights") return false;
        *reply = state();
        reply->set("ok", true);
        return true;
    }

    void on_reset() override {
        preset_ = -1;
        brightness_ = -1;
    }

    void status(sim_json::Object* out) const override { out->set_raw("status_lights", state().dump()); }

private:
    bool take(std::span<const uint8_t> p) {
        if(p.size() != kCommandSize || !zero(p, 9, 12)) return false;
        if(p[8] == kIdRunPreset) {
            if(p[0] >= kPresetCount || !zero(p, 5, 8)) return false;
            preset_ = p[0];
            memcpy(color_, &p[1], 4);
            presets_++;
            return true;
        }
        if(p[8] == kIdSetBrightness) {
            const uint32_t bits = p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
            float b;
            memcpy(&b, &bits, sizeof b);
            if(!zero(p, 4, 8) || !(b >= 0.0f && b <= 1.0f)) return false;
            brightness_ = b;
            brightness_sets_++;
            return true;
        }
        return false;
    }

    sim_json::Object state() const {
        sim_json::Object s;
        s.set("commands", commands_).set("bad", bad_).set("presets", presets_).set("brightness_sets", brightness_sets_);
        if(preset_ >= 0) {
            char rgb[8];
            snprintf(rgb, sizeof rgb, "%02x%02x%02x", color_[2], color_[1], color_[0]);
            s.set("preset", preset_)
                .set("preset_name", kPresetNames[preset_])
                .set("color", rgb)
                .set("alpha", color_[3]);
        } else {
            s.set_null("preset").set_null("preset_name").set_null("color").set_null("alpha");
        }
        if(brightness_ >= 0) {
            // The single as it came, and in percent (rounded) for people.
            s.set("brightness", static_cast<double>(brightness_))
                .set("brightness_percent", static_cast<int>(std::lround(brightness_ * 100.0f)));
        } else {
            s.set_null("brightness").set_null("brightness_percent");
        }
        return s;
    }

    unsigned commands_ = 0, bad_ = 0, presets_ = 0, brightness_sets_ = 0;
    int preset_ = -1;
    uint8_t color_[4] = {};
    float brightness_ = -1;
};

} // namespace

std::unique_ptr<ChannelHandler> make_status_lights_channel() {
    return std::make_unique<StatusLightsChannel>();
}

} // namespace coproc
