// Netkit's MQTT client through a real mosquitto on the host (make bench): publish-to-delivery
// latency of one message at QoS 0 and at QoS 1, the client subscribed to its own topic, so each
// message goes out over lwIP, through the relay to the broker and back. Times are wall times of
// the whole round (the client runs in the timed thread, the broker in its own process).
#include "mosquitto_peer.h"
#include "mqtt_relay.h"
#include "nk_loopback.h"

#include <netkit/nk_mqtt.h>

#include <vuxo/core/kernel.h>

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

namespace {

struct Bench {
    tazu_test::Mosquitto broker;
    std::unique_ptr<tazu_test::Relay> relay;
    NkMgr* mgr = nullptr;
    NkMqtt* mqtt = nullptr;
    bool open = false;
    int subacks = 0;
    uint64_t delivered = 0;

    static void fn(NkConn*, int ev, void* ev_data, void* context) {
        auto* b = static_cast<Bench*>(context);
        if(ev == NkEvMqttOpen) b->open = *static_cast<uint8_t*>(ev_data) == 0;
        if(ev == NkEvMqttCmd && static_cast<NkMqttPacket*>(ev_data)->cmd == NkMqttSuback) b->subacks++;
        if(ev == NkEvMqttMsg) b->delivered++;
    }
    template <typename Pred> bool poll_until(Pred pred) {
        const uint32_t start = vuxo_get_tick();
        while(!pred()) {
            if(vuxo_get_tick() - start > 10000) return false;
            nk_mgr_poll(mgr, 10);
        }
        return true;
    }
    bool up() {
        if(mqtt) return open;
        nk_test_stack_up();
        sys_arch_netconn_sem_alloc();
        if(!tazu_test::Mosquitto::available() || !broker.start()) return false;
        relay = std::make_unique<tazu_test::Relay>(broker.port());
        mgr = nk_mgr_alloc();
        mqtt = nk_mqtt_alloc(mgr, nullptr, fn, this);
        NkMqttConnectOpts o{};
        o.client_id = "nk-bench";
        o.clean_start = true;
        nk_mqtt_connect(mqtt, relay->url().c_str(), &o);
        if(!poll_until([&] { return open; })) return false;
        for(const char* t : {"bench/0", "bench/1"}) nk_mqtt_subscribe(mqtt, t, t[6] - '0');
        return poll_until([&] { return subacks == 2; });
    }
};

Bench& bench() {
    static Bench b;
    return b;
}

void BM_MqttPublishToDelivery(benchmark::State& state) {
    Bench& b = bench();
    if(!b.up()) {
        state.SkipWithError("no broker (mosquitto not installed or not reachable)");
        return;
    }
    const uint8_t qos = uint8_t(state.range(0));
    const std::string topic = "bench/" + std::to_string(qos);
    const std::string payload(64, 'p');
    NkMqttPublishOpts o{};
    o.topic = nk_str(topic.c_str());
    o.payload = {payload.data(), payload.size()};
    o.qos = qos;
    for(auto _ : state) {
        const uint64_t before = b.delivered;
        if(!nk_mqtt_publish(b.mqtt, &o) || !b.poll_until([&] { return b.delivered > before; })) {
            state.SkipWithError("message not delivered");
            return;
        }
    }
    state.SetLabel(qos ? "QoS 1" : "QoS 0");
}
BENCHMARK(BM_MqttPublishToDelivery)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);

} // namespace
