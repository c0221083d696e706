// Netkit's MQTT 5 codec: packets both ways against bytes written out by hand from the protocol,
// and the lengths a peer may lie about.
#include <netkit/nk_mqtt.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Takes ints so that character literals and values above 127 can share one braced list without a
// narrowing error; each is cut to its low eight bits.
Bytes B(std::initializer_list<int> v) {
    Bytes b;
    for(int x : v) b.push_back(uint8_t(x));
    return b;
}

// Takes the first argument by value so calls can nest. It appends raw bytes only, so the caller
// writes any two-byte length prefix itself.
Bytes cat(Bytes a, const std::string& s) {
    a.insert(a.end(), s.begin(), s.end());
    return a;
}

// Copies by length, not up to a NUL, so binary property values compare whole. A null view becomes
// an empty string.
std::string S(NkStr s) {
    return s.buf ? std::string(s.buf, s.len) : std::string();
}

// Runs one builder three times: with no buffer to learn the size, with an exact buffer, and with
// one a byte short. The builder must return the full size each time, whatever room it was given.
template <typename Build> Bytes build(Build fn) {
    const size_t n = fn(nullptr, 0);
    Bytes out(n);
    EXPECT_EQ(fn(out.data(), out.size()), n);
    // A buffer one byte short is not written past.
    if(n > 0) {
        // The last byte lies outside the capacity passed below and acts as a guard: if it is no
        // longer 0xee, the builder wrote past its limit.
        Bytes shorter(n - 1, 0xee);
        shorter.push_back(0xee);
        EXPECT_EQ(fn(shorter.data(), n - 1), n);
        EXPECT_EQ(shorter.back(), 0xee);
    }
    return out;
}

// The packet's views point into b, which must outlive them.
NkMqttPacket parse_ok(const Bytes& b) {
    // Expects b to hold exactly one packet of at most 1 MiB, since the parser must report every
    // byte as consumed.
    NkMqttPacket p;
    EXPECT_EQ(nk_mqtt_parse(b.data(), b.size(), 1 << 20, &p), long(b.size()));
    return p;
}

TEST(NkMqttCodec, BuildsTheClientsPackets) {
    // Remaining length 36 is 10 bytes up to the keep-alive, 1 for the property length, 8 of
    // properties, then 5, 7 and 5 for the prefixed client id, user and password.
    const Bytes connect =
        cat(B({0x10, 36, 0, 4, 'M', 'Q', 'T', 'T', 5, 0xC2, 0, 0, 8, 0x21, 0, 16, 0x27, 0, 1, 0, 0, 0, 3}), "abc");
    NkMqttConnectOpts co{};
    co.client_id = "abc";
    co.user = "dev 1";
    co.pass = "tok";
    co.clean_start = true;
    co.receive_maximum = 16;
    co.max_packet = 65536;
    // The explicit lengths keep the leading NUL of each prefix, where a plain literal would end at
    // once.
    const Bytes want_connect = cat(cat(cat(connect, std::string("\0\5", 2)), "dev 1"), std::string("\0\3tok", 5));
    EXPECT_EQ(build([&](uint8_t* o, size_t n) { return nk_mqtt_build_connect(o, n, &co); }), want_connect);

    // Unlinked: a user name and no password field (flags 0x82), no properties.
    NkMqttConnectOpts unlinked{};
    unlinked.client_id = "c";
    unlinked.user = "u";
    unlinked.clean_start = true;
    EXPECT_EQ(build([&](uint8_t* o, size_t n) { return nk_mqtt_build_connect(o, n, &unlinked); }),
              B({0x10, 17, 0, 4, 'M', 'Q', 'T', 'T', 5, 0x82, 0, 0, 0, 0, 1, 'c', 0, 1, 'u'}));

    // On the wire these take 5, 4 and 5 bytes, identifiers included, which gives the property
    // length of 14 expected below.
    const NkMqttProp props[] = {
        {NK_MQTT_PROP_MESSAGE_EXPIRY, 60, {}, {}},
        {NK_MQTT_PROP_RESPONSE_TOPIC, 0, {"r", 1}, {}},
        {NK_MQTT_PROP_CORRELATION_DATA, 0, {"\0x", 2}, {}},
    };
    NkMqttPublishOpts po{};
    po.topic = nk_str("t/a");
    po.payload = nk_str("hi");
    po.qos = 1;
    po.id = 0x1234;
    po.props = props;
    po.props_count = 3;
    EXPECT_EQ(build([&](uint8_t* o, size_t n) { return nk_mqtt_build_publish(o, n, &po); }),
              B({0x32, 24, 0,    3, 't', '/', 'a',  0x12, 0x34, 14, 0x02, 0,   0,
                 0,    60, 0x08, 0, 1,   'r', 0x09, 0,    2,    0,  'x',  'h', 'i'}));
    // At QoS 0 the packet carries no identifier, so the property length follows the topic
    // directly. Retain is the lowest bit of the first byte.
    NkMqttPublishOpts q0{};
    q0.topic = nk_str("t");
    q0.payload = nk_str("x");
    q0.retain = true;
    EXPECT_EQ(build([&](uint8_t* o, size_t n) { return nk_mqtt_build_publish(o, n, &q0); }),
              B({0x31, 5, 0, 1, 't', 0, 'x'}));

    // SUBSCRIBE must carry 0010 in its low four bits, hence 0x82; PUBREL below has the same rule,
    // hence 0x62.
    EXPECT_EQ(build([](uint8_t* o, size_t n) { return nk_mqtt_build_subscribe(o, n, 7, nk_str("a/#"), 2); }),
              B({0x82, 9, 0, 7, 0, 0, 3, 'a', '/', '#', 2}));
    EXPECT_EQ(build([](uint8_t* o, size_t n) { return nk_mqtt_build_ack(o, n, NkMqttPubrel, 9, 0); }),
              B({0x62, 2, 0, 9}));
    // A non-zero reason adds one byte and still no property length. Reason 0, as in the PUBREL
    // above, is left out altogether.
    EXPECT_EQ(build([](uint8_t* o, size_t n) { return nk_mqtt_build_ack(o, n, NkMqttPubcomp, 9, 0x92); }),
              B({0x70, 3, 0, 9, 0x92}));
    EXPECT_EQ(build([](uint8_t* o, size_t n) { return nk_mqtt_build_simple(o, n, NkMqttPingreq, 0); }), B({0xC0, 0}));
    EXPECT_EQ(build([](uint8_t* o, size_t n) { return nk_mqtt_build_simple(o, n, NkMqttDisconnect, 0); }),
              B({0xE0, 0}));

    // What cannot be said on the wire is refused.
    NkMqttPublishOpts bad = q0;
    // A builder returns 0 to refuse, so the sizing call alone is enough to see it. The copy of q0
    // still has identifier 0, which QoS 1 may not use.
    bad.qos = 1; // without an identifier
    EXPECT_EQ(nk_mqtt_build_publish(nullptr, 0, &bad), 0u);
    bad.qos = 3;
    // With a valid identifier set, QoS 3 is the only reason left to refuse.
    bad.id = 1;
    EXPECT_EQ(nk_mqtt_build_publish(nullptr, 0, &bad), 0u);
    // Strings carry a 16-bit length, so 65535 bytes is the longest that fits.
    const std::string long_topic(70000, 'a');
    EXPECT_EQ(nk_mqtt_build_subscribe(nullptr, 0, 1, nk_str(long_topic.c_str()), 0), 0u);
}

TEST(NkMqttCodec, ParsesTheBrokersPackets) {
    // CONNACK with Maximum Packet Size, Receive Maximum, and a user property to skip.
    const Bytes connack = B({0x20, 18, 0, 0, 15, 0x26, 0, 1, 'k', 0, 1, 'v', 0x27, 0, 0, 4, 0, 0x21, 0, 5});
    // The bytes sit in a named variable because the property lookups below read through p's views
    // into them.
    NkMqttPacket p = parse_ok(connack);
    EXPECT_EQ(p.cmd, NkMqttConnack);
    EXPECT_EQ(p.reason, 0);
    NkMqttProp prop;
    ASSERT_TRUE(nk_mqtt_prop_find(p.props, NK_MQTT_PROP_MAXIMUM_PACKET_SIZE, &prop));
    EXPECT_EQ(prop.num, 1024u);
    ASSERT_TRUE(nk_mqtt_prop_find(p.props, NK_MQTT_PROP_RECEIVE_MAXIMUM, &prop));
    EXPECT_EQ(prop.num, 5u);
    ASSERT_TRUE(nk_mqtt_prop_find(p.props, NK_MQTT_PROP_USER_PROPERTY, &prop));
    EXPECT_EQ(S(prop.key), "k");
    EXPECT_EQ(S(prop.str), "v");

    // The temporary bytes are gone after this statement, so only plain numbers may be read from p,
    // not its text or properties. The same holds for the other inline packets below.
    p = parse_ok(B({0x20, 3, 0, 0x87, 0}));
    EXPECT_EQ(p.reason, 0x87);

    // PUBLISH QoS 2, DUP, with Correlation Data holding a NUL and an empty payload.
    const Bytes publish = B({0x3C, 13, 0, 3, 'a', '/', 'b', 0, 5, 5, 0x09, 0, 2, 'x', 0});
    // 0x3C is type 3 with DUP (8) and QoS 2 (4). Of the 13 bytes, topic takes 5, identifier 2,
    // property length 1 and properties 5, leaving none for the payload.
    p = parse_ok(publish);
    EXPECT_EQ(p.cmd, NkMqttPublish);
    EXPECT_EQ(p.qos, 2);
    EXPECT_TRUE(p.dup);
    EXPECT_EQ(S(p.topic), "a/b");
    EXPECT_EQ(p.id, 5);
    EXPECT_EQ(p.payload.len, 0u);
    ASSERT_TRUE(nk_mqtt_prop_find(p.props, NK_MQTT_PROP_CORRELATION_DATA, &prop));
    EXPECT_EQ(S(prop.str), std::string("x\0", 2));

    // Two packets in one buffer: one at a time.
    Bytes two = B({0x40, 2, 0, 1, 0xD0, 0});
    // The return value is the number of bytes consumed, and the caller steps on by it to reach the
    // next packet. The assertion stops the test if the offset of 4 used below would be wrong.
    ASSERT_EQ(nk_mqtt_parse(two.data(), two.size(), 100, &p), 4);
    EXPECT_EQ(p.cmd, NkMqttPuback);
    EXPECT_EQ(p.id, 1);
    ASSERT_EQ(nk_mqtt_parse(two.data() + 4, 2, 100, &p), 2);
    EXPECT_EQ(p.cmd, NkMqttPingresp);

    p = parse_ok(B({0x90, 4, 0, 9, 0, 0x80}));
    EXPECT_EQ(p.cmd, NkMqttSuback);
    EXPECT_EQ(p.id, 9);
    EXPECT_EQ(p.reason, 0x80);
    // Here an empty property block follows the reason, while the DISCONNECT below ends right after
    // its reason; both forms must parse.
    p = parse_ok(B({0x50, 4, 0, 3, 0x10, 0}));
    EXPECT_EQ(p.cmd, NkMqttPubrec);
    EXPECT_EQ(p.reason, 0x10);
    p = parse_ok(B({0xE0, 1, 0x8E}));
    EXPECT_EQ(p.cmd, NkMqttDisconnect);
    EXPECT_EQ(p.reason, 0x8E);
}

TEST(NkMqttCodec, WhatItBuildsItParses) {
    const NkMqttProp props[] = {{NK_MQTT_PROP_RESPONSE_TOPIC, 0, {"sessions/s/up/v1/r", 18}, {}},
                                {NK_MQTT_PROP_CORRELATION_DATA, 0, {"\0\1\2", 3}, {}}};
    // The body comes to 20035 bytes, above the 16383 that two length bytes can express.
    const std::string big(20000, 'p'); // a three-byte remaining length
    NkMqttPublishOpts po{};
    po.topic = nk_str("x/y");
    po.payload = {big.data(), big.size()};
    po.qos = 2;
    po.id = 65535;
    po.props = props;
    po.props_count = 2;
    Bytes b(nk_mqtt_build_publish(nullptr, 0, &po));
    nk_mqtt_build_publish(b.data(), b.size(), &po);
    NkMqttPacket p = parse_ok(b);
    EXPECT_EQ(p.id, 65535);
    EXPECT_EQ(S(p.payload), big);
    // The cursor starts at 0 and is moved on by each call, so the loop yields the properties in
    // wire order.
    size_t at = 0;
    NkMqttProp prop;
    std::vector<std::string> seen;
    while(nk_mqtt_prop_next(p.props, &at, &prop)) seen.push_back(S(prop.str));
    EXPECT_EQ(seen, (std::vector<std::string>{"sessions/s/up/v1/r", std::string("\0\1\2", 3)}));

    NkMqttConnectOpts co{};
    co.client_id = "zadidiz-0011223344556677";
    co.user = "ZadiDiz device 00";
    co.clean_start = true;
    co.receive_maximum = 16;
    Bytes c(nk_mqtt_build_connect(nullptr, 0, &co));
    nk_mqtt_build_connect(c.data(), c.size(), &co);
    // For a CONNECT the parser puts the connect flags in ack_flags and the keep-alive in id.
    p = parse_ok(c);
    EXPECT_EQ(p.cmd, NkMqttConnect);
    EXPECT_EQ(p.ack_flags, 0x82); // user name, clean start, no password
    EXPECT_EQ(p.id, 0);           // keep-alive
    ASSERT_TRUE(nk_mqtt_prop_find(p.props, NK_MQTT_PROP_RECEIVE_MAXIMUM, &prop));
    EXPECT_EQ(prop.num, 16u);

    Bytes s(nk_mqtt_build_subscribe(nullptr, 0, 3, nk_str("devices/ab/down/v1/link/otp"), 2));
    nk_mqtt_build_subscribe(s.data(), s.size(), 3, nk_str("devices/ab/down/v1/link/otp"), 2);
    p = parse_ok(s);
    EXPECT_EQ(S(p.topic), "devices/ab/down/v1/link/otp");
    EXPECT_EQ(p.qos, 2);
}

TEST(NkMqttCodec, LengthsFromThePeerAreChecked) {
    // INCOMPLETE is expected where further bytes could still finish the packet, MALFORMED where
    // none could mend it. In "property cut in its block", for instance, the block has 2 bytes, but
    // a message expiry needs 5.
    struct Case {
        const char* what;
        Bytes b;
        long want;
    } cases[] = {
        {"empty", {}, NK_MQTT_INCOMPLETE},
        {"header only", B({0x30}), NK_MQTT_INCOMPLETE},
        {"remaining length not ended", B({0x30, 0x80, 0x80}), NK_MQTT_INCOMPLETE},
        {"five-byte remaining length", B({0x30, 0xff, 0xff, 0xff, 0xff, 0x01}), NK_MQTT_MALFORMED},
        {"body still arriving", B({0x30, 10, 0, 1, 't'}), NK_MQTT_INCOMPLETE},
        {"over the cap before the body arrives", B({0x30, 0x80, 0x80, 0x40}), NK_MQTT_TOO_LARGE},
        {"topic longer than the packet", B({0x30, 4, 0, 9, 'a', 'b'}), NK_MQTT_MALFORMED},
        {"property block longer than the packet", B({0x30, 5, 0, 1, 't', 9, 0}), NK_MQTT_MALFORMED},
        {"property text longer than its block", B({0x30, 9, 0, 1, 't', 4, 0x08, 0, 9, 'a', 'b'}), NK_MQTT_MALFORMED},
        {"property cut in its block", B({0x30, 7, 0, 1, 't', 2, 0x02, 0, 0}), NK_MQTT_MALFORMED},
        {"unknown property", B({0x30, 6, 0, 1, 't', 1, 0x7f, 0}), NK_MQTT_MALFORMED},
        {"QoS 3", B({0x36, 5, 0, 1, 't', 0, 0}), NK_MQTT_MALFORMED},
        {"QoS 1 with identifier 0", B({0x32, 6, 0, 1, 't', 0, 0, 0}), NK_MQTT_MALFORMED},
        {"PUBREL with the wrong flags", B({0x60, 2, 0, 1}), NK_MQTT_MALFORMED},
        {"PUBACK cut", B({0x40, 1, 0}), NK_MQTT_MALFORMED},
        {"CONNACK with bytes after its properties", B({0x20, 4, 0, 0, 0, 9}), NK_MQTT_MALFORMED},
        {"SUBACK without a code", B({0x90, 3, 0, 1, 0}), NK_MQTT_MALFORMED},
        {"PINGRESP with a body", B({0xD0, 1, 0}), NK_MQTT_MALFORMED},
        {"type 0", B({0x00, 0}), NK_MQTT_MALFORMED},
    };
    for(const Case& c : cases) {
        NkMqttPacket p;
        // The cap of 1024 leaves the small packets to fail on their own faults; only the row
        // declaring 0x40 * 128 * 128 = 1048576 bytes exceeds it.
        EXPECT_EQ(nk_mqtt_parse(c.b.data(), c.b.size(), 1024, &p), c.want) << c.what;
    }
    // A 1 MiB publication against a 64 KiB cap: refused from its first four bytes.
    const Bytes big = B({0x30, 0x80, 0x80, 0x40});
    NkMqttPacket p;
    // The cap has to be tested before completeness: an INCOMPLETE here would have the caller go on
    // buffering a body it will never accept.
    EXPECT_EQ(nk_mqtt_parse(big.data(), big.size(), 64 * 1024, &p), NK_MQTT_TOO_LARGE);
}

} // namespace
