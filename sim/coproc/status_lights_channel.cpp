// StatusLights: the device sends 12-byte commands; the co-processor keeps the last state
// (RunPreset: preset and colour b, g, r, a; SetBrightness: a float 0.0-1.0 in bytes 0-3).
#include "channels.h"

#include <cstring>

namespace coproc {

namespace {

class StatusLightsChannel : public ChannelHandler {
public:
    void on_receive(ChannelContext&, std::span<const uint8_t> p) override {
        commands_++;
        if(p.size() != 12) {
            bad_++;
            return;
        }
        if(p[8] == 0) {
            preset_ = p[0];
            memcpy(color_, &p[1], 4);
        } else if(p[8] == 1) {
            float b;
            memcpy(&b, p.data(), sizeof b);
            brightness_ = b;
        } else {
            bad_++;
        }
    }

    void on_reset() override {
        preset_ = -1;
        brightness_ = -1;
    }

    void status(sim_json::Object* out) const override {
        sim_json::Object s;
        s.set("commands", commands_).set("bad", bad_);
        if(preset_ >= 0) {
            s.set("preset", preset_);
            char rgb[8];
            snprintf(rgb, sizeof rgb, "%02x%02x%02x", color_[2], color_[1], color_[0]);
            s.set("color", rgb).set("alpha", color_[3]);
        } else {
            s.set_null("preset");
        }
        if(brightness_ >= 0)
            s.set("brightness", static_cast<double>(brightness_));
        else
            s.set_null("brightness");
        out->set_raw("status_lights", s.dump());
    }

private:
    unsigned commands_ = 0, bad_ = 0;
    int preset_ = -1;
    uint8_t color_[4] = {};
    float brightness_ = -1;
};

} // namespace

std::unique_ptr<ChannelHandler> make_status_lights_channel() {
    return std::make_unique<StatusLightsChannel>();
}

} // namespace coproc
