/*
 * The USB network's DHCP server: message handling, apart from the UDP socket it runs on, so that
 * every field that comes from outside is checked in one place.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define DHCP_SERVER_PORT 67
#define DHCP_CLIENT_PORT 68
/* A BOOTP message: 236 bytes of fixed fields, the 4-byte cookie, then options. */
#define DHCP_MESSAGE_MIN 240u
/* Our replies: the fixed fields and a few options, padded to the 300 bytes BOOTP asks for;
 * DHCP_REPLY_MAX is the room a reply buffer needs. */
#define DHCP_REPLY_SIZE 300u
#define DHCP_REPLY_MAX 320u
/* Longest message taken from a client (an Ethernet MTU's worth). */
#define DHCP_MESSAGE_MAX 1472u

typedef struct {
    uint8_t mac[6];  /* all zero: free */
    uint8_t addr[4]; /* a.b.c.d */
    uint32_t lease;  /* seconds */
} DhcpEntry;

typedef struct {
    uint8_t server[4]; /* our own address: the server identifier */
    uint8_t netmask[4];
    uint8_t router[4];  /* 0.0.0.0: no router option */
    uint8_t dns[4];     /* 0.0.0.0: no DNS server option */
    const char* domain; /* NULL or empty: no domain option */
    DhcpEntry* entries;
    size_t entry_count;
} DhcpServerConfig;

typedef enum {
    DhcpReplyNone,      /* nothing to send (refused, released, not for us) */
    DhcpReplyBroadcast, /* to 255.255.255.255:68 */
    DhcpReplyUnicast,   /* to the client's own address (ciaddr), port 68 */
} DhcpReplyTo;

/*
 * Handles one message from a client: fills `reply` (room for DHCP_REPLY_MAX bytes) and says
 * where it goes. Malformed messages are refused with a log line.
 */
DhcpReplyTo dhcp_server_handle(DhcpServerConfig* config, const uint8_t* message, size_t size, uint8_t* reply,
                               size_t* reply_size, uint8_t unicast_to[4]);

/*
 * The lease table of a device at `ip`/`netmask`: `count` addresses after the device's own inside
 * its subnet, skipping the subnet's network and broadcast addresses and the device's own, with a
 * lease of `lease` seconds and no client yet. Returns how many the subnet had room for.
 */
size_t dhcp_server_make_entries(const uint8_t ip[4], const uint8_t netmask[4], uint32_t lease, DhcpEntry* entries,
                                size_t count);

/* True when `addr` is the address of one of the entries, leased or not. */
bool dhcp_server_is_entry(const DhcpServerConfig* config, const uint8_t addr[4]);

#ifdef __cplusplus
}
#endif
