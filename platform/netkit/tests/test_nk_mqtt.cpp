// Netkit's MQTT client inside the firmware, on lwIP, against a real mosquitto on the host (brought
// into lwIP's loopback by a byte relay) and its command-line clients as the other peers; a
// scripted broker on the loopback for what a real one never sends.
#include "mosquitto_peer.h"
#include "mqtt_relay.h"
#include "nk_loopback.h"

#include <netkit/nk_mqtt.h>

#include <lwip/sockets.h>

#include <test_support/worker.h>
#include <vuxo/core/kernel.h>
#include <vuxo/core/memmgr.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

extern "C" void sys_arch_netconn_sem_free(void);

namespace {

using tazu_test::loopback_listener;
using tazu_test::Mosquitto;
using tazu_test::next_port;
using tazu_test::Program;
using tazu_test::Relay;

struct Msg {
    std::string topic, payload, response_topic, correlation;
    uint8_t qos;
    uint32_t expiry;
};

// The client under test and what it saw.
struct Client {
    NkMgr* mgr = nullptr;
    NkMqtt* mqtt = nullptr;
    int opens = 0, closes = 0, subacks = 0;
    int last_reason = -1;
    std::string error;
    std::vector<Msg> messages;
    std::function<void(const NkMqttPacket*)> on_message;

    explicit Client(const NkMqttLimits* limits = nullptr) {
        mgr = nk_mgr_alloc();
        mqtt = nk_mqtt_alloc(mgr, limits, fn, this);
    }
    ~Client() {
        nk_mqtt_free(mqtt);
        nk_mgr_free(mgr);
    }
    static void fn(NkConn*, int ev, void* ev_data, void* context) {
        auto* self = static_cast<Client*>(context);
        switch(ev) {
        case NkEvMqttOpen:
            self->last_reason = *static_cast<uint8_t*>(ev_data);
            if(self->last_reason == 0) self->opens++;
            break;
        case NkEvMqttCmd:
            if(static_cast<NkMqttPacket*>(ev_data)->cmd == NkMqttSuback) self->subacks++;
            break;
        case NkEvMqttMsg: {
            const auto* p = static_cast<NkMqttPacket*>(ev_data);
            Msg m{std::string(p->topic.buf, p->topic.len),
                  std::string(p->payload.buf, p->payload.len),
                  {},
                  {},
                  p->qos,
                  0};
            NkMqttProp prop;
            if(nk_mqtt_prop_find(p->props, NK_MQTT_PROP_RESPONSE_TOPIC, &prop))
                m.response_topic.assign(prop.str.buf, prop.str.len);
            if(nk_mqtt_prop_find(p->props, NK_MQTT_PROP_CORRELATION_DATA, &prop))
                m.correlation.assign(prop.str.buf, prop.str.len);
            if(nk_mqtt_prop_find(p->props, NK_MQTT_PROP_MESSAGE_EXPIRY, &prop)) m.expiry = prop.num;
            self->messages.push_back(m);
            if(self->on_message) self->on_message(p);
            break;
        }
        case NkEvError: self->error = static_cast<const char*>(ev_data); break;
        case NkEvClose: self->closes++; break;
        default: break;
        }
    }
    // Polls until pred holds or the time is up (bounded, never a timed assertion).
    bool poll_until(const std::function<bool()>& pred, uint32_t ms = 10000) {
        const uint32_t start = vuxo_get_tick();
        while(!pred()) {
            if(vuxo_get_tick() - start > ms) return false;
            nk_mgr_poll(mgr, 10);
        }
        return true;
    }
    // Connects until a CONNACK says yes (the relay closes at once while the broker is down).
    bool open(const std::string& url) {
        const int before = opens;
        for(int attempt = 0; attempt < 100 && opens == before; attempt++) {
            NkMqttConnectOpts o{};
            o.client_id = "nk-test";
            o.user = "tester";
            o.clean_start = true;
            if(!nk_mqtt_connect(mqtt, url.c_str(), &o)) return false;
            poll_until([&] { return opens > before || !nk_mqtt_conn(mqtt); });
            if(opens == before) vuxo_delay_ms(20);
        }
        return opens > before;
    }
    bool subscribe(const char* topic, uint8_t qos) {
        const int before = subacks;
        return nk_mqtt_subscribe(mqtt, topic, qos) != 0 && poll_until([&] { return subacks > before; });
    }
    bool publish(const char* topic, const std::string& payload, uint8_t qos, const NkMqttProp* props = nullptr,
                 size_t count = 0) {
        NkMqttPublishOpts o{};
        o.topic = nk_str(topic);
        o.payload = {payload.data(), payload.size()};
        o.qos = qos;
        o.props = props;
        o.props_count = count;
        return nk_mqtt_publish(mqtt, &o);
    }
    // Polls while a peer program runs, so the client answers it.
    int serve(Program& p, uint32_t ms = 15000) {
        int status = -1;
        poll_until([&] { return (status = p.wait(0)) >= 0; }, ms);
        return status;
    }
};

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    size_t at = 0;
    while(at < text.size()) {
        size_t end = text.find('\n', at);
        if(end == std::string::npos) end = text.size();
        out.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

class NkMqttTest : public testing::Test {
protected:
    void SetUp() override {
        if(!Mosquitto::available()) GTEST_SKIP() << "mosquitto and mosquitto-clients are not installed";
        nk_test_stack_up();
        sys_arch_netconn_sem_alloc();
        ASSERT_TRUE(broker.start());
        relay = std::make_unique<Relay>(broker.port());
    }
    void TearDown() override { relay.reset(); }
    std::string port() const { return std::to_string(broker.port()); }
    std::string out(const char* name) const { return broker.dir() + "/" + name; }
    // Waits for a peer's subscription in the broker's log.
    bool broker_saw(const std::string& text, Client& c) {
        return c.poll_until([&] { return broker.log().find(text) != std::string::npos; });
    }

    Mosquitto broker;
    std::unique_ptr<Relay> relay;
};

// Our publications reach a subscriber (with a session the broker keeps) exactly as their QoS
// says, also across a broker restart: QoS 0 while the link is down is refused, QoS 1 and 2 are
// kept and delivered once the link is back, each once.
TEST_F(NkMqttTest, PublicationsAcrossABrokerRestart) {
    Client c;
    Program sub({"mosquitto_sub", "-V", "5", "-p", port(), "-c", "-i", "receiver", "-x", "600", "-q", "2", "-t", "q/#",
                 "-F", "%q %p", "-C", "7"},
                out("sub.txt"));
    ASSERT_TRUE(broker_saw("receiver 2 q/#", c));
    ASSERT_TRUE(c.open(relay->url()));

    EXPECT_TRUE(c.publish("q/0", "a0", 0));
    EXPECT_TRUE(c.publish("q/1", "a1", 1));
    EXPECT_TRUE(c.publish("q/2", "a2", 2));
    ASSERT_TRUE(c.poll_until([&] { return nk_mqtt_pending(c.mqtt) == 0; }));

    broker.stop();
    ASSERT_TRUE(c.poll_until([&] { return nk_mqtt_conn(c.mqtt) == nullptr; }));
    EXPECT_FALSE(c.publish("q/0", "b0", 0));
    EXPECT_TRUE(c.publish("q/1", "b1", 1));
    EXPECT_TRUE(c.publish("q/2", "b2", 2));
    EXPECT_EQ(nk_mqtt_pending(c.mqtt), 2u);

    ASSERT_TRUE(broker.start());
    ASSERT_TRUE(c.open(relay->url()));
    ASSERT_TRUE(c.poll_until([&] { return nk_mqtt_pending(c.mqtt) == 0; }));
    EXPECT_TRUE(c.publish("q/1", "c1", 1));
    EXPECT_TRUE(c.publish("q/2", "c2", 2));
    ASSERT_TRUE(c.poll_until([&] { return nk_mqtt_pending(c.mqtt) == 0; }));

    ASSERT_EQ(c.serve(sub), 0) << sub.output();
    std::vector<std::string> got = lines(sub.output());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"0 a0", "1 a1", "1 b1", "1 c1", "2 a2", "2 b2", "2 c2"}));
}

// Incoming messages at each QoS, delivered once each with the QoS they came with.
TEST_F(NkMqttTest, IncomingMessagesAtEachQos) {
    Client c;
    ASSERT_TRUE(c.open(relay->url()));
    ASSERT_TRUE(c.subscribe("in/#", 2));
    for(int qos = 0; qos <= 2; qos++) {
        const std::string q = std::to_string(qos);
        Program pub({"mosquitto_pub", "-V", "5", "-p", port(), "-q", q, "-t", "in/" + q, "-m", "m" + q}, "");
        ASSERT_EQ(c.serve(pub), 0);
        ASSERT_TRUE(c.poll_until([&] { return c.messages.size() == size_t(qos + 1); }));
    }
    // The QoS 2 exchange completes: a later message still arrives and nothing came twice.
    Program pub({"mosquitto_pub", "-V", "5", "-p", port(), "-q", "2", "-t", "in/end", "-m", "end"}, "");
    ASSERT_EQ(c.serve(pub), 0);
    ASSERT_TRUE(c.poll_until([&] { return c.messages.size() == 4; }));
    for(int i = 0; i < 3; i++) {
        EXPECT_EQ(c.messages[size_t(i)].topic, "in/" + std::to_string(i));
        EXPECT_EQ(c.messages[size_t(i)].qos, i);
    }
    EXPECT_EQ(c.messages[3].payload, "end");
    // The broker logs the client's PUBCOMP once it has read it: after the message arrived here.
    EXPECT_TRUE(c.poll_until([&] { return broker.log().find("Received PUBCOMP from") != std::string::npos; }));
}

// Response Topic and Correlation Data both ways: mosquitto_rr asks, the client answers on the
// response topic with the same correlation data; the client asks with binary correlation data
// (a NUL inside) and a Message Expiry Interval, and a subscriber sees them whole.
TEST_F(NkMqttTest, PropertiesRoundTrip) {
    Client c;
    ASSERT_TRUE(c.open(relay->url()));
    ASSERT_TRUE(c.subscribe("rr/req", 1));
    c.on_message = [&](const NkMqttPacket* p) {
        NkMqttProp rt, cd;
        if(!nk_mqtt_prop_find(p->props, NK_MQTT_PROP_RESPONSE_TOPIC, &rt) ||
           !nk_mqtt_prop_find(p->props, NK_MQTT_PROP_CORRELATION_DATA, &cd))
            return;
        const std::string topic(rt.str.buf, rt.str.len);
        const NkMqttProp reply[] = {{NK_MQTT_PROP_CORRELATION_DATA, 0, cd.str, {}}};
        c.publish(topic.c_str(), "pong:" + std::string(p->payload.buf, p->payload.len), 1, reply, 1);
    };
    Program watch({"mosquitto_sub", "-V", "5", "-p", port(), "-t", "rr/resp", "-C", "1", "-F", "%t|%D|%p"},
                  out("watch.txt"));
    ASSERT_TRUE(broker_saw("rr/resp", c));
    Program rr({"mosquitto_rr", "-V", "5", "-p", port(), "-t", "rr/req", "-e", "rr/resp", "-m", "ping", "-D", "publish",
                "correlation-data", "id-42", "-W", "10"},
               out("rr.txt"));
    ASSERT_EQ(c.serve(rr), 0);
    EXPECT_EQ(rr.output(), "pong:ping\n");
    ASSERT_EQ(c.serve(watch), 0);
    EXPECT_EQ(watch.output(), "rr/resp|id-42|pong:ping\n");
    ASSERT_EQ(c.messages.size(), 1u);
    EXPECT_EQ(c.messages[0].response_topic, "rr/resp");
    EXPECT_EQ(c.messages[0].correlation, "id-42");

    Program ask({"mosquitto_sub", "-V", "5", "-p", port(), "-t", "rr/ask", "-C", "1", "-F", "%R|%E|%D|%p"},
                out("ask.txt"));
    ASSERT_TRUE(broker_saw("rr/ask", c));
    const std::string binary("\0id", 3);
    const NkMqttProp props[] = {
        {NK_MQTT_PROP_RESPONSE_TOPIC, 0, nk_str("rr/back"), {}},
        {NK_MQTT_PROP_CORRELATION_DATA, 0, {binary.data(), binary.size()}, {}},
        {NK_MQTT_PROP_MESSAGE_EXPIRY, 60, {}, {}},
    };
    EXPECT_TRUE(c.publish("rr/ask", "q", 1, props, 3));
    ASSERT_EQ(c.serve(ask), 0);
    const std::string seen = ask.output();
    EXPECT_TRUE(seen == "rr/back|60|" + binary + "|q\n" || seen == "rr/back|59|" + binary + "|q\n") << seen;
}

// 1 MiB both ways: the broker does not send what passes the Maximum Packet Size the client
// announced, the connection stays up; our own 1 MiB publication is refused and nothing is kept.
TEST_F(NkMqttTest, OneMebibytePublicationIsRefused) {
    Client c;
    ASSERT_TRUE(c.open(relay->url()));
    ASSERT_TRUE(c.subscribe("big/#", 1));
    const std::string file = out("big.bin");
    ASSERT_EQ(tazu_test::run({"sh", "-c", "head -c 1048576 /dev/zero > " + file}), 0);
    Program big({"mosquitto_pub", "-V", "5", "-p", port(), "-q", "1", "-t", "big/x", "-f", file}, "");
    ASSERT_EQ(c.serve(big), 0);
    Program small({"mosquitto_pub", "-V", "5", "-p", port(), "-q", "1", "-t", "big/y", "-m", "small"}, "");
    ASSERT_EQ(c.serve(small), 0);
    ASSERT_TRUE(c.poll_until([&] { return !c.messages.empty(); }));
    EXPECT_EQ(c.messages[0].topic, "big/y");
    EXPECT_EQ(c.closes, 0);

    const std::string mib(1 << 20, 'x');
    EXPECT_FALSE(c.publish("big/z", mib, 1));
    EXPECT_FALSE(c.publish("big/z", mib, 0));
    EXPECT_EQ(nk_mqtt_pending(c.mqtt), 0u);
    EXPECT_TRUE(nk_mqtt_is_open(c.mqtt));
}

// A broker that breaks the rules, scripted on the loopback: a QoS 2 message sent again before
// its PUBREL is delivered once, and a 1 MiB packet ignoring our Maximum Packet Size closes the
// connection after its first bytes, without taking the heap.
TEST(NkMqttScripted, DuplicateQos2AndOversizedPacket) {
    nk_test_stack_up();
    sys_arch_netconn_sem_alloc();
    const uint16_t port = next_port();
    const int l = loopback_listener(port);
    std::atomic<int> step{0};
    std::string from_client;
    tazu_test::Worker peer(
        [&] {
            sys_arch_netconn_sem_alloc();
            int fd = -1;
            while((fd = lwip_accept(l, nullptr, nullptr)) < 0) vuxo_delay_ms(2);
            uint8_t b[256];
            auto read_some = [&] {
                for(int i = 0; i < 500; i++) {
                    const ssize_t n = lwip_recv(fd, b, sizeof(b), MSG_DONTWAIT);
                    if(n > 0) {
                        from_client.append(reinterpret_cast<char*>(b), size_t(n));
                        return;
                    }
                    vuxo_delay_ms(2);
                }
            };
            read_some(); // CONNECT
            from_client.clear();
            uint8_t pkt[64];
            size_t n = nk_mqtt_build_simple(pkt, sizeof(pkt), NkMqttConnack, 0);
            lwip_send(fd, pkt, n, 0);
            NkMqttPublishOpts po{};
            po.topic = nk_str("d/x");
            po.payload = nk_str("once");
            po.qos = 2;
            po.id = 5;
            n = nk_mqtt_build_publish(pkt, sizeof(pkt), &po);
            lwip_send(fd, pkt, n, 0);
            po.dup = true;
            n = nk_mqtt_build_publish(pkt, sizeof(pkt), &po);
            lwip_send(fd, pkt, n, 0);
            n = nk_mqtt_build_ack(pkt, sizeof(pkt), NkMqttPubrel, 5, 0);
            lwip_send(fd, pkt, n, 0);
            for(int i = 0; i < 20 && from_client.size() < 12; i++) read_some();
            step = 1;
            const uint8_t huge[] = {0x30, 0x80, 0x80, 0x40, 0, 1, 'h'};
            lwip_send(fd, huge, sizeof(huge), 0);
            const std::string filler(4096, 'f');
            for(int i = 0; i < 16 && step < 2; i++) lwip_send(fd, filler.data(), filler.size(), MSG_DONTWAIT);
            while(step < 2) vuxo_delay_ms(2);
            lwip_close(fd);
            sys_arch_netconn_sem_free();
        },
        "MqttScript");
    const size_t heap_before = memmgr_get_free_heap();
    {
        Client c;
        NkMqttConnectOpts o{};
        o.client_id = "dup";
        o.clean_start = true;
        ASSERT_NE(nk_mqtt_connect(c.mqtt, ("mqtt://127.0.0.1:" + std::to_string(port)).c_str(), &o), nullptr);
        ASSERT_TRUE(c.poll_until([&] { return c.messages.size() == 1 && step == 1; }));
        // PUBREC twice, then PUBCOMP.
        const uint8_t acks[] = {0x50, 2, 0, 5, 0x50, 2, 0, 5, 0x70, 2, 0, 5};
        EXPECT_EQ(from_client, std::string(reinterpret_cast<const char*>(acks), sizeof(acks)));
        ASSERT_TRUE(c.poll_until([&] { return c.closes == 1; }));
        EXPECT_EQ(c.error, "MQTT packet too large");
        EXPECT_EQ(c.messages.size(), 1u);
        step = 2;
    }
    peer.join();
    lwip_close(l);
    EXPECT_GE(memmgr_get_free_heap() + 4096, heap_before);
}

} // namespace
