// MQTT 5 packets: parsing with every length checked, and the builders the client sends.
#include <netkit/nk_mqtt.h>

#include <string.h>

namespace {

// A bounded cursor over big-endian MQTT data. The first read past the end clears ok for good and
// later reads yield zero or an empty string, so a parser can read several fields and test ok once
// at the end.
struct Reader {
    const uint8_t* p;
    size_t left;
    bool ok = true;

    bool take(size_t n) {
        // The test comes before p moves, so a failed read consumes nothing.
        if(!ok || left < n) return ok = false;
        return true;
    }
    uint8_t u8() {
        if(!take(1)) return 0;
        left--;
        return *p++;
    }
    uint16_t u16() {
        if(!take(2)) return 0;
        const uint16_t v = uint16_t(p[0] << 8 | p[1]);
        p += 2;
        left -= 2;
        return v;
    }
    uint32_t u32() {
        if(!take(4)) return 0;
        const uint32_t v = uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
        p += 4;
        left -= 4;
        return v;
    }
    // At most four bytes; the last may not ask for more.
    uint32_t varint() {
        uint32_t v = 0;
        for(int i = 0; i < 4; i++) {
            const uint8_t b = u8();
            if(!ok) return 0;
            // Seven bits per byte, lowest group first: 0xE5 0x01 gives 101 + (1 << 7) = 229.
            v |= uint32_t(b & 0x7f) << (7 * i);
            if(!(b & 0x80)) return v;
        }
        // The fourth byte still had its continuation bit set.
        ok = false;
        return 0;
    }
    // The result points into the input without a copy or a terminator, and lives only as long as
    // that buffer.
    NkStr bytes(size_t n) {
        if(!take(n)) return {nullptr, 0};
        NkStr s{reinterpret_cast<const char*>(p), n};
        p += n;
        left -= n;
        return s;
    }
    // If the length itself cannot be read, ok is already false and bytes fails as well, even
    // though it is asked for 0.
    NkStr str16() { return bytes(u16()); }
};

struct Kind {
    uint8_t id;
    NkMqttPropKind kind;
};

// The value type of each known property. Both reading and writing depend on it: a property carries
// no length of its own for its value type, so an identifier missing here cannot be skipped and
// makes the block invalid.
constexpr Kind kKinds[] = {
    {0x01, NkMqttPropByte},   {0x02, NkMqttPropU32},    {0x03, NkMqttPropString}, {0x08, NkMqttPropString},
    {0x09, NkMqttPropBinary}, {0x0B, NkMqttPropVarInt}, {0x11, NkMqttPropU32},    {0x12, NkMqttPropString},
    {0x13, NkMqttPropU16},    {0x15, NkMqttPropString}, {0x16, NkMqttPropBinary}, {0x17, NkMqttPropByte},
    {0x18, NkMqttPropU32},    {0x19, NkMqttPropByte},   {0x1A, NkMqttPropString}, {0x1C, NkMqttPropString},
    {0x1F, NkMqttPropString}, {0x21, NkMqttPropU16},    {0x22, NkMqttPropU16},    {0x23, NkMqttPropU16},
    {0x24, NkMqttPropByte},   {0x25, NkMqttPropByte},   {0x26, NkMqttPropPair},   {0x27, NkMqttPropU32},
    {0x28, NkMqttPropByte},   {0x29, NkMqttPropByte},   {0x2A, NkMqttPropByte},
};

bool read_prop(Reader& r, NkMqttProp* prop) {
    *prop = {};
    const uint32_t id = r.varint();
    NkMqttPropKind kind;
    // The range is tested before the cast; otherwise 0x101 would be cut to 0x01 and pass as a
    // known property.
    if(!r.ok || id > 0xff || !nk_mqtt_prop_kind(uint8_t(id), &kind)) return false;
    prop->id = uint8_t(id);
    switch(kind) {
    case NkMqttPropByte: prop->num = r.u8(); break;
    case NkMqttPropU16: prop->num = r.u16(); break;
    case NkMqttPropU32: prop->num = r.u32(); break;
    case NkMqttPropVarInt: prop->num = r.varint(); break;
    case NkMqttPropString:
    case NkMqttPropBinary: prop->str = r.str16(); break;
    case NkMqttPropPair:
        prop->key = r.str16();
        prop->str = r.str16();
        break;
    }
    return r.ok;
}

// A property block: its length, then properties that fill it exactly.
bool read_props(Reader& r, NkStr* out) {
    const uint32_t n = r.varint();
    const NkStr block = r.bytes(n);
    if(!r.ok) return false;
    // A second reader confined to the block, so a property that runs over its end fails instead of
    // taking bytes from the payload. An empty block skips the loop and is valid.
    Reader pr{reinterpret_cast<const uint8_t*>(block.buf), block.len};
    NkMqttProp prop;
    while(pr.left > 0) {
        if(!read_prop(pr, &prop)) return false;
    }
    *out = block;
    return true;
}

// Must agree with Writer::varint, since lengths are computed with it before anything is written:
// 127 takes one byte, 128 two, 16383 two and 16384 three.
size_t varint_size(size_t v) {
    return v < 128 ? 1 : v < 16384 ? 2 : v < 2097152 ? 3 : 4;
}

// Writes what fits; counts everything, so a first pass with no room gives the size.
struct Writer {
    uint8_t* out;
    size_t size;
    // May end up larger than size. A caller that did not measure first has to compare the returned
    // length with its buffer.
    size_t n = 0;

    void u8(uint8_t b) {
        if(out && n < size) out[n] = b;
        n++;
    }
    void u16(uint16_t v) {
        u8(uint8_t(v >> 8));
        u8(uint8_t(v));
    }
    void u32(uint32_t v) {
        u16(uint16_t(v >> 16));
        u16(uint16_t(v));
    }
    void varint(size_t v) {
        // Runs at least once, so 0 is written as a single zero byte.
        do {
            uint8_t b = v & 0x7f;
            v >>= 7;
            if(v) b |= 0x80;
            u8(b);
        } while(v);
    }
    void raw(const void* data, size_t len) {
        // All or nothing, unlike u8: a block that does not fit is counted but not copied in part.
        // The test of len keeps a null pointer with length 0 away from memcpy.
        if(out && n + len <= size && len) memcpy(out + n, data, len);
        n += len;
    }
    void str16(NkStr s) {
        // The length is cut to 16 bits, so the builders check their texts with fits16 before they
        // get here.
        u16(uint16_t(s.len));
        raw(s.buf, s.len);
    }
    void str16(const char* s) { str16(nk_str(s)); }
};

// Bytes that write_prop will produce for the same property: one for the identifier, then the
// value. A pair has two length prefixes, hence 1 + 2 + 2 = 5 plus both texts.
size_t prop_size(const NkMqttProp& p) {
    NkMqttPropKind kind = NkMqttPropByte;
    nk_mqtt_prop_kind(p.id, &kind);
    switch(kind) {
    case NkMqttPropByte: return 2;
    case NkMqttPropU16: return 3;
    case NkMqttPropU32: return 5;
    case NkMqttPropVarInt: return 1 + varint_size(p.num);
    case NkMqttPropString:
    case NkMqttPropBinary: return 3 + p.str.len;
    case NkMqttPropPair: return 5 + p.key.len + p.str.len;
    }
    return 0;
}

void write_prop(Writer& w, const NkMqttProp& p) {
    NkMqttPropKind kind = NkMqttPropByte;
    nk_mqtt_prop_kind(p.id, &kind);
    // One byte is enough for the identifier, which MQTT defines as a variable-length integer,
    // because those in kKinds are all below 128.
    w.u8(p.id);
    switch(kind) {
    case NkMqttPropByte: w.u8(uint8_t(p.num)); break;
    case NkMqttPropU16: w.u16(uint16_t(p.num)); break;
    case NkMqttPropU32: w.u32(p.num); break;
    case NkMqttPropVarInt: w.varint(p.num); break;
    case NkMqttPropString:
    case NkMqttPropBinary: w.str16(p.str); break;
    case NkMqttPropPair:
        w.str16(p.key);
        w.str16(p.str);
        break;
    }
}

// The fixed header in front of a body of `rest` bytes; 0 when the body passes the protocol's
// limit or a text passes 65535 bytes (the caller checked those).
size_t finish(Writer& w, uint8_t first, size_t rest, const auto& body) {
    if(rest > NK_MQTT_MAX_PACKET) return 0;
    w.u8(first);
    w.varint(rest);
    body(w);
    return w.n;
}

bool fits16(NkStr s) {
    return s.len <= 0xffff;
}

} // namespace

extern "C" {

bool nk_mqtt_prop_kind(uint8_t id, NkMqttPropKind* kind) {
    for(const Kind& k : kKinds) {
        if(k.id == id) {
            if(kind) *kind = k.kind;
            return true;
        }
    }
    return false;
}

// Returns the size of one whole packet at the start of buf, or one of the negative or incomplete
// codes. Text and payload in pkt point into buf.
long nk_mqtt_parse(const uint8_t* buf, size_t len, size_t max_packet, NkMqttPacket* pkt) {
    *pkt = {};
    if(len < 2) return NK_MQTT_INCOMPLETE;
    // The remaining length, without reading past what arrived.
    size_t rest = 0, head = 1;
    for(int i = 0;; i++) {
        // The length field itself may be split between two reads, so running out here is not an
        // error.
        if(head >= len) return NK_MQTT_INCOMPLETE;
        const uint8_t b = buf[head++];
        rest |= size_t(b & 0x7f) << (7 * i);
        if(!(b & 0x80)) break;
        // A fourth length byte that asks for a fifth breaks the encoding, however much more data
        // arrives.
        if(i == 3) return NK_MQTT_MALFORMED;
    }
    // Tested before completeness, so an oversized packet is refused from its header alone, without
    // buffering its body. Subtracting head keeps the first comparison free of overflow.
    if(rest > NK_MQTT_MAX_PACKET - head || head + rest > max_packet) return NK_MQTT_TOO_LARGE;
    if(len < head + rest) return NK_MQTT_INCOMPLETE;
    pkt->cmd = buf[0] >> 4;
    pkt->flags = buf[0] & 0x0f;
    pkt->len = head + rest;
    // Limited to this packet, even when buf already holds the start of the next one.
    Reader r{buf + head, rest};
    switch(pkt->cmd) {
    case NkMqttConnect:
        if(pkt->flags != 0) return NK_MQTT_MALFORMED;
        if(!nk_str_eq(r.str16(), "MQTT") || r.u8() != 5) return NK_MQTT_MALFORMED;
        pkt->ack_flags = r.u8(); // the connect flags
        pkt->id = r.u16();       // the keep-alive
        if(!read_props(r, &pkt->props)) return NK_MQTT_MALFORMED;
        // Client identifier and any credentials stay here undecoded.
        pkt->payload = r.bytes(r.left);
        break;
    case NkMqttConnack:
        if(pkt->flags != 0) return NK_MQTT_MALFORMED;
        pkt->ack_flags = r.u8();
        pkt->reason = r.u8();
        if(!r.ok || pkt->ack_flags > 1 || !read_props(r, &pkt->props)) return NK_MQTT_MALFORMED;
        break;
    case NkMqttPublish:
        pkt->qos = (pkt->flags >> 1) & 3;
        pkt->dup = pkt->flags & 8;
        pkt->retain = pkt->flags & 1;
        // QoS 3 does not exist, and DUP has no meaning for QoS 0, which is not resent.
        if(pkt->qos == 3 || (pkt->qos == 0 && pkt->dup)) return NK_MQTT_MALFORMED;
        pkt->topic = r.str16();
        if(pkt->qos > 0) {
            pkt->id = r.u16();
            if(r.ok && pkt->id == 0) return NK_MQTT_MALFORMED;
        }
        if(!r.ok || !read_props(r, &pkt->props)) return NK_MQTT_MALFORMED;
        pkt->payload = r.bytes(r.left);
        break;
    case NkMqttPuback:
    case NkMqttPubrec:
    case NkMqttPubrel:
    case NkMqttPubcomp:
        if(pkt->flags != (pkt->cmd == NkMqttPubrel ? 2 : 0)) return NK_MQTT_MALFORMED;
        pkt->id = r.u16();
        // MQTT 5 lets these packets be shortened: two bytes are just the identifier, with reason
        // 0; three add the reason; from four on, properties follow.
        if(r.left > 0) pkt->reason = r.u8();
        if(r.left > 0 && !read_props(r, &pkt->props)) return NK_MQTT_MALFORMED;
        if(!r.ok || pkt->id == 0) return NK_MQTT_MALFORMED;
        break;
    case NkMqttSubscribe:
    case NkMqttUnsubscribe:
        if(pkt->flags != 2) return NK_MQTT_MALFORMED;
        pkt->id = r.u16();
        if(!r.ok || !read_props(r, &pkt->props)) return NK_MQTT_MALFORMED;
        // Only the first filter is decoded; further ones remain raw in payload.
        pkt->topic = r.str16();
        if(pkt->cmd == NkMqttSubscribe) pkt->qos = r.u8() & 3;
        pkt->payload = r.bytes(r.left);
        if(!r.ok || pkt->topic.len == 0) return NK_MQTT_MALFORMED;
        break;
    case NkMqttSuback:
    case NkMqttUnsuback:
        if(pkt->flags != 0) return NK_MQTT_MALFORMED;
        pkt->id = r.u16();
        if(!r.ok || !read_props(r, &pkt->props)) return NK_MQTT_MALFORMED;
        pkt->payload = r.bytes(r.left);
        if(pkt->payload.len == 0) return NK_MQTT_MALFORMED; // one code per filter
        // With several filters, reason covers just the first; the other codes are in payload.
        pkt->reason = uint8_t(pkt->payload.buf[0]);
        break;
    case NkMqttPingreq:
    case NkMqttPingresp:
        if(pkt->flags != 0 || rest != 0) return NK_MQTT_MALFORMED;
        break;
    case NkMqttDisconnect:
    case NkMqttAuth:
        if(pkt->flags != 0) return NK_MQTT_MALFORMED;
        // An empty body is allowed and leaves reason at 0.
        if(r.left > 0) pkt->reason = r.u8();
        if(r.left > 0 && !read_props(r, &pkt->props)) return NK_MQTT_MALFORMED;
        break;
    default: return NK_MQTT_MALFORMED;
    }
    // Bytes left over after the last field are as wrong as missing ones, because the length and
    // the content then disagree.
    if(!r.ok || r.left != 0) return NK_MQTT_MALFORMED;
    return long(pkt->len);
}

// Start with *offset at 0 and call until false. The end of the block and a bad property both
// return false, but a block accepted by nk_mqtt_parse has already been checked throughout.
bool nk_mqtt_prop_next(NkStr props, size_t* offset, NkMqttProp* prop) {
    if(*offset >= props.len) return false;
    Reader r{reinterpret_cast<const uint8_t*>(props.buf) + *offset, props.len - *offset};
    if(!read_prop(r, prop)) return false;
    *offset = props.len - r.left;
    return true;
}

// The first match wins, so repeated properties need nk_mqtt_prop_next. After false, prop may hold
// the last property passed over, and its value must not be used.
bool nk_mqtt_prop_find(NkStr props, uint8_t id, NkMqttProp* prop) {
    size_t offset = 0;
    while(nk_mqtt_prop_next(props, &offset, prop)) {
        if(prop->id == id) return true;
    }
    return false;
}

size_t nk_mqtt_build_connect(uint8_t* out, size_t size, const NkMqttConnectOpts* o) {
    const NkStr id = nk_str(o->client_id ? o->client_id : "");
    const NkStr user = nk_str(o->user ? o->user : "");
    const NkStr pass = nk_str(o->pass ? o->pass : "");
    if(!fits16(id) || !fits16(user) || !fits16(pass)) return 0;
    const size_t props = (o->receive_maximum ? 3 : 0) + (o->max_packet ? 5 : 0);
    // The 10 is the protocol name with its length (6), version (1), flags (1) and keep-alive (2).
    // With both properties and the client identifier "abc", rest is 10 + 1 + 8 + 2 + 3 = 24 and
    // the packet 26 bytes.
    const size_t rest =
        10 + varint_size(props) + props + 2 + id.len + (o->user ? 2 + user.len : 0) + (o->pass ? 2 + pass.len : 0);
    uint8_t flags = o->clean_start ? 0x02 : 0;
    // Decided by the pointer, not the length: an empty user name is still sent, as two zero length
    // bytes. The sum above and the writes below use the same test.
    if(o->user) flags |= 0x80;
    if(o->pass) flags |= 0x40;
    Writer w{out, size};
    return finish(w, NkMqttConnect << 4, rest, [&](Writer& b) {
        b.str16("MQTT");
        b.u8(5);
        b.u8(flags);
        b.u16(o->keepalive);
        b.varint(props);
        if(o->receive_maximum) {
            b.u8(NK_MQTT_PROP_RECEIVE_MAXIMUM);
            b.u16(o->receive_maximum);
        }
        if(o->max_packet) {
            b.u8(NK_MQTT_PROP_MAXIMUM_PACKET_SIZE);
            b.u32(o->max_packet);
        }
        // The order is fixed by the protocol: client identifier, then user, then password.
        b.str16(id);
        if(o->user) b.str16(user);
        if(o->pass) b.str16(pass);
    });
}

size_t nk_mqtt_build_publish(uint8_t* out, size_t size, const NkMqttPublishOpts* o) {
    if(o->qos > 2 || !fits16(o->topic) || (o->qos > 0 && o->id == 0)) return 0;
    size_t props = 0;
    for(size_t i = 0; i < o->props_count; i++) {
        // Unknown identifiers stop here because prop_size and write_prop would treat them as
        // single-byte values.
        if(!nk_mqtt_prop_kind(o->props[i].id, nullptr) || !fits16(o->props[i].str) || !fits16(o->props[i].key))
            return 0;
        props += prop_size(o->props[i]);
    }
    if(props > NK_MQTT_MAX_PACKET || o->payload.len > NK_MQTT_MAX_PACKET) return 0;
    // Topic "a/b" at QoS 1 with no properties and 5 bytes of payload gives 2 + 3 + 2 + 1 + 0 + 5 =
    // 13, so 15 bytes with the header.
    const size_t rest = 2 + o->topic.len + (o->qos ? 2 : 0) + varint_size(props) + props + o->payload.len;
    const uint8_t first = uint8_t(NkMqttPublish << 4 | (o->dup ? 8 : 0) | o->qos << 1 | (o->retain ? 1 : 0));
    Writer w{out, size};
    return finish(w, first, rest, [&](Writer& b) {
        b.str16(o->topic);
        if(o->qos) b.u16(o->id);
        b.varint(props);
        for(size_t i = 0; i < o->props_count; i++) write_prop(b, o->props[i]);
        b.raw(o->payload.buf, o->payload.len);
    });
}

size_t nk_mqtt_build_subscribe(uint8_t* out, size_t size, uint16_t id, NkStr topic, uint8_t qos) {
    if(!fits16(topic) || qos > 2) return 0;
    Writer w{out, size};
    // The flag bits 2 are required for SUBSCRIBE, and nk_mqtt_parse insists on them as well. The
    // sum is identifier, empty property length, topic length, topic and options.
    return finish(w, NkMqttSubscribe << 4 | 2, 2 + 1 + 2 + topic.len + 1, [&](Writer& b) {
        b.u16(id);
        b.varint(0);
        b.str16(topic);
        b.u8(qos);
    });
}

size_t nk_mqtt_build_ack(uint8_t* out, size_t size, uint8_t cmd, uint16_t id, uint8_t reason) {
    Writer w{out, size};
    // PUBREL is the one acknowledgement whose flags must be 2.
    const uint8_t first = uint8_t(cmd << 4 | (cmd == NkMqttPubrel ? 2 : 0));
    // Reason 0 is left out, which gives the four-byte short form.
    return finish(w, first, reason ? 3 : 2, [&](Writer& b) {
        b.u16(id);
        if(reason) b.u8(reason);
    });
}

size_t nk_mqtt_build_simple(uint8_t* out, size_t size, uint8_t cmd, uint8_t code) {
    Writer w{out, size};
    switch(cmd) {
    case NkMqttConnack:
        return finish(w, NkMqttConnack << 4, 3, [&](Writer& b) {
            b.u8(0);
            b.u8(code);
            b.varint(0);
        });
    case NkMqttSuback:
        return finish(w, NkMqttSuback << 4, 4, [&](Writer& b) {
            // The identifier is fixed at 1, so this SUBACK answers only a SUBSCRIBE that used 1.
            b.u16(1);
            b.varint(0);
            b.u8(code);
        });
    case NkMqttDisconnect:
        // Without a code the packet is two bytes, which is what the buffer in nk_mqtt_disconnect
        // holds; a code makes it three.
        return finish(w, NkMqttDisconnect << 4, code ? 1 : 0, [&](Writer& b) {
            if(code) b.u8(code);
        });
    // Header alone, with code ignored, as for PINGREQ and PINGRESP.
    default: return finish(w, uint8_t(cmd << 4), 0, [](Writer&) {});
    }
}

} // extern "C"
