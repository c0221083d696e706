// The MQTT 5 client on a netkit connection: CONNECT once the transport (and TLS) is up, the
// packets from the broker one by one, and the delivery handshakes of QoS 1 and 2 both ways.
#include <netkit/nk_mqtt.h>

#include "nk_priv.h"

#include <stdlib.h>
#include <string.h>

namespace {

// nk_mqtt_alloc puts these in for a limit left at zero. The two pending caps apply together: with
// 60000 bytes waiting, a packet of 6000 is refused because 66000 passes 65536, even if the queue
// holds a single entry.
constexpr uint32_t kDefaultMaxPacket = 64 * 1024;
constexpr uint16_t kDefaultReceiveMax = 16;
constexpr size_t kDefaultMaxPending = 16;
constexpr size_t kDefaultMaxPendingBytes = 64 * 1024;

// An outgoing QoS 1/2 publication until the broker has it.
struct Pending {
    Pending* next;
    // Chosen once in nk_mqtt_publish and encoded into pkt, so a resend on a later connection
    // carries the same identifier.
    uint16_t id;
    uint8_t qos;
    bool sent;     // on the current connection
    bool released; // QoS 2: PUBREC came, PUBREL sent
    size_t len;
    // The complete encoded packet, in the same allocation as the struct, so one free releases
    // both.
    uint8_t pkt[];
};

} // namespace

// One client with at most one connection at a time. The pending queue outlives a connection; open
// and the incoming identifiers are reset when it closes.
struct NkMqtt {
    NkMgr* mgr;
    NkEventFn fn;
    void* context;
    NkMqttLimits limits;
    NkConn* conn;
    // Set by an accepting CONNACK, not by the transport coming up, and cleared on close.
    bool open;
    uint8_t* connect_pkt; // built at nk_mqtt_connect, sent once the transport is up
    size_t connect_len;
    uint32_t broker_max_packet; // from the CONNACK; 0: no limit beyond the protocol's
    uint16_t broker_receive_max;
    uint16_t last_id;
    Pending* pending; // oldest first
    size_t pending_count, pending_bytes;
    // Has room for limits.receive_max entries; on_publish checks the count before it appends.
    uint16_t* incoming; // QoS 2 identifiers delivered and waiting for their PUBREL
    size_t incoming_count;
};

namespace {

void emit(NkMqtt* m, int ev, void* data) {
    if(m->conn && m->fn) m->fn(m->conn, ev, data, m->context);
}

bool send_packet(NkMqtt* m, const uint8_t* pkt, size_t len) {
    return m->conn && nk_send(m->conn, pkt, len);
}

void send_ack(NkMqtt* m, uint8_t cmd, uint16_t id, uint8_t reason) {
    // The longest form needs five bytes: first byte, length, two for the identifier and one for a
    // nonzero reason.
    uint8_t b[5];
    const size_t n = nk_mqtt_build_ack(b, sizeof(b), cmd, id, reason);
    send_packet(m, b, n);
}

// A QoS 2 entry stays counted after its PUBREL, because sent remains true until PUBCOMP removes
// it.
size_t in_flight(const NkMqtt* m) {
    size_t n = 0;
    for(const Pending* p = m->pending; p; p = p->next) n += p->sent ? 1 : 0;
    return n;
}

// Sends what waits, oldest first, while the broker's Receive Maximum allows.
void flush_pending(NkMqtt* m) {
    if(!m->open) return;
    // With a Receive Maximum of 2 and three entries queued, two go out now; the ack for one brings
    // the count to 1, and the flush at the end of on_ack sends the third.
    size_t sent = in_flight(m);
    for(Pending* p = m->pending; p && sent < m->broker_receive_max; p = p->next) {
        if(p->sent) continue;
        // A failed send stops the pass, so later entries cannot overtake this one; the next flush
        // starts again from here.
        if(!send_packet(m, p->pkt, p->len)) return;
        p->sent = true;
        sent++;
    }
}

Pending* find_pending(NkMqtt* m, uint16_t id) {
    for(Pending* p = m->pending; p; p = p->next) {
        // An entry still waiting cannot have been acknowledged on this connection, so an ack that
        // happens to carry its identifier must not match.
        if(p->id == id && p->sent) return p;
    }
    return nullptr;
}

void remove_pending(NkMqtt* m, Pending* target) {
    // Walks the links rather than the nodes, so the head needs no special case. A target that is
    // not in the list changes nothing.
    for(Pending** at = &m->pending; *at; at = &(*at)->next) {
        if(*at != target) continue;
        *at = target->next;
        m->pending_count--;
        m->pending_bytes -= target->len;
        free(target);
        return;
    }
}

bool id_in_use(const NkMqtt* m, uint16_t id) {
    for(const Pending* p = m->pending; p; p = p->next) {
        if(p->id == id) return true;
    }
    return false;
}

uint16_t next_id(NkMqtt* m) {
    do {
        // After 65535 the counter wraps to 0, which MQTT forbids as an identifier, so the loop
        // moves on to 1. Identifiers still queued are skipped because acks are matched by
        // identifier alone.
        m->last_id = uint16_t(m->last_id + 1);
    } while(m->last_id == 0 || id_in_use(m, m->last_id));
    return m->last_id;
}

bool incoming_find(NkMqtt* m, uint16_t id, size_t* at) {
    for(size_t i = 0; i < m->incoming_count; i++) {
        if(m->incoming[i] == id) {
            if(at) *at = i;
            return true;
        }
    }
    return false;
}

void on_connack(NkMqtt* m, NkMqttPacket* pkt) {
    uint8_t reason = pkt->reason;
    if(reason == 0) {
        NkMqttProp prop;
        m->broker_max_packet = nk_mqtt_prop_find(pkt->props, NK_MQTT_PROP_MAXIMUM_PACKET_SIZE, &prop) ? prop.num : 0;
        // An absent or zero Receive Maximum becomes 65535, the protocol's default.
        m->broker_receive_max = nk_mqtt_prop_find(pkt->props, NK_MQTT_PROP_RECEIVE_MAXIMUM, &prop) && prop.num > 0
            ? uint16_t(prop.num)
            : 65535;
        m->open = true;
    }
    // The handler hears of refusals too, with open still false, which also makes the flush below
    // do nothing. The pointer is to a local and is valid only during the call.
    emit(m, NkEvMqttOpen, &reason);
    flush_pending(m);
}

void on_publish(NkMqtt* m, NkMqttPacket* pkt) {
    switch(pkt->qos) {
    case 0: emit(m, NkEvMqttMsg, pkt); break;
    case 1:
        // The message reaches the handler before the PUBACK goes out, so the broker is not told of
        // a delivery that has yet to happen.
        emit(m, NkEvMqttMsg, pkt);
        send_ack(m, NkMqttPuback, pkt->id, 0);
        break;
    default:
        // A repeated PUBLISH with an identifier still waiting for PUBREL is not delivered again,
        // but it does get another PUBREC, in case the first was lost.
        if(!incoming_find(m, pkt->id, nullptr)) {
            if(m->incoming_count >= m->limits.receive_max) {
                nk_error(m->conn, "MQTT receive maximum exceeded");
                return;
            }
            m->incoming[m->incoming_count++] = pkt->id;
            emit(m, NkEvMqttMsg, pkt);
        }
        send_ack(m, NkMqttPubrec, pkt->id, 0);
        break;
    }
}

void on_ack(NkMqtt* m, NkMqttPacket* pkt) {
    switch(pkt->cmd) {
    case NkMqttPuback:
    case NkMqttPubcomp:
        if(Pending* p = find_pending(m, pkt->id)) remove_pending(m, p);
        break;
    case NkMqttPubrec:
        if(Pending* p = find_pending(m, pkt->id)) {
            // Reasons below 0x80 are successes in MQTT 5, so the handshake goes on for them.
            if(pkt->reason >= 0x80) {
                remove_pending(m, p); // refused: no PUBREL follows
                break;
            }
            p->released = true;
            send_ack(m, NkMqttPubrel, pkt->id, 0);
        }
        break;
    case NkMqttPubrel: {
        size_t at;
        const bool known = incoming_find(m, pkt->id, &at);
        // Order does not matter here, so the last entry fills the gap: {5, 7, 9} becomes {9, 7}
        // after the PUBREL for 5.
        if(known) m->incoming[at] = m->incoming[--m->incoming_count];
        // An unknown identifier is still answered, with a reason that says so, to let the broker
        // end its side of the handshake.
        send_ack(m, NkMqttPubcomp, pkt->id, known ? 0 : 0x92);
        break;
    }
    }
    // A removed entry may have freed a slot under the Receive Maximum.
    flush_pending(m);
}

// Handles as many whole packets as the buffer holds and leaves a partial one for the next read.
// The loop condition is tested again each time because a handler or nk_error may have ended the
// connection.
void process(NkConn* c, NkMqtt* m) {
    while(m->conn == c && !c->is_closing && c->recv.len > 0) {
        NkMqttPacket pkt;
        const long r = nk_mqtt_parse(c->recv.buf, c->recv.len, m->limits.max_packet, &pkt);
        if(r == NK_MQTT_INCOMPLETE) return;
        if(r == NK_MQTT_TOO_LARGE) {
            nk_error(c, "MQTT packet too large");
            return;
        }
        if(r < 0) {
            nk_error(c, "malformed MQTT packet");
            return;
        }
        switch(pkt.cmd) {
        case NkMqttConnack: on_connack(m, &pkt); break;
        case NkMqttPublish:
            if(!m->open) {
                nk_error(c, "MQTT PUBLISH before CONNACK");
                return;
            }
            on_publish(m, &pkt);
            break;
        case NkMqttPuback:
        case NkMqttPubrec:
        case NkMqttPubrel:
        case NkMqttPubcomp:
            on_ack(m, &pkt);
            emit(m, NkEvMqttCmd, &pkt);
            break;
        case NkMqttPingreq: {
            uint8_t b[2];
            send_packet(m, b, nk_mqtt_build_simple(b, sizeof(b), NkMqttPingresp, 0));
            emit(m, NkEvMqttCmd, &pkt);
            break;
        }
        case NkMqttSuback:
        case NkMqttUnsuback:
        case NkMqttPingresp:
        case NkMqttDisconnect:
        case NkMqttAuth: emit(m, NkEvMqttCmd, &pkt); break;
        default: nk_error(c, "unexpected MQTT packet"); return;
        }
        // The handler may have cost the client this connection, and then its buffer must be left
        // alone.
        if(m->conn != c) return;
        // Removed only after the handlers have run, since the topic, payload and properties in pkt
        // point into this buffer. A handler has to copy what it wants to keep.
        nk_iobuf_del(&c->recv, 0, pkt.len);
    }
}

// A link that broke: a QoS 2 publication whose PUBREL went out counts as delivered (the broker
// forwards on PUBREL, a new PUBLISH could duplicate it); the others go again next time.
void on_close(NkMqtt* m) {
    m->open = false;
    m->conn = nullptr;
    m->incoming_count = 0;
    for(Pending* p = m->pending; p;) {
        // Read before remove_pending frees the entry.
        Pending* next = p->next;
        if(p->released) {
            remove_pending(m, p);
        } else {
            p->sent = false;
        }
        p = next;
    }
}

void mqtt_fn(NkConn* c, int ev, void* ev_data, void* context) {
    (void)ev_data;
    auto* m = static_cast<NkMqtt*>(context);
    if(m->conn != c) return;
    switch(ev) {
    case NkEvConnect:
        // Over TLS the CONNECT has to wait for the handshake event below.
        if(!c->is_tls) send_packet(m, m->connect_pkt, m->connect_len);
        break;
    case NkEvTlsHs: send_packet(m, m->connect_pkt, m->connect_len); break;
    case NkEvRead: process(c, m); break;
    case NkEvClose:
        // The client is free for a new connection before the user's handler sees the close
        // (it may reconnect at once); the handler is called here, not again by the manager.
        on_close(m);
        // Called directly because emit needs m->conn, which on_close has just cleared. Nothing
        // touches m after this call.
        if(m->fn) m->fn(c, NkEvClose, ev_data, m->context);
        c->fn = nullptr;
        break;
    default: break;
    }
}

} // namespace

extern "C" {

NkMqtt* nk_mqtt_alloc(NkMgr* mgr, const NkMqttLimits* limits, NkEventFn fn, void* context) {
    auto* m = static_cast<NkMqtt*>(calloc(1, sizeof(NkMqtt)));
    m->mgr = mgr;
    m->fn = fn;
    m->context = context;
    m->limits = limits ? *limits : NkMqttLimits{};
    if(m->limits.max_packet == 0) m->limits.max_packet = kDefaultMaxPacket;
    if(m->limits.receive_max == 0) m->limits.receive_max = kDefaultReceiveMax;
    if(m->limits.max_pending == 0) m->limits.max_pending = kDefaultMaxPending;
    if(m->limits.max_pending_bytes == 0) m->limits.max_pending_bytes = kDefaultMaxPendingBytes;
    m->incoming = static_cast<uint16_t*>(calloc(m->limits.receive_max, sizeof(uint16_t)));
    // The receive buffer holds one whole packet while it is parsed.
    NkLimits* l = nk_mgr_limits(mgr);
    // Only ever raised, so larger limits already set on the manager stay; the change applies to
    // the manager, not just to this client.
    if(l->max_head + l->max_response < m->limits.max_packet) l->max_response = m->limits.max_packet;
    return m;
}

void nk_mqtt_free(NkMqtt* m) {
    if(!m) return;
    if(m->conn) {
        // Both callbacks are cleared before the close, so that no event can reach m once it is
        // freed.
        m->conn->fn = nullptr;
        m->conn->pfn = nullptr;
        nk_conn_close(m->conn);
    }
    nk_mqtt_drop_pending(m);
    free(m->connect_pkt);
    free(m->incoming);
    free(m);
}

NkConn* nk_mqtt_connect(NkMqtt* m, const char* url, const NkMqttConnectOpts* opts) {
    if(m->conn) return nullptr;
    NkMqttConnectOpts o = *opts;
    // The caller's values are replaced by the client's own limits, so the broker is told exactly
    // what on_publish and nk_mqtt_parse enforce.
    o.receive_maximum = m->limits.receive_max;
    o.max_packet = m->limits.max_packet;
    // The first pass only measures; 0 means the options cannot be encoded, and the previous packet
    // is then left in place.
    const size_t n = nk_mqtt_build_connect(nullptr, 0, &o);
    if(n == 0) return nullptr;
    free(m->connect_pkt);
    m->connect_pkt = static_cast<uint8_t*>(malloc(n));
    m->connect_len = nk_mqtt_build_connect(m->connect_pkt, n, &o);
    NkConn* c = nk_connect(m->mgr, url, m->fn, m->context);
    if(!c) return nullptr;
    // The user's handler was given to nk_connect; mqtt_fn is added beside it to run the protocol.
    c->pfn = mqtt_fn;
    c->pfn_data = m;
    m->conn = c;
    m->open = false;
    return c;
}

NkConn* nk_mqtt_conn(NkMqtt* m) {
    return m->conn;
}

bool nk_mqtt_is_open(NkMqtt* m) {
    return m->conn && m->open;
}

// Returns the identifier that the SUBACK will carry in its NkEvMqttCmd event, or 0 if nothing was
// sent. The subscription is not stored, so the user must subscribe again where a new session needs
// it.
uint16_t nk_mqtt_subscribe(NkMqtt* m, const char* topic, uint8_t qos) {
    if(!nk_mqtt_is_open(m) || !topic || !*topic || qos > 2) return 0;
    const uint16_t id = next_id(m);
    const size_t n = nk_mqtt_build_subscribe(nullptr, 0, id, nk_str(topic), qos);
    if(n == 0) return 0;
    auto* b = static_cast<uint8_t*>(malloc(n));
    nk_mqtt_build_subscribe(b, n, id, nk_str(topic), qos);
    const bool sent = send_packet(m, b, n);
    free(b);
    return sent ? id : 0;
}

// For QoS 1 and 2, true means queued, not delivered, and it works without a connection. QoS 0 has
// no queue, so it needs an open session and reports whether the send was accepted.
bool nk_mqtt_publish(NkMqtt* m, const NkMqttPublishOpts* opts) {
    if(opts->qos > 2 || opts->topic.len == 0) return false;
    if(opts->qos == 0 && !nk_mqtt_is_open(m)) return false;
    NkMqttPublishOpts o = *opts;
    o.dup = false;
    o.id = o.qos ? next_id(m) : 0;
    const size_t n = nk_mqtt_build_publish(nullptr, 0, &o);
    // A broker limit of 0 means none was given, so it must not be compared as a size.
    if(n == 0 || n > m->limits.max_packet || (m->broker_max_packet && n > m->broker_max_packet)) {
        NK_LOG(1, "MQTT publication of %lu bytes refused", static_cast<unsigned long>(n));
        return false;
    }
    if(o.qos == 0) {
        auto* b = static_cast<uint8_t*>(malloc(n));
        nk_mqtt_build_publish(b, n, &o);
        const bool sent = send_packet(m, b, n);
        free(b);
        return sent;
    }
    if(m->pending_count >= m->limits.max_pending || m->pending_bytes + n > m->limits.max_pending_bytes) {
        NK_LOG(1, "MQTT publications waiting for acknowledgement: full");
        return false;
    }
    auto* p = static_cast<Pending*>(calloc(1, sizeof(Pending) + n));
    p->id = o.id;
    p->qos = o.qos;
    p->len = n;
    nk_mqtt_build_publish(p->pkt, n, &o);
    Pending** at = &m->pending;
    while(*at) at = &(*at)->next;
    *at = p;
    m->pending_count++;
    m->pending_bytes += n;
    // Goes through the queue even when the session is open, so older entries leave first; without
    // a free slot the new one waits.
    flush_pending(m);
    return true;
}

size_t nk_mqtt_pending(NkMqtt* m) {
    return m->pending_count;
}

void nk_mqtt_drop_pending(NkMqtt* m) {
    while(m->pending) remove_pending(m, m->pending);
}

// mqtt_fn acts on no timer event, so the user calls this often enough for the keep-alive; the
// PINGRESP arrives as NkEvMqttCmd.
void nk_mqtt_ping(NkMqtt* m) {
    uint8_t b[2];
    if(nk_mqtt_is_open(m)) send_packet(m, b, nk_mqtt_build_simple(b, sizeof(b), NkMqttPingreq, 0));
}

void nk_mqtt_disconnect(NkMqtt* m) {
    if(!m->conn) return;
    uint8_t b[2];
    send_packet(m, b, nk_mqtt_build_simple(b, sizeof(b), NkMqttDisconnect, 0));
    // m->conn stays set until the close event, and nk_mqtt_connect returns null until then.
    nk_conn_drain(m->conn);
}

} // extern "C"
