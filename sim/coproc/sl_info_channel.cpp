// SlInfo: the co-processor's facts, sent once as a set of key/value records (the last one marked)
// each time the device announces the channel after a link-up.
#include "channels.h"

#include <cstring>

namespace coproc {

namespace {

constexpr size_t kTextSize = 129, kRecordSize = 259;

class SlInfoChannel : public ChannelHandler {
public:
    void on_device_ready(ChannelContext& link) override {
        const std::vector<SlInfoItem>& items = kSlInfoItems;
        for(size_t i = 0; i < items.size(); i++) {
            std::vector<uint8_t> r(kRecordSize, 0);
            strncpy(reinterpret_cast<char*>(r.data()), items[i].key, kTextSize - 1);
            strncpy(reinterpret_cast<char*>(r.data() + kTextSize), items[i].value, kTextSize - 1);
            r[kRecordSize - 1] = i + 1 == items.size();
            link.send(ChannelSlInfo, r);
        }
        sets_++;
    }

    void status(sim_json::Object* out) const override {
        out->set_raw("sl_info", sim_json::Object().set("sets", sets_).dump());
    }

private:
    unsigned sets_ = 0;
};

} // namespace

// The Wi-Fi MAC is the one the station's Init reports.
const std::vector<SlInfoItem> kSlInfoItems = {
    {"sl_nwp_firmware", "1.4.0.5-sim"},
    {"sl_wifi_mac", "02:54:5a:57:4c:01"},
    {"sl_ble_mac", "02:54:5a:42:4c:01"},
};

std::unique_ptr<ChannelHandler> make_sl_info_channel() {
    return std::make_unique<SlInfoChannel>();
}

} // namespace coproc
