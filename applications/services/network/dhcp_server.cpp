// DHCP for the one computer on the USB cable: DISCOVER -> OFFER, REQUEST -> ACK or NAK,
// RELEASE frees the entry. Leases are not timed out: the table is the cable's few entries.
#include "dhcp_server.h"

#include <string.h>
#include <vuxo/core/log.h>

// Answers DHCP messages from a small table of addresses, without touching a socket.
// dhcp_server_make_entries fills the table; dhcp_server_handle then takes one message at a time,
// checks it, builds the reply in the caller's buffer and returns how to send it. The table is the
// only state: an all-zero mac marks an entry as free, an all-zero addr marks a slot that holds no
// address. An entry is bound by an ACK, not by an OFFER. No lock is taken here, so calls on the
// same table must not overlap.
#define TAG "UsbNetDhcp"

namespace {

// Two number ranges share this enum: the first two belong to the op byte, the rest to option 53.
// OpRequest and Discover are both 1.
enum : uint8_t {
    OpRequest = 1,
    OpReply = 2,
    Discover = 1,
    Offer = 2,
    Request = 3,
    Decline = 4,
    Ack = 5,
    Nak = 6,
    Release = 7,
    Inform = 8,
};

enum : uint8_t {
    OptPad = 0,
    OptNetmask = 1,
    OptRouter = 3,
    OptDns = 6,
    OptDomain = 15,
    OptRequestedIp = 50,
    OptLease = 51,
    OptMessageType = 53,
    OptServerId = 54,
    OptEnd = 255,
};

constexpr uint8_t kCookie[4] = {99, 130, 83, 99};
// Offsets into the fixed part of the message. The cookie ends at 236 + 4 = 240, where the options
// begin; parsing and writing both start there by way of DHCP_MESSAGE_MIN.
constexpr size_t kOpOff = 0, kHtypeOff = 1, kHlenOff = 2, kXidOff = 4, kFlagsOff = 10, kCiaddrOff = 12, kYiaddrOff = 16,
                 kSiaddrOff = 20, kGiaddrOff = 24, kChaddrOff = 28, kCookieOff = 236;

// The pointers lead into the received message and are good only as long as it is; null means the
// option was absent.
struct Parsed {
    uint8_t type = 0;
    const uint8_t* requested = nullptr; // option 50
    const uint8_t* server_id = nullptr; // option 54
};

bool zero4(const uint8_t* a) {
    return !a[0] && !a[1] && !a[2] && !a[3];
}
bool zero_mac(const uint8_t* m) {
    return !m[0] && !m[1] && !m[2] && !m[3] && !m[4] && !m[5];
}

// Walks the options; every length is checked against what is left, so a message never reads
// past its own end.
bool parse_options(const uint8_t* p, size_t size, Parsed* out) {
    size_t at = DHCP_MESSAGE_MIN;
    while(at < size) {
        const uint8_t code = p[at++];
        // Pad and end are single bytes without a length, so they are handled before the length is
        // read.
        if(code == OptPad) continue;
        if(code == OptEnd) return out->type != 0;
        if(at >= size) return false;
        const uint8_t len = p[at++];
        // At this point at is no greater than size, so the subtraction can't wrap. With size 250
        // and at 244, a length of 6 fits and 7 is refused.
        if(len > size - at) return false;
        const uint8_t* v = p + at;
        if(code == OptMessageType) {
            if(len != 1) return false;
            out->type = v[0];
        } else if(code == OptRequestedIp) {
            if(len != 4) return false;
            out->requested = v;
        } else if(code == OptServerId) {
            if(len != 4) return false;
            out->server_id = v;
        }
        // Unknown options are stepped over by their length. When an option is repeated, the last
        // one counts.
        at += len;
    }
    return false; // no end option
}

// An all-zero mac would match a free entry; dhcp_server_handle refuses such clients before it gets
// here.
DhcpEntry* entry_by_mac(DhcpServerConfig* c, const uint8_t* mac) {
    for(size_t i = 0; i < c->entry_count; i++) {
        if(memcmp(c->entries[i].mac, mac, 6) == 0) return &c->entries[i];
    }
    return nullptr;
}

DhcpEntry* entry_by_addr(DhcpServerConfig* c, const uint8_t* addr) {
    for(size_t i = 0; i < c->entry_count; i++) {
        if(!zero4(c->entries[i].addr) && memcmp(c->entries[i].addr, addr, 4) == 0) return &c->entries[i];
    }
    return nullptr;
}

// Nothing is reserved here, so two new clients can be offered the same address. The first REQUEST
// binds it and the other client gets a NAK.
DhcpEntry* vacant(DhcpServerConfig* c) {
    for(size_t i = 0; i < c->entry_count; i++) {
        if(zero_mac(c->entries[i].mac) && !zero4(c->entries[i].addr)) return &c->entries[i];
    }
    return nullptr;
}

struct Writer {
    uint8_t* p;
    size_t at;
    void option(uint8_t code, const void* data, uint8_t len) {
        // The replies we make fit DHCP_REPLY_MAX: six short options, a domain of at most 32.
        p[at++] = code;
        p[at++] = len;
        memcpy(p + at, data, len);
        at += len;
    }
};

void put_be32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

void build_reply(const DhcpServerConfig* c, const uint8_t* in, uint8_t type, const DhcpEntry* entry, uint8_t* out,
                 size_t* out_size) {
    // Fields not set below have to be zero, and so does the padding after the end option.
    memset(out, 0, DHCP_REPLY_MAX);
    out[kOpOff] = OpReply;
    out[kHtypeOff] = 1;
    out[kHlenOff] = 6;
    // The client recognises its reply by the echoed transaction id and hardware address.
    memcpy(out + kXidOff, in + kXidOff, 4);
    memcpy(out + kFlagsOff, in + kFlagsOff, 2);
    memcpy(out + kGiaddrOff, in + kGiaddrOff, 4);
    memcpy(out + kChaddrOff, in + kChaddrOff, 16);
    // A NAK comes without an entry: it carries no address and no lease, only its type and the
    // server id.
    if(entry) {
        memcpy(out + kYiaddrOff, entry->addr, 4);
        memcpy(out + kSiaddrOff, c->server, 4);
    }
    memcpy(out + kCookieOff, kCookie, 4);
    Writer w{out, DHCP_MESSAGE_MIN};
    w.option(OptMessageType, &type, 1);
    w.option(OptServerId, c->server, 4);
    if(entry) {
        uint8_t lease[4];
        put_be32(lease, entry->lease);
        w.option(OptLease, lease, 4);
        w.option(OptNetmask, c->netmask, 4);
        // An empty router or DNS server is left out: 0.0.0.0 would make clients route through us.
        if(!zero4(c->router)) w.option(OptRouter, c->router, 4);
        if(!zero4(c->dns)) w.option(OptDns, c->dns, 4);
        if(c->domain && *c->domain) {
            // Longer names are cut at 32 characters, which also keeps the length within its single
            // byte.
            const size_t len = strnlen(c->domain, 32);
            w.option(OptDomain, c->domain, static_cast<uint8_t>(len));
        }
    }
    // Short replies are then sent at DHCP_REPLY_SIZE, filled up with zeros.
    out[w.at++] = OptEnd;
    *out_size = w.at < DHCP_REPLY_SIZE ? DHCP_REPLY_SIZE : w.at;
}

} // namespace

extern "C" {

// The reply buffer needs DHCP_REPLY_MAX bytes whatever the final size, since build_reply clears
// that much. unicast_to is written only when DhcpReplyUnicast is returned, and reply_size must not
// be null.
DhcpReplyTo dhcp_server_handle(DhcpServerConfig* config, const uint8_t* message, size_t size, uint8_t* reply,
                               size_t* reply_size, uint8_t unicast_to[4]) {
    *reply_size = 0;
    if(!config || !message || !reply) return DhcpReplyNone;
    // The fixed fields are read without further checks, so the size has to be settled first.
    if(size < DHCP_MESSAGE_MIN || size > DHCP_MESSAGE_MAX) {
        VUXO_LOG_W(TAG, "Refused a message of %u bytes", static_cast<unsigned>(size));
        return DhcpReplyNone;
    }
    if(message[kOpOff] != OpRequest || message[kHtypeOff] != 1 || message[kHlenOff] != 6 ||
       memcmp(message + kCookieOff, kCookie, 4) != 0) {
        VUXO_LOG_W(TAG, "Refused a message that is not an Ethernet DHCP request");
        return DhcpReplyNone;
    }
    Parsed parsed;
    if(!parse_options(message, size, &parsed)) {
        VUXO_LOG_W(TAG, "Refused a message with malformed options");
        return DhcpReplyNone;
    }
    const uint8_t* mac = message + kChaddrOff;
    if(zero_mac(mac)) {
        VUXO_LOG_W(TAG, "Refused a message without a client address");
        return DhcpReplyNone;
    }

    switch(parsed.type) {
    case Discover: {
        // A client that is already bound is offered its old address again.
        DhcpEntry* entry = entry_by_mac(config, mac);
        if(!entry) entry = vacant(config);
        if(!entry) {
            VUXO_LOG_W(TAG, "No address left to offer");
            return DhcpReplyNone;
        }
        build_reply(config, message, Offer, entry, reply, reply_size);
        return DhcpReplyBroadcast;
    }
    case Request: {
        // Another server's offer was chosen: stay quiet.
        if(parsed.server_id && memcmp(parsed.server_id, config->server, 4) != 0) return DhcpReplyNone;
        // A client that takes up an offer names the address in option 50; one that renews has it
        // in ciaddr instead.
        const uint8_t* wanted = parsed.requested ? parsed.requested : message + kCiaddrOff;
        DhcpEntry* entry = entry_by_addr(config, wanted);
        const bool renewing = !parsed.requested && !zero4(message + kCiaddrOff);
        // A free entry is granted even without a DISCOVER before it, so a client can ask straight
        // away for an address it remembers. An address outside the table, or bound to another
        // client, gets a NAK.
        if(!entry || (!zero_mac(entry->mac) && memcmp(entry->mac, mac, 6) != 0)) {
            build_reply(config, message, Nak, nullptr, reply, reply_size);
            return DhcpReplyBroadcast;
        }
        // One address a client: a client that moves gives up its old entry.
        DhcpEntry* old = entry_by_mac(config, mac);
        // The old entry is looked up before the new one gets the mac, as entry_by_mac returns the
        // first match. This keeps a mac in at most one entry.
        if(old && old != entry) memset(old->mac, 0, 6);
        memcpy(entry->mac, mac, 6);
        build_reply(config, message, Ack, entry, reply, reply_size);
        if(renewing) {
            // A renewing client already uses this address and can be reached there; the others may
            // have none yet, hence the broadcast.
            memcpy(unicast_to, message + kCiaddrOff, 4);
            return DhcpReplyUnicast;
        }
        return DhcpReplyBroadcast;
    }
    case Release:
    case Decline: {
        DhcpEntry* entry = entry_by_mac(config, mac);
        // Only the binding goes; address and lease stay, so vacant() can offer the entry again.
        if(entry) memset(entry->mac, 0, 6);
        return DhcpReplyNone;
    }
    case Inform:
    default: return DhcpReplyNone;
    }
}

// Hands out the addresses after our own, going round at the end of the subnet. In a /24 with our
// host at 1 and a count of 3 they are 2, 3 and 4; with our host at 254 they are 1, 2 and 3, as 255
// and 0 are skipped. The netmask has to be contiguous for this stepping to work.
size_t dhcp_server_make_entries(const uint8_t ip[4], const uint8_t netmask[4], uint32_t lease, DhcpEntry* entries,
                                size_t count) {
    const uint32_t own = (uint32_t{ip[0]} << 24) | (uint32_t{ip[1]} << 16) | (uint32_t{ip[2]} << 8) | ip[3];
    const uint32_t mask =
        (uint32_t{netmask[0]} << 24) | (uint32_t{netmask[1]} << 16) | (uint32_t{netmask[2]} << 8) | netmask[3];
    // Slots that stay unfilled keep a zero addr, which the lookups skip.
    memset(entries, 0, count * sizeof *entries);
    const uint32_t hosts = ~mask; // the host part's largest value: the broadcast address
    if(hosts < 2) return 0;       // /31 and /32 have no room beside us
    const uint32_t network = own & mask;
    uint32_t host = own & hosts;
    size_t made = 0;
    // One trip round the subnet at most, so fewer than count may be made: a /30 with our host at 1
    // yields only host 2.
    for(uint32_t tried = 0; made < count && tried < hosts; tried++) {
        host = (host + 1) & hosts;
        if(host == 0 || host == hosts || host == (own & hosts)) continue;
        const uint32_t a = network | host;
        entries[made].addr[0] = static_cast<uint8_t>(a >> 24);
        entries[made].addr[1] = static_cast<uint8_t>(a >> 16);
        entries[made].addr[2] = static_cast<uint8_t>(a >> 8);
        entries[made].addr[3] = static_cast<uint8_t>(a);
        entries[made].lease = lease;
        made++;
    }
    return made;
}

// True for an address of the table whether or not a client holds it.
bool dhcp_server_is_entry(const DhcpServerConfig* config, const uint8_t addr[4]) {
    if(!config || !addr) return false;
    for(size_t i = 0; i < config->entry_count; i++) {
        if(!zero4(config->entries[i].addr) && memcmp(config->entries[i].addr, addr, 4) == 0) return true;
    }
    return false;
}

} // extern "C"
