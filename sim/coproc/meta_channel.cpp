// Meta: the device announces each channel it has opened with {ChannelReady 0, channel}. The
// co-processor's own announcements are sent by the link at link-up.
#include "channels.h"

namespace coproc {

namespace {

class MetaChannel : public ChannelHandler {
public:
    bool served() const override { return false; }

    void on_receive(ChannelContext& link, std::span<const uint8_t> p) override {
        // Debug (10) is the highest channel a peer may announce; Meta itself never.
        if(p.size() != 2 || p[0] != 0 || p[1] >= ChannelMeta) {
            bad_++;
            return;
        }
        link.set_device_ready(p[1]);
    }

    void status(sim_json::Object* out) const override { out->set("meta_bad", bad_); }

private:
    unsigned bad_ = 0;
};

} // namespace

std::unique_ptr<ChannelHandler> make_meta_channel() {
    return std::make_unique<MetaChannel>();
}

} // namespace coproc
