/*
 * Netkit's MQTT 5 client: the packet codec (pure, no socket: also for host tests and the fuzz
 * target) and a client on a netkit connection.
 *
 * Codec. nk_mqtt_parse takes one packet from the front of a buffer and checks every length in
 * it against the buffer and the caller's cap; properties are typed TLVs, so unknown ones are a
 * malformed packet rather than a guess. The builders follow snprintf: they return the packet's
 * size and write it only when it fits in out (out may be NULL to ask for the size).
 *
 * Client. One NkMqtt per broker link; it outlives its connections, so an outgoing QoS 1 or 2
 * publication is kept until the broker acknowledges it (PUBACK, or PUBREC then PUBCOMP) and is
 * sent again on the next connection when the link broke first. Incoming QoS 1 is acknowledged
 * after delivery, QoS 2 delivered once on PUBLISH (a duplicate before its PUBREL is not delivered
 * again) and completed on PUBREL. The CONNECT announces a Receive Maximum and a Maximum Packet
 * Size, and a larger packet from the broker closes the connection; a publication above the
 * broker's Maximum Packet Size (or ours) is refused. No will, no topic alias, no AUTH.
 */
#pragma once

#include <netkit/netkit.h>
#include <netkit/nk_util.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Codec ---- */
typedef enum {
    NkMqttConnect = 1,
    NkMqttConnack = 2,
    NkMqttPublish = 3,
    NkMqttPuback = 4,
    NkMqttPubrec = 5,
    NkMqttPubrel = 6,
    NkMqttPubcomp = 7,
    NkMqttSubscribe = 8,
    NkMqttSuback = 9,
    NkMqttUnsubscribe = 10,
    NkMqttUnsuback = 11,
    NkMqttPingreq = 12,
    NkMqttPingresp = 13,
    NkMqttDisconnect = 14,
    NkMqttAuth = 15,
} NkMqttCmd;

/* Property identifiers the system uses by name. */
enum {
    NK_MQTT_PROP_PAYLOAD_FORMAT = 0x01,
    NK_MQTT_PROP_MESSAGE_EXPIRY = 0x02,
    NK_MQTT_PROP_CONTENT_TYPE = 0x03,
    NK_MQTT_PROP_RESPONSE_TOPIC = 0x08,
    NK_MQTT_PROP_CORRELATION_DATA = 0x09,
    NK_MQTT_PROP_SESSION_EXPIRY = 0x11,
    NK_MQTT_PROP_SERVER_KEEP_ALIVE = 0x13,
    NK_MQTT_PROP_REASON_STRING = 0x1F,
    NK_MQTT_PROP_RECEIVE_MAXIMUM = 0x21,
    NK_MQTT_PROP_TOPIC_ALIAS = 0x23,
    NK_MQTT_PROP_USER_PROPERTY = 0x26,
    NK_MQTT_PROP_MAXIMUM_PACKET_SIZE = 0x27,
};

typedef enum {
    NkMqttPropByte = 0,
    NkMqttPropU16 = 1,
    NkMqttPropU32 = 2,
    NkMqttPropVarInt = 3,
    NkMqttPropString = 4, /* UTF-8 text */
    NkMqttPropBinary = 5, /* bytes, may hold NUL */
    NkMqttPropPair = 6,   /* user property: name in key, value in str */
} NkMqttPropKind;

typedef struct {
    uint8_t id;
    uint32_t num; /* integer kinds */
    NkStr str;    /* text and binary kinds, the pair's value */
    NkStr key;    /* the pair's name */
} NkMqttProp;

/* The kind of a property identifier; false for an identifier MQTT 5 does not define. */
bool nk_mqtt_prop_kind(uint8_t id, NkMqttPropKind* kind);

/* The largest packet the codec ever takes (the protocol's own limit). */
#define NK_MQTT_MAX_PACKET 268435455u

typedef struct {
    uint8_t cmd;   /* NkMqttCmd */
    uint8_t flags; /* the low nibble of the first byte */
    uint8_t qos;   /* PUBLISH */
    bool dup, retain;
    size_t len;        /* the whole packet, fixed header included */
    uint16_t id;       /* packet identifier (PUBLISH at QoS 1 and 2, acks, SUBSCRIBE/SUBACK) */
    uint8_t reason;    /* CONNACK, PUBACK-PUBCOMP, DISCONNECT (0 when absent); SUBACK: the first code */
    uint8_t ack_flags; /* CONNACK: session present */
    NkStr topic;       /* PUBLISH; SUBSCRIBE: the first filter */
    NkStr props;       /* the property block, checked */
    NkStr payload;     /* PUBLISH: the message; SUBACK: the reason codes; CONNECT: what follows the header */
} NkMqttPacket;

enum {
    NK_MQTT_INCOMPLETE = 0,
    NK_MQTT_MALFORMED = -1,
    NK_MQTT_TOO_LARGE = -2,
};

/* One packet from the front of buf: its length (> 0), NK_MQTT_INCOMPLETE, NK_MQTT_MALFORMED, or
 * NK_MQTT_TOO_LARGE when its declared length passes max_packet (known from the fixed header). */
long nk_mqtt_parse(const uint8_t* buf, size_t len, size_t max_packet, NkMqttPacket* pkt);
/* Steps through a checked property block: *offset starts at 0; false at the end. */
bool nk_mqtt_prop_next(NkStr props, size_t* offset, NkMqttProp* prop);
/* The first property with this identifier. */
bool nk_mqtt_prop_find(NkStr props, uint8_t id, NkMqttProp* prop);

typedef struct {
    const char* client_id;
    const char* user;   /* NULL: no user name */
    const char* pass;   /* NULL: no password field at all */
    uint16_t keepalive; /* seconds; 0: none */
    bool clean_start;
    uint16_t receive_maximum; /* 0: not announced */
    uint32_t max_packet;      /* 0: not announced */
} NkMqttConnectOpts;

typedef struct {
    NkStr topic;
    NkStr payload;
    uint8_t qos;
    bool retain, dup;
    uint16_t id; /* QoS 1 and 2 */
    const NkMqttProp* props;
    size_t props_count;
} NkMqttPublishOpts;

size_t nk_mqtt_build_connect(uint8_t* out, size_t size, const NkMqttConnectOpts* opts);
size_t nk_mqtt_build_publish(uint8_t* out, size_t size, const NkMqttPublishOpts* opts);
/* One filter with its QoS as the subscription options. */
size_t nk_mqtt_build_subscribe(uint8_t* out, size_t size, uint16_t id, NkStr topic, uint8_t qos);
/* PUBACK, PUBREC, PUBREL, PUBCOMP. */
size_t nk_mqtt_build_ack(uint8_t* out, size_t size, uint8_t cmd, uint16_t id, uint8_t reason);
/* PINGREQ, PINGRESP, DISCONNECT (reason 0), and CONNACK / SUBACK with one code (for peers in tests). */
size_t nk_mqtt_build_simple(uint8_t* out, size_t size, uint8_t cmd, uint8_t code);

/* ---- Client ---- */
/* Events on top of the connection's (NkEvConnect, NkEvTlsHs, NkEvError, NkEvClose pass through). */
enum {
    NkEvMqttOpen = 0x4d00, /* uint8_t*: the CONNACK reason code; 0 is open */
    NkEvMqttCmd,           /* NkMqttPacket*: every packet from the broker but PUBLISH */
    NkEvMqttMsg,           /* NkMqttPacket*: a PUBLISH to deliver (once per message at QoS 2) */
};

typedef struct {
    uint32_t max_packet;      /* our cap on a packet either way; default 64 KiB */
    uint16_t receive_max;     /* incoming QoS 1/2 in flight we allow; default 16 */
    size_t max_pending;       /* outgoing QoS 1/2 kept for acknowledgement; default 16 */
    size_t max_pending_bytes; /* their packets' bytes; default 64 KiB */
} NkMqttLimits;

typedef struct NkMqtt NkMqtt;

/* fn gets the connection's events and the client's; NULL limits: the defaults. */
NkMqtt* nk_mqtt_alloc(NkMgr* mgr, const NkMqttLimits* limits, NkEventFn fn, void* context);
/* Closes a connection still open (without its events) and drops what was pending. */
void nk_mqtt_free(NkMqtt* mqtt);
/* Opens the connection (one at a time: NULL while one is open or the URL is bad) and sends the
 * CONNECT once it is established (after the TLS handshake on a TLS connection). */
NkConn* nk_mqtt_connect(NkMqtt* mqtt, const char* url, const NkMqttConnectOpts* opts);
/* The connection, NULL when there is none; true once its CONNACK said yes. */
NkConn* nk_mqtt_conn(NkMqtt* mqtt);
bool nk_mqtt_is_open(NkMqtt* mqtt);
/* The packet identifier sent, 0 when not open. */
uint16_t nk_mqtt_subscribe(NkMqtt* mqtt, const char* topic, uint8_t qos);
/* False when refused: QoS 0 while not open, a packet above the caps (ours, the broker's), or the
 * pending store full. QoS 1 and 2 while not open are kept and sent at the next CONNACK. */
bool nk_mqtt_publish(NkMqtt* mqtt, const NkMqttPublishOpts* opts);
/* Outgoing QoS 1/2 publications not yet acknowledged. */
size_t nk_mqtt_pending(NkMqtt* mqtt);
/* Drops the pending publications (a link to another account must not get them). */
void nk_mqtt_drop_pending(NkMqtt* mqtt);
void nk_mqtt_ping(NkMqtt* mqtt);
/* Sends DISCONNECT and drains the connection. */
void nk_mqtt_disconnect(NkMqtt* mqtt);

#ifdef __cplusplus
}
#endif
