/*
 * SNTP client (RFC 4330) on netkit: one request to a "udp://host:port" server, its answer checked
 * and turned into milliseconds since 1970 (UTC).
 *
 * The packet functions are pure (no IP stack) and take input from outside: they never read past
 * `len`. An answer counts only when it answers our request: the request's transmit field carries
 * a random nonce that the server must echo as the originate time, so a datagram that merely
 * looks like an answer (a stale one, a blind spoof) is ignored.
 */
#pragma once

#include <netkit/netkit.h>

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define NK_SNTP_PACKET_SIZE 48
#define NK_SNTP_NONCE_SIZE 8
/* The client closes a connection whose answer has not come within this time. */
#define NK_SNTP_TIMEOUT_MS 3000u

typedef enum {
    NkSntpReplyTime = 0,       /* a usable time */
    NkSntpReplyForeign,        /* no answer to our request (short, not a server's mode or version 3-4,
                                  another originate time): to be ignored */
    NkSntpReplyKissOfDeath,    /* stratum 0: the server refuses to serve (code in `kiss`) */
    NkSntpReplyUnsynchronised, /* leap indicator 3 or stratum above 15: the server has no time */
    NkSntpReplyNoTime,         /* a zero transmit time */
} NkSntpReplyKind;

typedef struct {
    NkSntpReplyKind kind;
    uint64_t transmit_ms; /* the server's transmit time, milliseconds since 1970 */
    uint32_t hold_ms;     /* the server's time from our request's arrival to its answer (0: unknown) */
    char kiss[5];         /* the kiss code ("RATE", "DENY"), printable ASCII or '?' */
} NkSntpReply;

/* A client request (version 4, mode 3) carrying `nonce` as its transmit time. */
void nk_sntp_build_request(uint8_t out[NK_SNTP_PACKET_SIZE], const uint8_t nonce[NK_SNTP_NONCE_SIZE]);
/* Checks a datagram against the request that carried `nonce`; fills `out` (always its kind). */
NkSntpReplyKind nk_sntp_parse_reply(const void* data, size_t len, const uint8_t nonce[NK_SNTP_NONCE_SIZE],
                                    NkSntpReply* out);
/* An NTP timestamp in milliseconds since 1970. 32-bit NTP seconds cover 136 years: values below
 * 2^31 are taken as the era after 2036-02-07, so the result lies between 1968 and 2104. */
uint64_t nk_sntp_ntp_to_unix_ms(uint32_t seconds, uint32_t fraction);
/* The time when the answer arrived: its transmit time plus half of the round trip the server did
 * not hold (`round_trip_ms` measured from the request's send to the answer's arrival). */
uint64_t nk_sntp_reply_time_ms(const NkSntpReply* reply, uint32_t round_trip_ms);
/* "kiss-o'-death", "server not synchronised", ... for an error text. */
const char* nk_sntp_reply_text(NkSntpReplyKind kind);

/* The client's time event, numbered apart from the main list so that it can grow:
 * ev_data is a uint64_t* of milliseconds since 1970. */
enum { NkEvSntpTime = 0x5354 };

/* A connection to an SNTP server ("udp://host:port"): the request goes out once connected (after
 * the name is resolved), NkEvSntpTime follows a valid answer and the connection closes; an answer
 * that refuses (kiss-o'-death, unsynchronised, no time) raises NkEvError with its reason and
 * closes; datagrams that answer nothing of ours are ignored; without an answer the connection
 * closes after NK_SNTP_TIMEOUT_MS with neither. NULL for a URL that is not "udp://". */
NkConn* nk_sntp_connect(NkMgr* mgr, const char* url, NkEventFn fn, void* context);

#ifdef __cplusplus
}
#endif
